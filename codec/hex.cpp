// SPDX-License-Identifier: Apache-2.0
#include "codec/hex.h"

#include <cstdint>

// Writes two digits per byte, high nibble first, so 0x3A becomes "3a"; the returned end pointer
// lets a caller append more text right there.
char* hex_lower(const void* bytes, std::size_t size, char* text) {
  static char empty[1] = "";
  if (bytes == nullptr || text == nullptr) return empty;
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    *text++ = kDigits[in[i] >> 4];
    *text++ = kDigits[in[i] & 15];
  }
  *text = '\0';
  return text;
}
