// SPDX-License-Identifier: Apache-2.0
// Lowercase hexadecimal text of a byte string, as digests are written. The
// caller owns the buffers; no state: any thread may call.
#pragma once
#include <cstddef>

// Writes 2 * size lowercase hex characters and a NUL (text holds 2 * size + 1
// bytes) and returns a pointer to that NUL. When bytes or text is null it
// writes nothing and returns a pointer to a static empty text.
char* hex_lower(const void* bytes, std::size_t size, char* text);
