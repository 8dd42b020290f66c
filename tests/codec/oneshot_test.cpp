// SPDX-License-Identifier: Apache-2.0
// The one-shot digests share their contract: 2 for a missing argument, 11
// when the context cannot be allocated, and in neither case a byte written;
// on success exactly the digest's bytes are written.
#include "codec/md5.h"
#include "codec/sha1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "codec_test_util.h"
#include "platform/alloc.h"

namespace {

using codec_test::hex_of;

// Runs the same checks over SHA-1 and MD5 by calling each through a function pointer in a table
// row, which gtest hands to the tests as their parameter. Output buffers start filled with 0xA5,
// so a stray write shows. The allocation failure switch is not part of the fixture object, so
// TearDown turns it off after each test, even if an assertion ended that test early.
struct OneShot {
  const char* name;
  int (*digest)(const void*, std::uint32_t, std::uint8_t*);
  std::size_t size;
  const char* abc;  // the digest of "abc"
};

// Lambdas without captures convert to plain function pointers. A new row's digest must fit the
// 32-byte buffers of the tests.
const OneShot one_shots[] = {
    {"sha1", [](const void* d, std::uint32_t n, std::uint8_t* out) { return sha1_digest(d, n, out); },
     SHA1_DIGEST_SIZE, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"md5", [](const void* d, std::uint32_t n, std::uint8_t* out) { return md5_digest(d, n, out); },
     MD5_DIGEST_SIZE, "900150983cd24fb0d6963f7d28e17f72"},
};

class OneShotDigest : public testing::TestWithParam<OneShot> {
 protected:
  void TearDown() override { plat_test_fail_alloc(0); }
};

TEST_P(OneShotDigest, NullArgumentsGiveTwo) {
  const OneShot& d = GetParam();
  std::uint8_t out[32];
  std::memset(out, 0xA5, sizeof out);
  // Null data is refused even at length 0, where nothing would be read.
  EXPECT_EQ(d.digest(nullptr, 0, out), 2);
  EXPECT_EQ(d.digest(nullptr, 3, out), 2);
  EXPECT_EQ(d.digest("abc", 3, nullptr), 2);
  for (std::uint8_t b : out) EXPECT_EQ(b, 0xA5);
}

TEST_P(OneShotDigest, NoMemoryGivesElevenAndWritesNothing) {
  const OneShot& d = GetParam();
  std::uint8_t out[32];
  std::memset(out, 0xA5, sizeof out);
  plat_test_fail_alloc(1);
  EXPECT_EQ(d.digest("abc", 3, out), 11);
  EXPECT_EQ(plat_test_alloc_count(), 1);
  plat_test_fail_alloc(0);
  for (std::uint8_t b : out) EXPECT_EQ(b, 0xA5);
}

TEST_P(OneShotDigest, WritesOnlyItsDigestBytes) {
  const OneShot& d = GetParam();
  std::uint8_t out[40];
  std::memset(out, 0xA5, sizeof out);
  // Starting 4 bytes in leaves guard bytes on both sides: for MD5, 4 before and 40 - 4 - 16 = 20
  // after.
  ASSERT_EQ(d.digest("abc", 3, out + 4), 0);
  EXPECT_EQ(hex_of(out + 4, d.size), d.abc);
  for (std::size_t i = 0; i < sizeof out; ++i) {
    if (i < 4 || i >= 4 + d.size) {
      EXPECT_EQ(out[i], 0xA5) << "byte " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Digests, OneShotDigest, testing::ValuesIn(one_shots),
                         [](const testing::TestParamInfo<OneShot>& param) {
                           // gtest needs these suffixes to be unique and made of letters, digits
                           // or underscores.
                           return std::string(param.param.name);
                         });

}  // namespace
