// SPDX-License-Identifier: Apache-2.0
#include "codec/sha1.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "codec/sha1_compress.h"
#include "codec/sha_stream.h"

#include "platform/alloc.h"
#include "platform/memory.h"

namespace {
// Computes SHA-1 digests by three routes: a streaming context, a one shot over a heap context, and
// a pass over a caller's buffer padded in place. All three start from the five chaining words
// below and go through the Stream template, which is bound to Choice::run as its compression. The
// portable compression defined here is one candidate for that choice, the SHA-extension variant
// the other where the build has it. The streaming calls must run in the order reset, input,
// result, as sha1_digest does.
constexpr std::uint32_t kInitial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                       0xC3D2E1F0u};

// n must stay within 1 to 31, because n = 0 would shift right by 32, which is undefined for a
// 32-bit word; the callers here use 1, 5 and 30. For example, rotl(0x80000001, 1) gives 0x00000002
// | 0x00000001 = 0x00000003.
constexpr std::uint32_t rotl(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// The four round functions. In the majority function the two terms share no
// set bit, so they can be added, which lets the half without b start early.
inline std::uint32_t sha1_ch(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // A bitwise select without a branch or a NOT: where a bit of b is 1 the two d terms cancel and c
  // remains, where it is 0 the result is d.
  return d ^ (b & (c ^ d));
}
// Serves two groups, rounds 20-39 and 60-79, which differ only in the added constant.
inline std::uint32_t sha1_parity(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return b ^ c ^ d;
}
inline std::uint32_t sha1_maj(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // A bit of b & c needs b and c equal, a bit of b ^ c needs them different, so no addition
  // carries. With b=1, c=0, d=1 the sum is 0 + 1 = 1; with all three set it is 1 + 0 = 1.
  return (b & c) + (d & (b ^ c));
}

}  // namespace

