#include "engine/loop.hpp"

// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector and then warn about it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Vector helpers of one instruction-set level are called by code of that level only, so the
// calling convention of vectors in code without the level never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zevra::loop_detail {

namespace {

constexpr std::size_t kCacheLine = 64;
// A run whose operand leaves the cache line at every step is blocked so that at most this many
// such lines are live at once (well inside L1).
constexpr std::size_t kInnerBlock = 256;
// Blocks of a gathered (transposed) input: at most kGatherBlock elements along the inner axis
// times one cache line along the tile axis.
constexpr std::size_t kGatherBlock = 4096;
// Walks touching this many bytes write their results with non-temporal stores: the data no
// longer fits in the caches, so the result's lines would only be fetched to be overwritten.
constexpr std::size_t kStreamBytes = std::size_t{24} << 20;
// Staging buffer per output for non-temporal stores.
constexpr std::size_t kStageBytes = 4096;

std::size_t magnitude(std::ptrdiff_t s) {
  return static_cast<std::size_t>(s < 0 ? -s : s);
}

// Whether axis a comes before axis b in the memory order of the first operand (ties broken by
// the later operands, so broadcast axes of the first keep a sensible order).
bool inner_than(const Plan& p, const std::ptrdiff_t* const* strides, std::size_t a, std::size_t b) {
  for (std::size_t op = 0; op < p.noperands; ++op) {
    std::size_t sa = magnitude(strides[op][a]), sb = magnitude(strides[op][b]);
    if (sa != sb) return sa < sb;
  }
  return false;
}

void choose_tiling(Plan& p) {
  if (p.naxes < 2) return;
  for (std::size_t op = 0; op < p.noperands; ++op) {
    std::size_t size = p.elem_size[op];
    if (magnitude(p.stride[op][0]) * size < kCacheLine) continue;
    std::size_t best = 0;
    for (std::size_t k = 1; k < p.naxes; ++k) {
      std::size_t s = magnitude(p.stride[op][k]);
      if (s != 0 && (best == 0 || s < magnitude(p.stride[op][best]))) best = k;
    }
    if (best == 0) continue;
    std::size_t step = magnitude(p.stride[op][best]) * size;
    if (step >= kCacheLine) continue;
    p.tile_axis = best;
    p.tile_block = kCacheLine / step;
    p.inner_block = kInnerBlock;
    if (!p.is_output[op] && size == 4 && p.stride[op][best] == 1) p.gathered = op;
    return;
  }
}

void choose_streaming(Plan& p) {
  if (p.tile_axis != 0) return;
  // Bytes the walk touches: each operand's distinct elements (a broadcast axis adds none).
  std::size_t total = 0;
  for (std::size_t op = 0; op < p.noperands; ++op) {
    if (p.is_output[op] && p.stride[op][0] != 1) return;
    std::size_t distinct = p.elem_size[op];
    for (std::size_t a = 0; a < p.naxes; ++a)
      if (p.stride[op][a] != 0) distinct *= p.extent[a];
    total += distinct;
  }
  // Worth it whenever nothing stays in cache anyway: the reads of the result's lines that it
  // saves are saved traffic even when the result is a small share of it (a ninth for a
  // comparison of two F32 operands).
  p.stream = total >= kStreamBytes && p.extent[0] >= kStageBytes / 4;
}

// Advances pointers through a stretch of `n` elements along an axis.
void advance(std::byte** ptrs, const Plan& p, std::size_t axis, std::ptrdiff_t n) {
  for (std::size_t op = 0; op < p.noperands; ++op)
    ptrs[op] += p.stride[op][axis] * n * static_cast<std::ptrdiff_t>(p.elem_size[op]);
}

// Copies with non-temporal stores of the widest kind the processor has (whole cache lines with
// AVX-512; narrower ones leave partial lines in the write-combining buffers for longer).

// The part of `bytes` from dst on that whole aligned stores of `width` bytes cover.
std::size_t stream_body(const std::byte* dst, std::size_t bytes, std::size_t width) {
  return reinterpret_cast<std::uintptr_t>(dst) % width == 0 ? bytes / width * width : 0;
}

void stream_sse2(std::byte* dst, const std::byte* src, std::size_t bytes) {
  std::size_t body = stream_body(dst, bytes, 16);
  for (std::size_t i = 0; i < body; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  std::memcpy(dst + body, src + body, bytes - body);
}

[[gnu::target("arch=x86-64-v3")]] void stream_avx(std::byte* dst, const std::byte* src,
                                                  std::size_t bytes) {
  std::size_t body = stream_body(dst, bytes, 32);
  for (std::size_t i = 0; i < body; i += 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  std::memcpy(dst + body, src + body, bytes - body);
}

[[gnu::target("arch=x86-64-v4")]] void stream_avx512(std::byte* dst, const std::byte* src,
                                                     std::size_t bytes) {
  std::size_t body = stream_body(dst, bytes, 64);
  for (std::size_t i = 0; i < body; i += 64)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + i),
                        _mm512_loadu_si512(reinterpret_cast<const __m512i*>(src + i)));
  std::memcpy(dst + body, src + body, bytes - body);
}

void stream_copy(std::byte* dst, const std::byte* src, std::size_t bytes) {
  static const auto chosen = by_level(stream_avx512, stream_avx, stream_sse2);
  chosen(dst, src, bytes);
}

// Transposes of 2-D planes: dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows and
// c < cols (strides in elements, any sign). Units of R source rows by C source columns are
// transposed in registers; each writes C destination pieces of R elements, 64 bytes, so that a
// streamed destination whose rows start on cache lines gets non-temporal stores of whole lines
// only.

template <class T>
void transpose_scalar(T* dst, std::ptrdiff_t dst_stride, const T* src, std::ptrdiff_t src_stride,
                      std::size_t rows, std::size_t cols) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c)
      dst[std::ptrdiff_t(c) * dst_stride + std::ptrdiff_t(r)] =
          src[std::ptrdiff_t(r) * src_stride + std::ptrdiff_t(c)];
}

