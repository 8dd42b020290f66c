// SPDX-License-Identifier: Apache-2.0
// The calendar clock on Windows, from the system's own 64-bit count of 100 ns
// since 1601. The C runtime's time() is not used: with msvcrt on a 32-bit
// target it is the 32-bit _time32 unless the build asks otherwise, and from
// 2038-01-19 it goes negative, which would make every "until" in the module
// (the previous key's PreviousUntil among them) lie in the future for ever.
#include "platform/os.h"

#include <ctime>

#include <windows.h>

// The build asks for the 64-bit time_t (__MINGW_USE_VC2005_COMPAT), so code
// of this target that does reach for time_t gets the wide one.
static_assert(sizeof(std::time_t) == 8, "time_t of the Windows build must be 64-bit");

namespace {
// 1601-01-01 to 1970-01-01, in seconds.
constexpr std::int64_t EPOCH_DIFFERENCE = 11644473600;
constexpr std::int64_t TICKS_PER_SECOND = 10000000;
}  // namespace

std::int64_t plat_os_now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / TICKS_PER_SECOND) - EPOCH_DIFFERENCE;
}
