// SPDX-License-Identifier: Apache-2.0
// MD5 (RFC 1321): streaming context and one-shot digest.
//
// The context is wiped by md5_final, and the compression step wipes its copy of
// each block, because the message is often salt and password. The caller owns
// every context and buffer; the one shot allocates its own context
// (plat_alloc) and frees it before it returns. No shared state, no lock: any
// thread may call, and a context belongs to one thread at a time.
#pragma once
#include "codec/codes.h"

#include <cstdint>

inline constexpr int MD5_DIGEST_SIZE = 16;

struct Md5Context {
  std::uint32_t state[4];
  std::uint32_t count[2];  // message bits modulo 2^64, low word first
  std::uint8_t buffer[64];
};

void md5_init(Md5Context* context);
void md5_update(Md5Context* context, const std::uint8_t* bytes, std::uint32_t length);
void md5_final(std::uint8_t digest[MD5_DIGEST_SIZE], Md5Context* context);

// One shot over its own allocated context: CODEC_OK (0) written;
// CODEC_BAD_ARGUMENT (2) null data or digest; CODEC_NO_MEMORY (11). Only the
// 16 bytes are written.
int md5_digest(const void* data, std::uint32_t length, std::uint8_t digest[MD5_DIGEST_SIZE]);
