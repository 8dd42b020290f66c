// SPDX-License-Identifier: Apache-2.0
// SHA-256 compression with the x86 SHA extensions (SHA256RNDS2, SHA256MSG1,
// SHA256MSG2). Only the functions below carry the target attribute, so the rest
// of the codec builds for the baseline processor and this code runs only after
// cpuid has confirmed the instructions.
#include "codec/sha256_compress.h"

#if QVESM_SHA256_HAS_SHANI

#include <immintrin.h>

namespace {

// Four big-endian message words, the first in the lowest lane.
QVESM_SHANI_TARGET inline __m128i load_words(const std::uint8_t* p, __m128i byte_swap) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
}

QVESM_SHANI_TARGET inline __m128i round_constants(int group) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * group));
}

}  // namespace

// SHA256RNDS2 does two rounds on the state split as ABEF and CDGH (highest lane
// first) and takes W+K for its two rounds in the low half of its third operand;
// the shuffle 0x0E moves the upper pair down for the next two. The schedule is
// built four words at a time: SHA256MSG1 adds s0 of the next words, the
// ALIGNR supplies W[t-7], and SHA256MSG2 adds s1, which needs the words just
// made, so each group's schedule step is interleaved with its rounds.
QVESM_SHANI_ENTRY void sha256_compress_shani(std::uint32_t state[8],
                                                const std::uint8_t* blocks, std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

  // From a b c d / e f g h in memory to the ABEF / CDGH pair. Lanes are
  // named highest first.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_saved = state0;
    const __m128i cdgh_saved = state1;
    __m128i m0 = load_words(blocks, byte_swap);
    __m128i m1 = load_words(blocks + 16, byte_swap);
    __m128i m2 = load_words(blocks + 32, byte_swap);
    __m128i m3 = load_words(blocks + 48, byte_swap);
    __m128i wk;

// Four rounds on the words in CUR. When EXTEND is set, NEXT (which already has
// s0 added) is completed into the words four groups on; when SIGMA0 is set,
// PREV starts its way to the words three groups on.
#define QVESM_GROUP(group, PREV, CUR, NEXT, EXTEND, SIGMA0)  \
  wk = _mm_add_epi32(CUR, round_constants(group));           \
  state1 = _mm_sha256rnds2_epu32(state1, state0, wk);        \
  if (EXTEND) {                                              \
    NEXT = _mm_add_epi32(NEXT, _mm_alignr_epi8(CUR, PREV, 4)); \
    NEXT = _mm_sha256msg2_epu32(NEXT, CUR);                  \
  }                                                          \
  wk = _mm_shuffle_epi32(wk, 0x0E);                          \
  state0 = _mm_sha256rnds2_epu32(state0, state1, wk);        \
  if (SIGMA0) PREV = _mm_sha256msg1_epu32(PREV, CUR)

    QVESM_GROUP(0, m3, m0, m1, false, false);
    QVESM_GROUP(1, m0, m1, m2, false, true);
    QVESM_GROUP(2, m1, m2, m3, false, true);
    QVESM_GROUP(3, m2, m3, m0, true, true);
    QVESM_GROUP(4, m3, m0, m1, true, true);
    QVESM_GROUP(5, m0, m1, m2, true, true);
    QVESM_GROUP(6, m1, m2, m3, true, true);
    QVESM_GROUP(7, m2, m3, m0, true, true);
    QVESM_GROUP(8, m3, m0, m1, true, true);
    QVESM_GROUP(9, m0, m1, m2, true, true);
    QVESM_GROUP(10, m1, m2, m3, true, true);
    QVESM_GROUP(11, m2, m3, m0, true, true);
    QVESM_GROUP(12, m3, m0, m1, true, true);
    QVESM_GROUP(13, m0, m1, m2, true, false);
    QVESM_GROUP(14, m1, m2, m3, true, false);
    QVESM_GROUP(15, m2, m3, m0, false, false);
#undef QVESM_GROUP

    state0 = _mm_add_epi32(state0, abef_saved);
    state1 = _mm_add_epi32(state1, cdgh_saved);
  }

  // Back to a b c d / e f g h.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

#endif  // QVESM_SHA256_HAS_SHANI
