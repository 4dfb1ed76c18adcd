// The graph nodes, one per differentiable operation: what each saved in the forward step and,
// beside it, its gradient rule, which turns the gradient of its output into gradients of its
// inputs and hands them to the pass's store. Gradients are never reduced over broadcast axes;
// the store sums gradients of different shapes by broadcasting.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include "autograd/backward.hpp"
#include "engine/storage.hpp"

namespace zevra {

// Hands an input's gradient, or the failure to compute it, to the store.
inline Result<void> pass_on(AutogradContext& ctx, std::size_t id, Result<CpuStorage> grad) {
  if (!grad) return std::unexpected(std::move(grad.error()));
  return ctx.accumulate(id, std::move(*grad));
}

// Both halves of a gradient kernel's pair, the left operand's first.
inline Result<void> pass_on(AutogradContext& ctx, std::size_t lhs_id, std::size_t rhs_id,
                            Result<std::pair<CpuStorage, CpuStorage>> grads) {
  if (!grads) return std::unexpected(std::move(grads.error()));
  if (Result<void> r = ctx.accumulate(lhs_id, std::move(grads->first)); !r) return r;
  return ctx.accumulate(rhs_id, std::move(grads->second));
}

// A tensor without inputs.
struct LeafNode {
  Result<void> backward(AutogradContext&, const CpuStorage&) const { return {}; }
};

// a + b. Storages are immutable, so a gradient passed on unchanged shares the incoming one's
// buffer.
struct AddNode {
  std::size_t lhs_id, rhs_id;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    if (Result<void> r = ctx.accumulate(lhs_id, g); !r) return r;
    return ctx.accumulate(rhs_id, g);
  }
};

// a - b
struct SubNode {
  std::size_t lhs_id, rhs_id;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    if (Result<void> r = ctx.accumulate(lhs_id, g); !r) return r;
    return pass_on(ctx, rhs_id, g.scalar_mul(-1.0f));
  }
};

// a * b: the products keep the operands' storages, as each operand's gradient needs the other.
struct MulNode {
  StoragePtr lhs, rhs;
  std::size_t lhs_id, rhs_id;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return pass_on(ctx, lhs_id, rhs_id, lhs->cpu.backward_mul(g, rhs->cpu));  // (g b, g a)
  }
};

// a / b
struct DivNode {
  StoragePtr lhs, rhs;
  std::size_t lhs_id, rhs_id;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return pass_on(ctx, lhs_id, rhs_id, lhs->cpu.backward_div(g, rhs->cpu));  // (g/b, -g a/b²)
  }
};

// a @ b
struct MatmulNode {
  StoragePtr lhs, rhs;
  std::size_t lhs_id, rhs_id;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return pass_on(ctx, lhs_id, rhs_id, lhs->cpu.backward_matmul(g, rhs->cpu));  // (g bᵀ, aᵀ g)
  }
};

// t + s and t - s
struct ScalarShiftNode {
  std::size_t input_id;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return ctx.accumulate(input_id, g);
  }
};

// t * s
struct ScalarMulNode {
  std::size_t input_id;
  float scalar;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return pass_on(ctx, input_id, g.scalar_mul(scalar));
  }
};

// t / s
struct ScalarDivNode {
  std::size_t input_id;
  float divisor;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return pass_on(ctx, input_id, g.scalar_mul(1.0f / divisor));
  }
};

// t.reshape(shape)
struct ReshapeNode {
  Shape input_shape;  // the input's shape before the reshape
  std::size_t input_id;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return pass_on(ctx, input_id, g.reshape(input_shape));
  }
};

// t.transpose(dim0, dim1): its own inverse, so the gradient gets the same exchange of axes. A
// gradient that a later broadcast widened has extra leading axes, so the exchanged axes are
// counted from the end, against the input's own number of dimensions.
struct TransposeNode {
  std::size_t input_id;
  std::size_t dim0, dim1;
  std::size_t input_ndim;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    std::size_t k = g.ndim() > input_ndim ? g.ndim() - input_ndim : 0;
    return ctx.accumulate(input_id, g.transpose(dim0 + k, dim1 + k));
  }
};

// Nodes are held by value: recording one costs no allocation of its own.
using Node = std::variant<LeafNode, AddNode, SubNode, MulNode, DivNode, MatmulNode, ScalarShiftNode,
                          ScalarMulNode, ScalarDivNode, ReshapeNode, TransposeNode>;

}  // namespace zevra
