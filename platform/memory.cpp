// SPDX-License-Identifier: Apache-2.0
// The comparison of secrets, the same on every OS (the wipe is in
// memory_posix.cpp and memory_win.cpp).
#include "platform/memory.h"

#include <cstdint>

bool plat_ct_equal(const void* a, const void* b, std::size_t size) {
  const volatile std::uint8_t* x = static_cast<const volatile std::uint8_t*>(a);
  const volatile std::uint8_t* y = static_cast<const volatile std::uint8_t*>(b);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < size; ++i) diff = static_cast<std::uint8_t>(diff | (x[i] ^ y[i]));
  return diff == 0;
}
