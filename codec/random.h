// Pseudo-random bytes from the runtime generator, reseeded on every call.
//
// Good enough for nonces and salts that only have to differ; not a source of
// key material.
#pragma once
#include <cstdint>

// Fills count bytes; a null buffer or a count of 0 returns at once without
// touching the generator. A call for n bytes draws exactly n + 4 values.
void random_bytes(void* buffer, std::uint32_t count);

// Test hook: route the generator through these functions (both null restores
// rand/srand), so tests can count draws and see the seed.
void random_test_set_generator(int (*rand_fn)(), void (*srand_fn)(unsigned seed));

// Test hook: replace the processor clock that enters the seed (null restores
// clock()). Together with plat_test_set_clock (calendar time), a refused
// allocation (heap address 0) and the generator hook, this makes the seed
// fully predictable, so a test can isolate the contribution of RANDOM.
void random_test_set_cpu_clock(std::int64_t (*clock_fn)());
