// SPDX-License-Identifier: Apache-2.0
// Secrets in memory: wiping that the optimiser may not remove, and comparison
// whose time does not depend on where two buffers first differ. Also the
// bounded copy of a text into a caller's fixed buffer. No state: any thread
// may call, on buffers the caller owns.
#pragma once
#include <cstddef>
#include <cstring>

// Zeroes size bytes at block, and the stores stay: the empty assembly
// statement after them claims to read that memory, so the optimiser cannot
// drop them as dead, whatever happens to the buffer next. Inline, so that
// wiping a small buffer of known size is a few stores, not a library call:
// a passtoken check wipes six buffers, and the calls cost a tenth of it.
inline void plat_secure_zero(void* block, std::size_t size) {
  if (block == nullptr || size == 0) return;
  std::memset(block, 0, size);
  __asm__ __volatile__("" : : "r"(block) : "memory");
}
// True when the two buffers hold the same bytes; time depends only on size.
bool plat_ct_equal(const void* a, const void* b, std::size_t size);
// Copies text into to[0..size), cut to size - 1 bytes and NUL-terminated;
// writes nothing when size is 0.
void plat_copy_text(char* to, std::size_t size, const char* text);