// The portable compression over `count` consecutive 64-byte blocks. It reads
// the blocks bytewise, so they need no alignment. It serves every processor
// without the SHA extensions and is the reference the other variant is tested
// against. The 80 rounds are written out with the five working words renamed
// from round to round instead of moved; the message schedule is a ring of 16
// words: W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]).
void sha1_compress_portable(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count) {
  std::uint32_t w[16];
// Stores the word as well as yielding it, since the later schedule steps read it back from the
// ring. The macro relies on a local named block at the point of use.
#define QVESM_W_LOAD(t) (w[t] = sha_detail::load_be32(block + 4 * (t)))
// Offsets 13, 8 and 2 are -3, -8 and -14 modulo 16, and slot t&15 still holds W[t-16] until this
// assignment replaces it. For t = 16 it combines w[13], w[8], w[2] and w[0] and writes w[0]. The
// rounds must therefore run in ascending t, each word being produced once.
#define QVESM_W_NEXT(t) \
  (w[(t)&15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Expands to two statements, so it cannot be the body of an unbraced if. e must be updated before
// b is rotated, because f needs the old b. wt appears only once in the expansion, which matters
// because evaluating QVESM_W_NEXT twice would advance the same slot twice.
#define QVESM_SHA1_ROUND(f, k, a, b, c, d, e, wt) \
  e += rotl(a, 5) + f(b, c, d) + (k) + (wt);      \
  b = rotl(b, 30)
  // Each block starts from the state the previous one left, so blocks cannot be reordered; a count
  // of 0 leaves state untouched.
  for (; count > 0; --count, blocks += 64) {
    const std::uint8_t* block = blocks;
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // After this round e holds the new first word and b has become the rotated third, so the next
    // call passes e, a, b, c, d. The argument pattern repeats every five rounds.
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, a, b, c, d, e, QVESM_W_LOAD(0));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, e, a, b, c, d, QVESM_W_LOAD(1));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, d, e, a, b, c, QVESM_W_LOAD(2));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, c, d, e, a, b, QVESM_W_LOAD(3));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, b, c, d, e, a, QVESM_W_LOAD(4));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, a, b, c, d, e, QVESM_W_LOAD(5));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, e, a, b, c, d, QVESM_W_LOAD(6));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, d, e, a, b, c, QVESM_W_LOAD(7));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, c, d, e, a, b, QVESM_W_LOAD(8));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, b, c, d, e, a, QVESM_W_LOAD(9));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, a, b, c, d, e, QVESM_W_LOAD(10));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, e, a, b, c, d, QVESM_W_LOAD(11));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, d, e, a, b, c, QVESM_W_LOAD(12));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, c, d, e, a, b, QVESM_W_LOAD(13));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, b, c, d, e, a, QVESM_W_LOAD(14));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, a, b, c, d, e, QVESM_W_LOAD(15));
    // The sixteen loaded words are used up here, so the schedule takes over, while the function
    // and constant stay the same until round 20.
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, e, a, b, c, d, QVESM_W_NEXT(16));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, d, e, a, b, c, QVESM_W_NEXT(17));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, c, d, e, a, b, QVESM_W_NEXT(18));
    QVESM_SHA1_ROUND(sha1_ch, 0x5A827999u, b, c, d, e, a, QVESM_W_NEXT(19));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, a, b, c, d, e, QVESM_W_NEXT(20));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, e, a, b, c, d, QVESM_W_NEXT(21));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, d, e, a, b, c, QVESM_W_NEXT(22));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, c, d, e, a, b, QVESM_W_NEXT(23));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, b, c, d, e, a, QVESM_W_NEXT(24));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, a, b, c, d, e, QVESM_W_NEXT(25));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, e, a, b, c, d, QVESM_W_NEXT(26));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, d, e, a, b, c, QVESM_W_NEXT(27));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, c, d, e, a, b, QVESM_W_NEXT(28));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, b, c, d, e, a, QVESM_W_NEXT(29));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, a, b, c, d, e, QVESM_W_NEXT(30));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, e, a, b, c, d, QVESM_W_NEXT(31));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, d, e, a, b, c, QVESM_W_NEXT(32));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, c, d, e, a, b, QVESM_W_NEXT(33));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, b, c, d, e, a, QVESM_W_NEXT(34));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, a, b, c, d, e, QVESM_W_NEXT(35));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, e, a, b, c, d, QVESM_W_NEXT(36));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, d, e, a, b, c, QVESM_W_NEXT(37));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, c, d, e, a, b, QVESM_W_NEXT(38));
    QVESM_SHA1_ROUND(sha1_parity, 0x6ED9EBA1u, b, c, d, e, a, QVESM_W_NEXT(39));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, a, b, c, d, e, QVESM_W_NEXT(40));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, e, a, b, c, d, QVESM_W_NEXT(41));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, d, e, a, b, c, QVESM_W_NEXT(42));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, c, d, e, a, b, QVESM_W_NEXT(43));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, b, c, d, e, a, QVESM_W_NEXT(44));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, a, b, c, d, e, QVESM_W_NEXT(45));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, e, a, b, c, d, QVESM_W_NEXT(46));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, d, e, a, b, c, QVESM_W_NEXT(47));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, c, d, e, a, b, QVESM_W_NEXT(48));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, b, c, d, e, a, QVESM_W_NEXT(49));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, a, b, c, d, e, QVESM_W_NEXT(50));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, e, a, b, c, d, QVESM_W_NEXT(51));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, d, e, a, b, c, QVESM_W_NEXT(52));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, c, d, e, a, b, QVESM_W_NEXT(53));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, b, c, d, e, a, QVESM_W_NEXT(54));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, a, b, c, d, e, QVESM_W_NEXT(55));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, e, a, b, c, d, QVESM_W_NEXT(56));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, d, e, a, b, c, QVESM_W_NEXT(57));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, c, d, e, a, b, QVESM_W_NEXT(58));
    QVESM_SHA1_ROUND(sha1_maj, 0x8F1BBCDCu, b, c, d, e, a, QVESM_W_NEXT(59));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, a, b, c, d, e, QVESM_W_NEXT(60));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, e, a, b, c, d, QVESM_W_NEXT(61));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, d, e, a, b, c, QVESM_W_NEXT(62));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, c, d, e, a, b, QVESM_W_NEXT(63));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, b, c, d, e, a, QVESM_W_NEXT(64));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, a, b, c, d, e, QVESM_W_NEXT(65));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, e, a, b, c, d, QVESM_W_NEXT(66));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, d, e, a, b, c, QVESM_W_NEXT(67));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, c, d, e, a, b, QVESM_W_NEXT(68));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, b, c, d, e, a, QVESM_W_NEXT(69));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, a, b, c, d, e, QVESM_W_NEXT(70));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, e, a, b, c, d, QVESM_W_NEXT(71));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, d, e, a, b, c, QVESM_W_NEXT(72));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, c, d, e, a, b, QVESM_W_NEXT(73));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, b, c, d, e, a, QVESM_W_NEXT(74));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, a, b, c, d, e, QVESM_W_NEXT(75));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, e, a, b, c, d, QVESM_W_NEXT(76));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, d, e, a, b, c, QVESM_W_NEXT(77));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, c, d, e, a, b, QVESM_W_NEXT(78));
    QVESM_SHA1_ROUND(sha1_parity, 0xCA62C1D6u, b, c, d, e, a, QVESM_W_NEXT(79));
    // 80 rounds are a whole number of five-round cycles, so each name is back in its own position
    // and can be added to the matching state word.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
