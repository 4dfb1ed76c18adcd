// The one broadcasting rule of the engine (NumPy's): shapes align at their last axis, and two
// extents are compatible when they are equal or one of them is 1. Beside it, the one view step
// that reads an array under a broadcast shape, and the one layout rule of fresh results.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/array.hpp"
#include "engine/error.hpp"
#include "engine/loop.hpp"

namespace zevra {

// The common shape, or a RuntimeError "Shape mismatch: cannot broadcast ...".
Result<Shape> broadcast_shapes(std::span<const std::size_t> a, std::span<const std::size_t> b);

// The strides of an array (shape, strides) viewed under `target`, or nothing when the view is
// impossible (more axes than the target, incompatible extents, or too many elements to count).
std::optional<Strides> expand_strides(std::span<const std::size_t> shape,
                                      std::span<const std::ptrdiff_t> strides,
                                      std::span<const std::size_t> target);

// A read-only view of an array under a larger shape: stretched and added axes have stride 0,
// nothing is copied.
template <class T>
struct ArrayView {
  const T* data;
  std::span<const std::size_t> shape;
  std::span<const std::ptrdiff_t> strides;

  operator Strided<const T>() const { return {data, strides}; }
};

// The view step: `a` under `target`, borrowing a's strides when they fit and keeping expanded
// ones in `held` otherwise; nothing when the view is impossible (as for expand_strides).
template <class T>
std::optional<ArrayView<T>> broadcast_view(const NdArray<T>& a, std::span<const std::size_t> target,
                                           Strides& held) {
  if (std::ranges::equal(a.shape, target) && checked_element_count(target))
    return ArrayView<T>{a.data, target, a.strides};
  std::optional<Strides> s = expand_strides(a.shape, a.strides, target);
  if (!s) return std::nullopt;
  held = std::move(*s);
  return ArrayView<T>{a.data, target, held};
}

// The "Broadcast failed for ..." message of an impossible view.
std::string broadcast_failed(std::string_view operand, std::span<const std::size_t> shape,
                             std::span<const std::size_t> target);

// Two arrays viewed under their common shape, with the storage the views point into. Operands of
// the common shape are borrowed as they are, so the usual case allocates nothing. Movable (the
// spans stay valid), not copyable.
template <class T>
struct BroadcastViews {
  ArrayView<T> a, b;
  Shape common;
  Strides a_strides, b_strides;

  BroadcastViews() = default;
  BroadcastViews(BroadcastViews&&) = default;
  BroadcastViews(const BroadcastViews&) = delete;
};

template <class T>
Result<BroadcastViews<T>> broadcast_tensors(const NdArray<T>& a, const NdArray<T>& b) {
  BroadcastViews<T> v;
  std::span<const std::size_t> shape = a.shape;
  if (a.shape == b.shape && checked_element_count(shape)) {  // the usual case: views as they are
    v.a = {a.data, shape, a.strides};
    v.b = {b.data, shape, b.strides};
    return v;
  }
  if (a.shape != b.shape) {
    Result<Shape> common = broadcast_shapes(a.shape, b.shape);
    if (!common) return std::unexpected(std::move(common.error()));
    v.common = std::move(*common);
    shape = v.common;
  }
  std::optional<ArrayView<T>> va = broadcast_view(a, shape, v.a_strides);
  if (!va) return runtime_error(broadcast_failed("A:", a.shape, shape));
  std::optional<ArrayView<T>> vb = broadcast_view(b, shape, v.b_strides);
  if (!vb) return runtime_error(broadcast_failed("B:", b.shape, shape));
  v.a = *va;
  v.b = *vb;
  return v;
}

// The layout of a fresh result computed from one array: the array's very strides when its
// elements fill one gap-free block in some axis order (so the result is computed in its memory
// order), row-major otherwise.
template <class Out, class T>
NdArray<Out> result_like(const NdArray<T>& a) {
  if (is_dense(a.shape, a.strides)) return NdArray<Out>::with_layout(a.shape, a.strides);
  return NdArray<Out>::row_major(a.shape);
}

// The strides of a fresh result computed from two views of its shape: row-major when both views
// are row-major, column-major when both are column-major, otherwise decided by the sum of the
// views' scores. A result without elements gets all strides 0.
Strides result_strides(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> a,
                       std::span<const std::ptrdiff_t> b);

}  // namespace zevra
