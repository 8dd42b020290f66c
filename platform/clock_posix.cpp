// SPDX-License-Identifier: Apache-2.0
// The calendar clock on POSIX systems.
#include "platform/os.h"

#include <ctime>

// A 32-bit time_t would run out on 2038-01-19.
static_assert(sizeof(std::time_t) == 8, "time_t must be 64-bit");

std::int64_t plat_os_now() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return static_cast<std::int64_t>(std::time(nullptr));
  return static_cast<std::int64_t>(now.tv_sec);
}
