// SPDX-License-Identifier: Apache-2.0
#include "codec/md5.h"

#include <cstddef>
#include <cstring>

#include "platform/alloc.h"
#include "platform/memory.h"

namespace {
// Hashes a byte stream with MD5. Init loads the fixed starting state; update counts the message
// bits, fills up a partly used buffer, compresses whole blocks straight from the caller's memory
// and keeps the remainder for the next call. Final pads by calling update, writes out the state
// and wipes the context. The fill level of the buffer is not stored but derived from the bit
// count, so the two must change together.
constexpr Md5Context kInitialContext = {
    {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u}, {0, 0}, {}};

// n must lie in 1..31, since a shift by 32 is undefined; the steps below use 4 to 23.
constexpr std::uint32_t rotl(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Reading byte by byte works at any alignment and on either byte order: 01 02 03 04 gives
// 0x04030201.
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The four round functions in forms with short dependency chains on b, the
// value the previous step just produced. In G the two halves have no bits in
// common, so they are added separately: the half without b is ready early.
inline std::uint32_t md5_f(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // Takes the bit of c where b is 1 and the bit of d where b is 0.
  return d ^ (b & (c ^ d));
}
inline std::uint32_t md5_h(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return b ^ c ^ d;
}
inline std::uint32_t md5_i(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return c ^ (b | ~d);
}

// One step: a = b + rotl(a + f(b, c, d) + X[k] + T, s). The message word and
// the constant are added first, off the critical path.
#define QVESM_MD5_STEP(f, a, b, c, d, k, t, s) \
  a += x[k] + (t);                             \
  a += f(b, c, d);                             \
  a = rotl(a, s) + b
// Takes the bit of b where d is 1 and the bit of c where d is 0. Like the macro above, it expands
// to several statements and reads the local x, so it cannot be the unbraced body of an if or a
// loop.
#define QVESM_MD5_STEP_G(a, b, c, d, k, t, s) \
  a += x[k] + (t);                            \
  a += c & ~d;                                \
  a += b & d;                                 \
  a = rotl(a, s) + b

// Compresses `count` consecutive 64-byte blocks (no alignment needed). Each
// block is read into a 16-word copy; the copy is wiped once the last block is
// done, because the message is often salt and password. (Wiping it after every
// block would cost about a tenth of the speed and protect nothing more: each
// block overwrites the words of the one before.)
void md5_compress_blocks(std::uint32_t state[4], const std::uint8_t* block, std::size_t count) {
  // Update passes 0 when the input holds no whole block; no copy exists yet, so there is nothing
  // to wipe.
  if (count == 0) return;
  std::uint32_t x[16];
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count > 0; --count, block += 64) {
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    // The names change roles instead of the values moving: each step updates its first variable,
    // which the next step takes as b. After four steps the names are back in place. This round
    // reads the words in order.
    QVESM_MD5_STEP(md5_f, a, b, c, d, 0, 0xd76aa478u, 7);
    QVESM_MD5_STEP(md5_f, d, a, b, c, 1, 0xe8c7b756u, 12);
    QVESM_MD5_STEP(md5_f, c, d, a, b, 2, 0x242070dbu, 17);
    QVESM_MD5_STEP(md5_f, b, c, d, a, 3, 0xc1bdceeeu, 22);
    QVESM_MD5_STEP(md5_f, a, b, c, d, 4, 0xf57c0fafu, 7);
    QVESM_MD5_STEP(md5_f, d, a, b, c, 5, 0x4787c62au, 12);
    QVESM_MD5_STEP(md5_f, c, d, a, b, 6, 0xa8304613u, 17);
    QVESM_MD5_STEP(md5_f, b, c, d, a, 7, 0xfd469501u, 22);
    QVESM_MD5_STEP(md5_f, a, b, c, d, 8, 0x698098d8u, 7);
    QVESM_MD5_STEP(md5_f, d, a, b, c, 9, 0x8b44f7afu, 12);
    QVESM_MD5_STEP(md5_f, c, d, a, b, 10, 0xffff5bb1u, 17);
    QVESM_MD5_STEP(md5_f, b, c, d, a, 11, 0x895cd7beu, 22);
    QVESM_MD5_STEP(md5_f, a, b, c, d, 12, 0x6b901122u, 7);
    QVESM_MD5_STEP(md5_f, d, a, b, c, 13, 0xfd987193u, 12);
    QVESM_MD5_STEP(md5_f, c, d, a, b, 14, 0xa679438eu, 17);
    QVESM_MD5_STEP(md5_f, b, c, d, a, 15, 0x49b40821u, 22);

    // The word index advances by 5 modulo 16: 1, 6, 11, 0 and so on, so each word is used once.
    QVESM_MD5_STEP_G(a, b, c, d, 1, 0xf61e2562u, 5);
    QVESM_MD5_STEP_G(d, a, b, c, 6, 0xc040b340u, 9);
    QVESM_MD5_STEP_G(c, d, a, b, 11, 0x265e5a51u, 14);
    QVESM_MD5_STEP_G(b, c, d, a, 0, 0xe9b6c7aau, 20);
    QVESM_MD5_STEP_G(a, b, c, d, 5, 0xd62f105du, 5);
    QVESM_MD5_STEP_G(d, a, b, c, 10, 0x02441453u, 9);
    QVESM_MD5_STEP_G(c, d, a, b, 15, 0xd8a1e681u, 14);
    QVESM_MD5_STEP_G(b, c, d, a, 4, 0xe7d3fbc8u, 20);
    QVESM_MD5_STEP_G(a, b, c, d, 9, 0x21e1cde6u, 5);
    QVESM_MD5_STEP_G(d, a, b, c, 14, 0xc33707d6u, 9);
    QVESM_MD5_STEP_G(c, d, a, b, 3, 0xf4d50d87u, 14);
    QVESM_MD5_STEP_G(b, c, d, a, 8, 0x455a14edu, 20);
    QVESM_MD5_STEP_G(a, b, c, d, 13, 0xa9e3e905u, 5);
    QVESM_MD5_STEP_G(d, a, b, c, 2, 0xfcefa3f8u, 9);
    QVESM_MD5_STEP_G(c, d, a, b, 7, 0x676f02d9u, 14);
    QVESM_MD5_STEP_G(b, c, d, a, 12, 0x8d2a4c8au, 20);

    // Here the index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
    QVESM_MD5_STEP(md5_h, a, b, c, d, 5, 0xfffa3942u, 4);
    QVESM_MD5_STEP(md5_h, d, a, b, c, 8, 0x8771f681u, 11);
    QVESM_MD5_STEP(md5_h, c, d, a, b, 11, 0x6d9d6122u, 16);
    QVESM_MD5_STEP(md5_h, b, c, d, a, 14, 0xfde5380cu, 23);
    QVESM_MD5_STEP(md5_h, a, b, c, d, 1, 0xa4beea44u, 4);
    QVESM_MD5_STEP(md5_h, d, a, b, c, 4, 0x4bdecfa9u, 11);
    QVESM_MD5_STEP(md5_h, c, d, a, b, 7, 0xf6bb4b60u, 16);
    QVESM_MD5_STEP(md5_h, b, c, d, a, 10, 0xbebfbc70u, 23);
    QVESM_MD5_STEP(md5_h, a, b, c, d, 13, 0x289b7ec6u, 4);
    QVESM_MD5_STEP(md5_h, d, a, b, c, 0, 0xeaa127fau, 11);
    QVESM_MD5_STEP(md5_h, c, d, a, b, 3, 0xd4ef3085u, 16);
    QVESM_MD5_STEP(md5_h, b, c, d, a, 6, 0x04881d05u, 23);
    QVESM_MD5_STEP(md5_h, a, b, c, d, 9, 0xd9d4d039u, 4);
    QVESM_MD5_STEP(md5_h, d, a, b, c, 12, 0xe6db99e5u, 11);
    QVESM_MD5_STEP(md5_h, c, d, a, b, 15, 0x1fa27cf8u, 16);
    QVESM_MD5_STEP(md5_h, b, c, d, a, 2, 0xc4ac5665u, 23);

    // Here the index starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5.
    QVESM_MD5_STEP(md5_i, a, b, c, d, 0, 0xf4292244u, 6);
    QVESM_MD5_STEP(md5_i, d, a, b, c, 7, 0x432aff97u, 10);
    QVESM_MD5_STEP(md5_i, c, d, a, b, 14, 0xab9423a7u, 15);
    QVESM_MD5_STEP(md5_i, b, c, d, a, 5, 0xfc93a039u, 21);
    QVESM_MD5_STEP(md5_i, a, b, c, d, 12, 0x655b59c3u, 6);
    QVESM_MD5_STEP(md5_i, d, a, b, c, 3, 0x8f0ccc92u, 10);
    QVESM_MD5_STEP(md5_i, c, d, a, b, 10, 0xffeff47du, 15);
    QVESM_MD5_STEP(md5_i, b, c, d, a, 1, 0x85845dd1u, 21);
    QVESM_MD5_STEP(md5_i, a, b, c, d, 8, 0x6fa87e4fu, 6);
    QVESM_MD5_STEP(md5_i, d, a, b, c, 15, 0xfe2ce6e0u, 10);
    QVESM_MD5_STEP(md5_i, c, d, a, b, 6, 0xa3014314u, 15);
    QVESM_MD5_STEP(md5_i, b, c, d, a, 13, 0x4e0811a1u, 21);
    QVESM_MD5_STEP(md5_i, a, b, c, d, 4, 0xf7537e82u, 6);
    QVESM_MD5_STEP(md5_i, d, a, b, c, 11, 0xbd3af235u, 10);
    QVESM_MD5_STEP(md5_i, c, d, a, b, 2, 0x2ad7d2bbu, 15);
    QVESM_MD5_STEP(md5_i, b, c, d, a, 9, 0xeb86d391u, 21);

    // Adding the values from before the block keeps the compression from being undone by running
    // the steps backwards.
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  plat_secure_zero(x, sizeof x);
}
#undef QVESM_MD5_STEP
#undef QVESM_MD5_STEP_G
}  // namespace

void md5_init(Md5Context* context) {
  if (context == nullptr) return;
  *context = kInitialContext;
}

void md5_update(Md5Context* context, const std::uint8_t* bytes, std::uint32_t length) {
  if (context == nullptr || bytes == nullptr || length == 0) return;
  // Bits to bytes, then the position in the block: after 70 bytes the count is 560 and the index
  // 6. The low word is enough, because it wraps at a multiple of 64 bytes.
  std::size_t index = (context->count[0] >> 3) & 63u;
  std::uint32_t bits_low = length << 3;
  context->count[0] += bits_low;
  // An unsigned sum smaller than what was added has wrapped, so one is carried. The shift above
  // also loses the top three bits of length, which the next line adds to the high word: a length
  // of 2^29 gives 0 low and 1 high.
  if (context->count[0] < bits_low) ++context->count[1];
  context->count[1] += length >> 29;

  std::size_t remaining = length;
  std::size_t room = 64 - index;
  if (index != 0) {
    if (remaining < room) {
      std::memcpy(context->buffer + index, bytes, remaining);
      return;
    }
    // With index 60 and 10 new bytes, 4 complete the block and the other 6 end up at the start of
    // the buffer.
    std::memcpy(context->buffer + index, bytes, room);
    md5_compress_blocks(context->state, context->buffer, 1);
    bytes += room;
    remaining -= room;
  }
  std::size_t whole = remaining / 64;
  md5_compress_blocks(context->state, bytes, whole);
  bytes += 64 * whole;
  remaining -= 64 * whole;
  // The buffer is free from its start here: it was either empty on entry or has just been
  // compressed.
  std::memcpy(context->buffer, bytes, remaining);
}

void md5_final(std::uint8_t digest[MD5_DIGEST_SIZE], Md5Context* context) {
  if (context == nullptr) return;
  std::uint8_t length_bytes[8];
  // The length is saved before padding, because update counts the padding bytes as message too.
  store_le32(length_bytes, context->count[0]);
  store_le32(length_bytes + 4, context->count[1]);
  // Pad with 0x80 and zeros to 56 bytes modulo 64, then the 64-bit bit count.
  static constexpr std::uint8_t kPadding[64] = {0x80};
  std::size_t index = (context->count[0] >> 3) & 63u;
  // At least one byte is needed for the 0x80. Index 55 gives 1; index 56 leaves no room for the
  // length and gives 64, the most that kPadding holds.
  std::size_t pad = index < 56 ? 56 - index : 120 - index;
  md5_update(context, kPadding, static_cast<std::uint32_t>(pad));
  // These 8 bytes fill the block to exactly 64, so this call compresses it and the state is final.
  md5_update(context, length_bytes, 8);
  // A null digest skips only the output; the context is still wiped.
  if (digest != nullptr) {
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, context->state[i]);
  }
  plat_secure_zero(context, sizeof(Md5Context));
}

int md5_digest(const void* data, std::uint32_t length, std::uint8_t digest[MD5_DIGEST_SIZE]) {
  if (data == nullptr || digest == nullptr) return CODEC_BAD_ARGUMENT;
  auto* context = static_cast<Md5Context*>(plat_alloc(sizeof(Md5Context)));
  if (context == nullptr) return CODEC_NO_MEMORY;
  md5_init(context);
  md5_update(context, static_cast<const std::uint8_t*>(data), length);
  md5_final(digest, context);
  // Final has already wiped the context, so no message data goes back to the heap with it.
  plat_free(context);
  return CODEC_OK;
}
