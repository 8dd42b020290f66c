// SPDX-License-Identifier: Apache-2.0
#include "codec/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec_test_util.h"

namespace {

using codec_test::bytes_of;
using codec_test::pattern;

constexpr std::uint8_t kGuard = 0xA5;

std::string encode(const std::vector<std::uint8_t>& data) {
  std::vector<char> text(4 * ((data.size() + 2) / 3) + 8, static_cast<char>(kGuard));
  // data() of an empty vector may be null; the encoder wants a real pointer.
  static const std::uint8_t empty = 0;
  const std::uint8_t* bytes = data.empty() ? &empty : data.data();
  EXPECT_EQ(base64_encode(text.data(), bytes, static_cast<std::uint32_t>(data.size())), 0);
  std::size_t expected = 4 * ((data.size() + 2) / 3);
  EXPECT_EQ(text[expected], '\0');
  // Nothing beyond the characters and the NUL is touched.
  for (std::size_t i = expected + 1; i < text.size(); ++i) {
    EXPECT_EQ(static_cast<std::uint8_t>(text[i]), kGuard) << "byte " << i;
  }
  return std::string(text.data(), expected);
}

struct Decoded {
  std::int32_t n;
  std::vector<std::uint8_t> bytes;
};

// Decodes from a heap copy of exactly text_length characters, so a read past
// the limit is seen by the sanitizer build, and checks that exactly n + 1
// bytes of the output are written, the last one zero.
Decoded decode(std::string_view text, std::int32_t text_length) {
  std::vector<char> input(text.begin(), text.end());
  std::vector<std::uint8_t> out(64 + text.size(), kGuard);
  std::int32_t n = -1;
  const char* p = input.empty() ? "" : input.data();
  EXPECT_EQ(base64_decode(out.data(), &n, p, text_length), 0);
  if (n < 0) return {n, {}};
  auto size = static_cast<std::size_t>(n);
  EXPECT_EQ(out[size], 0) << "zero byte after the output";
  for (std::size_t i = size + 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i], kGuard) << "byte " << i << " written";
  }
  return {n, std::vector<std::uint8_t>(out.begin(), out.begin() + n)};
}

Decoded decode(std::string_view text) { return decode(text, static_cast<std::int32_t>(text.size())); }

TEST(Base64Tables, DecodeTableInvertsTheAlphabet) {
  ASSERT_EQ(std::strlen(BASE64_ALPHABET), 64u);
  int valid = 0;
  for (int code = 0; code < 128; ++code) {
    std::uint8_t value = BASE64_DECODE_TABLE[code];
    if (value == BASE64_INVALID) continue;
    ++valid;
    ASSERT_LT(value, 64);
    EXPECT_EQ(BASE64_ALPHABET[value], static_cast<char>(code));
  }
  EXPECT_EQ(valid, 64);
  EXPECT_EQ(BASE64_INVALID, 127);
  for (char c : std::string_view("= \t\r\n-_.\0", 10)) {
    EXPECT_EQ(BASE64_DECODE_TABLE[static_cast<unsigned char>(c)], BASE64_INVALID) << int(c);
  }
}

// RFC 4648 section 10.
struct Rfc4648Vector {
  const char* data;
  const char* text;
};
constexpr Rfc4648Vector kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64Rfc4648, EncodesEachVector) {
  for (const auto& v : kRfc4648) EXPECT_EQ(encode(bytes_of(v.data)), v.text) << v.data;
}

TEST(Base64Rfc4648, DecodesEachVector) {
  for (const auto& v : kRfc4648) {
    Decoded d = decode(v.text);
    EXPECT_EQ(d.bytes, bytes_of(v.data)) << v.text;
    EXPECT_EQ(d.n, static_cast<std::int32_t>(std::strlen(v.data))) << v.text;
  }
}