// Units go in stripes of kStripe source rows, across all columns: a stripe reads kStripe
// sequential streams, few enough for the prefetchers to follow (wider tiles measured slower).
constexpr std::size_t kStripe = 32;

// Full units through `unit`, the ragged edges element by element.
template <std::size_t R, std::size_t C, class T, class Unit>
[[gnu::always_inline]] inline void transpose_tiled(T* dst, std::ptrdiff_t dst_stride, const T* src,
                                                   std::ptrdiff_t src_stride, std::size_t rows,
                                                   std::size_t cols, Unit unit) {
  static_assert(kStripe % R == 0);
  std::size_t full_rows = rows / R * R, full_cols = cols / C * C;
  for (std::size_t r0 = 0; r0 < full_rows; r0 += kStripe)
    for (std::size_t c = 0; c < full_cols; c += C)
      for (std::size_t r = r0; r < std::min(r0 + kStripe, full_rows); r += R)
        unit(dst + std::ptrdiff_t(c) * dst_stride + std::ptrdiff_t(r), dst_stride,
             src + std::ptrdiff_t(r) * src_stride + std::ptrdiff_t(c), src_stride);
  transpose_scalar(dst + std::ptrdiff_t(full_cols) * dst_stride, dst_stride,
                   src + std::ptrdiff_t(full_cols), src_stride, rows, cols - full_cols);
  transpose_scalar(dst + std::ptrdiff_t(full_rows), dst_stride,
                   src + std::ptrdiff_t(full_rows) * src_stride, src_stride, rows - full_rows,
                   full_cols);
}

