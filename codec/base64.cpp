// SPDX-License-Identifier: Apache-2.0
#include "codec/base64.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

// Both are declared extern in the header and defined constexpr here, so the
// working tables below can be built from them at compile time.
constexpr char BASE64_ALPHABET[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 127 marks every code outside the alphabet: NUL, blanks, line breaks, "=", "-", "_" ...
constexpr std::uint8_t BASE64_DECODE_TABLE[128] = {
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,  // 0..15
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,  // 16..31
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,  62, 127, 127, 127,  63,  // 32..47
     52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 127, 127, 127, 127, 127, 127,  // 48..63
    127,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,  // 64..79
     15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25, 127, 127, 127, 127, 127,  // 80..95
    127,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  // 96..111
     41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51, 127, 127, 127, 127, 127,  // 112..127
};

namespace {

// Words are put together and taken apart in memory order below.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

// Encoding: the two characters of every 12-bit value, so a group of 3 bytes
// takes two lookups instead of four.
struct CharPair {
  char c[2];
};

constexpr std::array<CharPair, 4096> make_pairs() {
  std::array<CharPair, 4096> pairs{};
  for (unsigned v = 0; v < 4096; ++v) {
    pairs[v] = CharPair{{BASE64_ALPHABET[v >> 6], BASE64_ALPHABET[v & 63u]}};
  }
  return pairs;
}
constexpr std::array<CharPair, 4096> kPairs = make_pairs();

std::uint32_t big_endian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t big_endian64(const std::uint8_t* p) {
  return std::uint64_t{big_endian32(p)} << 32 | big_endian32(p + 4);
}

unsigned field(std::uint64_t word, int shift) {
  return static_cast<unsigned>(word >> shift) & 0xFFFu;
}

std::uint64_t pair_bits(unsigned twelve_bits) {
  std::uint16_t v;
  std::memcpy(&v, kPairs[twelve_bits].c, 2);
  return v;
}

// The 8 characters of four 12-bit fields, stored at once.
void put_quad(char* out, unsigned f0, unsigned f1, unsigned f2, unsigned f3) {
  std::uint64_t v;
  if constexpr (std::endian::native == std::endian::little) {
    v = pair_bits(f0) | pair_bits(f1) << 16 | pair_bits(f2) << 32 | pair_bits(f3) << 48;
  } else {
    v = pair_bits(f3) | pair_bits(f2) << 16 | pair_bits(f1) << 32 | pair_bits(f0) << 48;
  }
  std::memcpy(out, &v, 8);
}

void put_pair(char* out, unsigned twelve_bits) { std::memcpy(out, kPairs[twelve_bits].c, 2); }

// Decoding: one table per position in a group of 4 characters, indexed by all
// 256 byte values. An entry holds the character's bits already shifted into
// place, laid out so that the OR of a group's four entries, stored as it is,
// gives the group's 3 bytes followed by a zero. An invalid character (codes
// 128..255 included) sets all bits of that fourth byte instead, so one test
// of the combined word tells whether a character is outside the alphabet.
constexpr std::uint32_t in_byte(unsigned index, std::uint32_t value) {
  unsigned shift = std::endian::native == std::endian::little ? 8 * index : 8 * (3 - index);
  return value << shift;
}
constexpr std::uint32_t kInvalid = in_byte(3, 0xFFu);

// Where the marker byte holds the top bits, the test is one of the sign, which
// the OR that merged the entry has already computed.
constexpr bool has_invalid(std::uint32_t group) {
  if constexpr (kInvalid == 0xFF000000u) return static_cast<std::int32_t>(group) < 0;
  return (group & kInvalid) != 0;
}

constexpr std::uint8_t value_of(unsigned code) {
  return code < 128 ? BASE64_DECODE_TABLE[code] : BASE64_INVALID;
}

// The bits character `position` (0..3) of a group with 6-bit value v
// contributes to the group's 3 bytes.
constexpr std::uint32_t placed(unsigned position, unsigned v) {
  switch (position) {
    case 0: return in_byte(0, (v << 2) & 0xFFu);
    case 1: return in_byte(0, v >> 4) | in_byte(1, (v << 4) & 0xFFu);
    case 2: return in_byte(1, v >> 2) | in_byte(2, (v << 6) & 0xFFu);
    default: return in_byte(2, v);
  }
}

using DecodeTable = std::array<std::uint32_t, 256>;

constexpr DecodeTable make_decode(unsigned position) {
  DecodeTable table{};
  for (unsigned code = 0; code < 256; ++code) {
    unsigned v = value_of(code);
    table[code] = v == BASE64_INVALID ? kInvalid : placed(position, v);
  }
  return table;
}
constexpr DecodeTable kDecode0 = make_decode(0);
constexpr DecodeTable kDecode1 = make_decode(1);
constexpr DecodeTable kDecode2 = make_decode(2);
constexpr DecodeTable kDecode3 = make_decode(3);

// Decodes the 4 characters at `in` into 3 bytes and a zero at `out`, or
// returns false, having written nothing, at the first invalid character.
// Each character is tested before the next is read, so nothing after the
// first invalid character is read. The zero after the 3 bytes stays within
// the n + 1 bytes the caller provides, since a whole group ends at byte n at
// the latest, and the next group, the leftover bytes or the final zero byte
// overwrite it.
inline bool decode_group(const unsigned char* in, std::uint8_t* out) {
  std::uint32_t group = kDecode0[in[0]];
  if (has_invalid(group)) return false;
  group |= kDecode1[in[1]];
  if (has_invalid(group)) return false;
  group |= kDecode2[in[2]];
  if (has_invalid(group)) return false;
  group |= kDecode3[in[3]];
  if (has_invalid(group)) return false;
  std::memcpy(out, &group, 4);
  return true;
}

}  // namespace

int base64_encode(char* text_out, const std::uint8_t* data, std::uint32_t length) {
  if (text_out == nullptr || data == nullptr) return CODEC_BAD_ARGUMENT;
  char* out = text_out;
  const std::uint8_t* in = data;
  const std::uint8_t* const end = data + length;
  // Four groups at a time. Bytes 0..5 are the top 48 bits of the first word,
  // bytes 6..11 the low 48 bits of the second.
  while (end - in >= 12) {
    std::uint64_t w0 = big_endian64(in), w1 = big_endian64(in + 4);
    put_quad(out, field(w0, 52), field(w0, 40), field(w0, 28), field(w0, 16));
    put_quad(out + 8, field(w1, 36), field(w1, 24), field(w1, 12), field(w1, 0));
    in += 12;
    out += 16;
  }
  for (; end - in >= 3; in += 3, out += 4) {
    std::uint32_t w = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    put_pair(out, w >> 12);
    put_pair(out + 2, w & 0xFFFu);
  }
  // The missing bytes of a short last group count as zero, so the bits of the
  // last significant character that stand for them are zero.
  auto rest = end - in;
  if (rest == 1) {
    unsigned b0 = in[0];
    put_pair(out, b0 << 4);
    out[2] = '=';
    out[3] = '=';
    out += 4;
  } else if (rest == 2) {
    unsigned b0 = in[0], b1 = in[1];
    put_pair(out, b0 << 4 | b1 >> 4);
    out[2] = BASE64_ALPHABET[(b1 & 15u) << 2];
    out[3] = '=';
    out += 4;
  }
  *out = '\0';
  return CODEC_OK;
}

int base64_decode(std::uint8_t* data_out, std::int32_t* length_out, const char* text,
                  std::int32_t text_length) {
  if (data_out == nullptr || length_out == nullptr || text == nullptr) return CODEC_BAD_ARGUMENT;
  // A negative limit is treated as no text at all rather than as a huge one.
  std::size_t limit = text_length > 0 ? static_cast<std::size_t>(text_length) : 0;

  // One pass. The first character outside the alphabet ends the text and
  // nothing after it is read, not even valid characters behind an "=" (the
  // text may end at its NUL well before the limit), so each character is
  // tested before the next is read.
  std::uint8_t* out = data_out;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = in + limit;
  // Two groups a step; when the second one ends the text, the single steps
  // below decode the first one again and stop at the same character.
  while (end - in >= 8 && decode_group(in, out) && decode_group(in + 4, out + 3)) {
    in += 8;
    out += 6;
  }
  while (end - in >= 4 && decode_group(in, out)) {
    in += 4;
    out += 3;
  }

  // Up to 3 valid characters are left before the end. A single one holds too
  // few bits for a byte: the byte counted for it is zero. Low bits that do not
  // fill a byte are dropped.
  std::size_t rest = 0;
  while (rest < 3 && in + rest < end && value_of(in[rest]) != BASE64_INVALID) ++rest;
  if (rest == 1) {
    *out++ = 0;
  } else if (rest >= 2) {
    std::uint32_t group = kDecode0[in[0]] | kDecode1[in[1]];
    if (rest == 3) group |= kDecode2[in[2]];
    std::memcpy(out, &group, rest - 1);
    out += rest - 1;
  }
  *out = 0;
  *length_out = static_cast<std::int32_t>(out - data_out);
  return CODEC_OK;
}
