// SPDX-License-Identifier: Apache-2.0
// Internal to the codec: the SHA-256 compression variants and the choice
// between them. Nothing here is part of the module's interface; the test hook
// lives in the static library only and never leaves a shared library.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec/x86_sha.h"

#define QVESM_SHA256_HAS_SHANI QVESM_X86_SHA

// The 64 round constants, in round order. Both variants read them: the
// portable one as constants folded into its rounds, the SHA-extension one four
// to an aligned vector. Not inline: each source keeps its own copy, so the
// table is never a global symbol of a shipped library.
alignas(16) constexpr std::uint32_t kSha256Round[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// Compresses `count` consecutive 64-byte blocks into the eight chaining words.
// Blocks need no alignment.
void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* blocks,
                              std::size_t count);

#if QVESM_SHA256_HAS_SHANI
// Must only be called when x86_cpu_has_sha_extensions() is true.
void sha256_compress_shani(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
#endif

enum class Sha256Path { automatic, portable, sha_extensions };

// Test hook (atomic: any thread, any time): makes every later SHA-256
// computation in this process use `path` (automatic restores the run-time
// choice). Returns false and changes nothing when this build or this
// processor lacks the path.
bool sha256_test_force_path(Sha256Path path);
// The path in use now (never automatic).
Sha256Path sha256_active_path();
