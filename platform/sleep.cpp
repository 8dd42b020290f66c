// SPDX-License-Identifier: Apache-2.0
#include "platform/sleep.h"

#include <atomic>

#include "platform/os.h"

namespace {
// Pauses through the hook, or plat_os_sleep_ms while it is null; one load serves test and call.
std::atomic<void (*)(unsigned)> hook{nullptr};
}  // namespace

void plat_sleep_ms(unsigned milliseconds) {
  auto fn = hook.load();
  (fn != nullptr ? fn : plat_os_sleep_ms)(milliseconds);
}

void plat_test_set_sleep(void (*fn)(unsigned)) { hook.store(fn); }
