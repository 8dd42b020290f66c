// SPDX-License-Identifier: Apache-2.0
// Random bytes for nonces and salts that must differ between calls and
// between processes.
//
// They come from the operating system's generator (platform/os_random.h),
// through the process's store of its bytes, so a nonce costs a copy rather
// than a call into the kernel; a forked child never hands out its parent's.
// Only when that fails does a call fall back to the runtime generator,
// reseeded on every call from its own last value, the calendar time, the
// processor clock, a heap address and the RANDOM environment variable: bytes
// that differ from call to call, but that processes started together may
// share. Neither path is meant as a source of key material.
//
// The caller owns the buffer; nothing is allocated for it or kept. Any thread
// may call: the OS path takes the store's own lock (platform/os_random.h) and
// holds it only while it copies. The fallback's rand and srand are the
// runtime's, shared by the whole process and not locked here, so fallbacks on
// two threads at once interleave their draws: the bytes still differ, but a
// call's draws are then not all its own. The hooks are atomic and may be set
// at any time.
#pragma once
#include <cstdint>

// Fills count bytes; a null buffer or a count of 0 returns at once without
// asking either generator. A call that falls back draws exactly count + 4
// values from the runtime generator; one the OS serves draws none.
void random_bytes(void* buffer, std::uint32_t count);

// Test hook: route the fallback generator through these functions (both null
// restores rand/srand), so tests can count draws and see the seed. Tests of
// the fallback also make the OS source fail (plat_test_set_os_random).
void random_test_set_generator(int (*rand_fn)(), void (*srand_fn)(unsigned seed));

// Test hook: replace the processor clock that enters the seed (null restores
// clock()). Together with plat_test_set_clock (calendar time), a refused
// allocation (heap address 0) and the generator hook, this makes the seed
// fully predictable, so a test can isolate the contribution of RANDOM.
void random_test_set_cpu_clock(std::int64_t (*clock_fn)());
