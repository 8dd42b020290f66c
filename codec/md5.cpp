#include "codec/md5.h"

#include <cstddef>
#include <cstring>

#include "platform/alloc.h"
#include "platform/memory.h"

namespace {
constexpr Md5Context kInitialContext = {
    {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u}, {0, 0}, {}};

// Sine-derived additive constants, one per step.
constexpr std::uint32_t kT[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u,
    0xfd469501u, 0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u,
    0xa679438eu, 0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du,
    0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u, 0x289b7ec6u, 0xeaa127fau,
    0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u,
    0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu,
    0xeb86d391u};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr std::uint32_t rotl(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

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

// One 64-byte block, read bytewise (no alignment needed). The 16-word copy
// of the block is wiped afterwards: the message is often salt and password.
void md5_compress(std::uint32_t state[4], const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto step = [&](std::uint32_t f, int i, int word, int shift) {
    std::uint32_t sum = a + f + x[word] + kT[i];
    a = d;
    d = c;
    c = b;
    b = b + rotl(sum, shift);
  };
  for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), i, i, kShift[0][i & 3]);
  for (int i = 16; i < 32; ++i) step((b & d) | (c & ~d), i, (5 * i + 1) & 15, kShift[1][i & 3]);
  for (int i = 32; i < 48; ++i) step(b ^ c ^ d, i, (3 * i + 5) & 15, kShift[2][i & 3]);
  for (int i = 48; i < 64; ++i) step(c ^ (b | ~d), i, (7 * i) & 15, kShift[3][i & 3]);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  plat_secure_zero(x, sizeof x);
}
}  // namespace

void md5_init(Md5Context* context) {
  if (context == nullptr) return;
  *context = kInitialContext;
}

void md5_update(Md5Context* context, const std::uint8_t* bytes, std::uint32_t length) {
  if (context == nullptr || bytes == nullptr || length == 0) return;
  std::size_t index = (context->count[0] >> 3) & 63u;
  std::uint32_t bits_low = length << 3;
  context->count[0] += bits_low;
  if (context->count[0] < bits_low) ++context->count[1];
  context->count[1] += length >> 29;

  std::size_t remaining = length;
  std::size_t room = 64 - index;
  if (index != 0) {
    if (remaining < room) {
      std::memcpy(context->buffer + index, bytes, remaining);
      return;
    }
    std::memcpy(context->buffer + index, bytes, room);
    md5_compress(context->state, context->buffer);
    bytes += room;
    remaining -= room;
  }
  for (; remaining >= 64; remaining -= 64, bytes += 64) md5_compress(context->state, bytes);
  std::memcpy(context->buffer, bytes, remaining);
}

void md5_final(std::uint8_t digest[MD5_DIGEST_SIZE], Md5Context* context) {
  if (context == nullptr) return;
  std::uint8_t length_bytes[8];
  store_le32(length_bytes, context->count[0]);
  store_le32(length_bytes + 4, context->count[1]);
  // Pad with 0x80 and zeros to 56 bytes modulo 64, then the 64-bit bit count.
  static constexpr std::uint8_t kPadding[64] = {0x80};
  std::size_t index = (context->count[0] >> 3) & 63u;
  std::size_t pad = index < 56 ? 56 - index : 120 - index;
  md5_update(context, kPadding, static_cast<std::uint32_t>(pad));
  md5_update(context, length_bytes, 8);
  if (digest != nullptr) {
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, context->state[i]);
  }
  plat_secure_zero(context, sizeof(Md5Context));
}

int md5_digest(const void* data, std::uint32_t length, std::uint8_t digest[MD5_DIGEST_SIZE]) {
  if (data == nullptr || digest == nullptr) return 2;
  auto* context = static_cast<Md5Context*>(plat_alloc(sizeof(Md5Context)));
  if (context == nullptr) return 11;
  md5_init(context);
  md5_update(context, static_cast<const std::uint8_t*>(data), length);
  md5_final(digest, context);
  plat_free(context);
  return 0;
}

char* md5_hex(const std::uint8_t digest[MD5_DIGEST_SIZE], char* text) {
  static char empty[1] = "";
  if (digest == nullptr || text == nullptr) return empty;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < MD5_DIGEST_SIZE; ++i) {
    *text++ = kHex[digest[i] >> 4];
    *text++ = kHex[digest[i] & 15];
  }
  *text = '\0';
  return text;
}
