// The strided-loop engine: the one loop behind every element-wise kernel, conversion and copy.
//
// Usage:
//
//   NdArray<float> out = NdArray<float>::row_major(shape);
//   for_each(shape, [](float& o, const float& x, const float& y) { o = x + y; },
//            output(out), input(a), input(b));
//
// `for_each(shape, f, operands...)` calls f once for every index position of `shape`, with one
// reference per operand to that operand's element at the position: `T&` for an output
// (`Strided<T>`, made by `output(array)`), `const T&` for an input (`Strided<const T>`, made by
// `input(array)` or by hand from a pointer and strides). Every operand has its own element
// type, first element and element strides, one stride per axis of `shape`; a zero stride
// repeats one element along that axis (a broadcast view), negative strides are allowed. Any
// number of outputs and inputs up to kMaxOperands, in any order.
//
// `for_each_run(shape, run, operands...)` is the level below, for kernels that handle whole
// runs themselves (the 16-bit kernels convert blocks with the processor's conversion
// instructions, comparisons pack their truth values with mask instructions): the same walk, with
// `run` called once per 1-D run. `convert` builds on both.
//
// How it walks:
// - In the memory order of the first operand (normally the fresh result): axes sorted by that
//   operand's strides, axes of extent 1 dropped, and neighbouring axes merged wherever every
//   operand steps through them as through one axis. A dense result and dense inputs in the
//   same order collapse into one run.
// - f is applied over 1-D runs of the innermost merged axis by a loop compiled for x86-64-v4,
//   x86-64-v3 and baseline x86-64 (chosen at run time). Runs in which every step is 1 or 0
//   (contiguous or broadcast operands) get a loop specialised for that pattern, so it
//   vectorises, 16-bit conversions included; other runs take a generic strided loop.
// - An operand whose inner step jumps across cache lines while it is contiguous along another
//   axis (a transposed input next to a row-major result) is walked in 2-D blocks of those two
//   axes, so every cache line it brings in is used in full before it is evicted. Blocks of such
//   an input with 4-byte elements (one cache line by whole runs) are transposed into a buffer
//   with SIMD shuffles first, so that the loop itself sees contiguous operands only. A copy of
//   such an input (`copy_elements`, 2- or 4-byte elements) needs no loop: its tiles are
//   transposed in registers straight into the destination.
// - Large results that cannot stay in cache are written with non-temporal stores: a fresh result
//   is never read, so fetching its lines first is waste. A dense loop with one output computes
//   it a cache line at a time and stores the line straight away (as do the run functions of
//   for_each_run that stream themselves); other loops compute into a small staging buffer that
//   is then streamed out.
//
// f must only compute its outputs from its inputs: elements are independent and may be visited
// in any order. Outputs must not overlap the inputs except element for element.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/array.hpp"
#include "engine/float16.hpp"

// The one instruction-set selection: hot code exists for three x86-64 levels (x86-64-v4 with
// AVX-512, x86-64-v3 with AVX2, FMA and F16C, and the baseline), and the best level the processor
// has runs. Loops the compiler vectorises become target clones (ZEVRA_CLONES), chosen by the
// loader; the few hand-written vector kernels (loop.cpp, the streaming loops below, 16-bit
// arithmetic in elementwise.cpp, vector_math.cpp) are chosen by the same levels on first use
// (by_level). ThreadSanitizer cannot run the loader's selection functions (they run before its
// runtime starts), so instrumented builds use the baseline alone. An attribute cannot be produced
// by a template, hence the macro.
#if defined(__SANITIZE_THREAD__)
#define ZEVRA_CLONES
#else
#define ZEVRA_CLONES [[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
#endif

// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector and then warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace zevra {

// The same levels for the hand-written vector kernels: the processor's best, found once;
// `by_level` picks the version written for it.
enum class Level { baseline, v3, v4 };
Level cpu_level();

template <class Fn>
Fn by_level(Fn v4, Fn v3, Fn baseline) {
  switch (cpu_level()) {
    case Level::v4:
      return v4;
    case Level::v3:
      return v3;
    case Level::baseline:
      break;
  }
  return baseline;
}

// binary16 <-> binary32 conversion of contiguous blocks with the processor's conversion
// instructions where present (the compiler does not vectorise element conversions); the same
// results as to_f32 and to_f16.
void widen_f16_block(float* dst, const f16* src, std::size_t n);
void narrow_f16_block(f16* dst, const float* src, std::size_t n);

