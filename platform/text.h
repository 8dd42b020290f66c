// SPDX-License-Identifier: Apache-2.0
// The one case-insensitive comparison of the product code, for setting values
// ("network", "self", "yes") and for names the host compares without case
// ("*ALL").
#pragma once
#include <cctype>

// Case-insensitive comparison of two NUL-terminated texts: -1, 0 or 1. Both
// null compare equal; a null a alone is smaller, a null b alone is larger.
// Bytes are taken unsigned and folded with the runtime's tolower.
inline int plat_ci_compare(const char* a, const char* b) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    const int cx = std::tolower(*x);
    const int cy = std::tolower(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (*x == 0) return 0;
  }
}
