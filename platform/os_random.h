// SPDX-License-Identifier: Apache-2.0
// Random bytes from the operating system's generator (getrandom on Linux,
// BCryptGenRandom on Windows): the source for nonces and salts that must not
// repeat across processes, whatever the processes' start times and heaps.
#pragma once
#include <cstddef>

inline constexpr std::size_t plat_os_random_pool_largest = 256;

// Fills size bytes. True when every byte came from the OS generator; false
// when it could not give them (the buffer's contents are then unspecified
// and the caller uses its own fallback). size 0 is true at once.
//
// Requests of up to plat_os_random_pool_largest bytes are served from a store
// the process refills from the generator in large reads, under a lock (any
// thread may call). No byte is handed out twice, nor to two processes: a
// forked child starts with an empty store. Larger requests read the generator
// directly.
bool plat_os_random(void* buffer, std::size_t size);

// Test hook: route plat_os_random through fn (null restores the OS
// generator), so a test can count the calls, supply known bytes, or make the
// OS source fail to reach the caller's fallback.
void plat_test_set_os_random(bool (*fn)(void* buffer, std::size_t size));

// Test hook: replace the OS generator beneath the store (null restores it),
// so a test can see how the store reads it and what it hands out. Setting it
// empties the store.
void plat_test_set_os_random_source(bool (*fn)(void* buffer, std::size_t size));
