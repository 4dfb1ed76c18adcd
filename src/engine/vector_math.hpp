// Transcendental functions over contiguous binary32 blocks, in vector lanes; each within one ulp
// of the correctly rounded value. Every entry point and kernel that needs them calls
// math_block.
#pragma once

#include <cstddef>

namespace zevra {

enum class MathFn { Exp, Log, Sigmoid, Tanh };

// What the results of a block become: binary32 elements, or 16-bit elements after one more
// rounding, for which a result within 2^-20 relative still rounds to within one ulp (special
// values and results that are not normal in binary32 are the same either way).
enum class MathResult { binary32, sixteen_bit };

// dst[i] = fn(src[i]) for i < n; dst may be src.
void math_block(MathFn fn, float* dst, const float* src, std::size_t n,
                MathResult result = MathResult::binary32);

}  // namespace zevra
