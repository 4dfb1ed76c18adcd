// Reductions and the row-wise operations of the functional operations: sums over axes and
// their gradient (a broadcast back), log-softmax, and the losses. They work in binary32 (16-bit
// operands widened, every result rounded once) and give row-major results. Arguments are
// checked by the tensor front; none of these fails.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/loop.hpp"
#include "engine/storage.hpp"
#include "engine/vector_math.hpp"

namespace zevra {

namespace {

// Contiguous runs up to this length are summed in independent lanes; longer ones split in
// halves, so the error grows with the logarithm of the length.
constexpr std::size_t kPairwiseLeaf = 2048;
// Rows summed serially, one vector of columns at a time, before partial sums are combined.
constexpr std::size_t kColumnLeaf = 64;

// 64 independent lanes (four AVX-512 accumulators, enough to hide the adder's latency), each a
// chain of at most kPairwiseLeaf / 64 additions, then combined pairwise.
template <class S>
ZEVRA_CLONES float sum_leaf(const S* x, std::size_t n) {
  constexpr std::size_t kLanes = 64;
  float acc[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) acc[k] += widen(x[i + k]);
  for (std::size_t k = 0; i + k < n; ++k) acc[k] += widen(x[i + k]);
  for (std::size_t width = kLanes / 2; width > 0; width /= 2)
    for (std::size_t k = 0; k < width; ++k) acc[k] += acc[k + width];
  return acc[0];
}

template <class S>
float sum_run(const S* x, std::size_t n) {
  if (n <= kPairwiseLeaf) return sum_leaf(x, n);
  std::size_t half = (n / 2 + kPairwiseLeaf - 1) / kPairwiseLeaf * kPairwiseLeaf;
  return sum_run(x, half) + sum_run(x + half, n - half);
}

// out[j] = the sum over i < r of x[i * k + j], for j < k: a serial chain per column inside a
// leaf of rows (vectorised along the columns, four rows per pass over `out` so that it is loaded
// and stored once for four rows read), leaves combined pairwise.
template <class S>
ZEVRA_CLONES void column_leaf(const S* x, std::size_t r, std::size_t k, float* out) {
  for (std::size_t j = 0; j < k; ++j) out[j] = widen(x[j]);
  std::size_t i = 1;
  for (; i + 4 <= r; i += 4) {
    const S *a = x + i * k, *b = a + k, *c = b + k, *d = c + k;
    for (std::size_t j = 0; j < k; ++j)
      out[j] += (widen(a[j]) + widen(b[j])) + (widen(c[j]) + widen(d[j]));
  }
  for (; i < r; ++i) {
    const S* row = x + i * k;
    for (std::size_t j = 0; j < k; ++j) out[j] += widen(row[j]);
  }
}

template <class S>
void sum_columns(const S* x, std::size_t r, std::size_t k, float* out) {
  if (r <= kColumnLeaf) return column_leaf(x, r, k, out);
  std::size_t half = (r / 2 + kColumnLeaf - 1) / kColumnLeaf * kColumnLeaf;
  sum_columns(x, half, k, out);
  std::vector<float> rest(k);
  sum_columns(x + half * k, r - half, k, rest.data());
  for (std::size_t j = 0; j < k; ++j) out[j] += rest[j];
}

// Runs of neighbouring axes that are all summed or all kept, merged into one axis each.
struct Group {
  std::size_t extent;
  bool reduced;
};

// One pass over row-major data grouped as alternating kept and summed axes: removes the
// innermost summed group. Returns the binary32 partial sums, row-major over the other groups.
template <class S>
std::vector<float> reduce_innermost(const S* x, std::vector<Group>& groups) {
  std::size_t outer = 1;
  Group last = groups.back();
  if (last.reduced) {
    for (std::size_t i = 0; i + 1 < groups.size(); ++i) outer *= groups[i].extent;
    std::vector<float> out(outer);
    for (std::size_t o = 0; o < outer; ++o) out[o] = sum_run(x + o * last.extent, last.extent);
    groups.pop_back();
    return out;
  }
  std::size_t r = groups[groups.size() - 2].extent, k = last.extent;
  for (std::size_t i = 0; i + 2 < groups.size(); ++i) outer *= groups[i].extent;
  std::vector<float> out(outer * k);
  for (std::size_t o = 0; o < outer; ++o) sum_columns(x + o * r * k, r, k, out.data() + o * k);
  groups.erase(groups.end() - 2);
  if (groups.size() >= 2) {  // the kept groups around the removed one are now neighbours
    groups[groups.size() - 2].extent *= k;
    groups.pop_back();
  }
  return out;
}

// `a` itself when row-major, otherwise a row-major copy.
template <class T>
NdArray<T> row_major_of(const NdArray<T>& a) {
  if (is_row_major(a.shape, a.strides)) return a;
  auto out = NdArray<T>::row_major(a.shape);
  copy_elements(out.shape, output(out), input(a));
  return out;
}

template <class T>
NdArray<T> summed(const NdArray<T>& a, std::span<const std::size_t> axes, bool keepdims,
                  float divisor) {
  std::vector<bool> reduced(a.ndim(), false);
  for (std::size_t ax : axes) reduced[ax] = true;
  Shape out_shape;
  for (std::size_t i = 0; i < a.ndim(); ++i)
    if (!reduced[i] || keepdims) out_shape.push_back(reduced[i] ? 1 : a.shape[i]);
  auto out = NdArray<T>::row_major(out_shape);
  std::size_t count = out.size();

  if (a.size() == 0) {  // sums of nothing are 0 (and means 0/0)
    for (std::size_t i = 0; i < count; ++i) out.data[i] = narrow<T>(0.0f / divisor);
    return out;
  }
  NdArray<T> x = row_major_of(a);
  std::vector<Group> groups;
  for (std::size_t i = 0; i < x.ndim(); ++i) {
    if (x.shape[i] == 1) continue;
    if (!groups.empty() && groups.back().reduced == reduced[i])
      groups.back().extent *= x.shape[i];
    else
      groups.push_back({x.shape[i], reduced[i]});
  }
  auto any_reduced = [&] { return std::ranges::any_of(groups, &Group::reduced); };
  std::vector<float> partial;
  if (any_reduced()) {
    partial = reduce_innermost(x.data, groups);
    while (any_reduced()) partial = reduce_innermost(partial.data(), groups);
  } else {
    partial.resize(count);
    for (std::size_t i = 0; i < count; ++i) partial[i] = widen(x.data[i]);
  }
  for (std::size_t i = 0; i < count; ++i) out.data[i] = narrow<T>(partial[i] / divisor);
  return out;
}

// `a` with `axis` exchanged with the last axis, as a fresh row-major binary32 array.
template <class T>
NdArray<float> rows_along(const CpuStorage& a, std::size_t axis) {
  CpuStorage swapped = a.transpose(axis, a.ndim() - 1);
  const NdArray<T>& view = swapped.as<T>();
  auto out = NdArray<float>::row_major(view.shape);
  convert(out.shape, output(out), input(view));
  return out;
}

// The inverse of rows_along, rounded to T, row-major.
template <class T>
CpuStorage from_rows(NdArray<float> r, std::size_t axis) {
  std::size_t last = r.ndim() - 1;
  CpuStorage swapped = CpuStorage(std::move(r)).transpose(axis, last);
  const NdArray<float>& view = swapped.as<float>();
  auto out = NdArray<T>::row_major(view.shape);
  convert(out.shape, output(out), input(view));
  return out;
}

std::size_t last_extent(const NdArray<float>& a) {
  return a.ndim() == 0 ? 1 : a.shape.back();
}

float row_max(const float* x, std::size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  return std::isfinite(m) ? m : 0.0f;  // rows of infinities keep the plain formula
}

// Fills e with exp(x - m) and returns its sum.
float exp_shifted(const float* x, std::size_t n, float m, float* e) {
  for (std::size_t i = 0; i < n; ++i) e[i] = x[i] - m;
  math_block(MathFn::Exp, e, e, n);
  return sum_run(e, n);
}

template <class T>
CpuStorage zero_d(float value) {
  auto out = NdArray<T>::row_major({});
  out.data[0] = narrow<T>(value);
  return out;
}

}  // namespace

CpuStorage CpuStorage::sum(std::span<const std::size_t> axes, bool keepdims, float divisor) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    return CpuStorage(summed(as<T>(), axes, keepdims, divisor));
  });
}

