// SPDX-License-Identifier: Apache-2.0
// SHA-1 compression with the x86 SHA extensions (SHA1RNDS4, SHA1NEXTE,
// SHA1MSG1, SHA1MSG2). Only the functions below carry the target attribute, so
// the rest of the codec builds for the baseline processor and this code runs
// only after cpuid has confirmed the instructions.
#include "codec/sha1_compress.h"

#if QVESM_SHA1_HAS_SHANI

#include <immintrin.h>

namespace {

// Four big-endian message words, the first in the top lane.
QVESM_SHANI_TARGET inline __m128i load_words(const std::uint8_t* p, __m128i byte_swap) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
}

// The next four schedule words from the previous sixteen:
// W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), four at a time. On entry
// w0 holds W[t-16..t-13], w1 W[t-12..t-9], w2 W[t-8..t-5], w3 W[t-4..t-1].
QVESM_SHANI_TARGET inline __m128i schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  return _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w0, w1), w2), w3);
}

}  // namespace

// Lanes: abcd holds A in the top lane down to D; e holds E in the top lane and
// zeros below, so adding the first schedule words leaves W[1..3] unchanged.
// SHA1NEXTE adds rotl30 of the A that was current four rounds earlier to the
// next schedule words, which is how E advances; the two e registers alternate.
QVESM_SHANI_ENTRY void sha1_compress_shani(std::uint32_t state[5], const std::uint8_t* blocks,
                                           std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;

  for (; count > 0; --count, blocks += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i w0 = load_words(blocks, byte_swap);
    __m128i w1 = load_words(blocks + 16, byte_swap);
    __m128i w2 = load_words(blocks + 32, byte_swap);
    __m128i w3 = load_words(blocks + 48, byte_swap);

// Four rounds with function/constant group F: E_IN receives the E for these
// rounds, E_OUT keeps this A for the rounds after.
#define QVESM_ROUNDS(E_IN, E_OUT, W, F)      \
  E_IN = _mm_sha1nexte_epu32(E_IN, W);       \
  E_OUT = abcd;                              \
  abcd = _mm_sha1rnds4_epu32(abcd, E_IN, F)

    // Rounds 0-3 take E directly.
    e0 = _mm_add_epi32(e0, w0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    QVESM_ROUNDS(e1, e0, w1, 0);  // 4-7
    QVESM_ROUNDS(e0, e1, w2, 0);  // 8-11
    QVESM_ROUNDS(e1, e0, w3, 0);  // 12-15
    w0 = schedule(w0, w1, w2, w3);
    QVESM_ROUNDS(e0, e1, w0, 0);  // 16-19
    w1 = schedule(w1, w2, w3, w0);
    QVESM_ROUNDS(e1, e0, w1, 1);  // 20-23
    w2 = schedule(w2, w3, w0, w1);
    QVESM_ROUNDS(e0, e1, w2, 1);  // 24-27
    w3 = schedule(w3, w0, w1, w2);
    QVESM_ROUNDS(e1, e0, w3, 1);  // 28-31
    w0 = schedule(w0, w1, w2, w3);
    QVESM_ROUNDS(e0, e1, w0, 1);  // 32-35
    w1 = schedule(w1, w2, w3, w0);
    QVESM_ROUNDS(e1, e0, w1, 1);  // 36-39
    w2 = schedule(w2, w3, w0, w1);
    QVESM_ROUNDS(e0, e1, w2, 2);  // 40-43
    w3 = schedule(w3, w0, w1, w2);
    QVESM_ROUNDS(e1, e0, w3, 2);  // 44-47
    w0 = schedule(w0, w1, w2, w3);
    QVESM_ROUNDS(e0, e1, w0, 2);  // 48-51
    w1 = schedule(w1, w2, w3, w0);
    QVESM_ROUNDS(e1, e0, w1, 2);  // 52-55
    w2 = schedule(w2, w3, w0, w1);
    QVESM_ROUNDS(e0, e1, w2, 2);  // 56-59
    w3 = schedule(w3, w0, w1, w2);
    QVESM_ROUNDS(e1, e0, w3, 3);  // 60-63
    w0 = schedule(w0, w1, w2, w3);
    QVESM_ROUNDS(e0, e1, w0, 3);  // 64-67
    w1 = schedule(w1, w2, w3, w0);
    QVESM_ROUNDS(e1, e0, w1, 3);  // 68-71
    w2 = schedule(w2, w3, w0, w1);
    QVESM_ROUNDS(e0, e1, w2, 3);  // 72-75
    w3 = schedule(w3, w0, w1, w2);
    QVESM_ROUNDS(e1, e0, w3, 3);  // 76-79
#undef QVESM_ROUNDS

    // e0 holds the A before the last four rounds: its rotl30 is the final E.
    e0 = _mm_sha1nexte_epu32(e0, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#endif  // QVESM_SHA1_HAS_SHANI