template <bool Stream>
[[gnu::target("arch=x86-64-v3")]] inline void put(void* p, __m256i v) {
  if constexpr (Stream)
    _mm256_stream_si256(static_cast<__m256i*>(p), v);
  else
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

template <bool Stream>
[[gnu::target("arch=x86-64-v4")]] inline void put(void* p, __m512i v) {
  if constexpr (Stream)
    _mm512_stream_si512(static_cast<__m512i*>(p), v);
  else
    _mm512_storeu_si512(p, v);
}

// 8 x 8 floats transposed in place.
[[gnu::target("arch=x86-64-v3")]] inline void transpose8(__m256* r) {
  __m256 t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x20);
    t[i + 4] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x31);
  }
  std::copy_n(t, 8, r);
}

// 4-byte elements, AVX2: 16 rows by 8 columns as two 8 x 8 squares side by side in the
// destination, so that each destination piece is one line.
template <bool Stream>
[[gnu::target("arch=x86-64-v3")]] void unit4_v3(std::uint32_t* dst, std::ptrdiff_t dst_stride,
                                                const std::uint32_t* src,
                                                std::ptrdiff_t src_stride) {
  __m256 a[8], b[8];
  for (int i = 0; i < 8; ++i) {
    a[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + i * src_stride));
    b[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + (i + 8) * src_stride));
  }
  transpose8(a);
  transpose8(b);
  for (int i = 0; i < 8; ++i) {
    put<Stream>(dst + i * dst_stride, _mm256_castps_si256(a[i]));
    put<Stream>(dst + i * dst_stride + 8, _mm256_castps_si256(b[i]));
  }
}

// 4-byte elements, AVX-512: a 16 x 16 square.
template <bool Stream>
[[gnu::target("arch=x86-64-v4")]] void unit4_v4(std::uint32_t* dst, std::ptrdiff_t dst_stride,
                                                const std::uint32_t* src,
                                                std::ptrdiff_t src_stride) {
  __m512 r[16], t[16];
  for (int i = 0; i < 16; ++i)
    r[i] = _mm512_loadu_ps(reinterpret_cast<const float*>(src + i * src_stride));
  // Pairs, then quadruples of 32-bit elements within 128-bit lanes, then the lanes themselves.
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xDD);
    t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xDD);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xDD);
    r[i + 4] = _mm512_shuffle_f32x4(t[i + 4], t[i + 12], 0x88);
    r[i + 12] = _mm512_shuffle_f32x4(t[i + 4], t[i + 12], 0xDD);
  }
  for (int i = 0; i < 16; ++i) put<Stream>(dst + i * dst_stride, _mm512_castps_si512(r[i]));
}

// The interleaving steps of 16-bit elements in 256-bit and 512-bit vectors.
struct WordsV3 {
  using V = __m256i;
  [[gnu::target("arch=x86-64-v3")]] static V lo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  [[gnu::target("arch=x86-64-v3")]] static V hi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  [[gnu::target("arch=x86-64-v3")]] static V lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  [[gnu::target("arch=x86-64-v3")]] static V hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  [[gnu::target("arch=x86-64-v3")]] static V lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  [[gnu::target("arch=x86-64-v3")]] static V hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
};

struct WordsV4 {
  using V = __m512i;
  [[gnu::target("arch=x86-64-v4")]] static V lo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
  [[gnu::target("arch=x86-64-v4")]] static V hi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
  [[gnu::target("arch=x86-64-v4")]] static V lo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  [[gnu::target("arch=x86-64-v4")]] static V hi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  [[gnu::target("arch=x86-64-v4")]] static V lo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  [[gnu::target("arch=x86-64-v4")]] static V hi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
};

