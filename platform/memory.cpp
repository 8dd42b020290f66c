// SPDX-License-Identifier: Apache-2.0
// The comparison of secrets and the bounded text copy, the same on every OS
// (the wipe is in memory_posix.cpp and memory_win.cpp).
#include "platform/memory.h"

#include <cstdint>
#include <cstring>

bool plat_ct_equal(const void* a, const void* b, std::size_t size) {
  const volatile std::uint8_t* x = static_cast<const volatile std::uint8_t*>(a);
  const volatile std::uint8_t* y = static_cast<const volatile std::uint8_t*>(b);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < size; ++i) diff = static_cast<std::uint8_t>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

void plat_copy_text(char* to, std::size_t size, const char* text) {
  if (size == 0) return;
  std::size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(to, text, length);
  to[length] = '\0';
}
