// SPDX-License-Identifier: Apache-2.0
#include "codec/sha256.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "codec/codes.h"
#include "codec/sha256_compress.h"
#include "codec/sha_stream.h"

#include "platform/memory.h"

namespace {
constexpr std::uint32_t kInitial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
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
#define QVESM_W_LOAD(t) (w[t] = sha_detail::load_be32(block + 4 * (t)))
#define QVESM_W_NEXT(t)                                                                 \
  (w[(t)&15] += small_sigma1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] +                  \
                small_sigma0(w[((t) + 1) & 15]))
#define QVESM_SHA256_ROUND(a, b, c, d, e, f, g, h, t, wt)                     \
  do {                                                                        \
    const std::uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + kSha256Round[t] + (wt); \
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
std::atomic<sha_detail::CompressFn> active_compress{nullptr};

using Choice = sha_detail::CompressChoice<Sha256Path, active_compress, sha256_compress_portable,
                                          QVESM_X86_SHA_OR_NULL(sha256_compress_shani)>;
using Stream = sha_detail::Stream<Sha256Context, Choice::run>;

static_assert(SHA256_OK == sha_detail::kOk && SHA256_NULL == sha_detail::kNull &&
              SHA256_TOO_LONG == sha_detail::kTooLong &&
              SHA256_STATE_ERROR == sha_detail::kStateError);
}  // namespace

int sha256_reset(Sha256Context* context) { return Stream::reset(context, kInitial); }

// Input and result stay out of line: inlined whole into sha256_digest, the
// one-shot of a short message measured about a tenth slower.
[[gnu::noinline]] int sha256_input(Sha256Context* context, const std::uint8_t* bytes,
                                   std::uint32_t length) {
  return Stream::input(context, bytes, length);
}

[[gnu::noinline]] int sha256_result(Sha256Context* context,
                                    std::uint8_t digest[SHA256_DIGEST_SIZE]) {
  return Stream::result(context, digest);
}

int sha256_digest(const void* data, std::uint32_t length,
                  std::uint8_t digest[SHA256_DIGEST_SIZE]) {
  if (data == nullptr || digest == nullptr) return CODEC_BAD_ARGUMENT;
  // Unlike SHA-1's one shot this context is not allocated: nothing here can
  // run out of memory, and a token check is only a few compressions long.
  Sha256Context context;
  int result = CODEC_OK;
  if (sha256_reset(&context) != 0 ||
      sha256_input(&context, static_cast<const std::uint8_t*>(data), length) != 0 ||
      sha256_result(&context, digest) != 0) {
    result = CODEC_DIGEST_FAILED;
  }
  // The chaining words are a function of the message and may still help
  // recover a short secret.
  plat_secure_zero(&context, sizeof context);
  return result;
}

int sha256_padded_from(const Sha256Context* prefix, std::uint8_t* buffer, std::size_t length,
                       std::size_t capacity, std::uint8_t digest[SHA256_DIGEST_SIZE]) {
  if (prefix == nullptr || buffer == nullptr || digest == nullptr) return SHA256_NULL;
  std::uint64_t prior = 0;
  if (!Stream::at_block_boundary(*prefix, &prior)) return SHA256_STATE_ERROR;
  if (length > capacity || capacity < sha256_padded_size(length)) return SHA256_TOO_LONG;
  Stream::padded(buffer, length, sha256_padded_size(length), prefix->intermediate_hash, prior,
                 digest);
  return SHA256_OK;
}

bool sha256_test_force_path(Sha256Path path) { return Choice::force(path); }

Sha256Path sha256_active_path() { return Choice::active_path(); }
