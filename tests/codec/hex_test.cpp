#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/md5.h"
#include "codec/sha1.h"

namespace {

// Bytes below 16 need their leading "0"; a..f must come out lowercase.
constexpr std::uint8_t kSha1Bytes[SHA1_DIGEST_SIZE] = {
    0x00, 0x01, 0x0a, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xcd, 0xef,
    0xf0, 0xff, 0x09, 0x90, 0x3c, 0xc3, 0x5a, 0xa5, 0x06, 0x60};
constexpr const char* kSha1Text = "00010a0f107f80abcdeff0ff09903cc35aa50660";

TEST(DigestHex, Sha1RendersLowercaseWithLeadingZeros) {
  char text[SHA1_DIGEST_SIZE * 2 + 4];
  std::memset(text, 'X', sizeof text);
  char* end = sha1_hex(kSha1Bytes, text);
  EXPECT_EQ(std::string(text), kSha1Text);
  EXPECT_EQ(end, text + 40);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(text[41], 'X');
}

TEST(DigestHex, Md5RendersLowercaseWithLeadingZeros) {
  char text[MD5_DIGEST_SIZE * 2 + 4];
  std::memset(text, 'X', sizeof text);
  char* end = md5_hex(kSha1Bytes, text);  // the first 16 bytes
  EXPECT_EQ(std::string(text), std::string(kSha1Text, 32));
  EXPECT_EQ(end, text + 32);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(text[33], 'X');
}

TEST(DigestHex, RealDigestsRender) {
  std::uint8_t sha[SHA1_DIGEST_SIZE];
  std::uint8_t md[MD5_DIGEST_SIZE];
  ASSERT_EQ(sha1_digest("abc", 3, sha), 0);
  ASSERT_EQ(md5_digest("abc", 3, md), 0);
  char text[41];
  sha1_hex(sha, text);
  EXPECT_STREQ(text, "a9993e364706816aba3e25717850c26c9cd0d89d");
  md5_hex(md, text);
  EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DigestHex, NullGivesAnEmptyTextAndWritesNothing) {
  char text[41];
  std::memset(text, 'X', sizeof text);
  for (char* result : {sha1_hex(nullptr, text), sha1_hex(kSha1Bytes, nullptr),
                       md5_hex(nullptr, text), md5_hex(kSha1Bytes, nullptr)}) {
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, '\0');
    EXPECT_TRUE(result < text || result >= text + sizeof text);
  }
  for (char c : text) EXPECT_EQ(c, 'X');
}

}  // namespace
