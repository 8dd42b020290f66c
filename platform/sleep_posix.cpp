// SPDX-License-Identifier: Apache-2.0
// A pause on POSIX systems: nanosleep, resumed with what is left after a
// signal interrupted it.
#include "platform/os.h"

#include <cerrno>
#include <ctime>

void plat_os_sleep_ms(unsigned ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
