// SPDX-License-Identifier: Apache-2.0
#include "platform/clock.h"

#include <atomic>

#include "platform/os.h"

namespace {
std::atomic<std::int64_t (*)()> hook{nullptr};
}

std::int64_t plat_now() {
  // One load serves both test and call, so a concurrent reset cannot cause a null call.
  auto fn = hook.load();
  if (fn != nullptr) return fn();
  return plat_os_now();
}

void plat_test_set_clock(std::int64_t (*fn)()) { hook.store(fn); }