// One operand of a walk: its element at index (0, ..., 0) and one element stride per axis.
// `T` is const for an input.
template <class T>
struct Strided {
  T* data;
  std::span<const std::ptrdiff_t> strides;
};

template <class T>
Strided<T> output(NdArray<T>& a) {
  return {a.data, a.strides};
}

template <class T>
Strided<const T> input(const NdArray<T>& a) {
  return {a.data, a.strides};
}

namespace loop_detail {

inline constexpr std::size_t kMaxOperands = 6;
// Every merged axis has an extent of at least 2 and element counts stay below 2^63.
inline constexpr std::size_t kMaxAxes = 64;

// The walk after sorting and merging axes; axis 0 is the innermost.
struct Plan {
  std::size_t noperands = 0;
  std::size_t naxes = 0;
  bool empty = false;
  std::size_t extent[kMaxAxes];
  std::ptrdiff_t stride[kMaxOperands][kMaxAxes];
  std::size_t elem_size[kMaxOperands];
  bool is_output[kMaxOperands];
  // When non-zero, axis `tile_axis` is walked in blocks of `tile_block` together with
  // blocks of `inner_block` of axis 0 (of whole runs for a gathered input).
  std::size_t tile_axis = 0;
  std::size_t tile_block = 0;
  std::size_t inner_block = 0;
  // An input of 4-byte elements with unit stride along the tile axis whose blocks are
  // transposed into a contiguous buffer before the loop reads them (kMaxOperands: none).
  std::size_t gathered = kMaxOperands;
  // Whether long runs write their outputs with non-temporal stores.
  bool stream = false;
};

void make_plan(Plan& plan, std::span<const std::size_t> shape,
               const std::ptrdiff_t* const* strides);

// A 1-D loop over n elements: ptrs are the operands' current elements, steps their strides.
using RunFn = void (*)(std::size_t n, std::byte* const* ptrs, const std::ptrdiff_t* steps,
                       const void* f);

// Walks the plan from the operands' first elements; `dense[mask]` handles runs whose steps are
// all 1 or 0 (bit i of mask set when operand i has step 0), `strided` every other run (every
// run when `dense` is null). `streaming[mask]`, where present, replaces the dense loop for long
// runs whose output is streamed.
void walk(const Plan& plan, std::byte* const* base, const RunFn* dense, const RunFn* streaming,
          RunFn strided, const void* f);

template <class T>
T* typed(std::byte* p) {
  return reinterpret_cast<T*>(p);
}

template <std::size_t Mask, class F, class... Ts, std::size_t... I>
[[gnu::always_inline]] inline void dense_loop(std::size_t n, std::byte* const* ptrs, const F& f,
                                              std::index_sequence<I...>) {
  std::tuple<Ts*...> p{typed<Ts>(ptrs[I])...};
  for (std::size_t i = 0; i < n; ++i) f(std::get<I>(p)[(Mask >> I) & 1 ? 0 : i]...);
}

template <std::size_t Mask, class F, class... Ts>
ZEVRA_CLONES void run_dense(std::size_t n, std::byte* const* ptrs, const std::ptrdiff_t*,
                            const void* f) {
  // A local copy: stores through the outputs cannot alias it, so captures stay in registers.
  const F local = *static_cast<const F*>(f);
  dense_loop<Mask, F, Ts...>(n, ptrs, local, std::index_sequence_for<Ts...>{});
}

// Non-temporal stores of one aligned cache line, per instruction-set level. The loops below are
// flattened into one function per level, so that these inline into code of their own level.
struct LineStoreV4 {
  [[gnu::target("arch=x86-64-v4")]] static void store(void* dst, const void* src) {
    _mm512_stream_si512(static_cast<__m512i*>(dst), _mm512_load_si512(src));
  }
};
struct LineStoreV3 {
  [[gnu::target("arch=x86-64-v3")]] static void store(void* dst, const void* src) {
    for (int i = 0; i < 2; ++i)
      _mm256_stream_si256(static_cast<__m256i*>(dst) + i,
                          _mm256_load_si256(static_cast<const __m256i*>(src) + i));
  }
};
struct LineStoreSse2 {
  static void store(void* dst, const void* src) {
    for (int i = 0; i < 4; ++i)
      _mm_stream_si128(static_cast<__m128i*>(dst) + i,
                       _mm_load_si128(static_cast<const __m128i*>(src) + i));
  }
};

// The dense loop of a streamed output (operand 0, the only one): elements up to its first cache
// line boundary as usual, then a line at a time computed into a local line that goes straight
// to memory with a non-temporal store, then the rest as usual.
template <class Line, std::size_t Mask, class F, class Out, class... Ts, std::size_t... I>
void streaming_loop(std::size_t n, std::byte* const* ptrs, const F& f, std::index_sequence<I...>) {
  constexpr std::size_t kLine = 64 / sizeof(Out);
  Out* out = typed<Out>(ptrs[0]);
  std::tuple<Ts*...> in{typed<Ts>(ptrs[I + 1])...};
  [[maybe_unused]] auto at = [&]<std::size_t K>(std::size_t i) -> decltype(auto) {
    return std::get<K>(in)[(Mask >> (K + 1)) & 1 ? 0 : i];
  };
  std::size_t head = (64 - reinterpret_cast<std::uintptr_t>(out) % 64) % 64 / sizeof(Out);
  std::size_t i = 0;
  for (; i < std::min(head, n); ++i) f(out[i], at.template operator()<I>(i)...);
  for (; i + kLine <= n; i += kLine) {
    alignas(64) Out line[kLine];
    // Kept a loop, so that it vectorises as one: unrolled into single elements first, selects
    // and roundings with a rare case become branches.
#pragma GCC unroll 1
    for (std::size_t j = 0; j < kLine; ++j) f(line[j], at.template operator()<I>(i + j)...);
    Line::store(out + i, line);
  }
  for (; i < n; ++i) f(out[i], at.template operator()<I>(i)...);
}

template <class Line, std::size_t Mask, class F, class Out, class... Ts>
void run_streaming_at(std::size_t n, std::byte* const* ptrs, const void* f) {
  const F local = *static_cast<const F*>(f);
  streaming_loop<Line, Mask, F, Out, Ts...>(n, ptrs, local, std::index_sequence_for<Ts...>{});
}

template <std::size_t Mask, class F, class Out, class... Ts>
[[gnu::target("arch=x86-64-v4"), gnu::flatten]] void run_streaming_v4(std::size_t n,
                                                                      std::byte* const* ptrs,
                                                                      const std::ptrdiff_t*,
                                                                      const void* f) {
  run_streaming_at<LineStoreV4, Mask, F, Out, Ts...>(n, ptrs, f);
}

template <std::size_t Mask, class F, class Out, class... Ts>
[[gnu::target("arch=x86-64-v3"), gnu::flatten]] void run_streaming_v3(std::size_t n,
                                                                      std::byte* const* ptrs,
                                                                      const std::ptrdiff_t*,
                                                                      const void* f) {
  run_streaming_at<LineStoreV3, Mask, F, Out, Ts...>(n, ptrs, f);
}

template <std::size_t Mask, class F, class Out, class... Ts>
[[gnu::flatten]] void run_streaming_sse2(std::size_t n, std::byte* const* ptrs,
                                         const std::ptrdiff_t*, const void* f) {
  run_streaming_at<LineStoreSse2, Mask, F, Out, Ts...>(n, ptrs, f);
}

template <std::size_t Mask, class F, class Out, class... Ts>
void run_streaming(std::size_t n, std::byte* const* ptrs, const std::ptrdiff_t* steps,
                   const void* f) {
  static const RunFn chosen = by_level<RunFn>(&run_streaming_v4<Mask, F, Out, Ts...>,
                                              &run_streaming_v3<Mask, F, Out, Ts...>,
                                              &run_streaming_sse2<Mask, F, Out, Ts...>);
  chosen(n, ptrs, steps, f);
}

template <class F, class... Ts, std::size_t... I>
[[gnu::always_inline]] inline void strided_loop(std::size_t n, std::byte* const* ptrs,
                                                const std::ptrdiff_t* steps, const F& f,
                                                std::index_sequence<I...>) {
  std::tuple<Ts*...> p{typed<Ts>(ptrs[I])...};
  for (std::size_t i = 0; i < n; ++i)
    f(std::get<I>(p)[static_cast<std::ptrdiff_t>(i) * steps[I]]...);
}

template <class F, class... Ts>
ZEVRA_CLONES void run_strided(std::size_t n, std::byte* const* ptrs, const std::ptrdiff_t* steps,
                              const void* f) {
  const F local = *static_cast<const F*>(f);
  strided_loop<F, Ts...>(n, ptrs, steps, local, std::index_sequence_for<Ts...>{});
}

// Dense loops exist only for patterns in which no output is broadcast.
template <class F, class... Ts, std::size_t... M>
constexpr auto dense_table(std::index_sequence<M...>) {
  constexpr std::size_t outputs = [] {
    std::size_t bits = 0, i = 0;
    ((bits |= std::size_t{!std::is_const_v<Ts>} << i++), ...);
    return bits;
  }();
  return std::array<RunFn, sizeof...(M)>{
      (M & outputs) ? RunFn{nullptr} : &run_dense<M, F, std::remove_const_t<Ts>...>...};
}

// Streaming loops exist for a single output in front (the fresh result), when it is not
// broadcast.
template <class F, class Out, class... Ts, std::size_t... M>
constexpr auto streaming_table(std::index_sequence<M...>) {
  constexpr bool one_output_first = !std::is_const_v<Out> && (std::is_const_v<Ts> && ...);
  if constexpr (!one_output_first)
    return std::array<RunFn, sizeof...(M)>{};
  else
    return std::array<RunFn, sizeof...(M)>{
        (M & 1) ? RunFn{nullptr} : &run_streaming<M, F, Out, std::remove_const_t<Ts>...>...};
}

// Copies operand 1 of a planned walk into operand 0, both of 2- or 4-byte elements, when the walk
// is a transpose (the destination runs along an axis on which the source jumps, and the source
// runs along another): plane by plane, in tiles transposed in registers, the destination streamed
// when it is large. False, having copied nothing, for any other walk.
bool copy_transposed(const Plan& plan, std::byte* const* base);

// Plans the walk of the operands and runs it: `dense` (or nullptr: `strided` for every run),
// `streaming` (or nullptr) and `strided` as for walk(); `single` handles a walk of exactly one
// element. `whole`, where given, may take over the planned walk (it returns true when it did).
template <class... Ts, class Single>
void walk_operands(std::span<const std::size_t> shape, const RunFn* dense, const RunFn* streaming,
                   RunFn strided, const void* f, const Single& single,
                   bool (*whole)(const Plan&, std::byte* const*), Strided<Ts>... operands) {
  constexpr std::size_t n = sizeof...(Ts);
  static_assert(n >= 1 && n <= kMaxOperands);
  Plan plan;
  plan.noperands = n;
  {
    std::size_t i = 0;
    ((plan.elem_size[i] = sizeof(Ts), plan.is_output[i++] = !std::is_const_v<Ts>), ...);
  }
  const std::ptrdiff_t* strides[n] = {operands.strides.data()...};
  make_plan(plan, shape, strides);
  if (plan.empty) return;
  if (plan.naxes == 0) return single();
  std::byte* base[n] = {
      reinterpret_cast<std::byte*>(const_cast<std::remove_const_t<Ts>*>(operands.data))...};
  if (whole == nullptr || !whole(plan, base)) walk(plan, base, dense, streaming, strided, f);
}

// Whether a run function of for_each_run streams long runs of its output itself.
template <class Run, class... Ts>
constexpr bool streams_itself =
    std::is_invocable_v<const Run&, std::size_t, std::tuple<Ts*...>,
                        std::array<std::ptrdiff_t, sizeof...(Ts)>, bool>;

template <class Run, class... Ts>
void call_run(const Run& run, std::size_t n, std::tuple<Ts*...> ptrs,
              std::array<std::ptrdiff_t, sizeof...(Ts)> steps, bool stream) {
  if constexpr (streams_itself<Run, Ts...>)
    run(n, ptrs, steps, stream);
  else
    run(n, ptrs, steps);
}

template <class Run, bool Stream, class... Ts, std::size_t... I>
void run_user_at(std::size_t n, std::byte* const* ptrs, const std::ptrdiff_t* steps, const void* f,
                 std::index_sequence<I...>) {
  call_run<Run, Ts...>(*static_cast<const Run*>(f), n, {typed<Ts>(ptrs[I])...}, {steps[I]...},
                       Stream);
}

template <class Run, bool Stream, class... Ts>
void run_user(std::size_t n, std::byte* const* ptrs, const std::ptrdiff_t* steps, const void* f) {
  run_user_at<Run, Stream, Ts...>(n, ptrs, steps, f, std::index_sequence_for<Ts...>{});
}

// The streaming loops of a run function that streams itself: as streaming_table.
template <class Run, class Out, class... Ts, std::size_t... M>
constexpr auto user_streaming_table(std::index_sequence<M...>) {
  constexpr bool one_output_first = !std::is_const_v<Out> && (std::is_const_v<Ts> && ...);
  if constexpr (!one_output_first || !streams_itself<Run, Out, Ts...>)
    return std::array<RunFn, sizeof...(M)>{};
  else
    return std::array<RunFn, sizeof...(M)>{(M & 1) ? RunFn{nullptr}
                                                   : &run_user<Run, true, Out, Ts...>...};
}

template <class F, class... Ts>
void for_each_with(std::span<const std::size_t> shape, const F& f,
                   bool (*whole)(const Plan&, std::byte* const*), Strided<Ts>... operands) {
  constexpr auto masks = std::make_index_sequence<std::size_t{1} << sizeof...(Ts)>{};
  static constexpr auto dense = dense_table<F, Ts...>(masks);
  static constexpr auto streaming = streaming_table<F, Ts...>(masks);
  walk_operands(
      shape, dense.data(), streaming.data(), &run_strided<F, std::remove_const_t<Ts>...>, &f,
      [&] { f(*operands.data...); }, whole, operands...);
}

}  // namespace loop_detail

