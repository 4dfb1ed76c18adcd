// Element-wise operations: arithmetic, comparisons, their scalar forms, the logical operations,
// the gradients of products and quotients, and the element-wise functional operations (neg,
// relu, exp, log, sigmoid, tanh, cast) with their gradients. Each entry point checks the element
// types, picks the kernel for the element type through the one dispatch, and runs it on the loop
// engine.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/broadcast.hpp"
#include "engine/loop.hpp"
#include "engine/storage.hpp"
#include "engine/vector_math.hpp"

namespace zevra {

namespace {

// ---- Element rules. A 16-bit operand is widened to binary32 (exactly), the binary32 operation
// applied, and the result rounded back to its type (nearest, ties to even). All inline and
// branch-free, so that they run in vector registers inside the loops.

// An operand of a binary32 operation: its widening, except that a bfloat16 NaN is not made
// quiet first, because the operation itself makes a signalling NaN quiet (IEEE 754) and returns
// the same bits either way.
inline float operand(f16 x) {
  return widen(x);
}
inline float operand(bf16 x) {
  return std::bit_cast<float>(std::uint32_t{x.bits} << 16);
}
inline float operand(float x) {
  return x;
}

template <class T, class Op>
T apply_widened(T x, T y, Op op) {
  return narrow<T>(op(operand(x), operand(y)));
}

// The value an element compares as: its exact binary32 widening as an operand (appending 16
// zero bits keeps a bfloat16 NaN a NaN), or the truth value itself.
template <class T>
auto comparable(T x) {
  if constexpr (std::is_same_v<T, bool>)
    return x;
  else
    return operand(x);
}

// Negation flips the sign bit, exactly, in every type.
template <class T>
T flip_sign(T x) {
  if constexpr (std::is_same_v<T, float>)
    return -x;
  else
    return T{static_cast<std::uint16_t>(x.bits ^ 0x8000u)};
}

// Bool elements are the bytes 0 and 1, so bitwise operations on them are the logical ones.
// Working on the bytes (rather than on bool values) lets every loop vectorise as byte arithmetic.
unsigned char& byte(bool& b) {
  return reinterpret_cast<unsigned char&>(b);
}
unsigned char byte(const bool& b) {
  return reinterpret_cast<const unsigned char&>(b);
}

// ---- binary16 arithmetic in blocks: the compiler does not vectorise element conversions, so
// vectors are converted with the conversion instructions and combined in binary32, in registers.

// Conversions of whole vectors of binary16 values with the conversion instructions.
struct HalfVectorsV4 {
  static constexpr std::size_t width = 16;
  [[gnu::target("arch=x86-64-v4")]] static void widen(float* x, const f16* h) {
    _mm512_store_ps(x, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h))));
  }
  [[gnu::target("arch=x86-64-v4")]] static void narrow(f16* h, const float* x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h),
                        _mm512_cvtps_ph(_mm512_load_ps(x), _MM_FROUND_TO_NEAREST_INT));
  }
};
struct HalfVectorsV3 {
  static constexpr std::size_t width = 8;
  [[gnu::target("arch=x86-64-v3")]] static void widen(float* x, const f16* h) {
    _mm256_store_ps(x, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h))));
  }
  [[gnu::target("arch=x86-64-v3")]] static void narrow(f16* h, const float* x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h),
                     _mm256_cvtps_ph(_mm256_load_ps(x), _MM_FROUND_TO_NEAREST_INT));
  }
};

// out[i] = op(a[i], b[i]) for i < n, with `out` contiguous and each input either contiguous or,
// when its flag is set, one element repeated. Whole vectors are widened, combined and narrowed
// in registers, the rest element by element. Flattened into a function of the vectors' level.
template <class Vectors, class Op>
void half_vector_run(f16* out, const f16* a, bool a_repeats, const f16* b, bool b_repeats,
                     std::size_t n, Op op) {
  constexpr std::size_t W = Vectors::width;
  alignas(64) float xa[W], yb[W];
  std::fill_n(xa, W, a_repeats ? widen(*a) : 0.0f);
  std::fill_n(yb, W, b_repeats ? widen(*b) : 0.0f);
  std::size_t i = 0;
  for (; i + W <= n; i += W) {
    alignas(64) float x[W], y[W];
    if (a_repeats)
      std::copy_n(xa, W, x);
    else
      Vectors::widen(x, a + i);
    if (b_repeats)
      std::copy_n(yb, W, y);
    else
      Vectors::widen(y, b + i);
    for (std::size_t j = 0; j < W; ++j) x[j] = op(x[j], y[j]);
    Vectors::narrow(out + i, x);
  }
  for (; i < n; ++i) out[i] = apply_widened(a[a_repeats ? 0 : i], b[b_repeats ? 0 : i], op);
}