#undef QVESM_W_LOAD
#undef QVESM_W_NEXT
#undef QVESM_SHA1_ROUND
}

namespace {
// Null means that no variant is stored yet. This pointer is separate from the one in the SHA-256
// code, so forcing a path for one hash leaves the other alone.
std::atomic<sha_detail::CompressFn> active_compress{nullptr};

using Choice = sha_detail::CompressChoice<Sha1Path, active_compress, sha1_compress_portable,
                                          QVESM_X86_SHA_OR_NULL(sha1_compress_shani)>;
using Stream = sha_detail::Stream<Sha1Context, Choice::run>;
}  // namespace

int sha1_reset(Sha1Context* context) { return Stream::reset(context, kInitial); }

int sha1_input(Sha1Context* context, const std::uint8_t* bytes, std::uint32_t length) {
  return Stream::input(context, bytes, length);
}

int sha1_result(Sha1Context* context, std::uint8_t digest[SHA1_DIGEST_SIZE]) {
  return Stream::result(context, digest);
}

int sha1_digest(const void* data, std::uint32_t length, std::uint8_t digest[SHA1_DIGEST_SIZE]) {
  // Checked before allocating, so a bad call costs no allocation. Null data is refused even when
  // length is 0.
  if (data == nullptr || digest == nullptr) return CODEC_BAD_ARGUMENT;
  auto* context = static_cast<Sha1Context*>(plat_alloc(sizeof(Sha1Context)));
  if (context == nullptr) return CODEC_NO_MEMORY;
  int result = CODEC_OK;
  // The chain stops at the first step that reports a nonzero code, and whichever code it was
  // becomes CODEC_DIGEST_FAILED.
  if (sha1_reset(context) != 0 ||
      sha1_input(context, static_cast<const std::uint8_t*>(data), length) != 0 ||
      sha1_result(context, digest) != 0) {
    result = CODEC_DIGEST_FAILED;
  }
  // On a failed path the block may still hold message bytes.
  plat_secure_zero(context, sizeof(Sha1Context));
  // Freed only after the wipe, since the block may not be touched once released; the outcome is
  // already held in result.
  plat_free(context);
  return result;
}

int sha1_padded(std::uint8_t* buffer, std::size_t length, std::size_t capacity,
                std::uint8_t digest[SHA1_DIGEST_SIZE]) {
  // 55 bytes fit in a capacity of 64, but 56 need 128. The separate length > capacity test also
  // covers lengths so near the size_t maximum that sha1_padded_size wraps round to a small value.
  if (buffer == nullptr || digest == nullptr || length > capacity ||
      capacity < sha1_padded_size(length)) {
    return CODEC_BAD_ARGUMENT;
  }
  // The 0 is the prior length: hashing begins at this buffer, whereas sha256_padded_from passes
  // the length its prefix has already taken.
  Stream::padded(buffer, length, sha1_padded_size(length), kInitial, 0, digest);
  return CODEC_OK;
}

bool sha1_test_force_path(Sha1Path path) { return Choice::force(path); }

Sha1Path sha1_active_path() { return Choice::active_path(); }
