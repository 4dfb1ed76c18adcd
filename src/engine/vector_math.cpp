// The lanes of math_block, one version per instruction-set level (chosen by the loop engine's
// levels). Each function is written once over GCC vector types; a level supplies its lane
// widths and SLEEF's functions for them.
//
// exp and log are SLEEF's 1-ulp binary32 functions. tanh is built on SLEEF's exp in binary32
// lanes: SLEEF's own 1-ulp tanh (double-float arithmetic) takes 2.4 times as long. The sigmoid is
// computed in binary64 lanes and rounded once, as 1/(1+exp(-x)) evaluated in binary32 drifts
// beyond one ulp.
#include "engine/vector_math.hpp"

#include <algorithm>
#include <cstring>

#include "engine/loop.hpp"

// Vector arguments of SLEEF's functions travel in the registers of their instruction set; every
// call is made from code compiled for that set.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zevra {

// N lanes of T (GCC's vector types, which take a dependent size only in a class's typedef).
template <class T, std::size_t N>
struct VectorOf {
  typedef T type __attribute__((vector_size(sizeof(T) * N)));
};
template <class T, std::size_t N>
using Vec = typename VectorOf<T, N>::type;

}  // namespace zevra

// SLEEF's header declares its AVX2 and AVX-512 functions only to code compiled for those sets;
// this file is compiled for the baseline, so it declares the few it calls itself.
extern "C" {
zevra::Vec<float, 16> Sleef_expf16_u10avx512f(zevra::Vec<float, 16>);
zevra::Vec<float, 16> Sleef_logf16_u10avx512f(zevra::Vec<float, 16>);
zevra::Vec<float, 8> Sleef_expf8_u10avx2(zevra::Vec<float, 8>);
zevra::Vec<float, 8> Sleef_logf8_u10avx2(zevra::Vec<float, 8>);
zevra::Vec<float, 4> Sleef_expf4_u10sse2(zevra::Vec<float, 4>);
zevra::Vec<float, 4> Sleef_logf4_u10sse2(zevra::Vec<float, 4>);
}

namespace zevra {

namespace {

// One level's lanes: binary32 vectors of `floats` lanes, binary64 vectors of `doubles` lanes.
struct AtV4 {
  static constexpr std::size_t floats = 16, doubles = 8;
  [[gnu::always_inline]] static auto exp(Vec<float, 16> x) { return Sleef_expf16_u10avx512f(x); }
  [[gnu::always_inline]] static auto log(Vec<float, 16> x) { return Sleef_logf16_u10avx512f(x); }
};
struct AtV3 {
  static constexpr std::size_t floats = 8, doubles = 4;
  [[gnu::always_inline]] static auto exp(Vec<float, 8> x) { return Sleef_expf8_u10avx2(x); }
  [[gnu::always_inline]] static auto log(Vec<float, 8> x) { return Sleef_logf8_u10avx2(x); }
};
struct AtBaseline {
  static constexpr std::size_t floats = 4, doubles = 2;
  [[gnu::always_inline]] static auto exp(Vec<float, 4> x) { return Sleef_expf4_u10sse2(x); }
  [[gnu::always_inline]] static auto log(Vec<float, 4> x) { return Sleef_logf4_u10sse2(x); }
};

// e^y in binary64 lanes to about 2^-42 relative, for |y| <= 200 (NaN stays NaN): enough for
// binary32 results rounded once, and 1.5 times as fast as SLEEF's binary64 exponential. y =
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

// 1/(1 + e^-x); beyond |x| = 200 the binary32 result is 0 or 1 already.
template <class D>
[[gnu::always_inline]] inline D sigmoid(D x) {
  D y = x > 200.0 ? 200.0 : x < -200.0 ? -200.0 : x;
  return 1.0 / (1.0 + exp_near(-y));
}

// tanh in binary32 lanes, within one ulp. For |x| >= 1, 1 - 2/(e^2|x| + 1) with e from the
// 1-ulp exponential: the quotient is below 0.24 there, so its few ulps of error stay below half
// an ulp of the result (±1 for infinities, NaN for NaN). Below 1, x + x³·P(x²) with P the
// least-squares fit of degree 7 on Chebyshev nodes: its error stays below 2^-25 relative, and
// the correction x³·P is under a quarter of the result, so its rounding errors count little.
template <class L, class V>
[[gnu::always_inline]] inline V tanh(V x) {
  V a = x < 0.0f ? -x : x;
  V far = 1.0f - 2.0f / (L::exp(2.0f * (a > 50.0f ? 50.0f : a)) + 1.0f);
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
  if constexpr (F == MathFn::Exp)
    return L::exp(x);
  else if constexpr (F == MathFn::Log)
    return L::log(x);
  else if constexpr (F == MathFn::Tanh)
    return tanh<L>(x);
  else {
    using D = Vec<double, L::doubles>;
    return __builtin_convertvector(sigmoid(__builtin_convertvector(x, D)), V);
  }
}

// d[i] = F(s[i]) a vector at a time; the tail through a zero-padded vector.
template <MathFn F, class L>
[[gnu::always_inline]] inline void block(float* d, const float* s, std::size_t n) {
  constexpr std::size_t w = F == MathFn::Sigmoid ? L::doubles : L::floats;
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
