#include "engine/array.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <numeric>
#include <ranges>
#include <utility>

#include "engine/error.hpp"

namespace zevra {

std::string format_shape(std::span<const std::size_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::optional<std::size_t> checked_element_count(std::span<const std::size_t> shape) {
  constexpr auto limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
  std::size_t product = 1;
  bool empty = false;
  for (std::size_t d : shape) {
    if (d == 0) {
      empty = true;
      continue;
    }
    if (__builtin_mul_overflow(product, d, &product) || product > limit) return std::nullopt;
  }
  return empty ? 0 : product;
}

std::size_t element_count(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

Strides row_major_strides(std::span<const std::size_t> shape) {
  Strides s(shape.size());
  std::ptrdiff_t step = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    s[i] = step;
    step *= std::ptrdiff_t(shape[i]);
  }
  return s;
}

Strides column_major_strides(std::span<const std::size_t> shape) {
  Strides s(shape.size());
  std::ptrdiff_t step = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    s[i] = step;
    step *= std::ptrdiff_t(shape[i]);
  }
  return s;
}

Strides fresh_row_major_strides(std::span<const std::size_t> shape) {
  return element_count(shape) == 0 ? Strides(shape.size(), 0) : row_major_strides(shape);
}

Strides fresh_column_major_strides(std::span<const std::size_t> shape) {
  return element_count(shape) == 0 ? Strides(shape.size(), 0) : column_major_strides(shape);
}

namespace {

// Whether the strides step through the axes, taken in `order`, as through one gap-free block
// (axes of extent 1 may have any stride).
template <class Order>
bool unit_steps(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides,
                Order order) {
  if (element_count(shape) == 0) return true;
  std::ptrdiff_t step = 1;
  for (std::size_t i : order) {
    if (shape[i] == 1) continue;
    if (strides[i] != step) return false;
    step *= std::ptrdiff_t(shape[i]);
  }
  return true;
}

}  // namespace

bool is_row_major(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides) {
  return unit_steps(shape, strides,
                    std::views::iota(std::size_t{0}, shape.size()) | std::views::reverse);
}

bool is_column_major(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides) {
  return unit_steps(shape, strides, std::views::iota(std::size_t{0}, shape.size()));
}

bool is_dense(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides) {
  if (element_count(shape) == 0) return true;
  std::vector<std::size_t> axes;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != 1) axes.push_back(i);
  std::sort(axes.begin(), axes.end(), [&](std::size_t a, std::size_t b) {
    return std::abs(strides[a]) < std::abs(strides[b]);
  });
  std::ptrdiff_t step = 1;
  for (std::size_t i : axes) {
    if (std::abs(strides[i]) != step) return false;
    step *= std::ptrdiff_t(shape[i]);
  }
  return true;
}

namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on a buffer is mapped on its own, on huge pages where the system offers them:
// a fresh multi-megabyte result otherwise spends much of its time in page faults.
constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;