// a[0..15] hold 16 rows of 16-bit elements, seen as 8 x 8 blocks in every 128-bit lane. Afterwards
// a[g + c] holds, in each lane, column c of the lane's block of rows g .. g + 7 (g = 0, 8).
template <class Ops>
[[gnu::always_inline]] inline void word_columns(typename Ops::V* a) {
  typename Ops::V t[16];
  for (int g = 0; g < 16; g += 8) {
    for (int m = 0; m < 8; m += 2) {  // pairs of rows, four columns a vector
      t[g + m] = Ops::lo16(a[g + m], a[g + m + 1]);
      t[g + m + 1] = Ops::hi16(a[g + m], a[g + m + 1]);
    }
    for (int m = 0; m < 8; m += 4) {  // quadruples of rows, two columns a vector
      a[g + m] = Ops::lo32(t[g + m], t[g + m + 2]);
      a[g + m + 1] = Ops::hi32(t[g + m], t[g + m + 2]);
      a[g + m + 2] = Ops::lo32(t[g + m + 1], t[g + m + 3]);
      a[g + m + 3] = Ops::hi32(t[g + m + 1], t[g + m + 3]);
    }
    for (int j = 0; j < 4; ++j) {  // all eight rows, one column a vector
      t[g + 2 * j] = Ops::lo64(a[g + j], a[g + j + 4]);
      t[g + 2 * j + 1] = Ops::hi64(a[g + j], a[g + j + 4]);
    }
  }
  std::copy_n(t, 16, a);
}

// 2-byte elements, AVX2: 32 rows by 16 columns as two 16 x 16 squares side by side in the
// destination.
template <bool Stream>
[[gnu::target("arch=x86-64-v3"), gnu::flatten]] void unit2_v3(std::uint16_t* dst,
                                                              std::ptrdiff_t dst_stride,
                                                              const std::uint16_t* src,
                                                              std::ptrdiff_t src_stride) {
  __m256i a[16], b[16];
  for (int i = 0; i < 16; ++i) {
    a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * src_stride));
    b[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (i + 16) * src_stride));
  }
  word_columns<WordsV3>(a);
  word_columns<WordsV3>(b);
  // Column c of the square is the low lanes of rows 0-7 and 8-15, column c + 8 the high ones.
  for (int c = 0; c < 8; ++c) {
    put<Stream>(dst + c * dst_stride, _mm256_permute2x128_si256(a[c], a[c + 8], 0x20));
    put<Stream>(dst + c * dst_stride + 16, _mm256_permute2x128_si256(b[c], b[c + 8], 0x20));
    put<Stream>(dst + (c + 8) * dst_stride, _mm256_permute2x128_si256(a[c], a[c + 8], 0x31));
    put<Stream>(dst + (c + 8) * dst_stride + 16, _mm256_permute2x128_si256(b[c], b[c + 8], 0x31));
  }
}

// 2-byte elements, AVX-512: 32 rows by 16 columns, rows r and r + 16 sharing a vector, so that
// both 256-bit halves transpose a 16 x 16 square at once.
template <bool Stream>
[[gnu::target("arch=x86-64-v4"), gnu::flatten]] void unit2_v4(std::uint16_t* dst,
                                                              std::ptrdiff_t dst_stride,
                                                              const std::uint16_t* src,
                                                              std::ptrdiff_t src_stride) {
  __m512i a[16];
  for (int i = 0; i < 16; ++i)
    a[i] = _mm512_inserti64x4(
        _mm512_castsi256_si512(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * src_stride))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (i + 16) * src_stride)), 1);
  word_columns<WordsV4>(a);
  // 64-bit indices: the low (high) 128-bit lane of each half of a[c], then that of a[c + 8].
  const __m512i low = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i high = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  for (int c = 0; c < 8; ++c) {
    put<Stream>(dst + c * dst_stride, _mm512_permutex2var_epi64(a[c], low, a[c + 8]));
    put<Stream>(dst + (c + 8) * dst_stride, _mm512_permutex2var_epi64(a[c], high, a[c + 8]));
  }
}

// One plane of 4-byte or 2-byte elements; `stream` (with dst and dst_stride aligned to lines)
// writes with non-temporal stores.
using PlaneFn = void (*)(void* dst, std::ptrdiff_t dst_stride, const void* src,
                         std::ptrdiff_t src_stride, std::size_t rows, std::size_t cols,
                         bool stream);

