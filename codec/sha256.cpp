// SPDX-License-Identifier: Apache-2.0
#include "codec/sha256.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "codec/sha256_compress.h"

#include "platform/memory.h"

namespace {
constexpr std::uint32_t kInitial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

constexpr std::uint32_t kRound[64] = {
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

constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t big_sigma0(std::uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) {
  return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}
inline std::uint32_t choose(std::uint32_t e, std::uint32_t f, std::uint32_t g) {
  return g ^ (e & (f ^ g));
}
// The two terms share no set bit, so they may be added: the half without a
// starts before a is known.
inline std::uint32_t majority(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return (a & b) + (c & (a ^ b));
}

}  // namespace

// The portable compression over `count` consecutive 64-byte blocks. It reads
// the blocks bytewise, so they need no alignment. It serves every processor
// without the SHA extensions and is the reference the other variant is tested
// against. The eight working words are renamed from round to round instead of
// moved, and the message schedule is a ring of 16 words:
// W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* blocks,
                              std::size_t count) {
  std::uint32_t w[16];
#define QVESM_W_LOAD(t) (w[t] = load_be32(block + 4 * (t)))
#define QVESM_W_NEXT(t)                                                                 \
  (w[(t)&15] += small_sigma1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] +                  \
                small_sigma0(w[((t) + 1) & 15]))
#define QVESM_SHA256_ROUND(a, b, c, d, e, f, g, h, t, wt)                     \
  do {                                                                        \
    const std::uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + kRound[t] + (wt); \
    d += t1;                                                                  \
    h = t1 + big_sigma0(a) + majority(a, b, c);                               \
  } while (0)
#define QVESM_EIGHT(base, W)                                          \
  QVESM_SHA256_ROUND(a, b, c, d, e, f, g, h, (base) + 0, W((base) + 0)); \
  QVESM_SHA256_ROUND(h, a, b, c, d, e, f, g, (base) + 1, W((base) + 1)); \
  QVESM_SHA256_ROUND(g, h, a, b, c, d, e, f, (base) + 2, W((base) + 2)); \
  QVESM_SHA256_ROUND(f, g, h, a, b, c, d, e, (base) + 3, W((base) + 3)); \
  QVESM_SHA256_ROUND(e, f, g, h, a, b, c, d, (base) + 4, W((base) + 4)); \
  QVESM_SHA256_ROUND(d, e, f, g, h, a, b, c, (base) + 5, W((base) + 5)); \
  QVESM_SHA256_ROUND(c, d, e, f, g, h, a, b, (base) + 6, W((base) + 6)); \
  QVESM_SHA256_ROUND(b, c, d, e, f, g, h, a, (base) + 7, W((base) + 7))
  for (; count > 0; --count, blocks += 64) {
    const std::uint8_t* block = blocks;
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    QVESM_EIGHT(0, QVESM_W_LOAD);
    QVESM_EIGHT(8, QVESM_W_LOAD);
    QVESM_EIGHT(16, QVESM_W_NEXT);
    QVESM_EIGHT(24, QVESM_W_NEXT);
    QVESM_EIGHT(32, QVESM_W_NEXT);
    QVESM_EIGHT(40, QVESM_W_NEXT);
    QVESM_EIGHT(48, QVESM_W_NEXT);
    QVESM_EIGHT(56, QVESM_W_NEXT);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
#undef QVESM_W_LOAD
#undef QVESM_W_NEXT
#undef QVESM_SHA256_ROUND
#undef QVESM_EIGHT
}

namespace {
// The variant chosen for this process; null until the first compression.
// Relaxed ordering is enough: every value stored is a valid variant.
std::atomic<Sha256CompressFn> active_compress{nullptr};

Sha256CompressFn best_compress() {
#if QVESM_SHA256_HAS_SHANI
  if (sha256_cpu_has_shani()) return sha256_compress_shani;
#endif
  return sha256_compress_portable;
}

void compress_blocks(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
  Sha256CompressFn compress = active_compress.load(std::memory_order_relaxed);
  if (compress == nullptr) {
    compress = best_compress();
    active_compress.store(compress, std::memory_order_relaxed);
  }
  compress(state, blocks, count);
}

// Adds 8 bits per byte to the 64-bit length. Returns false when the count
// would pass 2^64 - 1 bits within these bytes; the caller then falls back to
// one byte at a time so the error arises at exactly the byte that caused it.
bool add_length(Sha256Context* context, std::size_t bytes) {
  std::uint64_t bits = (std::uint64_t{context->length_high} << 32) | context->length_low;
  std::uint64_t more = std::uint64_t{bytes} * 8u;
  if (~bits < more) return false;
  bits += more;
  context->length_low = static_cast<std::uint32_t>(bits);
  context->length_high = static_cast<std::uint32_t>(bits >> 32);
  return true;
}

void append_byte(Sha256Context* context, std::uint8_t byte) {
  context->message_block[context->block_index++] = byte;
  context->length_low += 8;
  if (context->length_low == 0) {
    ++context->length_high;
    if (context->length_high == 0) context->error = SHA256_TOO_LONG;
  }
  if (context->block_index == 64) {
    compress_blocks(context->intermediate_hash, context->message_block, 1);
    context->block_index = 0;
  }
}

void pad_message(Sha256Context* context) {
  std::uint8_t* block = context->message_block;
  auto index = static_cast<std::size_t>(context->block_index);
  block[index++] = 0x80;
  if (index > 56) {
    std::memset(block + index, 0, 64 - index);
    compress_blocks(context->intermediate_hash, block, 1);
    index = 0;
  }
  std::memset(block + index, 0, 56 - index);
  store_be32(block + 56, context->length_high);
  store_be32(block + 60, context->length_low);
  compress_blocks(context->intermediate_hash, block, 1);
  context->block_index = 0;
}
}  // namespace

