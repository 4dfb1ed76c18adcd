// Transcendental functions over contiguous binary32 blocks, in vector lanes: the exponential and
// the logarithm from SLEEF's 1-ulp functions, the sigmoid and tanh computed in binary64 lanes
// and rounded once. Every entry point and kernel that needs them calls math_block.
#pragma once

#include <cstddef>

namespace zevra {

enum class MathFn { Exp, Log, Sigmoid, Tanh };

// dst[i] = fn(src[i]) for i < n; dst may be src.
void math_block(MathFn fn, float* dst, const float* src, std::size_t n);

}  // namespace zevra