template <class Op>
[[gnu::target("arch=x86-64-v4"), gnu::flatten]] void half_run_v4(f16* out, const f16* a,
                                                                 bool a_repeats, const f16* b,
                                                                 bool b_repeats, std::size_t n,
                                                                 Op op) {
  half_vector_run<HalfVectorsV4>(out, a, a_repeats, b, b_repeats, n, op);
}

template <class Op>
[[gnu::target("arch=x86-64-v3"), gnu::flatten]] void half_run_v3(f16* out, const f16* a,
                                                                 bool a_repeats, const f16* b,
                                                                 bool b_repeats, std::size_t n,
                                                                 Op op) {
  half_vector_run<HalfVectorsV3>(out, a, a_repeats, b, b_repeats, n, op);
}

template <class Op>
void half_run_any(f16* out, const f16* a, bool a_repeats, const f16* b, bool b_repeats,
                  std::size_t n, Op op) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = apply_widened(a[a_repeats ? 0 : i], b[b_repeats ? 0 : i], op);
}

template <class Op>
void half_block_run(f16* out, const f16* a, bool a_repeats, const f16* b, bool b_repeats,
                    std::size_t n, Op op) {
  static const auto chosen = by_level(&half_run_v4<Op>, &half_run_v3<Op>, &half_run_any<Op>);
  chosen(out, a, a_repeats, b, b_repeats, n, op);
}

// A run function (for for_each_run) of binary16 arithmetic over (out, a, b): blocks where the
// layout allows, element by element otherwise.
template <class Op>
struct HalfArithmetic {
  Op op;

  void operator()(std::size_t n, std::tuple<f16*, const f16*, const f16*> p,
                  std::array<std::ptrdiff_t, 3> s) const {
    auto [o, a, b] = p;
    if (s[0] == 1 && (s[1] == 0 || s[1] == 1) && (s[2] == 0 || s[2] == 1))
      return half_block_run(o, a, s[1] == 0, b, s[2] == 0, n, op);
    for (std::size_t i = 0; i < n; ++i) {
      auto k = static_cast<std::ptrdiff_t>(i);
      o[k * s[0]] = apply_widened(a[k * s[1]], b[k * s[2]], op);
    }
  }
};

// ---- binary32 comparisons in blocks. The compiler packs the truth values of 32-bit lanes into
// bytes through a chain of cross-lane shuffles; comparing into mask registers and expanding the
// 64 masks of a cache line into bytes at once is 1.6 times as fast on data in cache, and lets a
// large result go to memory straight from the register.

// The comparison instruction's predicate: ordered and quiet, except that != holds for NaNs.
template <class Cmp>
constexpr int kPredicate = -1;
template <>
constexpr int kPredicate<std::equal_to<>> = _CMP_EQ_OQ;
template <>
constexpr int kPredicate<std::not_equal_to<>> = _CMP_NEQ_UQ;
template <>
constexpr int kPredicate<std::less<>> = _CMP_LT_OQ;
template <>
constexpr int kPredicate<std::less_equal<>> = _CMP_LE_OQ;
template <>
constexpr int kPredicate<std::greater<>> = _CMP_GT_OQ;
template <>
constexpr int kPredicate<std::greater_equal<>> = _CMP_GE_OQ;

// The 64 truth values of a[i] P b[i] for i < 64 as bytes; only the elements under `valid` are
// read. A repeated input is read at its one element.
template <int P, bool ARepeats, bool BRepeats>
[[gnu::target("arch=x86-64-v4"), gnu::always_inline]] inline __m512i compare_line_v4(
    const float* a, const float* b, __mmask64 valid) {
  __mmask16 m[4];
  for (std::size_t k = 0; k < 4; ++k) {
    auto v = static_cast<__mmask16>(valid >> (16 * k));
    __m512 x = ARepeats ? _mm512_set1_ps(*a) : _mm512_maskz_loadu_ps(v, a + 16 * k);
    __m512 y = BRepeats ? _mm512_set1_ps(*b) : _mm512_maskz_loadu_ps(v, b + 16 * k);
    m[k] = _mm512_mask_cmp_ps_mask(v, x, y, P);
  }
  return _mm512_maskz_mov_epi8(
      _mm512_kunpackd(_mm512_kunpackw(m[3], m[2]), _mm512_kunpackw(m[1], m[0])),
      _mm512_set1_epi8(1));
}

