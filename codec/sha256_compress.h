// SPDX-License-Identifier: Apache-2.0
// Internal to the codec: the SHA-256 compression variants and the choice
// between them. Nothing here is part of the module's interface; the test hook
// lives in the static library only and never leaves a shared library.
#pragma once
#include <cstddef>
#include <cstdint>

// As for SHA-1: the SHA-extension variant is built for x86 (32 or 64 bit) with
// function-level target attributes and runs only when cpuid says so.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QVESM_SHA256_HAS_SHANI 1
#else
#define QVESM_SHA256_HAS_SHANI 0
#endif

// Compresses `count` consecutive 64-byte blocks into the eight chaining words.
// Blocks need no alignment.
using Sha256CompressFn = void (*)(std::uint32_t state[8], const std::uint8_t* blocks,
                                  std::size_t count);

void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* blocks,
                              std::size_t count);

#if QVESM_SHA256_HAS_SHANI
// True when the processor has the SHA extensions, SSSE3 and SSE4.1 (cpuid).
bool sha256_cpu_has_shani();
// Must only be called when sha256_cpu_has_shani() is true.
void sha256_compress_shani(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
#endif

enum class Sha256Path { automatic, portable, sha_extensions };

// Test hook: makes every later SHA-256 computation in this process use `path`
// (automatic restores the run-time choice). Returns false and changes nothing
// when this build or this processor lacks the path.
bool sha256_test_force_path(Sha256Path path);
// The path in use now (never automatic).
Sha256Path sha256_active_path();
