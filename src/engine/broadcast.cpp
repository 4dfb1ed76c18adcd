/*
 * Implements the broadcast rule, the stride expansion that lets an array be read under a broadcast
 * shape, and the layout choice for two-operand results. broadcast_shapes and expand_strides both
 * align shapes at their last axis. result_strides scores each operand's strides through classify
 * and picks row- or column-major strides for the fresh result.
 */
#include "engine/broadcast.hpp"

#include <algorithm>

namespace zevra {

Result<Shape> broadcast_shapes(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  std::size_t n = std::max(a.size(), b.size());
  Shape result(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A shape shorter than the other counts as extent 1 on its missing leading axes. For example,
    // [2, 3] and [3] give 3 at i = 0, then 2 against 1 at i = 1, so the result is [2, 3].
    std::size_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
    std::size_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
    std::size_t& d = result[n - 1 - i];
    // An extent of 0 against 1 gives 0, so [0] and [1] broadcast to [0].
    if (da == db || db == 1)
      d = da;
    else if (da == 1)
      d = db;
    else
      return runtime_error("Shape mismatch: cannot broadcast " + format_shape(a) + " and " +
                           format_shape(b));
  }
  return result;
}

std::optional<Strides> expand_strides(std::span<const std::size_t> shape,
                                      std::span<const std::ptrdiff_t> strides,
                                      std::span<const std::size_t> target) {
  if (!checked_element_count(target) || target.size() < shape.size()) return std::nullopt;
  std::size_t lead = target.size() - shape.size();
  Strides result(target.size(), 0);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A matching extent keeps its stride. An extent of 1 under a larger one keeps stride 0, as do
    // added leading axes, so every index there reads the same element.
    if (shape[i] == target[lead + i])
      result[lead + i] = strides[i];
    else if (shape[i] != 1)
      return std::nullopt;
  }
  return result;
}

std::string broadcast_failed(std::string_view operand, std::span<const std::size_t> shape,
                             std::span<const std::size_t> target) {
  return "Broadcast failed for " + std::string(operand) + " " + format_shape(shape) + " -> " +
         format_shape(target);
}

namespace {

struct Layout {
  bool row_major;
  bool column_major;
  int score;
};

// A negative score leans column-major and a positive one row-major. Row-major strides with at most
// one axis longer than 1 fit both layouts and score 0.
Layout classify(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides) {
  std::size_t n = shape.size();
  if (is_row_major(shape, strides)) {
    std::size_t long_axes = 0;
    for (std::size_t d : shape) long_axes += d > 1;
    return long_axes <= 1 ? Layout{true, true, 0} : Layout{true, false, 2};
  }
  if (n >= 2 && is_column_major(shape, strides)) return {false, true, -2};
  if (n >= 2 && shape[0] > 1 && strides[0] == 1) return {false, false, -1};
  if (n >= 2 && shape[n - 1] > 1 && strides[n - 1] == 1) return {false, false, 1};
  return {false, false, 0};
}

}  // namespace

Strides result_strides(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> a,
                       std::span<const std::ptrdiff_t> b) {
  Layout la = classify(shape, a), lb = classify(shape, b);
  // For example, a column-major operand (-2) with one whose last axis has unit stride (+1) sums to
  // -1, so the result is column-major. Row-major (2) with column-major (-2) sums to 0, so the
  // result stays row-major.
  bool column = !(la.row_major && lb.row_major) &&
                ((la.column_major && lb.column_major) || la.score + lb.score < 0);
  return column ? fresh_column_major_strides(shape) : fresh_row_major_strides(shape);
}

}  // namespace zevra
