#include "platform/sleep.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <ctime>
#endif

namespace {
std::atomic<void (*)(unsigned)> hook{nullptr};

void real_sleep(unsigned ms) {
#ifdef _WIN32
  Sleep(ms);
#else
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
#endif
}
}  // namespace

void plat_sleep_ms(unsigned milliseconds) {
  auto fn = hook.load();
  (fn != nullptr ? fn : real_sleep)(milliseconds);
}

void plat_test_set_sleep(void (*fn)(unsigned)) { hook.store(fn); }
