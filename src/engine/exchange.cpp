/*
 * Moves array data between foreign memory and CpuStorage. Inbound, storage is built from a dense
 * row-major block, from a strided view, or left unfilled so the caller writes straight into its
 * buffer. Outbound, export_layout decides whether the storage's buffer can be copied as one block
 * or must be gathered, and export_elements performs the copy that layout names.
 */
#include "engine/exchange.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/loop.hpp"

namespace zevra {

namespace {

// Foreign Bool data is read as bytes, so values other than 0 and 1 never reach a C++ bool.
template <class T>
using Foreign = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;

// Bool reads test the foreign byte against zero, so any nonzero byte becomes true; other types
// assign directly.
template <class T>
void assign(T& out, const Foreign<T>& in) {
  if constexpr (std::is_same_v<T, bool>)
    out = in != 0;
  else
    out = in;
}

}  // namespace

// The data must be a dense row-major run of n elements; Bool bytes are each tested against zero
// rather than copied raw.
CpuStorage storage_from_block(DType dtype, const void* data, Shape shape) {
  return with_element_type(dtype, [&]<class T>(std::type_identity<T>) {
    NdArray<T> a = NdArray<T>::row_major_exact(std::move(shape));
    std::size_t n = a.size();
    if constexpr (std::is_same_v<T, bool>) {
      auto* in = static_cast<const unsigned char*>(data);
      for (std::size_t i = 0; i < n; ++i) a.data[i] = in[i] != 0;
    } else {
      copy_bytes(a.data, data, n * sizeof(T));
    }
    return CpuStorage(std::move(a));
  });
}

CpuStorage storage_from_strided(DType dtype, const void* data, Shape shape,
                                std::span<const std::ptrdiff_t> strides) {
  return with_element_type(dtype, [&]<class T>(std::type_identity<T>) {
    NdArray<T> a = NdArray<T>::row_major_exact(std::move(shape));
    // The caller's strides drive the read; for Bool the element read is a byte, then converted
    // through assign.
    Strided<const Foreign<T>> in{static_cast<const Foreign<T>*>(data), strides};
    if constexpr (std::is_same_v<T, bool>)
      for_each(a.shape, [](T& o, const Foreign<T>& x) { assign(o, x); }, output(a), in);
    else
      copy_elements(a.shape, output(a), in);
    return CpuStorage(std::move(a));
  });
}

// The returned pointer is the array's buffer, taken before the array is moved into the storage.
std::pair<CpuStorage, void*> storage_to_fill(DType dtype, Shape shape) {
  void* data = nullptr;
  CpuStorage storage = with_element_type(dtype, [&]<class T>(std::type_identity<T>) {
    NdArray<T> a = NdArray<T>::row_major_exact(std::move(shape));
    data = a.data;
    return CpuStorage(std::move(a));
  });
  return {std::move(storage), data};
}

void normalise_bools(void* data, std::size_t count) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  // Each byte becomes 0 or 1, so 0x02 becomes 1.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = bytes[i] != 0;
}

ExportLayout export_layout(const CpuStorage& storage) {
  const Shape& shape = storage.shape();
  const Strides& strides = storage.strides();
  // An array without elements counts as row-major: it keeps its own strides.
  if (storage.size() == 0 || is_row_major(shape, strides)) return ExportLayout::RowMajorBlock;
  // One-dimensional arrays are never reported column-major; anything neither row- nor column-major
  // falls through to a copy.
  if (shape.size() >= 2 && is_column_major(shape, strides)) return ExportLayout::ColumnMajorBlock;
  return ExportLayout::RowMajorCopy;
}

// dst must have room for size() elements of the storage's type.
void export_elements(const CpuStorage& storage, ExportLayout layout, void* dst) {
  with_element_type(storage.dtype(), [&]<class T>(std::type_identity<T>) {
    const NdArray<T>& a = storage.as<T>();
    // The destination is fresh memory, faulted in page by page as it is written: there,
    // non-temporal stores measured a quarter slower than plain ones.
    if (layout != ExportLayout::RowMajorCopy) {
      // Both block layouts copy the buffer exactly as stored; an empty array copies nothing.
      if (std::size_t n = a.size()) std::memcpy(dst, a.data, n * sizeof(T));
      return;
    }
    // Otherwise elements are gathered into dst using dense row-major strides computed from the
    // shape.
    Strides dense = row_major_strides(a.shape);
    copy_elements(a.shape, Strided<T>{static_cast<T*>(dst), dense}, input(a));
  });
}

}  // namespace zevra
