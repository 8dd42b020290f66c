// SPDX-License-Identifier: Apache-2.0
// Small text helpers shared by initialisation and the request entry.
#pragma once
#include <cstddef>

// Case-insensitive comparison of two NUL-terminated texts: -1, 0 or 1. Both
// null compare equal; a null a alone is smaller, a null b alone is larger.
// Bytes are taken unsigned and folded with the runtime's tolower.
int ci_compare(const char* a, const char* b);

// Formats like vsnprintf into at most size bytes (size 0 when buffer is null)
// and always leaves a NUL at size - 1 when size is not 0, so a cut text is
// still terminated. Returns the formatter's result.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
int bounded_format(char* buffer, std::size_t size, const char* format, ...);