// The same for the first count < 64 elements, stored under a mask.
template <int P, bool ARepeats, bool BRepeats>
[[gnu::target("arch=x86-64-v4")]] void compare_part_v4(bool* out, const float* a, const float* b,
                                                       std::size_t count) {
  __mmask64 valid = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(count));
  _mm512_mask_storeu_epi8(out, valid, compare_line_v4<P, ARepeats, BRepeats>(a, b, valid));
}

// Asks for the lines of `bytes` from 4 KiB after p on: a streamed comparison reads its inputs
// from memory, and the hardware's prefetchers alone keep too few lines in flight (a tenth
// faster on 1.6e7 elements).
[[gnu::always_inline]] inline void fetch_ahead(const void* p, std::size_t bytes) {
  for (std::size_t b = 0; b < bytes; b += 64)
    _mm_prefetch(static_cast<const char*>(p) + 4096 + b, _MM_HINT_T0);
}

// out[i] = a[i] P b[i] for i < n, a cache line of out at a time (streamed lines aligned, with the
// inputs fetched ahead), the edges under a mask.
template <int P, bool ARepeats, bool BRepeats, bool Stream>
[[gnu::target("arch=x86-64-v4")]] void compare_lines_v4(bool* out, const float* a, const float* b,
                                                        std::size_t n) {
  auto at = [](const float* x, bool repeats, std::size_t i) { return repeats ? x : x + i; };
  auto part = [&](std::size_t i, std::size_t count) {
    compare_part_v4<P, ARepeats, BRepeats>(out + i, at(a, ARepeats, i), at(b, BRepeats, i), count);
  };
  std::size_t i = 0;
  if (Stream) {
    i = std::min(n, (64 - reinterpret_cast<std::uintptr_t>(out) % 64) % 64);
    if (i > 0) part(0, i);
  }
  for (; i + 64 <= n; i += 64) {
    if (Stream && !ARepeats) fetch_ahead(a + i, 64 * sizeof(float));
    if (Stream && !BRepeats) fetch_ahead(b + i, 64 * sizeof(float));
    __m512i line = compare_line_v4<P, ARepeats, BRepeats>(at(a, ARepeats, i), at(b, BRepeats, i),
                                                          ~__mmask64{0});
    if (Stream)
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + i), line);
    else
      _mm512_storeu_si512(out + i, line);
  }
  if (i < n) part(i, n - i);
}

template <class Cmp>
[[gnu::target("arch=x86-64-v4")]] void compare_run_v4(bool* out, const float* a, bool a_repeats,
                                                      const float* b, bool b_repeats, std::size_t n,
                                                      bool stream) {
  constexpr int P = kPredicate<Cmp>;
  auto lines = [&]<bool ARepeats, bool BRepeats>() {
    if (stream)
      compare_lines_v4<P, ARepeats, BRepeats, true>(out, a, b, n);
    else
      compare_lines_v4<P, ARepeats, BRepeats, false>(out, a, b, n);
  };
  if (a_repeats)
    b_repeats ? lines.template operator()<true, true>() : lines.template operator()<true, false>();
  else
    b_repeats ? lines.template operator()<false, true>()
              : lines.template operator()<false, false>();
}

template <class Cmp>
ZEVRA_CLONES void compare_run_any(bool* out, const float* a, bool a_repeats, const float* b,
                                  bool b_repeats, std::size_t n, bool) {
  for (std::size_t i = 0; i < n; ++i) out[i] = Cmp{}(a[a_repeats ? 0 : i], b[b_repeats ? 0 : i]);
}

// A run function (for for_each_run) of a binary32 comparison over (out, a, b): blocks where the
// layout allows, element by element otherwise. Long runs of a large result come with `Streamed`.
template <class Cmp>
struct FloatComparison {
  void operator()(std::size_t n, std::tuple<bool*, const float*, const float*> p,
                  std::array<std::ptrdiff_t, 3> s) const {
    run(n, p, s, false);
  }
  void operator()(std::size_t n, std::tuple<bool*, const float*, const float*> p,
                  std::array<std::ptrdiff_t, 3> s, Streamed) const {
    run(n, p, s, true);
  }

