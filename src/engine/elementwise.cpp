// Element-wise operations: arithmetic, comparisons, their scalar forms, the logical operations,
// the gradients of products and quotients, and the element-wise functional operations (neg,
// relu, exp, log, sigmoid, tanh, cast) with their gradients. Each entry point checks the element
// types, picks the kernel for the element type through the one dispatch, and runs it on the loop
// engine.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// Asks for the lines of `bytes` from 4 KiB after p on. The hand-written kernels that stream a
// large result read their inputs from memory, and the hardware's prefetchers alone keep too few
// lines in flight (a tenth to a fifth faster on 1.6e7 elements).
[[gnu::always_inline]] inline void fetch_ahead(const void* p, std::size_t bytes) {
  for (std::size_t b = 0; b < bytes; b += 64)
    _mm_prefetch(static_cast<const char*>(p) + 4096 + b, _MM_HINT_T0);
}

// ---- 16-bit arithmetic in vector registers. The compiler vectorises the element rule poorly
// (binary16 conversions not at all, the bfloat16 rounding with extracts and cross-lane
// permutes), so registers of 16-bit elements are widened to binary32 by hand, combined and
// rounded back without leaving the registers: binary16 with the conversion instructions,
// bfloat16 in integer arithmetic (its conversion instructions flush subnormals to zero, the
// element rule does not). bfloat16 elements keep to their 32-bit lane, the even ones shifted up
// and the odd ones masked, so neither direction moves data across lanes.
//
// When both operands are NaN, the result is the second one made quiet for + and *, the first
// for - and / (as NumPy's binary16 arithmetic has it). The processor returns the first source
// operand's NaN, and the compiler orders the operands of commutative instructions as it likes,
// so + and * are written out as instructions.

// Everything below is inlined into a function of its level (lanes_run is flattened into one);
// GCC warns about the ABI its vector values would have outside it all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// x86-64-v4: 512-bit registers of 32 elements, one cache line.
struct Lanes512 {
  static constexpr std::size_t width = 32;
  using Bits = __m512i;
  using Floats = __m512;
  // The widened elements of one register of 16-bit ones.
  struct Widened {
    Floats lo, hi;
  };

  // m <= width elements from p (a register's first m, the rest zero), and storing them.
  [[gnu::target("arch=x86-64-v4")]] static Bits load(const void* p, std::size_t m) {
    if (m == width) return _mm512_loadu_si512(p);
    return _mm512_maskz_loadu_epi16(_cvtu32_mask32((1u << m) - 1), p);
  }
  [[gnu::target("arch=x86-64-v4")]] static void store(void* p, Bits v, std::size_t m) {
    if (m == width) return _mm512_storeu_si512(p, v);
    _mm512_mask_storeu_epi16(p, _cvtu32_mask32((1u << m) - 1), v);
  }
  // A non-temporal store of a register to an address aligned to its size.
  [[gnu::target("arch=x86-64-v4")]] static void stream(void* p, Bits v) {
    _mm512_stream_si512(static_cast<__m512i*>(p), v);
  }
  [[gnu::target("arch=x86-64-v4")]] static Bits repeat(std::uint16_t bits) {
    return _mm512_set1_epi16(static_cast<short>(bits));
  }

  template <class T>
  [[gnu::target("arch=x86-64-v4")]] static Widened widen(Bits v) {
    if constexpr (std::is_same_v<T, f16>)
      return {_mm512_cvtph_ps(_mm512_castsi512_si256(v)),
              _mm512_cvtph_ps(_mm512_extracti64x4_epi64(v, 1))};
    else
      return {_mm512_castsi512_ps(_mm512_slli_epi32(v, 16)),
              _mm512_castsi512_ps(_mm512_and_si512(v, _mm512_set1_epi32(0xFFFF0000u)))};
  }

  template <class T>
  [[gnu::target("arch=x86-64-v4")]] static Bits narrow(Widened x) {
    if constexpr (std::is_same_v<T, f16>)
      return _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm512_cvtps_ph(x.lo, _MM_FROUND_TO_NEAREST_INT)),
          _mm512_cvtps_ph(x.hi, _MM_FROUND_TO_NEAREST_INT), 1);
    else  // the even elements from the upper halves of lo, the odd ones from those of hi
      return _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_srli_epi32(round_bf16(x.lo), 16),
                                     round_bf16(x.hi));
  }

  // to_bf16 of every lane, left in the lane's upper half.
  [[gnu::target("arch=x86-64-v4")]] static Bits round_bf16(Floats x) {
    Bits u = _mm512_castps_si512(x);
    Bits odd = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    Bits rounded = _mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7FFF)), odd);
    __mmask16 nan = _mm512_cmpgt_epu32_mask(_mm512_and_si512(u, _mm512_set1_epi32(0x7FFFFFFF)),
                                            _mm512_set1_epi32(0x7F800000));
    return _mm512_mask_or_epi32(rounded, nan, u, _mm512_set1_epi32(0x00400000));
  }

  template <class Op>
  [[gnu::target("arch=x86-64-v4")]] static Floats combine(Floats x, Floats y) {
    Floats r;
    if constexpr (std::is_same_v<Op, std::plus<float>>)
      asm("vaddps %1, %2, %0" : "=v"(r) : "v"(x), "v"(y));  // y is the first source
    else if constexpr (std::is_same_v<Op, std::multiplies<float>>)
      asm("vmulps %1, %2, %0" : "=v"(r) : "v"(x), "v"(y));
    else if constexpr (std::is_same_v<Op, std::minus<float>>)
      r = _mm512_sub_ps(x, y);
    else
      r = _mm512_div_ps(x, y);
    return r;
  }
};

