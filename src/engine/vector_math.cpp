// The lanes of math_block, one version per instruction-set level (chosen by the loop engine's
// levels). Each function is written once over GCC vector types; a level supplies its lane
// widths.
//
// exp, log and the sigmoid are computed in binary64 lanes to about 2^-42 and rounded once, which
// keeps them within one ulp (and almost always correctly rounded) with short polynomials and no
// special cases but the IEEE ones. tanh works in binary32 lanes on an exponential of the same
// construction. (The module carries no vector math library: the one the system offers comes as
// a shared library only, and the module links everything but glibc and the C++ runtime in.)
#include "engine/vector_math.hpp"

#include <cstring>
#include <limits>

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

// The lanes of one level: binary32 vectors of `floats` lanes, binary64 vectors of `doubles`.
struct AtV4 {
  static constexpr std::size_t floats = 16, doubles = 8;
};
struct AtV3 {
  static constexpr std::size_t floats = 8, doubles = 4;
};
struct AtBaseline {
  static constexpr std::size_t floats = 4, doubles = 2;
};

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
  using I = Vec<int, sizeof(V) / sizeof(float)>;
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
  I scale = ((I)t - (I)(t - t + shifter)) << 23;
  return (V)((I)(p + 1.0f) + scale);
}

// tanh in binary32 lanes, within one ulp. For |x| >= 1, 1 - 2/(e^2|x| + 1) with e within one
// ulp: the quotient is below 0.24 there, so its few ulps of error stay below half an ulp of the
// result; beyond 10 the result rounds to ±1 (±1 for infinities, NaN for NaN). Below 1, x + x³·P(x²)
// with P the least-squares fit of degree 7 on Chebyshev nodes: its error stays below 2^-25
// relative, and the correction x³·P is under a quarter of the result, so its rounding errors count
// little.
template <class V>
[[gnu::always_inline]] inline V tanh(V x) {
  V a = x < 0.0f ? -x : x;
  V far = 1.0f - 2.0f / (exp_float(2.0f * (a > 10.0f ? 10.0f : a)) + 1.0f);
  far = x < 0.0f ? -far : far;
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

template <MathFn F, class L, class V>
[[gnu::always_inline]] inline V lanes(V x) {
  if constexpr (F == MathFn::Tanh) {
    return tanh(x);
  } else {
    using D = Vec<double, L::doubles>;
    D y = __builtin_convertvector(x, D);
    if constexpr (F == MathFn::Exp)
      y = exp(y);
    else if constexpr (F == MathFn::Log)
      y = log(y);
    else
      y = sigmoid(y);
    return __builtin_convertvector(y, V);
  }
}

// d[i] = F(s[i]) a vector at a time; the tail through a zero-padded vector.
template <MathFn F, class L>
[[gnu::always_inline]] inline void block(float* d, const float* s, std::size_t n) {
  constexpr std::size_t w = F == MathFn::Tanh ? L::floats : L::doubles;
  using V = Vec<float, w>;
  std::size_t i = 0;
  for (; i + w <= n; i += w) {
    V x;
    std::memcpy(&x, s + i, sizeof x);
    x = lanes<F, L>(x);
    std::memcpy(d + i, &x, sizeof x);
  }
  if (i < n) {
    V x{};
    std::memcpy(&x, s + i, (n - i) * sizeof(float));
    x = lanes<F, L>(x);
    std::memcpy(d + i, &x, (n - i) * sizeof(float));
  }
}

template <MathFn F>
[[gnu::target("arch=x86-64-v4")]] void block_v4(float* d, const float* s, std::size_t n) {
  block<F, AtV4>(d, s, n);
}
template <MathFn F>
[[gnu::target("arch=x86-64-v3")]] void block_v3(float* d, const float* s, std::size_t n) {
  block<F, AtV3>(d, s, n);
}
template <MathFn F>
void block_baseline(float* d, const float* s, std::size_t n) {
  block<F, AtBaseline>(d, s, n);
}

using BlockFn = void (*)(float*, const float*, std::size_t);

// The four functions of one level, in the order of MathFn.
struct Blocks {
  BlockFn fn[4];
};

}  // namespace

void math_block(MathFn fn, float* dst, const float* src, std::size_t n) {
  using enum MathFn;
  static const Blocks chosen =
      by_level(Blocks{{block_v4<Exp>, block_v4<Log>, block_v4<Sigmoid>, block_v4<Tanh>}},
               Blocks{{block_v3<Exp>, block_v3<Log>, block_v3<Sigmoid>, block_v3<Tanh>}},
               Blocks{{block_baseline<Exp>, block_baseline<Log>, block_baseline<Sigmoid>,
                       block_baseline<Tanh>}});
  chosen.fn[static_cast<int>(fn)](dst, src, n);
}

}  // namespace zevra