CpuStorage CpuStorage::sum_to(std::span<const std::size_t> target) const {
  const Shape& from = shape();
  if (std::ranges::equal(from, target)) return *this;
  std::size_t lead = from.size() - target.size();
  std::vector<std::size_t> axes;
  for (std::size_t i = 0; i < from.size(); ++i)
    if (i < lead || (target[i - lead] == 1 && from[i] != 1)) axes.push_back(i);
  // Summed with the axes kept, the row-major result holds the elements of `target` in order.
  return *sum(axes, true).reshape(Shape(target.begin(), target.end()));
}

CpuStorage CpuStorage::expand(std::span<const std::size_t> target, float divisor) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    const NdArray<T>& g = as<T>();
    auto out = NdArray<T>::row_major(Shape(target.begin(), target.end()));
    Strides s(target.size(), 0);
    std::size_t lead = target.size() - g.ndim();
    for (std::size_t i = 0; i < g.ndim(); ++i)
      if (g.shape[i] == target[lead + i]) s[lead + i] = g.strides[i];
    Strided<const T> src{g.data, s};
    if (divisor == 1.0f)
      copy_elements(out.shape, output(out), src);
    else
      for_each(
          out.shape, [divisor](T& o, const T& x) { o = narrow<T>(widen(x) / divisor); },
          output(out), src);
    return CpuStorage(std::move(out));
  });
}

