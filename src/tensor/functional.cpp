/*
 * Implements the differentiable tensor functions. Each function first checks element types, shapes
 * and axes, and returns any refusal as an error value. Only then does it compute the forward
 * storage and, when some operand requires a gradient, push a node onto the thread's tape. The
 * resulting Tensor carries that node's id and requires a gradient exactly when a node was pushed.
 * Because every check comes before the call to record, a refused call leaves the tape untouched.
 * Nodes hold shared storages for the backward pass, chosen per function: inputs, outputs or both.
 */
#include "tensor/functional.hpp"

#include <memory>
#include <string>
#include <utility>

#include "autograd/tape.hpp"

namespace zevra::functional {

namespace {

// The user-facing element type name, used only in error messages.
std::string type_name(const Tensor& t) {
  return std::string(dtype_property_name(t.cpu().dtype()));
}

// F32, F16 or BF16: every argument but the source of a cast.
Result<void> numeric(const char* fn, const char* arg, const Tensor& t) {
  // Only Bool is refused here.
  if (t.cpu().dtype() == DType::Bool)
    return type_error(std::string(fn) + "(): '" + arg +
                      "' has element type bool; expected f32, f16 or bf16");
  return {};
}

// A second tensor argument of the first one's element type.
Result<void> same_type(const char* fn, const char* arg, const Tensor& t, const char* first_arg,
                       const Tensor& first) {
  // The numeric check runs first, so a bool second argument gets a type error rather than a
  // mismatch message.
  if (auto r = numeric(fn, arg, t); !r) return r;
  if (t.cpu().dtype() != first.cpu().dtype())
    return value_error(std::string(fn) + "(): '" + arg + "' has element type " + type_name(t) +
                       ", but '" + first_arg + "' has " + type_name(first));
  return {};
}

// Records the node that `make` builds from the operands' ids when any operand requires a
// gradient; the caller has finished every check.
template <class Make, class... Ts>
std::optional<std::size_t> record(Make make, const Ts&... operands) {
  // A fold over all operands: when none requires a gradient, nothing is pushed and the result
  // carries no node.
  if (!(operands.requires_grad || ...)) return std::nullopt;
  // make receives each operand's node_id in argument order; for example, linear passes x, w, b and
  // receives xi, wi, bi.
  return thread_tape().push_node(make, operands.node_id...);
}

// The result requires a gradient exactly when a node id is present.
Tensor result(std::optional<std::size_t> id, CpuStorage s) {
  return Tensor{id, share(std::move(s)), id.has_value()};
}

Result<Tensor> math_op(const char* fn, MathFn f, const Tensor& t) {
  if (auto r = numeric(fn, "t", t); !r) return std::unexpected(r.error());
  // The forward result is computed before recording, so the node can keep the output storage.
  CpuStorage y = t.cpu().math(f);
  // log keeps its input, the others their output: recorded before the result is handed out.
  if (!t.requires_grad) return result(std::nullopt, std::move(y));
  StoragePtr out = share(std::move(y));
  // The derivative of log needs its input x. The derivatives of exp, sigmoid and tanh can be
  // written in terms of the output y, so those nodes keep y.
  StoragePtr saved = f == MathFn::Log ? t.storage : out;
  auto id = record([&](std::size_t i) { return MathNode{saved, i, f}; }, t);
  return Tensor{id, out, true};
}

// Axes normalised (negative ones counted from the end) into a bit mask, or the refusal.
Result<std::uint64_t> axis_mask(const char* fn, const Tensor& t,
                                std::optional<std::span<const std::int64_t>> axes) {
  std::size_t ndim = t.cpu().ndim();
  // The axis mask has one bit per dimension, so more than 64 dimensions cannot be represented.
  if (ndim > 64)
    return value_error(std::string(fn) + "(): 't' has " + std::to_string(ndim) +
                       " dimensions; at most 64 can be reduced");
  // No axes means every axis. ndim 64 is special-cased because shifting a 64-bit value by 64 is
  // undefined. For example, ndim 3 gives 0b111.
  if (!axes) return ndim == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << ndim) - 1;
  // An empty axes list leaves the mask at 0, so nothing is reduced and the element count stays 1.
  std::uint64_t mask = 0;
  for (std::int64_t a : *axes) {
    std::int64_t n = std::int64_t(ndim);
    if (a < -n || a >= n)
      return value_error(std::string(fn) + "(): axis " + std::to_string(a) +
                         " is out of range for 't' with " + std::to_string(ndim) + " dimensions");
    // With ndim 3, axis -1 becomes bit 2. Axes (0, -3) both map to bit 0, so the second is refused
    // as repeated.
    std::uint64_t bit = std::uint64_t{1} << (a < 0 ? a + n : a);
    if (mask & bit)
      return value_error(std::string(fn) + "(): axis " + std::to_string(a) + " is repeated");
    mask |= bit;
  }
  return mask;
}

Result<Tensor> reduce(const char* fn, const Tensor& t,
                      std::optional<std::span<const std::int64_t>> axes, bool keepdims, bool mean) {
  if (auto r = numeric(fn, "t", t); !r) return std::unexpected(r.error());
  Result<std::uint64_t> mask = axis_mask(fn, t, axes);
  if (!mask) return std::unexpected(mask.error());
  const Shape& shape = t.cpu().shape();
  std::vector<std::size_t> list;
  std::size_t count = 1;
  // list holds the reduced axes in ascending order, and count is their total extent. For example,
  // shape [2, 3, 4] with axes (0, 2) gives list {0, 2} and count 8, so mean divides by 8.
  for (std::size_t i = 0; i < shape.size(); ++i)
    if ((*mask >> i) & 1) {
      list.push_back(i);
      count *= shape[i];
    }
  float divisor = mean ? float(count) : 1.0f;
  auto id = record(
      [&](std::size_t i) {
        // With keepdims, the reduced axes stay as length-1 axes and go in the kept mask; otherwise
        // they go in the dropped mask. This is the same pair of masks that sum_to records.
        return SumNode{shape, keepdims ? 0 : *mask, keepdims ? *mask : 0, i, divisor};
      },
      t);
  return result(id, t.cpu().sum(list, keepdims, divisor));
}

}  // namespace