TEST(Base64Encode, LengthsAndPadding) {
  // Expected texts from Python's base64 module over the same filler bytes.
  struct Case {
    std::size_t length;
    const char* text;
  };
  const Case cases[] = {
      {0, ""},
      {1, "Cw=="},
      {2, "CzA="},
      {3, "CzBV"},
      {6, "CzBVep/E"},
      {16, "CzBVep/E6Q4zWH2ix+wRNg=="},
      {24, "CzBVep/E6Q4zWH2ix+wRNluApcrvFDle"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(c.length);
    for (std::size_t i = 0; i < c.length; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    EXPECT_EQ(encode(data), c.text) << c.length << " bytes";
  }
}

TEST(Base64Encode, BitsForMissingBytesAreZero) {
  EXPECT_EQ(encode({0xFF}), "/w==");
  EXPECT_EQ(encode({0xFF, 0xFF}), "//8=");
  EXPECT_EQ(encode({0xFF, 0xFF, 0xFF}), "////");
}

TEST(Base64Encode, NullArgumentsGiveTwoAndWriteNothing) {
  char text[8];
  std::memset(text, kGuard, sizeof text);
  const std::uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(base64_encode(text, nullptr, 3), 2);
  EXPECT_EQ(base64_encode(text, nullptr, 0), 2);
  EXPECT_EQ(base64_encode(nullptr, data, 3), 2);
  for (char c : text) EXPECT_EQ(static_cast<std::uint8_t>(c), kGuard);
}

TEST(Base64RoundTrip, EveryLengthUpTo100) {
  for (std::size_t length = 0; length <= 100; ++length) {
    auto data = pattern(length, static_cast<std::uint32_t>(length + 1));
    std::string text = encode(data);
    Decoded d = decode(text);
    EXPECT_EQ(d.bytes, data) << length;
  }
}

TEST(Base64RoundTrip, AllByteValues) {
  std::vector<std::uint8_t> data(256);
  for (int i = 0; i < 256; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decode(encode(data)).bytes, data);
}

struct LenientCase {
  const char* what;
  std::string text;
  std::int32_t text_length;
  std::vector<std::uint8_t> bytes;
};

TEST(Base64Decode, FirstInvalidCharacterEndsTheText) {
  using B = std::vector<std::uint8_t>;
  const LenientCase cases[] = {
      {"valid characters behind '=' are not looked at", "Zm9v=YmFy", 9, B{'f', 'o', 'o'}},
      {"8 characters ending in '==' give 4 bytes", "Zm9vYg==", 8, B{'f', 'o', 'o', 'b'}},
      {"blank after the second character", "Zm 9v", 5, B{'f'}},
      {"tab", "Zm9v\tYmFy", 9, B{'f', 'o', 'o'}},
      {"line feed", "Zm\n9v", 5, B{'f'}},
      {"carriage return and line feed", "Zm9v\r\nYmFy", 10, B{'f', 'o', 'o'}},
      {"NUL inside the given length", std::string("Zm9v\0YmFy", 9), 9, B{'f', 'o', 'o'}},
      {"byte 0x80", "Zm9v\x80YmFy", 9, B{'f', 'o', 'o'}},
      {"byte 0xC1, whose low 7 bits are 'A'", "Zm9v\xC1\xC1\xC1\xC1", 8, B{'f', 'o', 'o'}},
      {"byte 0xFF", "Zm9v\xFF", 5, B{'f', 'o', 'o'}},
      {"url-safe '-' is not in the alphabet", "Zm-v", 4, B{'f'}},
      {"url-safe '_' is not in the alphabet", "Zm9_", 4, B{'f', 'o'}},
      {"text length 0", "Zm9v", 0, B{}},
      {"negative text length counts as none", "Zm9v", -4, B{}},
      {"starts with an invalid character", "=Zm9v", 5, B{}},
      {"starts with a blank", " Zm9v", 5, B{}},
      {"text length shorter than the text", "Zm9vYmFy", 4, B{'f', 'o', 'o'}},
      {"5 valid characters: the 4th byte stays zero", "Zm9vY", 5, B{'f', 'o', 'o', 0}},
      {"1 valid character gives one zero byte", "Z", 1, B{0}},
      {"20 characters with a text length of 32 stop at the NUL",
       std::string("Zm9vYmFyZm9vYmFyZm9v") + std::string(12, '\0'), 32,
       bytes_of("foobarfoobarfoo")},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.text, c.text_length);
    EXPECT_EQ(d.n, static_cast<std::int32_t>(c.bytes.size())) << c.what;
    EXPECT_EQ(d.bytes, c.bytes) << c.what;
  }
}

TEST(Base64Decode, IgnoresLowBitsOfAnIncompleteGroup) {
  // Two leftover characters: the low 4 bits of the second carry no byte.
  for (const char* text : {"Zg", "Zh", "Zp", "Zv"}) {
    EXPECT_EQ(decode(text).bytes, bytes_of("f")) << text;
  }
  // Three leftover characters: the low 2 bits of the third carry no byte.
  for (const char* text : {"Zm8", "Zm9", "Zm+", "Zm/"}) {
    EXPECT_EQ(decode(text).bytes, bytes_of("fo")) << text;
  }
}

TEST(Base64Decode, ThirtyTwoCharactersNeedTwentyFiveBytes) {
  auto data = pattern(24);
  std::string text = encode(data);
  ASSERT_EQ(text.size(), 32u);
  Decoded d = decode(text);
  EXPECT_EQ(d.n, 24);
  EXPECT_EQ(d.bytes, data);
}

TEST(Base64Decode, NullArgumentsGiveTwoAndWriteNothing) {
  std::uint8_t out[8];
  std::memset(out, kGuard, sizeof out);
  std::int32_t n = -7;
  EXPECT_EQ(base64_decode(nullptr, &n, "Zm9v", 4), 2);
  EXPECT_EQ(n, -7);
  EXPECT_EQ(base64_decode(out, nullptr, "Zm9v", 4), 2);
  EXPECT_EQ(base64_decode(out, &n, nullptr, 4), 2);
  EXPECT_EQ(base64_decode(out, &n, nullptr, 0), 2);
  EXPECT_EQ(n, -7);
  for (std::uint8_t b : out) EXPECT_EQ(b, kGuard);
}

// The decoded length the decoder documents for v valid characters.
std::size_t decoded_length(std::size_t v) { return 3 * (v / 4) + (v % 4 + 1) / 2; }

// What decoding the first v characters of the encoding of `data` gives: whole
// groups and two or three leftover characters give the data's own bytes, a
// lone leftover character gives a zero byte.
std::vector<std::uint8_t> bytes_of_prefix(const std::vector<std::uint8_t>& data, std::size_t v) {
  std::vector<std::uint8_t> bytes(data.begin(), data.begin() + std::ptrdiff_t(decoded_length(v)));
  if (v % 4 == 1) bytes.back() = 0;
  return bytes;
}

TEST(Base64Decode, StopsAtAnInvalidCharacterInEveryPosition) {
  // 48 bytes give 64 characters without "=", so the stops from 0 to 64 fall
  // in every position within a group and within the text. The text is a heap
  // block that ends with its first invalid character while the limit reaches
  // far past it, and the output block holds exactly n + 1 bytes: the
  // sanitizer build sees a read past the stop or a write past the zero byte.
  // A second, guarded output shows that nothing else is written.
  const auto data = pattern(48, 7);
  const std::string text = encode(data);
  ASSERT_EQ(text.size(), 64u);
  for (std::size_t stop = 0; stop <= text.size(); ++stop) {
    for (char bad : {'\0', '=', ' ', '\n', '\x80', '\xFF', '-'}) {
      std::vector<char> block(text.begin(), text.begin() + std::ptrdiff_t(stop));
      block.push_back(bad);
      const std::size_t n = decoded_length(stop);
      std::vector<std::uint8_t> expected = bytes_of_prefix(data, stop);
      expected.push_back(0);

      std::vector<std::uint8_t> exact(n + 1, kGuard);
      std::int32_t length = -1;
      ASSERT_EQ(base64_decode(exact.data(), &length, block.data(), 1000), 0);
      ASSERT_EQ(length, std::int32_t(n)) << "stop " << stop << " at " << int(bad);
      EXPECT_EQ(exact, expected) << "stop " << stop << " at " << int(bad);

      std::vector<std::uint8_t> guarded(n + 9, kGuard);
      ASSERT_EQ(base64_decode(guarded.data(), &length, block.data(), 1000), 0);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), guarded.begin())) << stop;
      for (std::size_t i = n + 1; i < guarded.size(); ++i) {
        EXPECT_EQ(guarded[i], kGuard) << "stop " << stop << ", byte " << i << " written";
      }
    }
  }
}

