#include "platform/os_random.h"

#include <atomic>

#include "platform/os.h"

namespace {
std::atomic<bool (*)(void*, std::size_t)> hook{nullptr};
}  // namespace

bool plat_os_random(void* buffer, std::size_t size) {
  auto fn = hook.load(std::memory_order_relaxed);
  return (fn != nullptr ? fn : plat_os_random_system)(buffer, size);
}

void plat_test_set_os_random(bool (*fn)(void*, std::size_t)) { hook.store(fn); }