Result<Tensor> neg(const Tensor& t) {
  if (auto r = numeric("neg", "t", t); !r) return std::unexpected(r.error());
  // Negation's node needs only the shape, not any stored values.
  auto id = record([&](std::size_t i) { return NegNode{i, t.cpu().shape()}; }, t);
  return result(id, t.cpu().neg());
}

Result<Tensor> exp(const Tensor& t) {
  return math_op("exp", MathFn::Exp, t);
}
Result<Tensor> log(const Tensor& t) {
  return math_op("log", MathFn::Log, t);
}
Result<Tensor> sigmoid(const Tensor& t) {
  return math_op("sigmoid", MathFn::Sigmoid, t);
}
Result<Tensor> tanh(const Tensor& t) {
  return math_op("tanh", MathFn::Tanh, t);
}

Result<Tensor> relu(const Tensor& t) {
  if (auto r = numeric("relu", "t", t); !r) return std::unexpected(r.error());
  // This node keeps the input storage, unlike math_op for relu-like functions, which keeps the
  // output.
  auto id = record([&](std::size_t i) { return ReluNode{t.storage, i}; }, t);
  return result(id, t.cpu().relu());
}

Result<Tensor> sum(const Tensor& t, std::optional<std::span<const std::int64_t>> axes,
                   bool keepdims) {
  return reduce("sum", t, axes, keepdims, false);
}

Result<Tensor> mean(const Tensor& t, std::optional<std::span<const std::int64_t>> axes,
                    bool keepdims) {
  return reduce("mean", t, axes, keepdims, true);
}

Result<Tensor> sum_to(const Tensor& t, const Shape& shape) {
  if (auto r = numeric("sum_to", "t", t); !r) return std::unexpected(r.error());
  const Shape& from = t.cpu().shape();
  // fits starts false when shape has more axes than t, or when t has more than 64 axes (more than
  // the masks can hold). In either case the loop never runs.
  bool fits = shape.size() <= from.size() && from.size() <= 64;
  // lead counts t's leading axes that have no counterpart in shape; these are summed away
  // entirely.
  std::size_t lead = from.size() - (fits ? shape.size() : 0);
  std::uint64_t dropped = 0, kept = 0;
  // Example: from [4, 2, 3] to [1, 3] gives lead 1, so axis 0 is dropped. Axis 1 (1 against 2) is
  // kept, and axis 2 (3 against 3) matches, giving dropped 0b001 and kept 0b010. From [2, 3] to
  // [3, 3], axis 0 fails the equality test and the loop stops.
  for (std::size_t i = 0; fits && i < from.size(); ++i) {
    if (i < lead)
      dropped |= std::uint64_t{1} << i;
    else if (shape[i - lead] == 1 && from[i] != 1)
      kept |= std::uint64_t{1} << i;
    else
      fits = shape[i - lead] == from[i];
  }
  if (!fits)
    return value_error("sum_to(): 'shape' " + format_shape(shape) +
                       " does not broadcast to the shape of 't', " + format_shape(from));
  auto id = record([&](std::size_t i) { return SumNode{from, dropped, kept, i, 1.0f}; }, t);
  return result(id, t.cpu().sum_to(shape));
}

