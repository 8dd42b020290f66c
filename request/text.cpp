// SPDX-License-Identifier: Apache-2.0
#include "request/text.h"

#include <cstdarg>
#include <cstdio>

// Formats printf-style text into the caller's buffer; a result of size or more means the text was
// cut.
int bounded_format(char* buffer, std::size_t size, const char* format, ...) {
  if (buffer == nullptr) size = 0;
  va_list args;
  va_start(args, format);
  const int result = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (size != 0) buffer[size - 1] = '\0';
  return result;
}