  static void run(std::size_t n, std::tuple<bool*, const float*, const float*> p,
                  std::array<std::ptrdiff_t, 3> s, bool stream) {
    auto [o, a, b] = p;
    if (s[0] == 1 && (s[1] == 0 || s[1] == 1) && (s[2] == 0 || s[2] == 1)) {
      static const auto chosen =
          by_level(&compare_run_v4<Cmp>, &compare_run_any<Cmp>, &compare_run_any<Cmp>);
      return chosen(o, a, s[1] == 0, b, s[2] == 0, n, stream);
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto k = static_cast<std::ptrdiff_t>(i);
      o[k * s[0]] = Cmp{}(a[k * s[1]], b[k * s[2]]);
    }
  }
};

// ---- Kernels on typed arrays.

// Broadcasts a and b, allocates the result in the order the views call for, and has
// walk(result, view of a, view of b) fill it.
template <class Out, class T, class Walk>
Result<NdArray<Out>> broadcast_into(const NdArray<T>& a, const NdArray<T>& b, const Walk& walk) {
  auto views = broadcast_tensors(a, b);
  if (!views) return std::unexpected(std::move(views.error()));
  const ArrayView<T>& va = views->a;
  const ArrayView<T>& vb = views->b;
  Shape shape(va.shape.begin(), va.shape.end());
  Strides strides = result_strides(shape, va.strides, vb.strides);
  auto out = NdArray<Out>::with_layout(std::move(shape), std::move(strides));
  walk(out, Strided<const T>(va), Strided<const T>(vb));
  return out;
}

// out = f(a, b) element by element over the broadcast views of a and b.
template <class Out, class T, class F>
Result<NdArray<Out>> map_broadcast(const NdArray<T>& a, const NdArray<T>& b, const F& f) {
  return broadcast_into<Out>(a, b, [&](NdArray<Out>& out, Strided<const T> x, Strided<const T> y) {
    for_each(out.shape, f, output(out), x, y);
  });
}

// out = f(a) element by element, laid out by the one-operand result rule.
template <class Out, class T, class F>
NdArray<Out> map_unary(const NdArray<T>& a, const F& f) {
  auto out = result_like<Out>(a);
  for_each(out.shape, f, output(out), input(a));
  return out;
}

template <class T, class Op>
Result<NdArray<T>> arithmetic_kernel(const NdArray<T>& a, const NdArray<T>& b, Op op) {
  if constexpr (std::is_same_v<T, f16>)
    return broadcast_into<f16>(a, b, [&](NdArray<f16>& out, auto x, auto y) {
      for_each_run(out.shape, HalfArithmetic<Op>{op}, output(out), x, y);
    });
  else
    return map_broadcast<T>(a, b,
                            [op](T& o, const T& x, const T& y) { o = apply_widened(x, y, op); });
}

template <class T, class Cmp>
Result<NdArray<bool>> comparison_kernel(const NdArray<T>& a, const NdArray<T>& b,
                                        [[maybe_unused]] Cmp cmp) {
  if constexpr (std::is_same_v<T, float>)
    return broadcast_into<bool>(a, b, [](NdArray<bool>& out, auto x, auto y) {
      for_each_run(out.shape, FloatComparison<Cmp>{}, output(out), x, y);
    });
  else
    return map_broadcast<bool>(
        a, b, [cmp](bool& o, const T& x, const T& y) { o = cmp(comparable(x), comparable(y)); });
}

template <class T, class Op>
NdArray<T> scalar_arithmetic_kernel(const NdArray<T>& a, T s, Op op) {
  if constexpr (std::is_same_v<T, f16>) {
    // Binary16 runs go through converted blocks, the scalar as a repeated second operand.
    auto out = result_like<f16>(a);
    auto run = [&](std::size_t n, std::tuple<f16*, const f16*> p, std::array<std::ptrdiff_t, 2> k) {
      HalfArithmetic<Op>{op}(n, {std::get<0>(p), std::get<1>(p), &s}, {k[0], k[1], 0});
    };
    for_each_run(out.shape, run, output(out), input(a));
    return out;
  } else {
    return map_unary<T>(a, [s, op](T& o, const T& x) { o = apply_widened(x, s, op); });
  }
}

// The scalar is widened once; each element is compared exactly with it.
template <class T, class Cmp>
NdArray<bool> scalar_comparison_kernel(const NdArray<T>& a, T s, Cmp cmp) {
  float w = comparable(s);
  if constexpr (std::is_same_v<T, float>) {
    // Binary32 runs go through the comparison blocks, the scalar as a repeated second operand.
    auto out = result_like<bool>(a);
    auto run = [&w](std::size_t n, std::tuple<bool*, const float*> p,
                    std::array<std::ptrdiff_t, 2> k, auto... streamed) {
      FloatComparison<Cmp>{}(n, {std::get<0>(p), std::get<1>(p), &w}, {k[0], k[1], 0}, streamed...);
    };
    for_each_run(out.shape, run, output(out), input(a));
    return out;
  } else {
    return map_unary<bool>(a, [w, cmp](bool& o, const T& x) { o = cmp(comparable(x), w); });
  }
}