Result<Tensor> linear(const Tensor& x, const Tensor& w, const Tensor* b) {
  if (auto r = numeric("linear", "x", x); !r) return std::unexpected(r.error());
  if (auto r = same_type("linear", "w", w, "x", x); !r) return std::unexpected(r.error());
  if (b)
    if (auto r = same_type("linear", "b", *b, "x", x); !r) return std::unexpected(r.error());
  const Shape &xs = x.cpu().shape(), &ws = w.cpu().shape();
  // w is laid out [in, out], so x's last axis must equal ws[0] and b must have shape [out].
  if (ws.size() != 2)
    return value_error("linear(): 'w' must have 2 dimensions [in, out], got shape " +
                       format_shape(ws));
  // A 0-d x is refused here as well, since it has no last axis.
  if (xs.empty() || xs.back() != ws[0])
    return value_error("linear(): the last axis of 'x' must have w's 'in' extent " +
                       std::to_string(ws[0]) + ", got shape " + format_shape(xs));
  if (b && b->cpu().shape() != Shape{ws[1]})
    return value_error("linear(): 'b' must have shape [" + std::to_string(ws[1]) + "], got " +
                       format_shape(b->cpu().shape()));
  // The bias joins the record only when it is given, so only then does its requires_grad count.
  // The node's flags record whether a bias exists and whether x needs a gradient.
  std::optional<std::size_t> id;
  if (b)
    id = record(
        [&](std::size_t xi, std::size_t wi, std::size_t bi) {
          return LinearNode{x.storage, w.storage, xi, wi, bi, true, x.requires_grad};
        },
        x, w, *b);
  else
    id = record(
        [&](std::size_t xi, std::size_t wi) {
          return LinearNode{x.storage, w.storage, xi, wi, 0, false, x.requires_grad};
        },
        x, w);
  return result(id, x.cpu().linear(w.cpu(), b ? &b->cpu() : nullptr));
}

Result<Tensor> log_softmax(const Tensor& t, std::int64_t axis) {
  if (auto r = numeric("log_softmax", "t", t); !r) return std::unexpected(r.error());
  auto n = std::int64_t(t.cpu().ndim());
  if (axis < -n || axis >= n)
    return value_error("log_softmax(): axis " + std::to_string(axis) +
                       " is out of range for 't' with " + std::to_string(n) + " dimensions");
  // Negative axes count from the end; with ndim 3, axis -1 becomes 2.
  std::size_t a = std::size_t(axis < 0 ? axis + n : axis);
  // The node keeps the output storage, which is the same storage the result hands out.
  StoragePtr out = share(t.cpu().log_softmax(a));
  auto id = record([&](std::size_t i) { return LogSoftmaxNode{out, i, a}; }, t);
  return Tensor{id, out, id.has_value()};
}

Result<Tensor> cross_entropy(const Tensor& logits, std::vector<std::int64_t> target) {
  if (auto r = numeric("cross_entropy", "logits", logits); !r) return std::unexpected(r.error());
  const Shape& s = logits.cpu().shape();
  if (s.size() != 2)
    return value_error("cross_entropy(): 'logits' must have 2 dimensions [N, C], got shape " +
                       format_shape(s));
  // One target is needed per row. For example, logits [4, 10] need four indices, each in [0, 10).
  if (target.size() != s[0])
    return value_error("cross_entropy(): 'target' must hold " + std::to_string(s[0]) +
                       " class indices (one per row of 'logits'), got " +
                       std::to_string(target.size()));
  // c < 0 is tested before the unsigned conversion, so a negative index cannot wrap around into
  // range.
  for (std::int64_t c : target)
    if (c < 0 || std::uint64_t(c) >= s[1])
      return value_error("cross_entropy(): 'target' holds the class index " + std::to_string(c) +
                         ", out of range for " + std::to_string(s[1]) + " classes");
  // The indices are moved into shared ownership, so the forward call and the node read the same
  // vector.
  auto indices = std::make_shared<const std::vector<std::int64_t>>(std::move(target));
  // The forward pass yields both the loss and the softmax. The softmax is moved into the node only
  // when make is called, which happens only when logits requires a gradient.
  auto [loss, softmax] = logits.cpu().cross_entropy(*indices);
  auto id =
      record([&](std::size_t i) { return CrossEntropyNode{share(std::move(softmax)), indices, i}; },
             logits);
  return result(id, std::move(loss));
}

Result<Tensor> mse_loss(const Tensor& pred, const Tensor& target) {
  if (auto r = numeric("mse_loss", "pred", pred); !r) return std::unexpected(r.error());
  if (auto r = same_type("mse_loss", "target", target, "pred", pred); !r)
    return std::unexpected(r.error());
  if (pred.cpu().shape() != target.cpu().shape())
    return value_error("mse_loss(): 'pred' and 'target' must have the same shape, got " +
                       format_shape(pred.cpu().shape()) + " and " +
                       format_shape(target.cpu().shape()));
  auto id = record(
      [&](std::size_t p, std::size_t t) {
        // The node keeps both input storages and a flag for whether target needs a gradient.
        return MseLossNode{pred.storage, target.storage, p, t, target.requires_grad};
      },
      pred, target);
  return result(id, pred.cpu().mse_loss(target.cpu()));
}

Result<Tensor> cast(const Tensor& t, DType to) {
  // A Bool target is refused before anything else, even when the source is itself bool.
  if (to == DType::Bool)
    return type_error("cast(): 'dtype' bool is not a target; expected f32, f16 or bf16");
  DType from = t.cpu().dtype();
  // No gradient flows into a bool tensor, so a cast from one is a constant.
  std::optional<std::size_t> id;
  if (from != DType::Bool)
    id = record([&](std::size_t i) { return CastNode{t.cpu().shape(), i, from}; }, t);
  return result(id, t.cpu().cast(to));
}

}  // namespace zevra::functional
