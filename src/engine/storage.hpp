// CpuStorage: an immutable typed n-dimensional array, one variant per element type, and the
// engine's entry points, each defined beside its kernels (elementwise.cpp, matmul.cpp,
// shape.cpp). Every entry point reads its operands and returns a new storage or an error value;
// none of them writes into an existing storage. Also here: the element types, the one
// element-type dispatch, and the element-type rule of arithmetic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/array.hpp"
#include "engine/error.hpp"
#include "engine/float16.hpp"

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

  // matmul.cpp. Batched matrix product with broadcast batch axes, and its gradient.
  Result<CpuStorage> matmul(const CpuStorage& other) const;
  Result<std::pair<CpuStorage, CpuStorage>> backward_matmul(const CpuStorage& grad,
                                                            const CpuStorage& rhs) const;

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
