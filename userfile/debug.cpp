// SPDX-License-Identifier: Apache-2.0
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "userfile/internal.h"

// The variable is looked up for every line, so it can be set or cleared while
// a program runs.
void uf_debug(const char* format, ...) {
  if (std::getenv("ZQ_VRBSEC_DEBUG") == nullptr) return;
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}
