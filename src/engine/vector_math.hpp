// Transcendental functions over contiguous binary32 blocks, in vector lanes; each within one ulp
// of the correctly rounded value. Every entry point and kernel that needs them calls
// math_block.
#pragma once

#include <cstddef>

namespace zevra {

enum class MathFn { Exp, Log, Sigmoid, Tanh };

// dst[i] = fn(src[i]) for i < n; dst may be src.
void math_block(MathFn fn, float* dst, const float* src, std::size_t n);

}  // namespace zevra