// Whether `g` is a seed of ones held as one repeated element (ones_repeated): the gradient
// kernels lay out their results as for the row-major seed it stands for.
template <class T>
bool is_repeated_seed(const NdArray<T>& g) {
  return g.size() > 1 && std::ranges::all_of(g.strides, [](std::ptrdiff_t s) { return s == 0; });
}

// (g * b, g * a), each rounded to T and laid out as g * b and g * a are; in one pass when both
// have one shape (always in a backward pass, where g has the forward result's shape). The
// failures are those of g * b, then of g * a.
template <class T>
Result<std::pair<NdArray<T>, NdArray<T>>> mul_gradients(const NdArray<T>& g, const NdArray<T>& a,
                                                        const NdArray<T>& b) {
  std::multiplies<float> mul;
  auto with_b = broadcast_tensors(g, b);
  if (!with_b) return std::unexpected(std::move(with_b.error()));
  auto with_a = broadcast_tensors(g, a);
  if (!with_a) return std::unexpected(std::move(with_a.error()));
  if (!std::ranges::equal(with_b->a.shape, with_a->a.shape)) {
    Result<NdArray<T>> for_lhs = arithmetic_kernel(g, b, mul);
    if (!for_lhs) return std::unexpected(std::move(for_lhs.error()));
    Result<NdArray<T>> for_rhs = arithmetic_kernel(g, a, mul);
    if (!for_rhs) return std::unexpected(std::move(for_rhs.error()));
    return std::pair{std::move(*for_lhs), std::move(*for_rhs)};
  }
  Shape shape(with_b->a.shape.begin(), with_b->a.shape.end());
  Strides seed_strides = row_major_strides(shape);
  std::span<const std::ptrdiff_t> gs = is_repeated_seed(g) ? seed_strides : with_b->a.strides;
  auto for_lhs = NdArray<T>::with_layout(shape, result_strides(shape, gs, with_b->b.strides));
  auto for_rhs = NdArray<T>::with_layout(shape, result_strides(shape, gs, with_a->b.strides));
  for_each(
      shape,
      [=](T& dl, T& dr, const T& g, const T& b, const T& a) {
        dl = apply_widened(g, b, mul);
        dr = apply_widened(g, a, mul);
      },
      output(for_lhs), output(for_rhs), Strided<const T>(with_b->a), Strided<const T>(with_b->b),
      Strided<const T>(with_a->b));
  return std::pair{std::move(for_lhs), std::move(for_rhs)};
}

// (g / b, ((-g) * a) / (b * b)) over F = broadcast(broadcast(g, a), b), both row-major, in one
// pass with every product and quotient rounded to T. An F too large to count is a fatal error.
template <class T>
Result<std::pair<NdArray<T>, NdArray<T>>> div_gradients(const NdArray<T>& g, const NdArray<T>& a,
                                                        const NdArray<T>& b) {
  auto views = broadcast_tensors(g, a);
  if (!views) return std::unexpected(std::move(views.error()));
  Result<Shape> f = broadcast_shapes(views->a.shape, b.shape);
  if (!f) return std::unexpected(std::move(f.error()));
  const Shape& shape = *f;
  Strides hg, ha, hb;
  auto vg = broadcast_view(g, shape, hg), va = broadcast_view(a, shape, ha),
       vb = broadcast_view(b, shape, hb);
  if (!vg || !va || !vb) fatal("Gradient shape " + format_shape(shape) + " has too many elements");

  auto for_lhs = NdArray<T>::row_major(shape);
  auto for_rhs = NdArray<T>::row_major(shape);
  std::divides<float> div;
  std::multiplies<float> mul;
  for_each(
      shape,
      [=](T& dl, T& dr, const T& g, const T& a, const T& b) {
        dl = apply_widened(g, b, div);
        dr = apply_widened(apply_widened(flip_sign(g), a, mul), apply_widened(b, b, mul), div);
      },
      output(for_lhs), output(for_rhs), Strided<const T>(*vg), Strided<const T>(*va),
      Strided<const T>(*vb));
  return std::pair{std::move(for_lhs), std::move(for_rhs)};
}