template <class T>
void plane_scalar(void* dst, std::ptrdiff_t dst_stride, const void* src, std::ptrdiff_t src_stride,
                  std::size_t rows, std::size_t cols, bool) {
  transpose_scalar(static_cast<T*>(dst), dst_stride, static_cast<const T*>(src), src_stride, rows,
                   cols);
}

template <std::size_t R, std::size_t C, class T, class Streamed, class Plain>
[[gnu::always_inline]] inline void plane(void* dst, std::ptrdiff_t dst_stride, const void* src,
                                         std::ptrdiff_t src_stride, std::size_t rows,
                                         std::size_t cols, bool stream, Streamed streamed,
                                         Plain plain) {
  auto* d = static_cast<T*>(dst);
  auto* s = static_cast<const T*>(src);
  if (stream)
    transpose_tiled<R, C>(d, dst_stride, s, src_stride, rows, cols, streamed);
  else
    transpose_tiled<R, C>(d, dst_stride, s, src_stride, rows, cols, plain);
}

[[gnu::target("arch=x86-64-v3")]] void plane4_v3(void* dst, std::ptrdiff_t dst_stride,
                                                 const void* src, std::ptrdiff_t src_stride,
                                                 std::size_t rows, std::size_t cols, bool stream) {
  plane<16, 8, std::uint32_t>(dst, dst_stride, src, src_stride, rows, cols, stream, unit4_v3<true>,
                              unit4_v3<false>);
}

[[gnu::target("arch=x86-64-v4")]] void plane4_v4(void* dst, std::ptrdiff_t dst_stride,
                                                 const void* src, std::ptrdiff_t src_stride,
                                                 std::size_t rows, std::size_t cols, bool stream) {
  plane<16, 16, std::uint32_t>(dst, dst_stride, src, src_stride, rows, cols, stream, unit4_v4<true>,
                               unit4_v4<false>);
}

[[gnu::target("arch=x86-64-v3")]] void plane2_v3(void* dst, std::ptrdiff_t dst_stride,
                                                 const void* src, std::ptrdiff_t src_stride,
                                                 std::size_t rows, std::size_t cols, bool stream) {
  plane<32, 16, std::uint16_t>(dst, dst_stride, src, src_stride, rows, cols, stream, unit2_v3<true>,
                               unit2_v3<false>);
}

[[gnu::target("arch=x86-64-v4")]] void plane2_v4(void* dst, std::ptrdiff_t dst_stride,
                                                 const void* src, std::ptrdiff_t src_stride,
                                                 std::size_t rows, std::size_t cols, bool stream) {
  plane<32, 16, std::uint16_t>(dst, dst_stride, src, src_stride, rows, cols, stream, unit2_v4<true>,
                               unit2_v4<false>);
}

void transpose_plane(std::size_t size, void* dst, std::ptrdiff_t dst_stride, const void* src,
                     std::ptrdiff_t src_stride, std::size_t rows, std::size_t cols, bool stream) {
  static const PlaneFn four = by_level(plane4_v4, plane4_v3, plane_scalar<std::uint32_t>);
  static const PlaneFn two = by_level(plane2_v4, plane2_v3, plane_scalar<std::uint16_t>);
  (size == 4 ? four : two)(dst, dst_stride, src, src_stride, rows, cols, stream);
}

// binary16 blocks: the conversion instructions for whole vectors, the exact software
// conversions for the rest.
void widen_any(float* dst, const f16* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = to_f32(src[i]);
}

void narrow_any(f16* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = to_f16(src[i]);
}

[[gnu::target("arch=x86-64-v3")]] void widen_f16c(float* dst, const f16* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  widen_any(dst + i, src + i, n - i);
}

[[gnu::target("arch=x86-64-v3")]] void narrow_f16c(f16* dst, const float* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
  narrow_any(dst + i, src + i, n - i);
}

