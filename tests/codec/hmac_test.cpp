// SPDX-License-Identifier: Apache-2.0
// HMAC-SHA-256 on every SHA-256 compression path: every RFC 4231 test case,
// whole, streamed in every split, byte by byte and from unaligned memory; and
// the context's contract, including that its keyed state is wiped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/hmac.h"
#include "codec/sha256_compress.h"
#include "codec_test_util.h"
#include "digest_path_util.h"

namespace {

using codec_test::bytes_of;
using codec_test::hex_of;

// Checks HMAC-SHA-256 against published tags and then checks the rules of its context. The vector
// tests take their rows from cases() and run under a fixture that forces one compression path
// before each test. They reach the same tags by the one-shot call, by init, input and result
// through streamed(), by copies of a keyed context, and by padding in the caller's buffer. The
// contract tests run once, on the path chosen at run time, and cover refused arguments, untouched
// outputs and the wiped context.
struct Case {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  const char* mac;  // hex; case 5 gives only the first 16 bytes
};

std::vector<std::uint8_t> run(std::size_t size, std::uint8_t byte) {
  return std::vector<std::uint8_t>(size, byte);
}

// Both ends are included: 0x01 to 0x19 gives 25 bytes. The counter is wider than a byte, so the
// loop would still end with to at 0xFF.
std::vector<std::uint8_t> counting(std::uint8_t from, std::uint8_t to) {
  std::vector<std::uint8_t> out;
  for (unsigned b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// RFC 4231, section 4: test cases 1 to 7. Case 5 is truncated to 128 bits;
// cases 6 and 7 use a 131-byte key, which is hashed before use.
const std::vector<Case>& cases() {
  // Built on the first call and kept for the whole run, so the references that tests take to
  // single rows stay valid.
  static const std::vector<Case> c = {
      {"case1", run(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case3", run(20, 0xaa), run(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case4", counting(0x01, 0x19), run(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case5", run(20, 0x0c), bytes_of("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"case6", run(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case7", run(131, 0xaa),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  return c;
}

// The tag's hex cut to the length the case gives.
std::string cut(const std::uint8_t mac[HMAC_SHA256_SIZE], const char* expected) {
  // The parameter is really a pointer, so sizeof mac would give the pointer's size; the length has
  // to come from the constant. For case 5 the expected text has 32 characters, which keeps the
  // first 16 bytes of the tag.
  return hex_of(mac, sizeof(std::uint8_t) * HMAC_SHA256_SIZE).substr(0, std::strlen(expected));
}

// Feeds data in pieces that end at each cut, then the rest. Cuts must ascend and not exceed size:
// with 8 bytes and the cut 3, the pieces are bytes 0 to 2 and 3 to 7. A cut at 0 or at size makes
// one piece empty, which input must accept.
std::string streamed(const std::vector<std::uint8_t>& key, const std::uint8_t* data,
                     std::size_t size, const std::vector<std::size_t>& cuts, const char* expected) {
  HmacSha256Context context;
  // EXPECT is used here because the ASSERT macros return without a value and so cannot stand in a
  // function that returns a string.
  EXPECT_EQ(hmac_sha256_init(&context, key.data(), static_cast<std::uint32_t>(key.size())),
            HMAC_OK);
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    EXPECT_EQ(hmac_sha256_input(&context, data + at, static_cast<std::uint32_t>(c - at)), HMAC_OK);
    at = c;
  }
  EXPECT_EQ(hmac_sha256_input(&context, data + at, static_cast<std::uint32_t>(size - at)),
            HMAC_OK);
  std::uint8_t mac[HMAC_SHA256_SIZE];
  EXPECT_EQ(hmac_sha256_result(&context, mac), HMAC_OK);
  return cut(mac, expected);
}

// Adds nothing to the base; it gives these tests a suite name of their own, which the
// instantiation below refers to.
class HmacVectors : public codec_test::OnEachSha256Path {};

TEST_P(HmacVectors, OneShotWithKeyAndDataAtEveryAlignment) {
  for (const auto& c : cases()) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      // Key and data are shifted together by 0 to 3 bytes from the start of their blocks, so the
      // code under test also sees addresses that are not word-aligned.
      std::vector<std::uint8_t> key(c.key.size() + offset), data(c.data.size() + offset);
      std::memcpy(key.data() + offset, c.key.data(), c.key.size());
      std::memcpy(data.data() + offset, c.data.data(), c.data.size());
      std::uint8_t mac[HMAC_SHA256_SIZE];
      ASSERT_EQ(hmac_sha256(key.data() + offset, static_cast<std::uint32_t>(c.key.size()),
                            data.data() + offset, static_cast<std::uint32_t>(c.data.size()), mac),
                0);
      EXPECT_EQ(cut(mac, c.mac), c.mac) << c.name << " at offset " << offset;
    }
  }
}

TEST_P(HmacVectors, StreamedSplitAtEveryOffsetAndByteByByte) {
  for (const auto& c : cases()) {
    for (std::size_t at = 0; at <= c.data.size(); ++at) {
      ASSERT_EQ(streamed(c.key, c.data.data(), c.data.size(), {at}, c.mac), c.mac)
          << c.name << " cut at " << at;
    }
    std::vector<std::size_t> every_byte;
    // Cuts run from 1 to size - 1; the last byte is fed by the final input call in streamed().
    for (std::size_t at = 1; at < c.data.size(); ++at) every_byte.push_back(at);
    EXPECT_EQ(streamed(c.key, c.data.data(), c.data.size(), every_byte, c.mac), c.mac)
        << c.name << " one byte at a time";
  }
}

TEST_P(HmacVectors, AKeyedContextCopiedServesSeveralMessages) {
  // Keying once and copying the context is how a verifier reuses one key.
  const Case& first = cases()[2];
  // Cases 3 and 5, counted from zero here. Both keys have 20 bytes, which the literal lengths
  // below depend on.
  const Case& second = cases()[4];
  ASSERT_EQ(first.key.size(), second.key.size());
  HmacSha256Context keyed;
  ASSERT_EQ(hmac_sha256_init(&keyed, first.key.data(), 20), HMAC_OK);
  for (int round = 0; round < 2; ++round) {
    // Only the copy is fed and finished. Finishing wipes a context, so using keyed itself would
    // leave nothing for the second round.
    HmacSha256Context copy = keyed;
    ASSERT_EQ(hmac_sha256_input(&copy, first.data.data(),
                                static_cast<std::uint32_t>(first.data.size())),
              HMAC_OK);
    std::uint8_t mac[HMAC_SHA256_SIZE];
    ASSERT_EQ(hmac_sha256_result(&copy, mac), HMAC_OK);
    EXPECT_EQ(cut(mac, first.mac), first.mac) << "round " << round;
  }
  // A key of 0x0c bytes does not match one of 0xaa bytes: the copy kept its own key.
  HmacSha256Context other;
  ASSERT_EQ(hmac_sha256_init(&other, second.key.data(), 20), HMAC_OK);
  ASSERT_EQ(hmac_sha256_input(&other, second.data.data(),
                              static_cast<std::uint32_t>(second.data.size())),
            HMAC_OK);
  std::uint8_t mac[HMAC_SHA256_SIZE];
  ASSERT_EQ(hmac_sha256_result(&other, mac), HMAC_OK);
  EXPECT_EQ(cut(mac, second.mac), second.mac);
}

TEST_P(HmacVectors, PaddedInPlaceUnderAKeyedContextLeftAsItIs) {
  for (const auto& c : cases()) {
    HmacSha256Context keyed;
    ASSERT_EQ(hmac_sha256_init(&keyed, c.key.data(), static_cast<std::uint32_t>(c.key.size())),
              HMAC_OK);
    // A snapshot to compare with after both rounds, since a changed context could still have given
    // the right tag in the first.
    const HmacSha256Context before = keyed;
    // Twice from the same context: it is read, never advanced.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::uint8_t> buffer(c.data);
      // Grows the copy to whole blocks, so the padding fits behind the message. Each round starts
      // from a new copy because the call works in this buffer.
      buffer.resize(sha256_padded_size(c.data.size()));
      std::uint8_t mac[HMAC_SHA256_SIZE];
      ASSERT_EQ(hmac_sha256_padded(&keyed, buffer.data(), c.data.size(), buffer.size(), mac),
                HMAC_OK);
      EXPECT_EQ(cut(mac, c.mac), c.mac) << c.name << ", round " << round;
    }
    EXPECT_EQ(std::memcmp(&keyed, &before, sizeof keyed), 0) << c.name;
  }
}

QVESM_ON_EACH_PATH(HmacVectors, Sha256Path);

TEST(HmacContract, PaddedRefusesWhatItCannotServeAndWritesNothing) {
  // Only the first byte is 0x0b and the rest are zero; no tag is compared here, so the key's value
  // does not matter.
  const std::uint8_t key[20] = {0x0b};
  HmacSha256Context keyed;
  ASSERT_EQ(hmac_sha256_init(&keyed, key, sizeof key), HMAC_OK);
  // Three bytes leave a block partly filled, and the padded call can only continue from a context
  // that has been keyed and fed nothing since.
  HmacSha256Context part_fed = keyed;
  ASSERT_EQ(hmac_sha256_input(&part_fed, key, 3), HMAC_OK);
  HmacSha256Context unkeyed{};
  std::uint8_t buffer[128] = {'H', 'i'};
  std::uint8_t mac[HMAC_SHA256_SIZE];
  std::memset(mac, 0xA5, sizeof mac);
  // SHA-256 padding needs at least 9 bytes, a 0x80 byte and an 8-byte length. A message of 56
  // bytes therefore needs 65 and does not fit in 64, while one of 2 bytes does, so those rows fail
  // only for the reason they name.
  const struct {
    const char* what;
    const HmacSha256Context* context;
    std::uint8_t* buffer;
    std::size_t length, capacity;
    int code;
  } cases[] = {{"no context", nullptr, buffer, 2, 64, HMAC_NULL},
               {"no buffer", &keyed, nullptr, 2, 64, HMAC_NULL},
               {"not keyed", &unkeyed, buffer, 2, 64, HMAC_STATE_ERROR},
               {"fed part of a block", &part_fed, buffer, 2, 64, HMAC_STATE_ERROR},
               {"no room for the padding", &keyed, buffer, 56, 64, HMAC_TOO_LONG},
               {"message longer than its buffer", &keyed, buffer, 129, 128, HMAC_TOO_LONG}};
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_sha256_padded(c.context, c.buffer, c.length, c.capacity, mac), c.code)
        << c.what;
  }
  // Stands apart from the table because the loop passes a real mac every time, to be checked for
  // writes afterwards.
  EXPECT_EQ(hmac_sha256_padded(&keyed, buffer, 2, 64, nullptr), HMAC_NULL);
  for (std::uint8_t b : mac) ASSERT_EQ(b, 0xA5);
  EXPECT_EQ(buffer[0], 'H');
  // The first padding byte would have landed here, right behind the two message bytes.
  EXPECT_EQ(buffer[2], 0);
}

TEST(HmacContract, AnEmptyKeyMayBeNullAndEqualsAZeroLengthKey) {
  // Python: hmac.new(b"", b"", hashlib.sha256).hexdigest()
  const char* expected = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";
  // Gives zero-length arguments a real address: a null key is accepted with length 0, but null
  // data is refused even then.
  const std::uint8_t nothing = 0;
  std::uint8_t mac[HMAC_SHA256_SIZE];
  ASSERT_EQ(hmac_sha256(nullptr, 0, &nothing, 0, mac), 0);
  EXPECT_EQ(hex_of(mac, sizeof mac), expected);
  ASSERT_EQ(hmac_sha256(&nothing, 0, &nothing, 0, mac), 0);
  EXPECT_EQ(hex_of(mac, sizeof mac), expected);
}

TEST(HmacContract, NullArgumentsAreRefused) {
  const std::uint8_t byte = 1;
  std::uint8_t mac[HMAC_SHA256_SIZE];
  HmacSha256Context context;
  EXPECT_EQ(hmac_sha256_init(nullptr, &byte, 1), HMAC_NULL);
  EXPECT_EQ(hmac_sha256_init(&context, nullptr, 1), HMAC_NULL);
  // The context has no initializer, so this result depends on the refused init having marked it as
  // unkeyed.
  EXPECT_EQ(hmac_sha256_input(&context, &byte, 1), HMAC_STATE_ERROR) << "refused init leaves it unset";
  ASSERT_EQ(hmac_sha256_init(&context, &byte, 1), HMAC_OK);
  EXPECT_EQ(hmac_sha256_input(nullptr, &byte, 1), HMAC_NULL);
  EXPECT_EQ(hmac_sha256_input(&context, nullptr, 1), HMAC_NULL);
  EXPECT_EQ(hmac_sha256_result(nullptr, mac), HMAC_NULL);
  EXPECT_EQ(hmac_sha256_result(&context, nullptr), HMAC_NULL);
  EXPECT_EQ(hmac_sha256(nullptr, 1, &byte, 1, mac), 2);
  EXPECT_EQ(hmac_sha256(&byte, 1, nullptr, 0, mac), 2);
  EXPECT_EQ(hmac_sha256(&byte, 1, &byte, 1, nullptr), 2);
}

TEST(HmacContract, TheResultWipesTheKeyedStateAndEndsTheContext) {
  // Case 6, whose 131-byte key exceeds the 64-byte block. Its expected tag is complete, so the
  // comparison below needs no cut().
  const Case& c = cases()[5];  // the long key, hashed first
  HmacSha256Context context;
  ASSERT_EQ(hmac_sha256_init(&context, c.key.data(), static_cast<std::uint32_t>(c.key.size())),
            HMAC_OK);
  ASSERT_EQ(hmac_sha256_input(&context, c.data.data(), static_cast<std::uint32_t>(c.data.size())),
            HMAC_OK);
  std::uint8_t mac[HMAC_SHA256_SIZE];
  ASSERT_EQ(hmac_sha256_result(&context, mac), HMAC_OK);
  EXPECT_EQ(hex_of(mac, sizeof mac), c.mac);

  // The whole object must be zero, not just the chaining words, so any field added to the context
  // has to be wiped as well.
  std::vector<std::uint8_t> zeros(sizeof context, 0);
  EXPECT_EQ(std::memcmp(&context, zeros.data(), sizeof context), 0)
      << "key-derived chaining words left behind";
  EXPECT_EQ(hmac_sha256_input(&context, c.data.data(), 1), HMAC_STATE_ERROR);
  // Replaces the valid tag with a marker, so that a write by the refused second call would show.
  std::memset(mac, 0xEE, sizeof mac);
  EXPECT_EQ(hmac_sha256_result(&context, mac), HMAC_STATE_ERROR);
  EXPECT_EQ(mac[0], 0xEE) << "nothing is written after the end";
}

}  // namespace
