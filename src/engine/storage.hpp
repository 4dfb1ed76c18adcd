// CpuStorage: an immutable typed n-dimensional array, one variant per element type, and the
// engine's entry points, each defined beside its kernels (elementwise.cpp, matmul.cpp,
// shape.cpp). Every entry point reads its operands and returns a new storage or an error value;
// none of them writes into an existing storage. Also here: the element types, the one
// element-type dispatch, and the element-type rule of arithmetic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/array.hpp"
#include "engine/error.hpp"
#include "engine/float16.hpp"
#include "engine/vector_math.hpp"

namespace zevra {

// The four element types, in the order of the storage variant.
enum class DType : std::uint8_t { F16 = 0, BF16 = 1, F32 = 2, Bool = 3 };

// Name shown inside messages ("F16", "BF16", "F32", "Bool").
constexpr std::string_view dtype_name(DType d) {
  constexpr std::string_view names[] = {"F16", "BF16", "F32", "Bool"};
  return names[static_cast<int>(d)];
}

// Name reported by the Python `dtype` property.
constexpr std::string_view dtype_property_name(DType d) {
  constexpr std::string_view names[] = {"f16", "bf16", "f32", "bool"};
  return names[static_cast<int>(d)];
}

constexpr std::size_t dtype_width(DType d) {
  return d == DType::F32 ? 4 : d == DType::Bool ? 1 : 2;
}

// Which element types a dispatch serves: all four, or the numeric ones (Bool refused before).
enum class Accepts { all, numeric };

// The one element-type dispatch: calls f(std::type_identity<T>{}) for the element type T of
// `dtype`.
template <Accepts accepts = Accepts::all, class F>
decltype(auto) with_element_type(DType dtype, F&& f) {
  switch (dtype) {
    case DType::F16:
      return f(std::type_identity<f16>{});
    case DType::BF16:
      return f(std::type_identity<bf16>{});
    case DType::F32:
      return f(std::type_identity<float>{});
    case DType::Bool:
      if constexpr (accepts == Accepts::numeric)
        std::unreachable();
      else
        return f(std::type_identity<bool>{});
  }
  std::unreachable();
}

struct LinearGradients;

// Variant order follows DType: F16, BF16, F32, Bool.
using CpuArray = std::variant<NdArray<f16>, NdArray<bf16>, NdArray<float>, NdArray<bool>>;

class CpuStorage {
 public:
  CpuArray array;

  template <class T>
  CpuStorage(NdArray<T> a) : array(std::move(a)) {}

  DType dtype() const { return static_cast<DType>(array.index()); }
  // The typed array; T must be the storage's element type.
  template <class T>
  const NdArray<T>& as() const {
    return std::get<NdArray<T>>(array);
  }
  const Shape& shape() const {
    return std::visit([](const auto& a) -> const Shape& { return a.shape; }, array);
  }
  const Strides& strides() const {
    return std::visit([](const auto& a) -> const Strides& { return a.strides; }, array);
  }
  std::size_t ndim() const { return shape().size(); }
  std::size_t size() const { return element_count(shape()); }

  // elementwise.cpp. Two-storage arithmetic with broadcasting (numeric types only).
  Result<CpuStorage> add(const CpuStorage& other) const;
  Result<CpuStorage> sub(const CpuStorage& other) const;
  Result<CpuStorage> mul(const CpuStorage& other) const;
  Result<CpuStorage> div(const CpuStorage& other) const;

  // Two-storage comparisons with broadcasting (any type, both the same); Bool results.
  Result<CpuStorage> eq(const CpuStorage& other) const;
  Result<CpuStorage> ne(const CpuStorage& other) const;
  Result<CpuStorage> ge(const CpuStorage& other) const;
  Result<CpuStorage> gt(const CpuStorage& other) const;
  Result<CpuStorage> le(const CpuStorage& other) const;
  Result<CpuStorage> lt(const CpuStorage& other) const;