[[gnu::target("arch=x86-64-v4")]] void widen_avx512(float* dst, const f16* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(
        dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
  widen_any(dst + i, src + i, n - i);
}

[[gnu::target("arch=x86-64-v4")]] void narrow_avx512(f16* dst, const float* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm512_cvtps_ph(_mm512_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
  narrow_any(dst + i, src + i, n - i);
}

struct Runner {
  const Plan& p;
  RunFn run;
  RunFn run_streaming;  // the run's loop that streams its output itself, or null
  const void* f;
  std::ptrdiff_t steps[kMaxOperands];

  void operator()(std::size_t n, std::byte* const* ptrs) const {
    if (!p.stream || n < kStageBytes)
      run(n, ptrs, steps, f);
    else if (run_streaming)
      run_streaming(n, ptrs, steps, f);
    else
      streamed(n, ptrs);
  }

  // Outputs go through a staging buffer in L1 and from there to memory with non-temporal
  // stores, in chunks aligned to the first output's cache lines.
  void streamed(std::size_t n, std::byte* const* ptrs) const {
    std::size_t widest = 1;
    std::size_t first_out = 0;
    for (std::size_t op = p.noperands; op-- > 0;)
      if (p.is_output[op]) {
        widest = std::max(widest, p.elem_size[op]);
        first_out = op;
      }
    std::size_t chunk = kStageBytes / widest;
    std::size_t misalign = reinterpret_cast<std::uintptr_t>(ptrs[first_out]) % kCacheLine;
    std::size_t head = misalign ? (kCacheLine - misalign) / p.elem_size[first_out] : 0;
    std::byte* cur[kMaxOperands];
    std::copy_n(ptrs, p.noperands, cur);
    run(head, cur, steps, f);
    std::size_t done = head;
    advance(cur, p, 0, static_cast<std::ptrdiff_t>(head));
    alignas(kCacheLine) std::byte stage[kMaxOperands][kStageBytes];
    std::byte* staged[kMaxOperands];
    for (std::size_t op = 0; op < p.noperands; ++op)
      staged[op] = p.is_output[op] ? stage[op] : nullptr;
    for (; done + chunk <= n; done += chunk) {
      for (std::size_t op = 0; op < p.noperands; ++op)
        if (!p.is_output[op]) staged[op] = cur[op];
      run(chunk, staged, steps, f);
      for (std::size_t op = 0; op < p.noperands; ++op)
        if (p.is_output[op]) stream_copy(cur[op], stage[op], chunk * p.elem_size[op]);
      advance(cur, p, 0, static_cast<std::ptrdiff_t>(chunk));
    }
    run(n - done, cur, steps, f);
  }
};

// The loop for runs with the given steps from `table` (indexed by the mask of zero steps):
// when every step is 1 or 0 and the table has an entry for the pattern, that one, else
// `otherwise`.
RunFn choose_run(const Plan& p, const std::ptrdiff_t* steps, const RunFn* table, RunFn otherwise) {
  if (table == nullptr) return otherwise;
  std::size_t mask = 0;
  for (std::size_t op = 0; op < p.noperands; ++op) {
    if (steps[op] == 0)
      mask |= std::size_t{1} << op;
    else if (steps[op] != 1)
      return otherwise;
  }
  return table[mask] != nullptr ? table[mask] : otherwise;
}

// Visits every combination of the axes in `outer` (innermost first), calling body with the
// pointers at each position.
template <class Body>
void odometer(const Plan& p, std::byte* const* base, const std::size_t* outer, std::size_t nouter,
              const Body& body) {
  std::byte* ptrs[kMaxOperands];
  std::copy_n(base, p.noperands, ptrs);
  std::size_t index[kMaxAxes] = {};
  for (;;) {
    body(static_cast<std::byte* const*>(ptrs));
    std::size_t level = 0;
    for (; level < nouter; ++level) {
      std::size_t axis = outer[level];
      advance(ptrs, p, axis, 1);
      if (++index[level] < p.extent[axis]) break;
      advance(ptrs, p, axis, -static_cast<std::ptrdiff_t>(p.extent[axis]));
      index[level] = 0;
    }
    if (level == nouter) return;
  }
}

}  // namespace

void make_plan(Plan& p, std::span<const std::size_t> shape, const std::ptrdiff_t* const* strides) {
  if (std::ranges::find(shape, std::size_t{0}) != shape.end()) {
    p.empty = true;
    return;
  }
  // Every kept axis has an extent of at least 2, so a countable shape has fewer than 64.
  std::size_t axes[kMaxAxes];
  std::size_t n = 0;
  for (std::size_t a = 0; a < shape.size(); ++a) {
    if (shape[a] == 1) continue;
    // Insertion in memory order, innermost first.
    std::size_t i = n++;
    for (; i > 0 && inner_than(p, strides, a, axes[i - 1]); --i) axes[i] = axes[i - 1];
    axes[i] = a;
  }
  p.naxes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t a = axes[i];
    if (p.naxes > 0) {
      std::size_t last = p.naxes - 1;
      bool merges = true;
      for (std::size_t op = 0; op < p.noperands && merges; ++op)
        merges = strides[op][a] == p.stride[op][last] * static_cast<std::ptrdiff_t>(p.extent[last]);
      if (merges) {
        p.extent[last] *= shape[a];
        continue;
      }
    }
    p.extent[p.naxes] = shape[a];
    for (std::size_t op = 0; op < p.noperands; ++op) p.stride[op][p.naxes] = strides[op][a];
    ++p.naxes;
  }
  choose_tiling(p);
  choose_streaming(p);
}

