/*
 * Pairs each engine call on the operands' CPU storages with an optional node on the calling
 * thread's tape. The record helpers look at requires_grad to decide whether to push a node, and
 * result turns the node id, if there is one, into both the result's node_id and its requires_grad
 * flag. Comparisons, logical operations and zeros_like/ones_like go through constant and never
 * touch the tape. backward, grad and clear_graph work on that same per-thread tape, so a graph can
 * only be run or read from the thread that built it.
 */
#include "tensor/tensor.hpp"

#include <utility>

#include "autograd/backward.hpp"
#include "autograd/tape.hpp"

namespace zevra {

namespace {

// The result of an operation: it requires a gradient exactly when a node was recorded for it.
Result<Tensor> result(std::optional<std::size_t> id, Result<CpuStorage> s) {
  // An engine error is returned unchanged, and no tensor carries the id that record may already
  // have pushed.
  if (!s) return std::unexpected(std::move(s.error()));
  // requires_grad is derived from the id itself, so the Tensor rule that node_id is present
  // exactly when requires_grad is true holds for every result built here.
  return Tensor{id, share(std::move(*s)), id.has_value()};
}

// A result that no gradient flows through.
Result<Tensor> constant(Result<CpuStorage> s) {
  return result(std::nullopt, std::move(s));
}

// Records the node that `make` builds from the operands' ids when the result will require a
// gradient. Recording comes before the computation, so the node stays even if that fails.
template <class Make>
std::optional<std::size_t> record(const Tensor& a, const Tensor& b, Make make) {
  // One operand that requires a gradient is enough for a node. When neither does, nothing is
  // pushed and the result is a constant.
  if (!a.requires_grad && !b.requires_grad) return std::nullopt;
  return thread_tape().push_node(make, a.node_id, b.node_id);
}

template <class Make>
std::optional<std::size_t> record(const Tensor& t, Make make) {
  // The one-operand form of the same rule: a constant input gives a constant result.
  if (!t.requires_grad) return std::nullopt;
  return thread_tape().push_node(make, t.node_id);
}

}  // namespace

Tensor make_tensor(CpuStorage storage, bool requires_grad) {
  std::optional<std::size_t> id;
  // Only leaves that want a gradient take a tape slot, so constant inputs leave the tape as it
  // was.
  if (requires_grad) id = thread_tape().push_leaf();
  return Tensor{id, share(std::move(storage)), requires_grad};
}

Result<Tensor> add(const Tensor& a, const Tensor& b) {
  // AddNode keeps only the operand ids, since a sum passes the incoming gradient through (the
  // tests see it in the broadcast shape).
  auto id = record(a, b, [](std::size_t l, std::size_t r) { return AddNode{l, r}; });
  return result(id, a.cpu().add(b.cpu()));
}

Result<Tensor> sub(const Tensor& a, const Tensor& b) {
  auto id = record(a, b, [](std::size_t l, std::size_t r) { return SubNode{l, r}; });
  return result(id, a.cpu().sub(b.cpu()));
}

Result<Tensor> mul(const Tensor& a, const Tensor& b) {
  // The node keeps both storages because the backward step of a product needs the other operand's
  // values. Holding the StoragePtrs keeps those buffers alive for as long as the node exists.
  // Capturing by reference is enough because record calls the lambda before this function returns.
  auto id = record(
      a, b, [&](std::size_t l, std::size_t r) { return MulNode{a.storage, b.storage, l, r}; });
  return result(id, a.cpu().mul(b.cpu()));
}

Result<Tensor> div(const Tensor& a, const Tensor& b) {
  // A quotient's gradients need both values, 1/b for the dividend and -a/(b*b) for the divisor, so
  // both storages are kept.
  auto id = record(
      a, b, [&](std::size_t l, std::size_t r) { return DivNode{a.storage, b.storage, l, r}; });
  return result(id, a.cpu().div(b.cpu()));
}

Result<Tensor> matmul(const Tensor& a, const Tensor& b) {
  // Both storages are kept for grad·bᵀ and aᵀ·grad.
  auto id = record(
      a, b, [&](std::size_t l, std::size_t r) { return MatmulNode{a.storage, b.storage, l, r}; });
  return result(id, a.cpu().matmul(b.cpu()));
}

Result<Tensor> scalar_add(const Tensor& t, float s) {
  // A shift by a constant has derivative one, so the node needs no scalar, and scalar_add and
  // scalar_sub share the node type.
  auto id = record(t, [](std::size_t i) { return ScalarShiftNode{i}; });
  return result(id, t.cpu().scalar_add(s));
}

Result<Tensor> scalar_sub(const Tensor& t, float s) {
  auto id = record(t, [](std::size_t i) { return ScalarShiftNode{i}; });
  return result(id, t.cpu().scalar_sub(s));
}

Result<Tensor> scalar_mul(const Tensor& t, float s) {
  // The factor is captured by value, to scale the incoming gradient.
  auto id = record(t, [s](std::size_t i) { return ScalarMulNode{i, s}; });
  return result(id, t.cpu().scalar_mul(s));
}

// A product with the rounded reciprocal: there is no quotient kernel for a scalar divisor.
Result<Tensor> scalar_div(const Tensor& t, float s) {
  // The node keeps the divisor itself. Example: s = 15 rounds 1/15 once in float, so 3 becomes
  // 0.20000002, one float above 0.2. A divisor of 0 gives +inf and then x·inf.
  auto id = record(t, [s](std::size_t i) { return ScalarDivNode{i, s}; });
  return result(id, t.cpu().scalar_mul(1.0f / s));
}

Result<Tensor> reshape(const Tensor& t, const Shape& shape) {
  // The input's shape goes into the node so the gradient can be reshaped back to it.
  auto id = record(t, [&](std::size_t i) { return ReshapeNode{t.shape(), i}; });
  return result(id, t.cpu().reshape(shape));
}

// The axes are saved unchecked; an axis out of range is the engine's fatal error.
Result<Tensor> transpose(const Tensor& t, std::size_t dim0, std::size_t dim1) {
  // The input's rank is stored in the node together with the two axes.
  auto id = record(t, [&](std::size_t i) { return TransposeNode{i, dim0, dim1, t.cpu().ndim()}; });
  return result(id, t.cpu().transpose(dim0, dim1));
}

Result<Tensor> eq(const Tensor& a, const Tensor& b) {
  // Comparisons give Bool constants with no node, even when an operand requires a gradient.
  return constant(a.cpu().eq(b.cpu()));
}
Result<Tensor> ne(const Tensor& a, const Tensor& b) {
  return constant(a.cpu().ne(b.cpu()));
}
Result<Tensor> ge(const Tensor& a, const Tensor& b) {
  return constant(a.cpu().ge(b.cpu()));
}
Result<Tensor> gt(const Tensor& a, const Tensor& b) {
  return constant(a.cpu().gt(b.cpu()));
}
Result<Tensor> le(const Tensor& a, const Tensor& b) {
  return constant(a.cpu().le(b.cpu()));
}
Result<Tensor> lt(const Tensor& a, const Tensor& b) {
  return constant(a.cpu().lt(b.cpu()));
}

Result<Tensor> scalar_eq(const Tensor& t, float s) {
  return constant(t.cpu().scalar_eq(s));
}
Result<Tensor> scalar_ne(const Tensor& t, float s) {
  return constant(t.cpu().scalar_ne(s));
}
Result<Tensor> scalar_ge(const Tensor& t, float s) {
  return constant(t.cpu().scalar_ge(s));
}
Result<Tensor> scalar_gt(const Tensor& t, float s) {
  return constant(t.cpu().scalar_gt(s));
}
Result<Tensor> scalar_le(const Tensor& t, float s) {
  return constant(t.cpu().scalar_le(s));
}
Result<Tensor> scalar_lt(const Tensor& t, float s) {
  return constant(t.cpu().scalar_lt(s));
}

Result<Tensor> logical_and(const Tensor& a, const Tensor& b) {
  return constant(a.cpu().logical_and(b.cpu()));
}
Result<Tensor> logical_or(const Tensor& a, const Tensor& b) {
  return constant(a.cpu().logical_or(b.cpu()));
}
Result<Tensor> logical_xor(const Tensor& a, const Tensor& b) {
  return constant(a.cpu().logical_xor(b.cpu()));
}

Result<Tensor> logical_not(const Tensor& t) {
  // The type is checked here, before the engine is called, and a non-Bool input gets this
  // runtime_error.
  if (t.cpu().dtype() != DType::Bool)
    return runtime_error("Logical NOT is only supported for Bool data type.");
  return constant(t.cpu().logical_not());
}

Tensor zeros_like(const Tensor& t) {
  // The Result from the storage is dereferenced directly, and the copy-shaped result is a constant
  // with no node.
  return *constant(t.cpu().zeros_like());
}
Tensor ones_like(const Tensor& t) {
  return *constant(t.cpu().ones_like());
}

Result<void> backward(const Tensor& t) {
  // The flag is checked first and the id second. A tensor marked as requiring a gradient but
  // holding no node therefore gets the second message.
  if (!t.requires_grad)
    return value_error("backward() called on tensor that does not require grad");
  if (!t.node_id) return value_error("backward() called on a constant tensor with no node_id");
  // The root's own storage is handed to the pass, which seeds it with ones of the root's type and
  // shape (per the tests).
  return backward_pass(*t.node_id, t.cpu());
}

std::optional<CpuStorage> grad(const Tensor& t) {
  // A constant has no slot and so no gradient; beyond that, the tape decides whether the slot
  // holds one.
  if (!t.node_id) return std::nullopt;
  return thread_tape().get_grad(*t.node_id);
}

void clear_graph() {
  // Every node and gradient on this thread's tape is dropped. Tensors that still hold ids should
  // not be used for backward or grad afterwards.
  thread_tape().clear();
}

}  // namespace zevra