// AddressSanitizer sees overflows and use after free only in memory from the C allocator.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Large buffers are mapped from the system directly, so that unmapping one always returns its
// pages (the C allocator keeps blocks below its own, moving threshold in its heap). A block of
// `capacity` bytes (whole pages) aligned to a huge page, or nullptr; huge pages are asked for
// over the first `bytes` only, so that a partial tail adds no 2 MiB page.
void* map_block(std::size_t bytes, std::size_t capacity) {
  // Over-map by a huge page, then unmap the unaligned head and the tail beyond the capacity.
  std::size_t span = capacity + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  if (aligned > start) munmap(raw, aligned - start);
  if (std::size_t tail = start + span - (aligned + capacity))
    munmap(reinterpret_cast<void*>(aligned + capacity), tail);
  madvise(reinterpret_cast<void*>(aligned), bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// A coarse monotonic clock in milliseconds: a few nanoseconds to read, exact enough for decay.
std::int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Freed large buffers, kept for the next allocation of the same size class: fresh memory from
// the system is zeroed page by page on first touch, which costs about as much as the kernel
// that fills it. A full cache evicts its oldest buffer; a buffer unused for kDecayMs is returned
// to the system on the next allocation of any size (the library runs no thread of its own).
class BufferCache {
 public:
  // A block of the class of `bytes` and its capacity, or nullptr when none is kept.
  std::pair<void*, std::size_t> take(std::size_t bytes) {
    std::size_t capacity = size_class(bytes);
    std::lock_guard lock(mutex_);
    release_expired(now_ms());
    for (Entry& e : entries_)
      if (e.block != nullptr && e.bytes == capacity) {
        remove(e);
        return {std::exchange(e.block, nullptr), capacity};
      }
    return {nullptr, capacity};
  }

  void give(void* block, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    std::int64_t now = now_ms();
    release_expired(now);
    if (bytes > kMaxHeld) {
      munmap(block, bytes);
      return;
    }
    Entry* slot = nullptr;
    for (Entry& e : entries_)
      if (e.block == nullptr) slot = &e;
    // Evict the oldest until the block has a slot and the bytes held stay bounded.
    while (slot == nullptr || held_ + bytes > kMaxHeld) {
      Entry* oldest = nullptr;
      for (Entry& e : entries_)
        if (e.block != nullptr && (oldest == nullptr || e.freed_ms < oldest->freed_ms)) oldest = &e;
      release(*oldest);
      slot = oldest;
    }
    *slot = {block, bytes, now};
    held_ += bytes;
    held_any_.store(true, std::memory_order_relaxed);
  }

  // Returns buffers that have waited too long; cheap while nothing is held.
  void decay() {
    if (!held_any_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    release_expired(now_ms());
  }

  // Large sizes rounded up to one of eight classes per power of two (at most 12.5% more address
  // space; pages never touched cost no memory), so that sizes that differ a little share buffers.
  static std::size_t size_class(std::size_t bytes) {
    std::size_t pages = (bytes + kPage - 1) / kPage;
    std::size_t step = std::size_t{1} << std::max(0, int(std::bit_width(pages)) - 4);
    return (pages + step - 1) / step * step * kPage;
  }

 private:
  static constexpr std::size_t kMaxHeld = std::size_t{256} << 20;
  static constexpr std::int64_t kDecayMs = 500;
  struct Entry {
    void* block = nullptr;
    std::size_t bytes = 0;
    std::int64_t freed_ms = 0;
  };

  void remove(Entry& e) {
    held_ -= e.bytes;
    held_any_.store(held_ != 0, std::memory_order_relaxed);
  }
  void release(Entry& e) {
    remove(e);
    munmap(std::exchange(e.block, nullptr), e.bytes);
  }
  void release_expired(std::int64_t now) {
    for (Entry& e : entries_)
      if (e.block != nullptr && now - e.freed_ms >= kDecayMs) release(e);
  }

  std::mutex mutex_;
  Entry entries_[8];
  std::size_t held_ = 0;
  std::atomic<bool> held_any_{false};
};

// Never destroyed: buffers may be released after static destructors have run.
BufferCache& buffer_cache() {
  static BufferCache* cache = new BufferCache;
  return *cache;
}

}  // namespace

std::shared_ptr<std::byte[]> allocate_buffer(std::size_t bytes) {
  if (!kAddressSanitizer && bytes >= kHugeThreshold) {
    auto [p, capacity] = buffer_cache().take(bytes);
    if (p == nullptr && (p = map_block(bytes, capacity)) == nullptr) throw OutOfMemory(bytes);
    return std::shared_ptr<std::byte[]>(
        static_cast<std::byte*>(p), [capacity](std::byte* b) { buffer_cache().give(b, capacity); });
  }
  buffer_cache().decay();
  // Small buffers (all of them under AddressSanitizer) come from malloc, aligned by hand: aligned
  // allocations take a much slower path through the allocator, which single-element operations
  // would feel.
  void* raw = std::malloc(bytes + kAlignment);
  if (raw == nullptr) throw OutOfMemory(bytes);
  auto* p = reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(raw) + kAlignment) &
                                         ~std::uintptr_t{kAlignment - 1});
  return std::shared_ptr<std::byte[]>(p, [raw](std::byte*) { std::free(raw); });
}

}  // namespace zevra