// x86-64-v3: 256-bit registers of 16 elements, half a cache line.
struct Lanes256 {
  static constexpr std::size_t width = 16;
  using Bits = __m256i;
  using Floats = __m256;
  struct Widened {
    Floats lo, hi;
  };

  // Part of a register by way of memory: this level has no masked 16-bit loads and stores.
  [[gnu::target("arch=x86-64-v3")]] static Bits load(const void* p, std::size_t m) {
    if (m == width) return _mm256_loadu_si256(static_cast<const __m256i*>(p));
    Bits v = _mm256_setzero_si256();
    std::memcpy(&v, p, 2 * m);
    return v;
  }
  [[gnu::target("arch=x86-64-v3")]] static void store(void* p, Bits v, std::size_t m) {
    if (m == width) return _mm256_storeu_si256(static_cast<__m256i*>(p), v);
    std::memcpy(p, &v, 2 * m);
  }
  [[gnu::target("arch=x86-64-v3")]] static void stream(void* p, Bits v) {
    _mm256_stream_si256(static_cast<__m256i*>(p), v);
  }
  [[gnu::target("arch=x86-64-v3")]] static Bits repeat(std::uint16_t bits) {
    return _mm256_set1_epi16(static_cast<short>(bits));
  }

  template <class T>
  [[gnu::target("arch=x86-64-v3")]] static Widened widen(Bits v) {
    if constexpr (std::is_same_v<T, f16>)
      return {_mm256_cvtph_ps(_mm256_castsi256_si128(v)),
              _mm256_cvtph_ps(_mm256_extracti128_si256(v, 1))};
    else
      return {_mm256_castsi256_ps(_mm256_slli_epi32(v, 16)),
              _mm256_castsi256_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF0000u)))};
  }

  template <class T>
  [[gnu::target("arch=x86-64-v3")]] static Bits narrow(Widened x) {
    if constexpr (std::is_same_v<T, f16>)
      return _mm256_set_m128i(_mm256_cvtps_ph(x.hi, _MM_FROUND_TO_NEAREST_INT),
                              _mm256_cvtps_ph(x.lo, _MM_FROUND_TO_NEAREST_INT));
    else
      return _mm256_blend_epi16(_mm256_srli_epi32(round_bf16(x.lo), 16), round_bf16(x.hi), 0xAA);
  }

  [[gnu::target("arch=x86-64-v3")]] static Bits round_bf16(Floats x) {
    Bits u = _mm256_castps_si256(x);
    Bits odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    Bits rounded = _mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7FFF)), odd);
    // Both sides of the comparison are below 2^31, so the signed comparison serves.
    Bits nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7FFFFFFF)),
                                  _mm256_set1_epi32(0x7F800000));
    return _mm256_blendv_epi8(rounded, _mm256_or_si256(u, _mm256_set1_epi32(0x00400000)), nan);
  }

  template <class Op>
  [[gnu::target("arch=x86-64-v3")]] static Floats combine(Floats x, Floats y) {
    Floats r;
    if constexpr (std::is_same_v<Op, std::plus<float>>)
      asm("vaddps %1, %2, %0" : "=x"(r) : "x"(x), "x"(y));  // y is the first source
    else if constexpr (std::is_same_v<Op, std::multiplies<float>>)
      asm("vmulps %1, %2, %0" : "=x"(r) : "x"(x), "x"(y));
    else if constexpr (std::is_same_v<Op, std::minus<float>>)
      r = _mm256_sub_ps(x, y);
    else
      r = _mm256_div_ps(x, y);
    return r;
  }
};