  // Storage-and-scalar arithmetic and comparisons; the element is always on the left.
  Result<CpuStorage> scalar_add(float s) const;
  Result<CpuStorage> scalar_sub(float s) const;
  Result<CpuStorage> scalar_mul(float s) const;
  Result<CpuStorage> scalar_eq(float s) const;
  Result<CpuStorage> scalar_ne(float s) const;
  Result<CpuStorage> scalar_ge(float s) const;
  Result<CpuStorage> scalar_gt(float s) const;
  Result<CpuStorage> scalar_le(float s) const;
  Result<CpuStorage> scalar_lt(float s) const;

  // Logical operations on Bool storages with broadcasting, and negation.
  Result<CpuStorage> logical_and(const CpuStorage& other) const;
  Result<CpuStorage> logical_or(const CpuStorage& other) const;
  Result<CpuStorage> logical_xor(const CpuStorage& other) const;
  // Negation of a Bool storage; the caller has checked the element type.
  CpuStorage logical_not() const;

  // Gradient kernels: called on lhs with (grad, rhs); return (gradient for lhs, for rhs). They
  // keep the broadcast shape of the forward step: nothing is summed down to an operand's shape.
  // A grad of all-zero strides (ones_repeated) gives results laid out as a row-major one would.
  Result<std::pair<CpuStorage, CpuStorage>> backward_mul(const CpuStorage& grad,
                                                         const CpuStorage& rhs) const;
  Result<std::pair<CpuStorage, CpuStorage>> backward_div(const CpuStorage& grad,
                                                         const CpuStorage& rhs) const;

  // The functional operations' element-wise functions (numeric storages; the tensor front refuses
  // Bool). Results keep a dense operand's strides; 16-bit values are computed in binary32 and
  // rounded once.
  CpuStorage neg() const;
  CpuStorage relu() const;  // relu(-0) = +0, NaN kept
  CpuStorage math(MathFn fn) const;
  // The gradient of fn for `grad` (of this storage's shape and type), called on what fn's node
  // saved: its output for exp, sigmoid and tanh, its input for log.
  CpuStorage backward_math(MathFn fn, const CpuStorage& grad) const;
  // `grad` where this storage (relu's input) is > 0, else 0.
  CpuStorage backward_relu(const CpuStorage& grad) const;
  // The values in a numeric type (from Bool: 0 and 1); the storage itself for its own type.
  CpuStorage cast(DType to) const;

  // reduce.cpp. Sums and row-wise operations of the functional operations, on numeric storages
  // with arguments the tensor front has checked: binary32 accumulation, rounded once, row-major
  // results.
  // The sum over `axes` (distinct, in range) divided by `divisor` (1 for a sum, the count for a
  // mean); summed axes stay as extent 1 when `keepdims`. Pairwise over contiguous runs, blocked
  // over strided ones, so the error grows with log n.
  CpuStorage sum(std::span<const std::size_t> axes, bool keepdims, float divisor = 1.0f) const;
  // Summed over the axes that broadcasting `shape` to this shape added or stretched, so that it
  // has `shape` (which broadcasts to this shape); the storage itself when it has that shape.
  CpuStorage sum_to(std::span<const std::size_t> shape) const;
  // Broadcast to `shape` (added and stretched axes) and divided by `divisor`.
  CpuStorage expand(std::span<const std::size_t> shape, float divisor = 1.0f) const;
  // x - max - log(sum(exp(x - max))) along `axis`.
  CpuStorage log_softmax(std::size_t axis) const;
  // grad - exp(y) * sum(grad) along `axis`, called on y = log_softmax(x).
  CpuStorage backward_log_softmax(const CpuStorage& grad, std::size_t axis) const;
  // Called on logits [N, C] with class indices in [0, C): the 0-d mean of
  // -log_softmax(logits)[i, target[i]], and the rows' softmax in binary32 (kept for the gradient).
  std::pair<CpuStorage, CpuStorage> cross_entropy(std::span<const std::int64_t> target) const;
  // (softmax - onehot(target)) * grad / N in grad's type for a 0-d grad, called on the softmax.
  CpuStorage backward_cross_entropy(const CpuStorage& grad,
                                    std::span<const std::int64_t> target) const;
  // mean((pred - target)²) as a 0-d storage, called on pred (target of the same shape and type).
  CpuStorage mse_loss(const CpuStorage& target) const;
  // 2(pred - target)·grad/n for a 0-d grad, called on pred.
  CpuStorage backward_mse_loss(const CpuStorage& grad, const CpuStorage& target) const;