CpuStorage CpuStorage::log_softmax(std::size_t axis) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    NdArray<float> r = rows_along<T>(*this, axis);
    std::size_t n = last_extent(r), rows = n ? r.size() / n : 0;
    std::vector<float> e(n);
    for (std::size_t i = 0; i < rows; ++i) {
      float* x = r.data + i * n;
      float m = row_max(x, n);
      float shift = m + std::log(exp_shifted(x, n, m, e.data()));
      for (std::size_t j = 0; j < n; ++j) x[j] -= shift;
    }
    return from_rows<T>(std::move(r), axis);
  });
}

CpuStorage CpuStorage::backward_log_softmax(const CpuStorage& grad, std::size_t axis) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    NdArray<float> rg = rows_along<T>(grad, axis), ry = rows_along<T>(*this, axis);
    std::size_t n = last_extent(rg), rows = n ? rg.size() / n : 0;
    for (std::size_t i = 0; i < rows; ++i) {
      float* dg = rg.data + i * n;
      float* p = ry.data + i * n;
      float total = sum_run(dg, n);
      math_block(MathFn::Exp, p, p, n);
      for (std::size_t j = 0; j < n; ++j) dg[j] -= p[j] * total;
    }
    return from_rows<T>(std::move(rg), axis);
  });
}

std::pair<CpuStorage, CpuStorage> CpuStorage::cross_entropy(
    std::span<const std::int64_t> target) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    NdArray<float> p = rows_along<T>(*this, 1);
    std::size_t n = p.shape[0], c = p.shape[1];
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      float* x = p.data + i * c;
      float m = row_max(x, c);
      float picked = x[target[i]];
      float s = exp_shifted(x, c, m, x);
      total += double(m) + std::log(double(s)) - double(picked);
      for (std::size_t j = 0; j < c; ++j) x[j] /= s;
    }
    return std::pair{zero_d<T>(float(total / double(n))), CpuStorage(std::move(p))};
  });
}

CpuStorage CpuStorage::backward_cross_entropy(const CpuStorage& grad,
                                              std::span<const std::int64_t> target) const {
  const NdArray<float>& softmax = as<float>();
  return with_element_type<Accepts::numeric>(grad.dtype(), [&]<class T>(std::type_identity<T>) {
    std::size_t n = softmax.shape[0], c = softmax.shape[1];
    float scale = widen(grad.as<T>().data[0]) / float(n);
    auto out = NdArray<T>::row_major(softmax.shape);
    for (std::size_t i = 0; i < n; ++i) {
      const float* p = softmax.data + i * c;
      T* o = out.data + i * c;
      for (std::size_t j = 0; j < c; ++j) o[j] = narrow<T>(p[j] * scale);
      o[target[i]] = narrow<T>((p[target[i]] - 1.0f) * scale);
    }
    return CpuStorage(std::move(out));
  });
}

CpuStorage CpuStorage::mse_loss(const CpuStorage& target) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    auto d = NdArray<float>::row_major(shape());
    for_each(
        d.shape,
        [](float& o, const T& p, const T& t) {
          float e = widen(p) - widen(t);
          o = e * e;
        },
        output(d), input(as<T>()), input(target.as<T>()));
    return zero_d<T>(sum_run(d.data, d.size()) / float(d.size()));
  });
}

CpuStorage CpuStorage::backward_mse_loss(const CpuStorage& grad, const CpuStorage& target) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    float scale = 2.0f * widen(grad.as<T>().data[0]) / float(size());
    auto out = NdArray<T>::row_major(shape());
    for_each(
        out.shape,
        [scale](T& o, const T& p, const T& t) { o = narrow<T>((widen(p) - widen(t)) * scale); },
        output(out), input(as<T>()), input(target.as<T>()));
    return CpuStorage(std::move(out));
  });
}

}  // namespace zevra