TEST(Base64Decode, LimitInEveryPositionOfAValidText) {
  // The same prefixes, cut by the limit instead of a character; decode()
  // reads from a block of exactly the limit's characters.
  const auto data = pattern(48, 11);
  const std::string text = encode(data);
  for (std::size_t limit = 0; limit <= text.size(); ++limit) {
    Decoded d = decode(std::string_view(text).substr(0, limit), std::int32_t(limit));
    EXPECT_EQ(d.n, std::int32_t(decoded_length(limit))) << limit;
    EXPECT_EQ(d.bytes, bytes_of_prefix(data, limit)) << limit;
  }
}

TEST(Base64RoundTrip, UnalignedInputsAndOutputs) {
  // Every pairing of offsets 0..7 of the input and of the output, for lengths
  // around the sizes the callers use, gives the text and bytes of the aligned
  // call and writes nothing before the output.
  for (std::size_t length : {6u, 16u, 24u, 25u, 35u, 36u, 37u}) {
    const auto data = pattern(length, std::uint32_t(length));
    const std::string text = encode(data);
    for (std::size_t in_at = 0; in_at < 8; ++in_at) {
      for (std::size_t out_at = 0; out_at < 8; ++out_at) {
        SCOPED_TRACE(testing::Message()
                     << length << " bytes, in at " << in_at << ", out at " << out_at);
        std::vector<std::uint8_t> source(in_at, 0);
        source.insert(source.end(), data.begin(), data.end());
        std::vector<char> chars(out_at + text.size() + 1, char(kGuard));
        ASSERT_EQ(base64_encode(&chars[out_at], &source[in_at], std::uint32_t(length)), 0);
        EXPECT_EQ(std::string(&chars[out_at]), text);
        for (std::size_t i = 0; i < out_at; ++i) EXPECT_EQ(std::uint8_t(chars[i]), kGuard);

        std::vector<char> letters(in_at, 'A');
        letters.insert(letters.end(), text.begin(), text.end());
        std::vector<std::uint8_t> bytes(out_at + length + 1, kGuard);
        std::int32_t n = -1;
        ASSERT_EQ(base64_decode(&bytes[out_at], &n, &letters[in_at], std::int32_t(text.size())), 0);
        // The first "=" of a padded text ends it just after the last byte's bits.
        ASSERT_EQ(n, std::int32_t(length));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + std::ptrdiff_t(out_at)));
        EXPECT_EQ(bytes[out_at + length], 0);
        for (std::size_t i = 0; i < out_at; ++i) EXPECT_EQ(bytes[i], kGuard);
      }
    }
  }
}

}  // namespace