  // matmul.cpp. Batched matrix product with broadcast batch axes, and its gradient.
  Result<CpuStorage> matmul(const CpuStorage& other) const;
  Result<std::pair<CpuStorage, CpuStorage>> backward_matmul(const CpuStorage& grad,
                                                            const CpuStorage& rhs) const;
  // Called on x [..., in] with w [in, out] and b [out] (shapes checked by the front): x @ w (+ b).
  CpuStorage linear(const CpuStorage& w, const CpuStorage* b) const;
  // The gradients for grad [..., out], called on x: grad @ wᵀ for x (only when `want_x`),
  // xᵀ @ grad summed over the batch axes for w [in, out], grad summed likewise for b [out].
  LinearGradients backward_linear(const CpuStorage& grad, const CpuStorage& w, bool want_x) const;

  // shape.cpp. Shape operations.
  CpuStorage zeros_like() const;
  CpuStorage ones_like() const;
  // Ones of the same shape and type held as one element under all-zero strides: the seed of a
  // backward pass whose first gradient kernel reads it (see backward_pass).
  CpuStorage ones_repeated() const;
  Result<CpuStorage> reshape(const Shape& shape) const;
  // An axis out of range is a fatal error.
  CpuStorage transpose(std::size_t dim0, std::size_t dim1) const;
  // A copy with its own buffer, the same shape and strides.
  CpuStorage copy() const;
};

struct LinearGradients {
  std::optional<CpuStorage> x;
  CpuStorage w, b;
};

// An all-true Bool storage of the given shape, row-major (the seed of a Bool backward pass).
CpuStorage bool_ones(const Shape& shape);

// The element-type rule of arithmetic and matrix products: both operands of one numeric type.
// The refusal for a pair of operands, or nothing when they may be combined. A differing type is
// reported before Bool, so Bool with a numeric type names both types.
inline Result<void> check_arithmetic_types(const CpuStorage& a, const CpuStorage& b) {
  if (a.dtype() != b.dtype())
    return value_error("Tensor DType mismatch during binary execution. Cannot operate between " +
                       std::string(dtype_name(a.dtype())) + " and " +
                       std::string(dtype_name(b.dtype())) + ".");
  if (a.dtype() == DType::Bool)
    return type_error(
        "Arithmetic operations are not supported for Bool data types. Cast to a numeric type "
        "first.");
  return {};
}

// The rule of the gradient kernels: the gradient's numeric element type selects the kernel, and
// both operands must have that type.
inline Result<void> check_gradient_types(const CpuStorage& lhs, const CpuStorage& grad,
                                         const CpuStorage& rhs) {
  if (lhs.dtype() != grad.dtype() || rhs.dtype() != grad.dtype() || grad.dtype() == DType::Bool)
    return type_error("DType mismatch between gradient and operands during backward pass.");
  return {};
}

// What a tensor shares: exactly one CpuStorage (the CPU is the only device).
struct Storage {
  CpuStorage cpu;
};

using StoragePtr = std::shared_ptr<const Storage>;

inline StoragePtr share(CpuStorage s) {
  return std::make_shared<const Storage>(Storage{std::move(s)});
}

}  // namespace zevra
