// The graph nodes, one per differentiable operation: what each saved in the forward step and,
// beside it, its gradient rule, which turns the gradient of its output into gradients of its
// inputs and hands them to the pass's store. Gradients are never reduced over broadcast axes;
// the store sums gradients of different shapes by broadcasting.
//
// The functional operations' nodes (after the operators') instead hand on gradients in their
// inputs' own shapes: an incoming gradient that arrives in a broadcast shape (from an operator
// further on) is first summed down to the node's output shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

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

// ---- The functional operations.

// F.neg(t)
struct NegNode {
  std::size_t input_id;
  Shape shape;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return ctx.accumulate(input_id, g.sum_to(shape).neg());  // -g
  }
};

// F.exp, F.log, F.sigmoid, F.tanh: exp, sigmoid and tanh keep their output, log its input.
struct MathNode {
  StoragePtr saved;
  std::size_t input_id;
  MathFn fn;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    // g·y, g/x, g·y(1-y), g(1-y²)
    return ctx.accumulate(input_id, saved->cpu.backward_math(fn, g.sum_to(saved->cpu.shape())));
  }
};

// F.relu(t)
struct ReluNode {
  StoragePtr input;
  std::size_t input_id;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return ctx.accumulate(input_id, input->cpu.backward_relu(g.sum_to(input->cpu.shape())));
  }
};

// F.sum and F.mean (divisor: the count of summed elements) over axes, and F.sum_to: the
// gradient broadcast back to the input's shape. Bit i of `dropped` marks an axis the result
// lacks, of `kept` a summed axis that the result keeps as extent 1. The front refuses tensors of
// more than 64 dimensions.
struct SumNode {
  Shape input_shape;
  std::uint64_t dropped, kept;
  std::size_t input_id;
  float divisor;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    Shape output_shape, kept_shape;
    for (std::size_t i = 0; i < input_shape.size(); ++i) {
      bool summed = ((dropped | kept) >> i) & 1;
      kept_shape.push_back(summed ? 1 : input_shape[i]);
      if (!((dropped >> i) & 1)) output_shape.push_back(kept_shape.back());
    }
    // Row-major after sum_to (or copied so), so the reshape to the kept axes cannot fail.
    CpuStorage own = g.sum_to(output_shape);
    if (!is_row_major(own.shape(), own.strides())) own = own.sum({}, false);
    return ctx.accumulate(input_id, own.reshape(kept_shape)->expand(input_shape, divisor));
  }
};

// F.linear(x, w, b): b_id means something when has_b; x's gradient is computed only when x
// wants one (an input batch usually does not).
struct LinearNode {
  StoragePtr x, w;
  std::size_t x_id, w_id, b_id;
  bool has_b, x_wants_grad;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    Shape output_shape = x->cpu.shape();
    output_shape.back() = w->cpu.shape()[1];
    // (g wᵀ, xᵀ g, g) summed over the batch axes
    LinearGradients grads = x->cpu.backward_linear(g.sum_to(output_shape), w->cpu, x_wants_grad);
    if (grads.x)
      if (Result<void> r = ctx.accumulate(x_id, std::move(*grads.x)); !r) return r;
    if (Result<void> r = ctx.accumulate(w_id, std::move(grads.w)); !r) return r;
    if (has_b) return ctx.accumulate(b_id, std::move(grads.b));
    return {};
  }
};

// F.log_softmax(t, axis)
struct LogSoftmaxNode {
  StoragePtr output;
  std::size_t input_id;
  std::size_t axis;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    // g - softmax·sum(g)
    return ctx.accumulate(input_id,
                          output->cpu.backward_log_softmax(g.sum_to(output->cpu.shape()), axis));
  }
};

// F.cross_entropy(logits, target)
struct CrossEntropyNode {
  StoragePtr softmax;  // binary32 [N, C]
  std::shared_ptr<const std::vector<std::int64_t>> target;
  std::size_t logits_id;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    // (softmax - onehot) g / N
    return ctx.accumulate(logits_id, softmax->cpu.backward_cross_entropy(g.sum_to({}), *target));
  }
};

// F.mse_loss(pred, target)
struct MseLossNode {
  StoragePtr pred, target;
  std::size_t pred_id, target_id;
  bool target_wants_grad;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    CpuStorage for_pred = pred->cpu.backward_mse_loss(g.sum_to({}), target->cpu);  // 2(p - t)g/n
    if (target_wants_grad)
      if (Result<void> r = ctx.accumulate(target_id, for_pred.neg()); !r) return r;
    return ctx.accumulate(pred_id, std::move(for_pred));
  }
};

// F.cast(t, dtype): the gradient cast back.
struct CastNode {
  Shape shape;
  std::size_t input_id;
  DType from;
  Result<void> backward(AutogradContext& ctx, const CpuStorage& g) const {
    return ctx.accumulate(input_id, g.sum_to(shape).cast(from));
  }
};

// Nodes are held by value: recording one costs no allocation of its own.
using Node = std::variant<LeafNode, AddNode, SubNode, MulNode, DivNode, MatmulNode, ScalarShiftNode,
                          ScalarMulNode, ScalarDivNode, ReshapeNode, TransposeNode, NegNode,
                          MathNode, ReluNode, SumNode, LinearNode, LogSoftmaxNode, CrossEntropyNode,
                          MseLossNode, CastNode>;

}  // namespace zevra
