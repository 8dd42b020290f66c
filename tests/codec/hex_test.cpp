// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "codec/hex.h"
#include "codec/md5.h"
#include "codec/sha1.h"

namespace {

// Bytes below 16 need their leading "0"; a..f must come out lowercase.
constexpr std::uint8_t kBytes[20] = {0x00, 0x01, 0x0a, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xcd, 0xef,
                                     0xf0, 0xff, 0x09, 0x90, 0x3c, 0xc3, 0x5a, 0xa5, 0x06, 0x60};
// Two characters for each byte of kBytes, in the same order, so the first 2 * size characters are
// the expected text for a prefix of size bytes.
constexpr const char* kText = "00010a0f107f80abcdeff0ff09903cc35aa50660";

TEST(Hex, RendersLowercaseWithLeadingZerosAndStopsAtTheNul) {
  // A SHA-1 digest's length, an MD5 digest's, one byte and none.
  for (std::size_t size : {std::size_t{20}, std::size_t{16}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    // The longest case takes 40 digits and a NUL; the spare bytes keep text[2 * size + 1], index
    // 41 at size 20, inside the array.
    char text[2 * 20 + 4];
    std::memset(text, 'X', sizeof text);
    char* end = hex_lower(kBytes, size, text);
    EXPECT_EQ(std::string(text), std::string(kText, 2 * size));
    EXPECT_EQ(end, text + 2 * size);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(text[2 * size + 1], 'X');  // nothing past the NUL
  }
}

TEST(Hex, EveryByteValue) {
  std::uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  char text[513];
  hex_lower(all, sizeof all, text);
  for (int i = 0; i < 256; ++i) {
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02x", i);
    ASSERT_EQ(std::string(text + 2 * i, 2), expected) << "byte " << i;
  }
}

TEST(Hex, RealDigestsRenderAsTheStandardVectors) {
  std::uint8_t sha[SHA1_DIGEST_SIZE];
  std::uint8_t md[MD5_DIGEST_SIZE];
  ASSERT_EQ(sha1_digest("abc", 3, sha), 0);
  ASSERT_EQ(md5_digest("abc", 3, md), 0);
  // Sized for the longer digest: 2 * 20 digits and the NUL. The MD5 text then overwrites its
  // start, and its own NUL at index 32 keeps the leftover SHA-1 digits out of the comparison.
  char text[41];
  hex_lower(sha, sizeof sha, text);
  EXPECT_STREQ(text, "a9993e364706816aba3e25717850c26c9cd0d89d");  // FIPS 180-1
  hex_lower(md, sizeof md, text);
  EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321
}

TEST(Hex, NullGivesAnEmptyTextAndWritesNothing) {
  char text[41];
  std::memset(text, 'X', sizeof text);
  // One call lacks the bytes, the other the output. Both must still return a readable empty
  // string, and it must lie outside text, so a caller can print the result without checking it.
  for (char* result : {hex_lower(nullptr, 20, text), hex_lower(kBytes, 20, nullptr)}) {
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, '\0');
    EXPECT_TRUE(result < text || result >= text + sizeof text);
  }
  for (char c : text) EXPECT_EQ(c, 'X');
}

}  // namespace