// out[i] = op(a[i], b[i]) for i < n, with `out` contiguous and each input either contiguous or,
// when its flag is set, one element repeated, all in registers of lanes L (a last partial one
// included). With `stream`, the elements up to the first cache line boundary of `out` go first,
// then whole lines are written with non-temporal stores. Flattened into a function of L's level.
template <class L, class T, class Op>
void lanes_run(T* out, const T* a, bool a_repeats, const T* b, bool b_repeats, std::size_t n,
               bool stream) {
  constexpr std::size_t W = L::width;
  using Widened = typename L::Widened;
  const Widened wa = L::template widen<T>(L::repeat(a->bits)),
                wb = L::template widen<T>(L::repeat(b->bits));
  // m <= W elements from i: a whole register with an ordinary or a non-temporal store, or the
  // first m elements of one.
  auto block = [&]<bool Stream>(std::size_t i, std::size_t m) {
    Widened x = a_repeats ? wa : L::template widen<T>(L::load(a + i, m));
    Widened y = b_repeats ? wb : L::template widen<T>(L::load(b + i, m));
    typename L::Bits r = L::template narrow<T>(
        {L::template combine<Op>(x.lo, y.lo), L::template combine<Op>(x.hi, y.hi)});
    if constexpr (Stream)
      L::stream(out + i, r);
    else
      L::store(out + i, r, m);
  };
  std::size_t i = 0;
  if (stream) {
    std::size_t head = (64 - reinterpret_cast<std::uintptr_t>(out) % 64) % 64 / sizeof(T);
    head = std::min(head, n);
    for (; i < head; i += W) block.template operator()<false>(i, std::min(W, head - i));
    i = head;
    for (; i + W <= n; i += W) {
      if (!a_repeats) fetch_ahead(a + i, W * sizeof(T));
      if (!b_repeats) fetch_ahead(b + i, W * sizeof(T));
      block.template operator()<true>(i, W);
    }
  }
  for (; i + W <= n; i += W) block.template operator()<false>(i, W);
  if (i < n) block.template operator()<false>(i, n - i);
}

template <class T, class Op>
[[gnu::target("arch=x86-64-v4"), gnu::flatten]] void run_v4(T* out, const T* a, bool a_repeats,
                                                            const T* b, bool b_repeats,
                                                            std::size_t n, bool stream) {
  lanes_run<Lanes512, T, Op>(out, a, a_repeats, b, b_repeats, n, stream);
}

template <class T, class Op>
[[gnu::target("arch=x86-64-v3"), gnu::flatten]] void run_v3(T* out, const T* a, bool a_repeats,
                                                            const T* b, bool b_repeats,
                                                            std::size_t n, bool stream) {
  lanes_run<Lanes256, T, Op>(out, a, a_repeats, b, b_repeats, n, stream);
}

#pragma GCC diagnostic pop

// Without vector conversions: the element rule throughout, with ordinary stores.
template <class T, class Op>
void run_any(T* out, const T* a, bool a_repeats, const T* b, bool b_repeats, std::size_t n, bool) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = apply_widened(a[a_repeats ? 0 : i], b[b_repeats ? 0 : i], Op{});
}

// A run function (for for_each_run) of 16-bit arithmetic over (out, a, b): registers where the
// layout allows, the element rule otherwise.
template <class T, class Op>
struct SixteenBitArithmetic {
  void operator()(std::size_t n, std::tuple<T*, const T*, const T*> p,
                  std::array<std::ptrdiff_t, 3> s, bool stream) const {
    auto [o, a, b] = p;
    if (s[0] == 1 && (s[1] == 0 || s[1] == 1) && (s[2] == 0 || s[2] == 1)) {
      static const auto chosen = by_level(&run_v4<T, Op>, &run_v3<T, Op>, &run_any<T, Op>);
      return chosen(o, a, s[1] == 0, b, s[2] == 0, n, stream);
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto k = static_cast<std::ptrdiff_t>(i);
      o[k * s[0]] = apply_widened(a[k * s[1]], b[k * s[2]], Op{});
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
// layout allows, element by element otherwise; long runs of a large result are streamed.
template <class Cmp>
struct FloatComparison {
  void operator()(std::size_t n, std::tuple<bool*, const float*, const float*> p,
                  std::array<std::ptrdiff_t, 3> s, bool stream) const {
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
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>)
    return broadcast_into<T>(a, b, [&](NdArray<T>& out, auto x, auto y) {
      for_each_run(out.shape, SixteenBitArithmetic<T, Op>{}, output(out), x, y);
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
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
    // The scalar is a repeated second operand.
    auto out = result_like<T>(a);
    auto run = [&](std::size_t n, std::tuple<T*, const T*> p, std::array<std::ptrdiff_t, 2> k,
                   bool stream) {
      SixteenBitArithmetic<T, Op>{}(n, {std::get<0>(p), std::get<1>(p), &s}, {k[0], k[1], 0},
                                    stream);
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
      math_block(fn, buf, buf, m,
                 std::is_same_v<T, float> ? MathResult::binary32 : MathResult::sixteen_bit);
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
