// The lanes of math_block, one version per instruction-set level (chosen by the loop engine's
// levels). Each function is written once over GCC vector types; a level supplies its lane
// widths and SLEEF's functions for them.
//
// exp and log are SLEEF's 1-ulp binary32 functions. The sigmoid and tanh are computed in binary64
// lanes and rounded once: 1/(1+exp(-x)) and tanh formulas evaluated in binary32 drift beyond one
// ulp, and SLEEF's own binary32 tanh (double-float arithmetic) runs at a third of the speed of
// this formulation.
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
zevra::Vec<double, 8> Sleef_expd8_u10avx512f(zevra::Vec<double, 8>);
zevra::Vec<float, 8> Sleef_expf8_u10avx2(zevra::Vec<float, 8>);
zevra::Vec<float, 8> Sleef_logf8_u10avx2(zevra::Vec<float, 8>);
zevra::Vec<double, 4> Sleef_expd4_u10avx2(zevra::Vec<double, 4>);
zevra::Vec<float, 4> Sleef_expf4_u10sse2(zevra::Vec<float, 4>);
zevra::Vec<float, 4> Sleef_logf4_u10sse2(zevra::Vec<float, 4>);
zevra::Vec<double, 2> Sleef_expd2_u10sse2(zevra::Vec<double, 2>);
}

namespace zevra {

namespace {

// One level's lanes: binary32 vectors of `floats` lanes, binary64 vectors of `doubles` lanes.
struct AtV4 {
  static constexpr std::size_t floats = 16, doubles = 8;
  [[gnu::always_inline]] static auto exp(Vec<float, 16> x) { return Sleef_expf16_u10avx512f(x); }
  [[gnu::always_inline]] static auto log(Vec<float, 16> x) { return Sleef_logf16_u10avx512f(x); }
  [[gnu::always_inline]] static auto exp(Vec<double, 8> x) { return Sleef_expd8_u10avx512f(x); }
};
struct AtV3 {
  static constexpr std::size_t floats = 8, doubles = 4;
  [[gnu::always_inline]] static auto exp(Vec<float, 8> x) { return Sleef_expf8_u10avx2(x); }
  [[gnu::always_inline]] static auto log(Vec<float, 8> x) { return Sleef_logf8_u10avx2(x); }
  [[gnu::always_inline]] static auto exp(Vec<double, 4> x) { return Sleef_expd4_u10avx2(x); }
};
struct AtBaseline {
  static constexpr std::size_t floats = 4, doubles = 2;
  [[gnu::always_inline]] static auto exp(Vec<float, 4> x) { return Sleef_expf4_u10sse2(x); }
  [[gnu::always_inline]] static auto log(Vec<float, 4> x) { return Sleef_logf4_u10sse2(x); }
  [[gnu::always_inline]] static auto exp(Vec<double, 2> x) { return Sleef_expd2_u10sse2(x); }
};

template <class L, class D>
[[gnu::always_inline]] inline D sigmoid(D x) {
  return 1.0 / (1.0 + L::exp(-x));
}

// tanh|x| = 1 - 2/(exp(2|x|) + 1), which loses at most a few of binary64's bits for |x| >= 1/16
// (and gives ±1 for infinities, NaN for NaN); below that, the odd Taylor polynomial, whose first
// omitted term is below 2^-50 relative.
template <class L, class D>
[[gnu::always_inline]] inline D tanh(D x) {
  D a = x < 0.0 ? -x : x;
  D far = 1.0 - 2.0 / (L::exp(2.0 * a) + 1.0);
  far = x < 0.0 ? -far : far;
  D x2 = x * x;
  D p = -1382.0 / 155925 * x2 + 62.0 / 2835;
  p = p * x2 - 17.0 / 315;
  p = p * x2 + 2.0 / 15;
  p = p * x2 - 1.0 / 3;
  D near = x + x * x2 * p;
  return a < 0.0625 ? near : far;
}

template <MathFn F, class L, class V>
[[gnu::always_inline]] inline V lanes(V x) {
  if constexpr (F == MathFn::Exp)
    return L::exp(x);
  else if constexpr (F == MathFn::Log)
    return L::log(x);
  else {
    using D = Vec<double, L::doubles>;
    D y = __builtin_convertvector(x, D);
    return __builtin_convertvector(F == MathFn::Sigmoid ? sigmoid<L>(y) : tanh<L>(y), V);
  }
}

// d[i] = F(s[i]) a vector at a time; the tail through a zero-padded vector.
template <MathFn F, class L>
[[gnu::always_inline]] inline void block(float* d, const float* s, std::size_t n) {
  constexpr std::size_t w = F == MathFn::Exp || F == MathFn::Log ? L::floats : L::doubles;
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
  static const Blocks chosen = by_level(
      Blocks{{block_v4<Exp>, block_v4<Log>, block_v4<Sigmoid>, block_v4<Tanh>}},
      Blocks{{block_v3<Exp>, block_v3<Log>, block_v3<Sigmoid>, block_v3<Tanh>}},
      Blocks{{block_baseline<Exp>, block_baseline<Log>, block_baseline<Sigmoid>,
              block_baseline<Tanh>}});
  chosen.fn[static_cast<int>(fn)](dst, src, n);
}

}  // namespace zevra
