// Shape operations, the same for all four element types: constant arrays of a shape, reshape,
// axis exchange and whole-array copies. Finished arrays are never written, so reshape and
// transpose hand out new shapes and strides over the operand's buffer; nobody can tell them from
// copies.
#include <cstring>
#include <string>
#include <utility>

#include "engine/error.hpp"
#include "engine/storage.hpp"

namespace zevra {

namespace {

// The value one of an element type (true for bool); zero is the all-zero bit pattern for all.
template <class T>
constexpr T one_value() {
  if constexpr (std::is_same_v<T, f16>)
    return f16{0x3C00};
  else if constexpr (std::is_same_v<T, bf16>)
    return bf16{0x3F80};
  else
    return T{1};
}

// `a` read under `shape` in row-major order. Refuses a shape with another element count (or one
// too large to count) first, then an `a` that is not row-major.
template <class T>
Result<NdArray<T>> reshaped(const NdArray<T>& a, const Shape& shape) {
  std::optional<std::size_t> count = checked_element_count(shape);
  if (!count || *count != a.size())
    return value_error("Error while reshape: ShapeError/IncompatibleShape: incompatible shapes");
  if (!is_row_major(a.shape, a.strides))
    return value_error(
        "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout");
  return NdArray<T>{a.buffer, a.data, shape, fresh_row_major_strides(shape)};
}

// The memory block that the strides span, copied as it is into a buffer of its own.
template <class T>
NdArray<T> copied(const NdArray<T>& a) {
  // The block runs from the lowest to the highest element address the strides reach.
  std::ptrdiff_t lo = 0, hi = 0;
  bool empty = a.size() == 0;
  for (std::size_t i = 0; i < a.ndim() && !empty; ++i) {
    std::ptrdiff_t reach = a.strides[i] * std::ptrdiff_t(a.shape[i] - 1);
    (reach < 0 ? lo : hi) += reach;
  }
  std::size_t span = empty ? 0 : std::size_t(hi - lo + 1);
  NdArray<T> c{allocate_buffer(span * sizeof(T)), nullptr, a.shape, a.strides};
  auto* block = reinterpret_cast<T*>(c.buffer.get());
  if (span != 0) std::memcpy(block, a.data + lo, span * sizeof(T));
  c.data = block - lo;
  return c;
}

}  // namespace

// New row-major storages of the shape; the elements and strides are not read.
CpuStorage CpuStorage::zeros_like() const {
  return with_element_type(dtype(), [&]<class T>(std::type_identity<T>) {
    return CpuStorage(NdArray<T>::filled(shape(), T{}));
  });
}

CpuStorage CpuStorage::ones_like() const {
  return with_element_type(dtype(), [&]<class T>(std::type_identity<T>) {
    return CpuStorage(NdArray<T>::filled(shape(), one_value<T>()));
  });
}

CpuStorage CpuStorage::ones_repeated() const {
  return with_element_type(dtype(), [&]<class T>(std::type_identity<T>) {
    NdArray<T> a{allocate_buffer(sizeof(T)), nullptr, shape(), Strides(ndim(), 0)};
    a.data = reinterpret_cast<T*>(a.buffer.get());
    *a.data = one_value<T>();
    return CpuStorage(std::move(a));
  });
}

Result<CpuStorage> CpuStorage::reshape(const Shape& shape) const {
  return with_element_type(dtype(), [&]<class T>(std::type_identity<T>) -> Result<CpuStorage> {
    auto r = reshaped(as<T>(), shape);
    if (!r) return std::unexpected(std::move(r.error()));
    return CpuStorage(std::move(*r));
  });
}

// An axis out of range is a fatal error naming dim0 if it is out of range, dim1 otherwise.
CpuStorage CpuStorage::transpose(std::size_t dim0, std::size_t dim1) const {
  if (dim0 >= ndim()) fatal_index_out_of_bounds(ndim(), dim0);
  if (dim1 >= ndim()) fatal_index_out_of_bounds(ndim(), dim1);
  return with_element_type(dtype(), [&]<class T>(std::type_identity<T>) {
    NdArray<T> t = as<T>();
    std::swap(t.shape[dim0], t.shape[dim1]);
    std::swap(t.strides[dim0], t.strides[dim1]);
    return CpuStorage(std::move(t));
  });
}

CpuStorage CpuStorage::copy() const {
  return with_element_type(
      dtype(), [&]<class T>(std::type_identity<T>) { return CpuStorage(copied(as<T>())); });
}

CpuStorage bool_ones(const Shape& shape) {
  return CpuStorage(NdArray<bool>::filled(shape, true));
}

}  // namespace zevra