void walk(const Plan& p, std::byte* const* base, const RunFn* dense, const RunFn* streaming,
          RunFn strided, const void* f) {
  Runner runner{p, strided, nullptr, f, {}};
  for (std::size_t op = 0; op < p.noperands; ++op) runner.steps[op] = p.stride[op][0];
  runner.run = choose_run(p, runner.steps, dense, strided);
  runner.run_streaming = choose_run(p, runner.steps, streaming, nullptr);

  std::size_t outer[kMaxAxes];
  std::size_t nouter = 0;
  for (std::size_t a = 1; a < p.naxes; ++a)
    if (a != p.tile_axis) outer[nouter++] = a;

  if (p.tile_axis == 0) {
    std::size_t len = p.extent[0];
    odometer(p, base, outer, nouter, [&](std::byte* const* ptrs) { runner(len, ptrs); });
  } else if (p.gathered == kMaxOperands) {
    std::size_t k = p.tile_axis;
    odometer(p, base, outer, nouter, [&](std::byte* const* ptrs) {
      std::byte* row[kMaxOperands];
      for (std::size_t kb = 0; kb < p.extent[k]; kb += p.tile_block) {
        std::size_t kend = std::min(p.extent[k], kb + p.tile_block);
        for (std::size_t jb = 0; jb < p.extent[0]; jb += p.inner_block) {
          std::size_t len = std::min(p.extent[0] - jb, p.inner_block);
          std::copy_n(ptrs, p.noperands, row);
          advance(row, p, 0, static_cast<std::ptrdiff_t>(jb));
          advance(row, p, k, static_cast<std::ptrdiff_t>(kb));
          for (std::size_t kk = kb; kk < kend; ++kk) {
            runner.run(len, row, runner.steps, f);
            advance(row, p, k, 1);
          }
        }
      }
    });
  } else {
    // The gathered input is read from a transposed copy of its block, with unit steps. Blocks
    // span whole runs (up to kGatherBlock elements, so the copy stays in L2): long runs keep
    // the loop efficient, and every line of the input is read exactly once.
    std::size_t k = p.tile_axis, g = p.gathered;
    std::ptrdiff_t steps[kMaxOperands];
    std::copy_n(runner.steps, p.noperands, steps);
    steps[g] = 1;
    RunFn run = choose_run(p, steps, dense, strided);
    std::size_t width = std::min(p.extent[0], kGatherBlock);
    auto block = std::make_unique_for_overwrite<std::uint32_t[]>(p.tile_block * width);
    odometer(p, base, outer, nouter, [&](std::byte* const* ptrs) {
      std::byte* row[kMaxOperands];
      for (std::size_t kb = 0; kb < p.extent[k]; kb += p.tile_block) {
        std::size_t rows = std::min(p.extent[k] - kb, p.tile_block);
        for (std::size_t jb = 0; jb < p.extent[0]; jb += width) {
          std::size_t len = std::min(p.extent[0] - jb, width);
          std::copy_n(ptrs, p.noperands, row);
          advance(row, p, 0, static_cast<std::ptrdiff_t>(jb));
          advance(row, p, k, static_cast<std::ptrdiff_t>(kb));
          transpose_plane(4, block.get(), std::ptrdiff_t(width), row[g], p.stride[g][0], len, rows,
                          false);
          for (std::size_t kk = 0; kk < rows; ++kk) {
            row[g] = reinterpret_cast<std::byte*>(block.get() + kk * width);
            run(len, row, steps, f);
            advance(row, p, k, 1);
          }
        }
      }
    });
  }
  // Non-temporal stores are weakly ordered: publish them before the result is handed out.
  if (p.stream) _mm_sfence();
}

