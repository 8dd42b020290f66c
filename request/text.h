// SPDX-License-Identifier: Apache-2.0
// The bounded formatter shared by initialisation and the request entry.
#pragma once
#include <cstddef>

// Formats like vsnprintf into at most size bytes (size 0 when buffer is null)
// and always leaves a NUL at size - 1 when size is not 0, so a cut text is
// still terminated. Returns the formatter's result.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
int bounded_format(char* buffer, std::size_t size, const char* format, ...);
