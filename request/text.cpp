// SPDX-License-Identifier: Apache-2.0
#include "request/text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

int ci_compare(const char* a, const char* b) {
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

int bounded_format(char* buffer, std::size_t size, const char* format, ...) {
  if (buffer == nullptr) size = 0;
  va_list args;
  va_start(args, format);
  const int result = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (size != 0) buffer[size - 1] = '\0';
  return result;
}