template <class F, class... Ts>
void for_each(std::span<const std::size_t> shape, const F& f, Strided<Ts>... operands) {
  loop_detail::for_each_with(shape, f, nullptr, operands...);
}

// dst = src element for element, in any two layouts of one element type.
template <class T>
void copy_elements(std::span<const std::size_t> shape, Strided<T> dst, Strided<const T> src) {
  constexpr bool transposable = sizeof(T) == 2 || sizeof(T) == 4;
  loop_detail::for_each_with(
      shape, [](T& o, const T& x) { o = x; },
      transposable ? &loop_detail::copy_transposed : nullptr, dst, src);
}

// memcpy for the engine's buffers: large copies write their destination with non-temporal
// stores (it is not read soon, and this way its lines are not fetched first).
void copy_bytes(void* dst, const void* src, std::size_t bytes);

// The level below for_each, for kernels that handle whole runs themselves: the same walk
// (memory order, merged axes, blocks, streamed results), but `run(n, ptrs, steps)` is called
// once per 1-D run, with `ptrs` a std::tuple of the operands' pointers (const for inputs) at the
// start of the run and `steps` a std::array of their element steps along it.
//
// A run that takes a fourth argument, `bool stream`, writes large results itself: long runs of
// a result that is to be streamed (one output, in front, with step 1; inputs with steps 1 or 0)
// come with stream set, and the run stores the output a cache line at a time with
// non-temporal stores instead of going through the walk's staging buffer. Otherwise it is false.
template <class Run, class... Ts>
void for_each_run(std::span<const std::size_t> shape, const Run& run, Strided<Ts>... operands) {
  constexpr std::size_t n = sizeof...(Ts);
  static constexpr auto streaming = loop_detail::user_streaming_table<Run, Ts...>(
      std::make_index_sequence<std::size_t{1} << n>{});
  loop_detail::walk_operands(
      shape, nullptr, streaming.data(), &loop_detail::run_user<Run, false, Ts...>, &run,
      [&] { loop_detail::call_run<Run, Ts...>(run, 1, {operands.data...}, {}, false); }, nullptr,
      operands...);
}

// dst = src converted element by element between binary32 and a 16-bit type (widening exactly,
// rounding to nearest, ties to even).
template <class To, class From>
void convert(std::span<const std::size_t> shape, Strided<To> dst, Strided<const From> src) {
  if constexpr (std::is_same_v<To, f16> || std::is_same_v<From, f16>) {
    // Contiguous binary16 runs convert in blocks with the conversion instructions.
    auto run = [](std::size_t n, std::tuple<To*, const From*> p, std::array<std::ptrdiff_t, 2> s) {
      auto [o, x] = p;
      if (s[0] == 1 && s[1] == 1) {
        if constexpr (std::is_same_v<To, float>)
          return widen_f16_block(o, x, n);
        else
          return narrow_f16_block(o, x, n);
      }
      for (std::size_t i = 0; i < n; ++i)
        o[std::ptrdiff_t(i) * s[0]] = narrow<To>(widen(x[std::ptrdiff_t(i) * s[1]]));
    };
    for_each_run(shape, run, dst, src);
  } else {
    for_each(shape, [](To& o, const From& x) { o = narrow<To>(widen(x)); }, dst, src);
  }
}

}  // namespace zevra
