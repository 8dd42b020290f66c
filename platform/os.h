// SPDX-License-Identifier: Apache-2.0
// What each OS source of the platform layer provides to the portable sources
// beside it. Not for use outside platform/: the public headers name the
// services the other layers call.
#pragma once
#include <cstddef>
#include <cstdint>

// The real pause, with no test hook in the way (sleep_posix.cpp, sleep_win.cpp).
void plat_os_sleep_ms(unsigned milliseconds);

// The real calendar clock, seconds since 1970-01-01 UTC, 64-bit on every
// target, with no test hook in the way (clock_posix.cpp, clock_win.cpp).
std::int64_t plat_os_now();

// Fills size bytes from the OS generator itself, with no test hook in the way
// (os_random_posix.cpp, os_random_win.cpp). True when every byte was filled.
bool plat_os_random_system(void* buffer, std::size_t size);

// The process's store of OS random bytes, handed out a few at a time so that a
// nonce costs a copy instead of a call into the kernel. The bytes not yet
// handed out are bytes[0, left); every byte handed out is wiped at once, so
// none is ever given twice nor kept after it left.
struct PlatRandomPool {
  std::size_t left;
  unsigned char bytes[4000];
};

// Takes the pool's lock and returns the pool, or null (and no lock held) when
// the process has none (no memory for it, or it was already wiped at exit);
// the caller then reads the OS generator directly. After a fork the child's
// pool is empty, never a copy of the parent's bytes (os_random_posix.cpp,
// os_random_win.cpp).
PlatRandomPool* plat_os_random_pool_lock();
void plat_os_random_pool_unlock();

// True when text written to a file ends its lines with a carriage return and
// a line feed, as the runtime's text mode does on Windows (filelock_*.cpp).
extern const bool plat_file_text_crlf;