// Widens n elements at step `step` into a binary32 block (bfloat16 vectorises as shifts).
template <class T>
ZEVRA_CLONES void load_block(float* dst, const T* src, std::ptrdiff_t step, std::size_t n) {
  if constexpr (std::is_same_v<T, f16>)
    if (step == 1) return widen_f16_block(dst, src, n);
  for (std::size_t i = 0; i < n; ++i) dst[i] = widen(src[std::ptrdiff_t(i) * step]);
}

// Rounds a binary32 block to n elements at step `step`.
template <class T>
ZEVRA_CLONES void store_block(T* dst, std::ptrdiff_t step, const float* src, std::size_t n) {
  if constexpr (std::is_same_v<T, f16>)
    if (step == 1) return narrow_f16_block(dst, src, n);
  for (std::size_t i = 0; i < n; ++i) dst[std::ptrdiff_t(i) * step] = narrow<T>(src[i]);
}

// fn(a) through binary32 blocks: contiguous binary32 runs directly, other runs widened into a
// block in L1, computed, and rounded once.
template <class T>
NdArray<T> math_kernel(MathFn fn, const NdArray<T>& a) {
  auto out = result_like<T>(a);
  auto run = [fn](std::size_t n, std::tuple<T*, const T*> p, std::array<std::ptrdiff_t, 2> s) {
    auto [o, x] = p;
    if constexpr (std::is_same_v<T, float>)
      if (s[0] == 1 && s[1] == 1) return math_block(fn, o, x, n);
    constexpr std::size_t kBlock = 1024;
    alignas(64) float buf[kBlock];
    for (std::size_t done = 0; done < n; done += kBlock) {
      std::size_t m = std::min(kBlock, n - done);
      auto at = static_cast<std::ptrdiff_t>(done);
      load_block(buf, x + at * s[1], s[1], m);
      math_block(fn, buf, buf, m);
      store_block(o + at * s[0], s[0], buf, m);
    }
  };
  for_each_run(out.shape, run, output(out), input(a));
  return out;
}

// The bit pattern of +infinity of a 16-bit type: larger magnitudes are NaNs.
template <class T>
constexpr std::uint16_t infinity_bits = std::is_same_v<T, f16> ? 0x7C00 : 0x7F80;

// max(x, 0) with relu(-0) = +0 and NaN kept.
template <class T>
T relu_element(T x) {
  if constexpr (std::is_same_v<T, float>) {
    return x > 0.0f || x != x ? x : 0.0f;
  } else {
    // On the bits: a negative number or zero becomes +0, everything else (NaNs too) is kept.
    bool negative = (x.bits & 0x8000u) && (x.bits & 0x7FFFu) <= infinity_bits<T>;
    return T{static_cast<std::uint16_t>(negative ? 0 : x.bits)};
  }
}

// The gradient rule of fn: dy and what the node saved (the output y, or the input x for log).
float math_gradient(MathFn fn, float dy, float saved) {
  switch (fn) {
    case MathFn::Exp:
      return dy * saved;
    case MathFn::Log:
      return dy / saved;
    case MathFn::Sigmoid:
      return dy * (saved * (1.0f - saved));
    case MathFn::Tanh:
      return dy * (1.0f - saved * saved);
  }
  std::unreachable();
}

// ---- The entry points' checks and dispatch.

template <class T>
Result<CpuStorage> stored(Result<NdArray<T>>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return CpuStorage(std::move(*r));
}

template <class Op>
Result<CpuStorage> arithmetic(const CpuStorage& a, const CpuStorage& b, Op op) {
  if (Result<void> ok = check_arithmetic_types(a, b); !ok) return std::unexpected(ok.error());
  return with_element_type<Accepts::numeric>(a.dtype(), [&]<class T>(std::type_identity<T>) {
    return stored(arithmetic_kernel(a.as<T>(), b.as<T>(), op));
  });
}

template <class Cmp>
Result<CpuStorage> comparison(const CpuStorage& a, const CpuStorage& b, const char* op, Cmp cmp) {
  if (a.dtype() != b.dtype())
    return runtime_error(std::string("Tensor device or dtype mismatch for element-wise ") + op +
                         " operation.");
  return with_element_type(a.dtype(), [&]<class T>(std::type_identity<T>) {
    return stored(comparison_kernel(a.as<T>(), b.as<T>(), cmp));
  });
}

