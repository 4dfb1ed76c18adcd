// Measures what one thread of this machine can do at best, for the benchmark's fraction-of-limit
// column: streaming bandwidth (read, copy, add of float32 arrays) from L3 and from DRAM, with
// ordinary and with non-temporal stores, into reused or freshly mapped output pages, and the
// peak rate of fused multiply-adds. Prints one JSON object: GB/s (1e9 bytes a second, counting
// each array element read or written once) and GFLOP/s. Each figure is the best of several
// repetitions.
#include <sys/mman.h>

// GCC 12's AVX-512 reductions start from a deliberately undefined vector and warn about it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// An anonymous mapping aligned to a huge page; `huge` asks for transparent huge pages.
struct Mapping {
  std::byte* base = nullptr;
  std::size_t span = 0;
  float* data = nullptr;

  Mapping(std::size_t bytes, bool huge) : span(bytes + kHugePage) {
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<std::byte*>(p);
    auto aligned = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    data = reinterpret_cast<float*>(aligned);
    madvise(data, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  }
  Mapping(const Mapping&) = delete;
  ~Mapping() { munmap(base, span); }
};

// The best time of `f` over `reps` runs.
double best_seconds(int reps, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

volatile float sink;

[[gnu::noinline]] void read(const float* a, std::size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  for (std::size_t i = 0; i < n; i += 64) {
    s0 = _mm512_add_ps(s0, _mm512_load_ps(a + i));
    s1 = _mm512_add_ps(s1, _mm512_load_ps(a + i + 16));
    s2 = _mm512_add_ps(s2, _mm512_load_ps(a + i + 32));
    s3 = _mm512_add_ps(s3, _mm512_load_ps(a + i + 48));
  }
  sink = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

template <bool Streaming>
void store(float* p, __m512 v) {
  if constexpr (Streaming)
    _mm512_stream_ps(p, v);
  else
    _mm512_store_ps(p, v);
}

template <bool Streaming>
[[gnu::noinline]] void copy(float* c, const float* a, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 32) {
    store<Streaming>(c + i, _mm512_load_ps(a + i));
    store<Streaming>(c + i + 16, _mm512_load_ps(a + i + 16));
  }
  _mm_sfence();
}

template <bool Streaming>
[[gnu::noinline]] void add(float* c, const float* a, const float* b, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 32) {
    store<Streaming>(c + i, _mm512_add_ps(_mm512_load_ps(a + i), _mm512_load_ps(b + i)));
    store<Streaming>(c + i + 16,
                     _mm512_add_ps(_mm512_load_ps(a + i + 16), _mm512_load_ps(b + i + 16)));
  }
  _mm_sfence();
}

// Twelve independent chains hide the latency of the fused multiply-add.
[[gnu::noinline]] double fma_gflops() {
  constexpr int kChains = 12;
  constexpr long kSteps = 20'000'000;
  double seconds = best_seconds(5, [] {
    __m512 acc[kChains];
    for (int j = 0; j < kChains; ++j) acc[j] = _mm512_set1_ps(float(j));
    const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-7f);
    for (long i = 0; i < kSteps; ++i)
      for (int j = 0; j < kChains; ++j) acc[j] = _mm512_fmadd_ps(acc[j], x, y);
    __m512 s = acc[0];
    for (int j = 1; j < kChains; ++j) s = _mm512_add_ps(s, acc[j]);
    sink = _mm512_reduce_add_ps(s);
  });
  return 2.0 * 16 * kChains * double(kSteps) / seconds / 1e9;
}

struct Figure {
  std::string name;
  double value;
};

void stream_figures(std::vector<Figure>& out, const char* level, std::size_t n, int reps) {
  std::size_t bytes = n * sizeof(float);
  Mapping a(bytes, true), b(bytes, true), c(bytes, true);
  for (std::size_t i = 0; i < n; ++i) a.data[i] = b.data[i] = c.data[i] = float(i % 7);
  auto gbs = [&](double arrays, double seconds) { return arrays * double(bytes) / seconds / 1e9; };
  std::string l = level;
  out.push_back({"read_" + l, gbs(1, best_seconds(reps, [&] { read(a.data, n); }))});
  out.push_back({"copy_" + l, gbs(2, best_seconds(reps, [&] { copy<false>(c.data, a.data, n); }))});
  out.push_back(
      {"copy_" + l + "_nt", gbs(2, best_seconds(reps, [&] { copy<true>(c.data, a.data, n); }))});
  out.push_back(
      {"add_" + l, gbs(3, best_seconds(reps, [&] { add<false>(c.data, a.data, b.data, n); }))});
  out.push_back({"add_" + l + "_nt",
                 gbs(3, best_seconds(reps, [&] { add<true>(c.data, a.data, b.data, n); }))});
  if (std::string(level) != "dram") return;
  // A result in memory the process has never touched: every page is faulted in and zeroed.
  for (bool huge : {false, true}) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
      Mapping fresh(bytes, huge);
      best = std::min(best, best_seconds(1, [&] { add<true>(fresh.data, a.data, b.data, n); }));
    }
    out.push_back({huge ? "add_dram_fresh_huge_pages" : "add_dram_fresh_4k_pages", gbs(3, best)});
  }
}

}  // namespace

int main() {
  std::vector<Figure> figures;
  // Three 4 MiB arrays stay in a 32 MB L3; three 128 MiB arrays do not fit any cache.
  stream_figures(figures, "l3", std::size_t{1} << 20, 200);
  stream_figures(figures, "dram", std::size_t{32} << 20, 7);
  figures.push_back({"fma_gflops", fma_gflops()});
  std::printf("{");
  for (std::size_t i = 0; i < figures.size(); ++i)
    std::printf("%s\"%s\": %.2f", i ? ", " : "", figures[i].name.c_str(), figures[i].value);
  std::printf("}\n");
}
