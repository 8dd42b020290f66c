#include "codec/base64.h"

#include <cstddef>
#include <cstring>

const char BASE64_ALPHABET[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
// 6-bit value of a character, or BASE64_INVALID. Bytes >= 128 are invalid as
// they are; masking them to 7 bits would turn 0xC1 into "A".
std::uint8_t sextet(char c) {
  auto code = static_cast<unsigned char>(c);
  return code < 128 ? BASE64_DECODE_TABLE[code] : BASE64_INVALID;
}

std::uint8_t low8(unsigned value) { return static_cast<std::uint8_t>(value & 0xFFu); }
}  // namespace

// 127 marks every code outside the alphabet: NUL, blanks, line breaks, "=", "-", "_" ...
const std::uint8_t BASE64_DECODE_TABLE[128] = {
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,  // 0..15
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,  // 16..31
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,  62, 127, 127, 127,  63,  // 32..47
     52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 127, 127, 127, 127, 127, 127,  // 48..63
    127,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,  // 64..79
     15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25, 127, 127, 127, 127, 127,  // 80..95
    127,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  // 96..111
     41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51, 127, 127, 127, 127, 127,  // 112..127
};

int base64_encode(char* text_out, const std::uint8_t* data, std::uint32_t length) {
  if (text_out == nullptr || data == nullptr) return 2;
  char* out = text_out;
  std::uint32_t i = 0;
  for (; length - i >= 3; i += 3) {
    unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    *out++ = BASE64_ALPHABET[b0 >> 2];
    *out++ = BASE64_ALPHABET[((b0 & 3u) << 4) | (b1 >> 4)];
    *out++ = BASE64_ALPHABET[((b1 & 15u) << 2) | (b2 >> 6)];
    *out++ = BASE64_ALPHABET[b2 & 63u];
  }
  // The missing bytes of a short last group count as zero, so the bits of the
  // last significant character that stand for them are zero.
  std::uint32_t rest = length - i;
  if (rest == 1) {
    unsigned b0 = data[i];
    *out++ = BASE64_ALPHABET[b0 >> 2];
    *out++ = BASE64_ALPHABET[(b0 & 3u) << 4];
    *out++ = '=';
    *out++ = '=';
  } else if (rest == 2) {
    unsigned b0 = data[i], b1 = data[i + 1];
    *out++ = BASE64_ALPHABET[b0 >> 2];
    *out++ = BASE64_ALPHABET[((b0 & 3u) << 4) | (b1 >> 4)];
    *out++ = BASE64_ALPHABET[(b1 & 15u) << 2];
    *out++ = '=';
  }
  *out = '\0';
  return 0;
}

int base64_decode(std::uint8_t* data_out, std::int32_t* length_out, const char* text,
                  std::int32_t text_length) {
  if (data_out == nullptr || length_out == nullptr || text == nullptr) return 2;
  // A negative limit is treated as no text at all rather than as a huge one.
  std::size_t limit = text_length > 0 ? static_cast<std::size_t>(text_length) : 0;

  // The first character outside the alphabet ends the text; nothing after it
  // is looked at, not even valid characters behind an "=".
  std::size_t valid = 0;
  while (valid < limit && sextet(text[valid]) != BASE64_INVALID) ++valid;

  std::size_t groups = valid / 4;
  std::size_t rest = valid % 4;
  std::size_t n = 3 * groups + (rest + 1) / 2;
  *length_out = static_cast<std::int32_t>(n);
  std::memset(data_out, 0, n + 1);

  std::uint8_t* out = data_out;
  const char* in = text;
  for (std::size_t g = 0; g < groups; ++g, in += 4) {
    unsigned c0 = sextet(in[0]), c1 = sextet(in[1]), c2 = sextet(in[2]), c3 = sextet(in[3]);
    *out++ = low8((c0 << 2) | (c1 >> 4));
    *out++ = low8(((c1 & 15u) << 4) | (c2 >> 2));
    *out++ = low8(((c2 & 3u) << 6) | c3);
  }
  // A single leftover character holds too few bits for a byte: the byte
  // counted for it stays zero. Low bits that do not fill a byte are dropped.
  if (rest >= 2) {
    unsigned c0 = sextet(in[0]), c1 = sextet(in[1]);
    *out++ = low8((c0 << 2) | (c1 >> 4));
    if (rest == 3) {
      unsigned c2 = sextet(in[2]);
      *out++ = low8(((c1 & 15u) << 4) | (c2 >> 2));
    }
  }
  return 0;
}