int sha256_reset(Sha256Context* context) {
  if (context == nullptr) return SHA256_NULL;
  std::memcpy(context->intermediate_hash, kInitial, sizeof kInitial);
  context->length_low = 0;
  context->length_high = 0;
  context->block_index = 0;
  context->computed = 0;
  context->error = 0;
  return SHA256_OK;
}

int sha256_input(Sha256Context* context, const std::uint8_t* bytes, std::uint32_t length) {
  if (context == nullptr || bytes == nullptr) return SHA256_NULL;
  // Feeding a finished context is a caller's mistake that must not pass
  // unnoticed, even when there is nothing to feed.
  if (context->computed) context->error = SHA256_STATE_ERROR;

  std::size_t remaining = length;
  while (remaining > 0 && context->error == 0) {
    auto index = static_cast<std::size_t>(context->block_index);
    std::size_t take = 64 - index;
    if (take > remaining) take = remaining;
    if (index == 0 && remaining >= 64) take = remaining - remaining % 64;
    if (!add_length(context, take)) {
      // Within 2^61 bytes of the limit: go byte by byte to stop at the exact one.
      append_byte(context, *bytes++);
      --remaining;
      continue;
    }
    if (index == 0 && take >= 64) {
      compress_blocks(context->intermediate_hash, bytes, take / 64);
    } else {
      std::memcpy(context->message_block + index, bytes, take);
      index += take;
      if (index == 64) {
        compress_blocks(context->intermediate_hash, context->message_block, 1);
        index = 0;
      }
      context->block_index = static_cast<std::int16_t>(index);
    }
    bytes += take;
    remaining -= take;
  }
  return context->error;
}

int sha256_result(Sha256Context* context, std::uint8_t digest[SHA256_DIGEST_SIZE]) {
  if (context == nullptr || digest == nullptr) return SHA256_NULL;
  if (context->error != 0) return context->error;
  if (!context->computed) {
    pad_message(context);
    // The block held the message tail, which may be key material.
    plat_secure_zero(context->message_block, sizeof context->message_block);
    context->length_low = 0;
    context->length_high = 0;
    context->computed = 1;
  }
  for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, context->intermediate_hash[i]);
  return SHA256_OK;
}

int sha256_digest(const void* data, std::uint32_t length,
                  std::uint8_t digest[SHA256_DIGEST_SIZE]) {
  if (data == nullptr || digest == nullptr) return 2;
  // Unlike SHA-1's one shot this context is not allocated: nothing here can
  // run out of memory, and a token check is only a few compressions long.
  Sha256Context context;
  int result = 0;
  if (sha256_reset(&context) != 0 ||
      sha256_input(&context, static_cast<const std::uint8_t*>(data), length) != 0 ||
      sha256_result(&context, digest) != 0) {
    result = 9;
  }
  // The chaining words are a function of the message and may still help
  // recover a short secret.
  plat_secure_zero(&context, sizeof context);
  return result;
}

bool sha256_test_force_path(Sha256Path path) {
  switch (path) {
    case Sha256Path::automatic:
      active_compress.store(best_compress(), std::memory_order_relaxed);
      return true;
    case Sha256Path::portable:
      active_compress.store(sha256_compress_portable, std::memory_order_relaxed);
      return true;
    case Sha256Path::sha_extensions:
#if QVESM_SHA256_HAS_SHANI
      if (sha256_cpu_has_shani()) {
        active_compress.store(sha256_compress_shani, std::memory_order_relaxed);
        return true;
      }
#endif
      return false;
  }
  return false;
}

Sha256Path sha256_active_path() {
  Sha256CompressFn compress = active_compress.load(std::memory_order_relaxed);
  if (compress == nullptr) compress = best_compress();
#if QVESM_SHA256_HAS_SHANI
  if (compress == sha256_compress_shani) return Sha256Path::sha_extensions;
#endif
  return Sha256Path::portable;
}