bool copy_transposed(const Plan& p, std::byte* const* base) {
  // The destination (operand 0) runs along axis 0, the source along the tile axis.
  std::size_t k = p.tile_axis, size = p.elem_size[0];
  if (k == 0 || p.stride[0][0] != 1 || p.stride[1][k] != 1 || (size != 2 && size != 4))
    return false;
  std::size_t rows = p.extent[0], cols = p.extent[k];
  // Planes narrower than a unit are left to the blocked walk.
  if (rows < 32 || cols < 16) return false;
  std::size_t count = 1;
  for (std::size_t a = 0; a < p.naxes; ++a) count *= p.extent[a];
  bool stream = 2 * count * size >= kStreamBytes;
  std::ptrdiff_t dst_stride = p.stride[0][k], src_stride = p.stride[1][0];
  bool lines = std::size_t(dst_stride) * size % kCacheLine == 0;
  std::size_t outer[kMaxAxes];
  std::size_t nouter = 0;
  for (std::size_t a = 1; a < p.naxes; ++a)
    if (a != k) outer[nouter++] = a;
  odometer(p, base, outer, nouter, [&](std::byte* const* ptrs) {
    bool aligned = lines && reinterpret_cast<std::uintptr_t>(ptrs[0]) % kCacheLine == 0;
    transpose_plane(size, ptrs[0], dst_stride, ptrs[1], src_stride, rows, cols, stream && aligned);
  });
  if (stream) _mm_sfence();
  return true;
}

}  // namespace zevra::loop_detail

namespace zevra {

void copy_bytes(void* dst, const void* src, std::size_t bytes) {
  auto* d = static_cast<std::byte*>(dst);
  auto* s = static_cast<const std::byte*>(src);
  if (2 * bytes < loop_detail::kStreamBytes) {
    if (bytes) std::memcpy(d, s, bytes);
    return;
  }
  std::size_t head =
      (loop_detail::kCacheLine - reinterpret_cast<std::uintptr_t>(d) % loop_detail::kCacheLine) %
      loop_detail::kCacheLine;
  std::memcpy(d, s, head);
  loop_detail::stream_copy(d + head, s + head, bytes - head);
  _mm_sfence();
}

Level cpu_level() {
  static const Level level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return Level::v4;
    if (__builtin_cpu_supports("x86-64-v3")) return Level::v3;
    return Level::baseline;
  }();
  return level;
}

void widen_f16_block(float* dst, const f16* src, std::size_t n) {
  static const auto chosen =
      by_level(loop_detail::widen_avx512, loop_detail::widen_f16c, loop_detail::widen_any);
  chosen(dst, src, n);
}

void narrow_f16_block(f16* dst, const float* src, std::size_t n) {
  static const auto chosen =
      by_level(loop_detail::narrow_avx512, loop_detail::narrow_f16c, loop_detail::narrow_any);
  chosen(dst, src, n);
}

}  // namespace zevra
