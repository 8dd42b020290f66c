// SPDX-License-Identifier: Apache-2.0
// The comparison of secrets and the bounded text copy, the same on every OS
// (the wipe is inline in memory.h).
#include "platform/memory.h"

#include <cstdint>
#include <cstring>

namespace {
// Hides a value from the optimiser, so that it cannot learn from the bits
// gathered so far and stop comparing at the first difference.
inline std::uint64_t opaque_word(std::uint64_t value) {
#if defined(__GNUC__)
  __asm__("" : "+r"(value));
  return value;
#else
  volatile std::uint64_t hidden = value;
  return hidden;
#endif
}
}  // namespace

bool plat_ct_equal(const void* a, const void* b, std::size_t size) {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  // Eight bytes at a time, every byte read whatever the earlier ones held.
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t u, v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    diff = opaque_word(diff | (u ^ v));
  }
  for (; i < size; ++i) diff = opaque_word(diff | static_cast<std::uint64_t>(x[i] ^ y[i]));
  return diff == 0;
}

void plat_copy_text(char* to, std::size_t size, const char* text) {
  if (size == 0) return;
  std::size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(to, text, length);
  to[length] = '\0';
}