// The scalar is rounded to the element type once, then the kernel runs on the array.
template <class Op>
Result<CpuStorage> scalar_arithmetic(const CpuStorage& a, float s, const char* op, Op f) {
  if (a.dtype() == DType::Bool)
    return value_error(std::string("Tensor DType invalid during scalar ") + op +
                       ". Cannot operate between " + std::string(dtype_name(a.dtype())) +
                       " and scalar.");
  return with_element_type<Accepts::numeric>(a.dtype(), [&]<class T>(std::type_identity<T>) {
    return Result<CpuStorage>(scalar_arithmetic_kernel(a.as<T>(), narrow<T>(s), f));
  });
}

template <class Cmp>
Result<CpuStorage> scalar_comparison(const CpuStorage& a, float s, const char* op, Cmp cmp) {
  if (a.dtype() == DType::Bool)
    return runtime_error(std::string("Tensor device or dtype mismatch for scalar ") + op +
                         " operation.");
  return with_element_type<Accepts::numeric>(a.dtype(), [&]<class T>(std::type_identity<T>) {
    return Result<CpuStorage>(scalar_comparison_kernel(a.as<T>(), narrow<T>(s), cmp));
  });
}

template <class F>
Result<CpuStorage> logical(const CpuStorage& a, const CpuStorage& b, F f) {
  if (a.dtype() != DType::Bool || b.dtype() != DType::Bool)
    return runtime_error("Logical operations are only supported for Bool data types.");
  return stored(map_broadcast<bool>(a.as<bool>(), b.as<bool>(), f));
}

}  // namespace

Result<CpuStorage> CpuStorage::add(const CpuStorage& other) const {
  return arithmetic(*this, other, std::plus<float>{});
}
Result<CpuStorage> CpuStorage::sub(const CpuStorage& other) const {
  return arithmetic(*this, other, std::minus<float>{});
}
Result<CpuStorage> CpuStorage::mul(const CpuStorage& other) const {
  return arithmetic(*this, other, std::multiplies<float>{});
}
Result<CpuStorage> CpuStorage::div(const CpuStorage& other) const {
  return arithmetic(*this, other, std::divides<float>{});
}

Result<CpuStorage> CpuStorage::eq(const CpuStorage& other) const {
  return comparison(*this, other, "==", std::equal_to<>{});
}
Result<CpuStorage> CpuStorage::ne(const CpuStorage& other) const {
  return comparison(*this, other, "!=", std::not_equal_to<>{});
}
Result<CpuStorage> CpuStorage::ge(const CpuStorage& other) const {
  return comparison(*this, other, ">=", std::greater_equal<>{});
}
Result<CpuStorage> CpuStorage::gt(const CpuStorage& other) const {
  return comparison(*this, other, ">", std::greater<>{});
}
Result<CpuStorage> CpuStorage::le(const CpuStorage& other) const {
  return comparison(*this, other, "<=", std::less_equal<>{});
}
Result<CpuStorage> CpuStorage::lt(const CpuStorage& other) const {
  return comparison(*this, other, "<", std::less<>{});
}

Result<CpuStorage> CpuStorage::scalar_add(float s) const {
  return scalar_arithmetic(*this, s, "add", std::plus<float>{});
}
Result<CpuStorage> CpuStorage::scalar_sub(float s) const {
  return scalar_arithmetic(*this, s, "sub", std::minus<float>{});
}
Result<CpuStorage> CpuStorage::scalar_mul(float s) const {
  return scalar_arithmetic(*this, s, "product", std::multiplies<float>{});
}

Result<CpuStorage> CpuStorage::scalar_eq(float s) const {
  return scalar_comparison(*this, s, "==", std::equal_to<>{});
}
Result<CpuStorage> CpuStorage::scalar_ne(float s) const {
  return scalar_comparison(*this, s, "!=", std::not_equal_to<>{});
}
Result<CpuStorage> CpuStorage::scalar_ge(float s) const {
  return scalar_comparison(*this, s, ">=", std::greater_equal<>{});
}
Result<CpuStorage> CpuStorage::scalar_gt(float s) const {
  return scalar_comparison(*this, s, ">", std::greater<>{});
}
Result<CpuStorage> CpuStorage::scalar_le(float s) const {
  return scalar_comparison(*this, s, "<=", std::less_equal<>{});
}
Result<CpuStorage> CpuStorage::scalar_lt(float s) const {
  return scalar_comparison(*this, s, "<", std::less<>{});
}

