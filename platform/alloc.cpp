// SPDX-License-Identifier: Apache-2.0
#include "platform/alloc.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
std::atomic<long> fail_at{0};
std::atomic<long> attempts{0};

// Each attempt takes its own number from the atomic counter, and only an exact match is refused:
// with a target of 3, attempts 1 and 2 pass, 3 fails and 4 passes.
bool refuse() {
  long n = attempts.fetch_add(1, std::memory_order_relaxed) + 1;
  long target = fail_at.load(std::memory_order_relaxed);
  return target != 0 && n == target;
}
}  // namespace

void* plat_alloc(std::size_t size) {
  if (refuse()) return nullptr;
  // malloc(0) may return null, which callers would take for exhausted memory.
  return std::malloc(size == 0 ? 1 : size);
}

void plat_free(void* block) { std::free(block); }

void plat_ask_for_large_pages(void* block, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLarge = 2u << 20;
  if (size < 2 * kLarge) return;
  // The start rounds up and the end down, so neighbouring memory is left alone: 5 MiB starting at
  // 3 MiB gives the range 4 to 8 MiB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kLarge - 1);
  // Only a hint: a system that declines it leaves the block as it was.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

void plat_test_fail_alloc(long n) {
  attempts.store(0, std::memory_order_relaxed);
  fail_at.store(n, std::memory_order_relaxed);
}

long plat_test_alloc_count() { return attempts.load(std::memory_order_relaxed); }
