// The lanes of math_block, one version per instruction-set level (chosen by the loop engine's
// levels). Each function is written once over GCC vector types; a level supplies its lane
// widths and, where it has one, a fused multiply-add.
//
// With a fused multiply-add, exp, log and the sigmoid work in binary32 lanes, twice as many per
// vector as binary64: short polynomials, range reductions that are exact, and sums carried in
// two parts where a rounding would cost accuracy, so that each is within one ulp and nearly
// always correctly rounded. Lanes whose result would not be normal (subnormal, zero, infinite)
// and special inputs are computed, rarely, in binary64 lanes to about 2^-42 and rounded once;
// levels without a fused multiply-add use those throughout. tanh works in binary32 lanes at every
// level. (The module carries no vector math library: the one the system offers comes as a shared
// library only, and the module links everything but glibc and the C++ runtime in.)
//
// Every lane is computed, in range or not, so exponent arithmetic on the bits is done in unsigned
// lanes: a lane whose value is replaced later may wrap around, which signed lanes must not.
#include "engine/vector_math.hpp"

#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/loop.hpp"

// The lane functions are always inlined into code compiled for their instruction set; GCC warns
// about the ABI their vector results would have outside it all the same.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zevra {

namespace {

// N lanes of T (GCC's vector types, which take a dependent size only in a class's typedef).
template <class T, std::size_t N>
struct VectorOf {
  typedef T type __attribute__((vector_size(sizeof(T) * N)));
};
template <class T, std::size_t N>
using Vec = typename VectorOf<T, N>::type;

// The lanes of one level: binary32 vectors of `floats` lanes, binary64 vectors of `doubles`, and a
// fused multiply-add of binary32 vectors where the level has one (the level's function is
// flattened, so these inline into code of their own level).
struct AtV4 {
  static constexpr std::size_t floats = 16, doubles = 8;
  static constexpr bool fused = true;
  using F = Vec<float, floats>;
  [[gnu::target("arch=x86-64-v4")]] static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  // 1/d within 2^-14 relative.
  [[gnu::target("arch=x86-64-v4")]] static F reciprocal(F d) { return _mm512_rcp14_ps(d); }
  // Whether every lane of a comparison's result holds.
  [[gnu::target("arch=x86-64-v4")]] static bool all(Vec<int, floats> m) {
    return _mm512_movepi32_mask(__m512i(m)) == 0xffff;
  }
};
struct AtV3 {
  static constexpr std::size_t floats = 8, doubles = 4;
  static constexpr bool fused = true;
  using F = Vec<float, floats>;
  [[gnu::target("arch=x86-64-v3")]] static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  // 1/d rounded once (the estimate of this level, within 2^-12, would not do).
  [[gnu::target("arch=x86-64-v3")]] static F reciprocal(F d) { return 1.0f / d; }
  [[gnu::target("arch=x86-64-v3")]] static bool all(Vec<int, floats> m) {
    return _mm256_movemask_ps(__m256(m)) == 0xff;
  }
};
struct AtBaseline {
  static constexpr std::size_t floats = 4, doubles = 2;
  static constexpr bool fused = false;
};

// a * b + c rounded once; b and c may be scalars.
template <class L, class V, class B, class C>
[[gnu::always_inline]] inline V fma(V a, B b, C c) {
  auto lanes = [](auto v) {
    if constexpr (std::is_same_v<decltype(v), V>)
      return v;
    else
      return V{} + v;
  };
  return L::fma(a, lanes(b), lanes(c));
}

// e^y in binary64 lanes to about 2^-42 relative, for |y| <= 200 (NaN stays NaN). y =
// n ln2 + r with |r| <= ln2/2 (ln2 in two parts, the first exact in products with n), e^r by its
// Taylor polynomial of degree 10, then n added to the exponent.
template <class D>
[[gnu::always_inline]] inline D exp_near(D y) {
  using I = Vec<long long, sizeof(D) / sizeof(double)>;
  constexpr double shifter = 0x1.8p52;  // adding it rounds to an integer in the low bits
  D t = y * 0x1.71547652b82fep0 + shifter;
  D n = t - shifter;
  D r = y - n * 0x1.62e42fee00000p-1 - n * 0x1.a39ef35793c76p-33;
  D p = r * (1.0 / 3628800) + 1.0 / 362880;
  p = p * r + 1.0 / 40320;
  p = p * r + 1.0 / 5040;
  p = p * r + 1.0 / 720;
  p = p * r + 1.0 / 120;
  p = p * r + 1.0 / 24;
  p = p * r + 1.0 / 6;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  I scale = ((I)t - (I)(t - t + shifter)) << 52;
  return (D)((I)p + scale);
}

// Clamped to [-200, 200], where every binary32 result of exp and the sigmoid is 0, 1 or
// infinite already; NaN stays NaN.
template <class D>
[[gnu::always_inline]] inline D clamped(D x) {
  return x > 200.0 ? 200.0 : x < -200.0 ? -200.0 : x;
}

template <class D>
[[gnu::always_inline]] inline D exp(D x) {
  return exp_near(clamped(x));
}

template <class D>
[[gnu::always_inline]] inline D sigmoid(D x) {
  return 1.0 / (1.0 + exp_near(-clamped(x)));
}

// log x for x widened from binary32 (so never subnormal): x = m 2^e with m in [√½, √2), and
// log m = 2 atanh(s) = 2s (1 + s²/3 + s⁴/5 + ...) for s = (m - 1)/(m + 1), |s| < 0.172, to
// s¹⁶/17. IEEE special values: log 0 = -inf, log of a negative number NaN, log inf = inf.
template <class D>
[[gnu::always_inline]] inline D log(D x) {
  using I = Vec<long long, sizeof(D) / sizeof(double)>;
  I bits = (I)x;
  I e = ((bits >> 52) & 0x7ff) - 1023;
  D m = (D)((bits & 0xfffffffffffffLL) | 0x3ff0000000000000LL);
  I high = m > 0x1.6a09e667f3bcdp0;  // -1 where m > √2
  m = high ? m * 0.5 : m;
  e -= high;
  D s = (m - 1.0) / (m + 1.0);
  D s2 = s * s;
  D p = s2 * (1.0 / 17) + 1.0 / 15;
  p = p * s2 + 1.0 / 13;
  p = p * s2 + 1.0 / 11;
  p = p * s2 + 1.0 / 9;
  p = p * s2 + 1.0 / 7;
  p = p * s2 + 1.0 / 5;
  p = p * s2 + 1.0 / 3;
  D de = __builtin_convertvector(e, D);
  D y = de * 0x1.62e42fefa39efp-1 + (2.0 * s + 2.0 * s * s2 * p);
  // (Ordered comparisons only: GCC turns == and != on these vectors into scalar code.)
  y = x <= 0.0 ? -std::numeric_limits<double>::infinity() : y;
  y = x < 0.0 ? std::numeric_limits<double>::quiet_NaN() : y;
  I kept = ~(x <= std::numeric_limits<double>::max());  // inf and NaN stay
  return kept ? x : y;
}

// e^y in binary32 lanes for 0 <= y <= 20, within one ulp: the same construction with
// Cody-Waite's two-part ln2 and the Taylor polynomial of degree 7.
template <class V>
[[gnu::always_inline]] inline V exp_float(V y) {
  using U = Vec<unsigned, sizeof(V) / sizeof(float)>;
  constexpr float shifter = 0x1.8p23f;
  V t = y * 0x1.715476p0f + shifter;
  V n = t - shifter;
  V r = y - n * 0x1.62e400p-1f - n * 0x1.7f7d1cp-20f;
  V p = r * (1.0f / 5040) + 1.0f / 720;
  p = p * r + 1.0f / 120;
  p = p * r + 1.0f / 24;
  p = p * r + 1.0f / 6;
  p = p * r + 0.5f;
  p = p * r * r + r;
  U scale = ((U)t - (U)(t - t + shifter)) << 23;
  return (V)((U)(p + 1.0f) + scale);
}

// tanh in binary32 lanes, within one ulp. For |x| >= 1, 1 - 2/(e^2|x| + 1) with e within one
// ulp: the quotient is below 0.24 there, so its few ulps of error stay below half an ulp of the
// result (with a fused multiply-add it comes from the level's reciprocal estimate and one
// Newton step); beyond 10 the result rounds to ±1 (±1 for infinities, NaN for NaN). Below 1,
// x + x³·P(x²) with P the least-squares fit of degree 7 on Chebyshev nodes: its error stays below
// 2^-25 relative, and the correction x³·P is under a quarter of the result, so its rounding errors
// count little.
template <class L, class V>
[[gnu::always_inline]] inline V tanh(V x) {
  using I = Vec<int, sizeof(V) / sizeof(float)>;
  I sign = (I)x & (int)0x80000000;
  V a = (V)((I)x ^ sign);
  V d = exp_float(2.0f * (a > 10.0f ? 10.0f : a)) + 1.0f;
  V q;
  if constexpr (L::fused) {
    q = L::reciprocal(d);
    q = fma<L>(q, fma<L>(-q, d, 1.0f), q);
    q = q + q;
  } else {
    q = 2.0f / d;
  }
  V far = (V)((I)(1.0f - q) | sign);
  V u = x * x;
  V p = 0.00012039187f * u - 0.00083678577f;
  p = p * u + 0.0030714588f;
  p = p * u - 0.008589019f;
  p = p * u + 0.021781847f;
  p = p * u - 0.05395236f;
  p = p * u + 0.13333191f;
  p = p * u - 0.33333328f;
  V near = x + x * u * p;
  return a < 1.0f ? near : far;
}

// F of each lane in binary64 lanes, L::doubles at a time, rounded once.
template <MathFn F, class L, class V>
[[gnu::always_inline]] inline V binary64_lanes(V x) {
  constexpr std::size_t w = L::doubles;
  using D = Vec<double, w>;
  using Part = Vec<float, w>;
  float lane[sizeof(V) / sizeof(float)];
  std::memcpy(lane, &x, sizeof x);
  for (std::size_t j = 0; j < sizeof(V) / sizeof(float); j += w) {
    Part part;
    std::memcpy(&part, lane + j, sizeof part);
    D y = __builtin_convertvector(part, D);
    if constexpr (F == MathFn::Exp)
      y = exp(y);
    else if constexpr (F == MathFn::Log)
      y = log(y);
    else
      y = sigmoid(y);
    part = __builtin_convertvector(y, Part);
    std::memcpy(lane + j, &part, sizeof part);
  }
  std::memcpy(&x, lane, sizeof x);
  return x;
}

// The binary32 lanes of exp, log and the sigmoid, for levels with a fused multiply-add. Before
// its last rounding each is within 2^-25 relative of the exact value (mostly far closer), which
// keeps it within one ulp and nearly always correctly rounded; each covers the inputs whose
// result is normal (lanes() computes the others in binary64).

// e^y = 2^n (1 + r_hi + c) for |y| <= 88, with n in the low bits of t; returns r_hi. y = n ln2 +
// r_hi + r_lo with r_hi exact (ln2's first part has 15 bits and |n| < 2^8, so n ln2_hi and the
// difference are exact); e^r = 1 + r + r² Q(r), Q the minimax fit of degree 4 (relative error
// 2^-28.3 on |r| <= ln2/2), and c = r_lo + r² Q(r).
template <class L, class V>
[[gnu::always_inline]] inline V exp_reduced(V y, V& t, V& c) {
  constexpr float shifter = 0x1.8p23f;  // adding it rounds to an integer in the low bits
  t = fma<L>(y, 0x1.715476p0f, shifter);
  V n = t - shifter;
  V r_hi = fma<L>(n, -0x1.62e4p-1f, y);
  V r_lo = n * -0x1.7f7d1cp-20f;
  V r = r_hi + r_lo;
  V q = fma<L>(r, 0x1.6a23ccp-10f, 0x1.123a2p-7f);
  q = fma<L>(q, r, 0x1.5558f2p-5f);
  q = fma<L>(q, r, 0x1.555492p-3f);
  q = fma<L>(q, r, 0x1.fffffcp-2f);
  c = fma<L>(r * r, q, r_lo);
  return r_hi;
}

// 2^n from t of exp_reduced, for -126 <= n <= 127.
template <class V>
[[gnu::always_inline]] inline V power_of_two(V t) {
  using U = Vec<unsigned, sizeof(V) / sizeof(float)>;
  return (V)(((U)t << 23) + 0x3f800000u);  // the shifter's bits shift out
}

// e^x for -87 <= x <= 88 (normal results): 1 + r_hi split exactly, the rest added, rounded once,
// then n added to the exponent.
template <class L, class V>
[[gnu::always_inline]] inline V exp_lanes(V x) {
  using U = Vec<unsigned, sizeof(V) / sizeof(float)>;
  V t, c;
  V r_hi = exp_reduced<L>(x, t, c);
  V hi = 1.0f + r_hi;
  V lo = ((1.0f - hi) + r_hi) + c;
  return (V)((U)(hi + lo) + ((U)t << 23));
}

// 1 / (1 + e^-x) for |x| <= 80: e^-x = e_hi + e_lo (1 + r_hi + c split exactly after one
// rounding, which costs 2^-26 relative at most), 1 + e^-x = d_hi + d_lo exactly (the smaller
// addend last), and an estimate of 1/d_hi corrected by one step with the remainder
// 1 - q (d_hi + d_lo).
template <class L, class V>
[[gnu::always_inline]] inline V sigmoid_lanes(V x) {
  V t, c;
  V s = exp_reduced<L>(-x, t, c) + c;
  V hi = 1.0f + s;
  V lo = (1.0f - hi) + s;
  V scale = power_of_two(t);
  V e_hi = hi * scale;
  V e_lo = lo * scale;  // no longer exact below 2^-126, where it no longer counts
  V big = e_hi > 1.0f ? e_hi : 1.0f;
  V small = e_hi > 1.0f ? 1.0f : e_hi;
  V d_hi = big + small;
  V d_lo = ((big - d_hi) + small) + e_lo;
  V q = L::reciprocal(d_hi);
  V remainder = fma<L>(-q, d_lo, fma<L>(-q, d_hi, 1.0f));
  return fma<L>(remainder, q, q);
}

// 1 / (1 + e^-x) for |x| <= 80 within 2^-21 relative, for results rounded to a 16-bit type:
// e^-x rounded once, 1 + e^-x rounded once, and its reciprocal from the level's estimate and one
// Newton step.
template <class L, class V>
[[gnu::always_inline]] inline V sigmoid_sixteen_bit_lanes(V x) {
  V t, c;
  V r_hi = exp_reduced<L>(-x, t, c);
  V scale = power_of_two(t);
  V d = fma<L>(r_hi + c, scale, scale) + 1.0f;
  V q = L::reciprocal(d);
  return fma<L>(fma<L>(-q, d, 1.0f), q, q);
}

// log x for normal positive x: x = m 2^e with m in [√½, √2), log m = f + f² P(f) for f = m - 1
// (exact), P the minimax fit of degree 8 (relative error 2^-27.9). e ln2 = e ln2_hi + e ln2_lo
// with the first product exact; the sum with f is split exactly (|e ln2_hi| > |f| unless e = 0).
template <class L, class V>
[[gnu::always_inline]] inline V log_lanes(V x) {
  using I = Vec<int, sizeof(V) / sizeof(float)>;
  using U = Vec<unsigned, sizeof(V) / sizeof(float)>;
  U bits = (U)x;
  I k = (I)(bits - 0x3f3504f3u) >> 23;  // 0x3f3504f3: √½
  V f = (V)(bits - ((U)k << 23)) - 1.0f;
  V e = __builtin_convertvector(k, V);
  V p = fma<L>(f, -0x1.383da4p-4f, 0x1.085046p-3f);
  p = fma<L>(p, f, -0x1.0f3876p-3f);
  p = fma<L>(p, f, 0x1.22705ap-3f);
  p = fma<L>(p, f, -0x1.542724p-3f);
  p = fma<L>(p, f, 0x1.99a404p-3f);
  p = fma<L>(p, f, -0x1.000428p-2f);
  p = fma<L>(p, f, 0x1.55555p-2f);
  p = fma<L>(p, f, -0x1.fffff8p-2f);
  V a = e * 0x1.62e4p-1f;
  V hi = a + f;
  V lo = (a - hi) + f;
  return hi + (lo + fma<L>(e, 0x1.7f7d1cp-20f, f * f * p));
}

// F over binary32 lanes: on levels with a fused multiply-add the binary32 lanes above, with the
// lanes whose result is not normal (or inputs that are special) computed in binary64 once any
// occurs; elsewhere binary64 lanes throughout. R selects the sigmoid's shorter lanes.
template <MathFn F, MathResult R, class L, class V>
[[gnu::always_inline]] inline V lanes(V x) {
  if constexpr (F == MathFn::Tanh) {
    return tanh<L>(x);
  } else if constexpr (L::fused) {
    // Each range is one comparison: GCC turns combined masks of these vectors into scalar code.
    using I = Vec<int, sizeof(V) / sizeof(float)>;
    using U = Vec<unsigned, sizeof(V) / sizeof(float)>;
    auto magnitude = [](V v) { return (V)((I)v & 0x7fffffff); };
    I inside;
    V y;
    if constexpr (F == MathFn::Exp) {
      inside = magnitude(x - 0.5f) <= 87.5f;  // -87 <= x <= 88
      y = exp_lanes<L>(x);
    } else if constexpr (F == MathFn::Log) {
      inside = (U)x - 0x00800000u < 0x7f000000u;  // the positive normal numbers
      y = log_lanes<L>(x);
    } else {
      inside = magnitude(x) <= 80.0f;
      if constexpr (R == MathResult::sixteen_bit)
        y = sigmoid_sixteen_bit_lanes<L>(x);
      else
        y = sigmoid_lanes<L>(x);
    }
    if (L::all(inside)) return y;
    return inside ? y : binary64_lanes<F, L>(x);
  } else {
    return binary64_lanes<F, L>(x);
  }
}

// d[i] = F(s[i]) a vector at a time; the tail through a zero-padded vector.
template <MathFn F, MathResult R, class L>
[[gnu::always_inline]] inline void block(float* d, const float* s, std::size_t n) {
  constexpr std::size_t w = F == MathFn::Tanh || L::fused ? L::floats : L::doubles;
  using V = Vec<float, w>;
  std::size_t i = 0;
  for (; i + w <= n; i += w) {
    V x;
    std::memcpy(&x, s + i, sizeof x);
    x = lanes<F, R, L>(x);
    std::memcpy(d + i, &x, sizeof x);
  }
  if (i < n) {
    V x{};
    std::memcpy(&x, s + i, (n - i) * sizeof(float));
    x = lanes<F, R, L>(x);
    std::memcpy(d + i, &x, (n - i) * sizeof(float));
  }
}

template <MathFn F, MathResult R = MathResult::binary32>
[[gnu::target("arch=x86-64-v4"), gnu::flatten]] void block_v4(float* d, const float* s,
                                                              std::size_t n) {
  block<F, R, AtV4>(d, s, n);
}
template <MathFn F, MathResult R = MathResult::binary32>
[[gnu::target("arch=x86-64-v3"), gnu::flatten]] void block_v3(float* d, const float* s,
                                                              std::size_t n) {
  block<F, R, AtV3>(d, s, n);
}
template <MathFn F>
void block_baseline(float* d, const float* s, std::size_t n) {
  block<F, MathResult::binary32, AtBaseline>(d, s, n);
}

using BlockFn = void (*)(float*, const float*, std::size_t);

// The functions of one level, in the order of MathFn, and the sigmoid for 16-bit results (the
// others have no shorter form that pays).
struct Blocks {
  BlockFn fn[4];
  BlockFn sigmoid_sixteen_bit;
};

}  // namespace

void math_block(MathFn fn, float* dst, const float* src, std::size_t n, MathResult result) {
  using enum MathFn;
  constexpr auto sixteen = MathResult::sixteen_bit;
  static const Blocks chosen = by_level(
      Blocks{{block_v4<Exp>, block_v4<Log>, block_v4<Sigmoid>, block_v4<Tanh>},
             block_v4<Sigmoid, sixteen>},
      Blocks{{block_v3<Exp>, block_v3<Log>, block_v3<Sigmoid>, block_v3<Tanh>},
             block_v3<Sigmoid, sixteen>},
      Blocks{
          {block_baseline<Exp>, block_baseline<Log>, block_baseline<Sigmoid>, block_baseline<Tanh>},
          block_baseline<Sigmoid>});
  if (fn == Sigmoid && result == MathResult::sixteen_bit)
    return chosen.sigmoid_sixteen_bit(dst, src, n);
  chosen.fn[static_cast<int>(fn)](dst, src, n);
}

}  // namespace zevra
