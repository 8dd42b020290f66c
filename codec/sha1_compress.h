// SPDX-License-Identifier: Apache-2.0
// Internal to the codec: the SHA-1 compression variants and the choice between
// them. Nothing here is part of the module's interface; the test hook lives in
// the static library only and never leaves a shared library (hidden visibility).
#pragma once
#include <cstddef>
#include <cstdint>

// The SHA-extension variant is built wherever the compiler can target x86 (32
// or 64 bit) with function-level target attributes; the rest of the code stays
// at the baseline instruction set, and the variant runs only when cpuid says so.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QVESM_SHA1_HAS_SHANI 1
#else
#define QVESM_SHA1_HAS_SHANI 0
#endif

// Compresses `count` consecutive 64-byte blocks into the five chaining words.
// Blocks need no alignment.
using Sha1CompressFn = void (*)(std::uint32_t state[5], const std::uint8_t* blocks,
                                std::size_t count);

void sha1_compress_portable(std::uint32_t state[5], const std::uint8_t* blocks,
                            std::size_t count);

#if QVESM_SHA1_HAS_SHANI
// True when the processor has the SHA extensions and SSE4.1 (cpuid).
bool sha1_cpu_has_shani();
// Must only be called when sha1_cpu_has_shani() is true.
void sha1_compress_shani(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);
#endif

enum class Sha1Path { automatic, portable, sha_extensions };

// Test hook: makes every later SHA-1 computation in this process use `path`
// (automatic restores the run-time choice). Returns false and changes nothing
// when this build or this processor lacks the path.
bool sha1_test_force_path(Sha1Path path);
// The path in use now (never automatic).
Sha1Path sha1_active_path();