Result<CpuStorage> CpuStorage::logical_and(const CpuStorage& other) const {
  return logical(*this, other,
                 [](bool& o, const bool& x, const bool& y) { byte(o) = byte(x) & byte(y); });
}
Result<CpuStorage> CpuStorage::logical_or(const CpuStorage& other) const {
  return logical(*this, other,
                 [](bool& o, const bool& x, const bool& y) { byte(o) = byte(x) | byte(y); });
}
Result<CpuStorage> CpuStorage::logical_xor(const CpuStorage& other) const {
  return logical(*this, other,
                 [](bool& o, const bool& x, const bool& y) { byte(o) = byte(x) ^ byte(y); });
}
CpuStorage CpuStorage::logical_not() const {
  return map_unary<bool>(as<bool>(), [](bool& o, const bool& x) { byte(o) = byte(x) ^ 1; });
}

namespace {

// Both gradients of a product or quotient, computed together by `kernel` after the element-type
// checks.
template <class Kernel>
Result<std::pair<CpuStorage, CpuStorage>> gradient_pair(const CpuStorage& lhs,
                                                        const CpuStorage& grad,
                                                        const CpuStorage& rhs, Kernel kernel) {
  if (Result<void> ok = check_gradient_types(lhs, grad, rhs); !ok)
    return std::unexpected(ok.error());
  return with_element_type<Accepts::numeric>(
      grad.dtype(),
      [&]<class T>(std::type_identity<T>) -> Result<std::pair<CpuStorage, CpuStorage>> {
        auto r = kernel(grad.as<T>(), lhs.as<T>(), rhs.as<T>());
        if (!r) return std::unexpected(std::move(r.error()));
        return std::pair{CpuStorage(std::move(r->first)), CpuStorage(std::move(r->second))};
      });
}

}  // namespace

Result<std::pair<CpuStorage, CpuStorage>> CpuStorage::backward_mul(const CpuStorage& grad,
                                                                   const CpuStorage& rhs) const {
  return gradient_pair(*this, grad, rhs, [](const auto& g, const auto& a, const auto& b) {
    return mul_gradients(g, a, b);
  });
}

Result<std::pair<CpuStorage, CpuStorage>> CpuStorage::backward_div(const CpuStorage& grad,
                                                                   const CpuStorage& rhs) const {
  return gradient_pair(*this, grad, rhs, [](const auto& g, const auto& a, const auto& b) {
    return div_gradients(g, a, b);
  });
}

CpuStorage CpuStorage::neg() const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    return CpuStorage(map_unary<T>(as<T>(), [](T& o, const T& x) { o = flip_sign(x); }));
  });
}

CpuStorage CpuStorage::relu() const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    return CpuStorage(map_unary<T>(as<T>(), [](T& o, const T& x) { o = relu_element(x); }));
  });
}

CpuStorage CpuStorage::math(MathFn fn) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    return CpuStorage(math_kernel(fn, as<T>()));
  });
}

CpuStorage CpuStorage::backward_math(MathFn fn, const CpuStorage& grad) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    auto out = result_like<T>(as<T>());
    // The rule is chosen per element; it is one switch on a loop-invariant value.
    for_each(
        out.shape,
        [fn](T& o, const T& dy, const T& s) {
          o = narrow<T>(math_gradient(fn, operand(dy), operand(s)));
        },
        output(out), input(grad.as<T>()), input(as<T>()));
    return CpuStorage(std::move(out));
  });
}

CpuStorage CpuStorage::backward_relu(const CpuStorage& grad) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    auto out = result_like<T>(as<T>());
    for_each(
        out.shape, [](T& o, const T& dy, const T& x) { o = operand(x) > 0.0f ? dy : T{}; },
        output(out), input(grad.as<T>()), input(as<T>()));
    return CpuStorage(std::move(out));
  });
}

CpuStorage CpuStorage::cast(DType to) const {
  if (to == dtype()) return *this;
  return with_element_type(dtype(), [&]<class From>(std::type_identity<From>) {
    return with_element_type<Accepts::numeric>(to, [&]<class To>(std::type_identity<To>) {
      auto out = result_like<To>(as<From>());
      if constexpr (std::is_same_v<To, float> || std::is_same_v<From, float>)
        convert<To, From>(out.shape, output(out), input(as<From>()));
      else  // between the 16-bit types, and from Bool: through binary32, exactly
        for_each(
            out.shape, [](To& o, const From& x) { o = narrow<To>(float(widen(x))); }, output(out),
            input(as<From>()));
      return CpuStorage(std::move(out));
    });
  });
}

}  // namespace zevra
