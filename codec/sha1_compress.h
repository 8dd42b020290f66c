// SPDX-License-Identifier: Apache-2.0
// Internal to the codec: the SHA-1 compression variants and the choice between
// them. Nothing here is part of the module's interface; the test hook lives in
// the static library only and never leaves a shared library (hidden visibility).
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec/x86_sha.h"

#define QVESM_SHA1_HAS_SHANI QVESM_X86_SHA

// Compresses `count` consecutive 64-byte blocks into the five chaining words.
// Blocks need no alignment.
void sha1_compress_portable(std::uint32_t state[5], const std::uint8_t* blocks,
                            std::size_t count);

#if QVESM_SHA1_HAS_SHANI
// Must only be called when x86_cpu_has_sha_extensions() is true.
void sha1_compress_shani(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);
#endif

enum class Sha1Path { automatic, portable, sha_extensions };

// Test hook (atomic: any thread, any time): makes every later SHA-1
// computation in this process use `path` (automatic restores the run-time
// choice). Returns false and changes nothing when this build or this
// processor lacks the path.
bool sha1_test_force_path(Sha1Path path);
// The path in use now (never automatic).
Sha1Path sha1_active_path();
