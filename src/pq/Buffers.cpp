/*
 * Keeps up to kKept string buffers for reuse behind one mutex. give() swaps a string's memory into
 * a slot and take() swaps it out again, so each buffer has one owner at a time. adviseLarge() is
 * independent of that pool.
 */
#include "pq/Buffers.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <array>
#include <cstdint>
#include <mutex>

namespace talvek::pq::buffers {

namespace {

struct Pool {
  std::mutex mutex;
  std::array<std::string, kKept> kept;  // capacity 0 (or the small-string one): an empty slot
};

Pool& pool() {
  static Pool p;
  return p;
}

// A string's own small buffer is no memory worth keeping.
bool holds(const std::string& s) { return s.capacity() > std::string().capacity(); }

}  // namespace

std::string take(std::size_t atLeast) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  std::string* best = nullptr;
  for (auto& b : p.kept) {
    if (!holds(b)) continue;
    const bool fits = b.capacity() >= atLeast;
    // With 100, 500 and 300 KB kept, a request for 200 KB ends on 300 and one for 600 KB on 500,
    // the largest.
    if (!best) {
      best = &b;
    } else if (fits && (best->capacity() < atLeast || b.capacity() < best->capacity())) {
      best = &b;
    } else if (!fits && best->capacity() < atLeast && b.capacity() > best->capacity()) {
      best = &b;
    }
  }
  std::string out;
  if (best) out.swap(*best);
  return out;
}

void give(std::string&& b) {
  // Declared before the lock, so memory that finds no slot, or is swapped out of one, is freed
  // after the mutex is released.
  std::string mine;
  mine.swap(b);
  if (!holds(mine) || mine.capacity() > kMaxKept) return;
  mine.clear();
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  std::string* smallest = nullptr;
  for (auto& k : p.kept) {
    if (!holds(k)) {
      k.swap(mine);
      return;
    }
    if (!smallest || k.capacity() < smallest->capacity()) smallest = &k;
  }
  // Full: the larger buffer is the one worth keeping.
  if (smallest && smallest->capacity() < mine.capacity()) smallest->swap(mine);
}

void adviseLarge(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // The start is rounded up and the end down: 6 MiB from address 3 MiB gives 4 to 8 MiB. A range
  // without a whole large page leaves end at or below first.
  const std::uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t end = (begin + bytes) & ~(kLarge - 1);
  if (p && end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace talvek::pq::buffers
