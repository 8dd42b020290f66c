// SPDX-License-Identifier: Apache-2.0
// Passtokens against an independent computation: OpenSSL's SHA-1 over the
// digest input assembled here, and OpenSSL's base64 for the text.
#include "tests/passtoken/test_facility.h"
#include "fake_services.h"
#include "fixture.h"
#include "peer_support.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include <qvesm/records.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using peer::Bytes;
using peer::decode;
using peer::encode;

// The token as this test expects it, from the time, random and flag bytes of
// the token under test and the inputs it was made from.
std::string expected_token(const std::string& user, const std::string& group, const Bytes& head,
                           const Bytes& key) {
  // The group always counts as 8 characters: "LONGGROUPNAME" is cut to "LONGGROU" and "ABC" is
  // filled up. The digest fills with spaces, the token text with '+'.
  const std::string field = group.substr(0, 8);
  const std::string padded = field + std::string(8 - field.size(), ' ');
  std::uint8_t sha[EVP_MAX_MD_SIZE];
  unsigned sha_length = 0;
  // The order of the updates is part of the format: user, group, head, key, with no separator or
  // NUL between them. The input is thus user + 16 + key bytes long.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  EVP_DigestUpdate(context, user.data(), user.size());
  EVP_DigestUpdate(context, padded.data(), 8);
  // Reads 8 bytes whatever the size of head, so callers must pass at least that many; a whole
  // decoded block of 24 will do.
  EVP_DigestUpdate(context, head.data(), 8);
  EVP_DigestUpdate(context, key.data(), key.size());
  EVP_DigestFinal_ex(context, sha, &sha_length);
  EVP_MD_CTX_free(context);
  EXPECT_EQ(sha_length, 20u);
  // The 8 head bytes and the first 16 of the 20 digest bytes. As 24 is a multiple of 3, the base64
  // text is 32 characters without '='.
  Bytes block(24);
  std::memcpy(block.data(), head.data(), 8);
  std::memcpy(block.data() + 8, sha, 16);
  return "QV-1:" + field + std::string(8 - field.size(), '+') + ":" + encode(block) + ":";
}

class TokenPeer : public fake::Facility {
 protected:
  std::string make(const std::string& user, const std::string& group, int other_user) {
    return peer::make_token(user, group, other_user);
  }
  // Returns a copy of the key that is current at the time of the call.
  Bytes key() const { return Bytes(test_pt().keys[PT_SLOT_CURRENT].bytes, test_pt().keys[PT_SLOT_CURRENT].bytes + test_pt().keys[PT_SLOT_CURRENT].length); }
};

TEST_F(TokenPeer, MatchesTheIndependentComputation) {
  // The lengths noted below are user + 16 + 41, so 70 characters give 127.
  struct Case {
    std::string user, group;
    int other_user;
  } cases[] = {
      {"alice", "ABC", 0},           {"alice", "", 0},
      {"alice", "LONGGROUPNAME", 1}, {"Bob.Smith@corp.example", "STAFF", 0},
      {std::string(70, 'x'), "ABC", 0},   // input of 127 bytes with the 41-byte default key
      {std::string(71, 'x'), "ABC", 0},   // 128
      {std::string(72, 'x'), "ABC", 1},   // 129: allocated input
      {std::string(300, 'y'), "", 0},
  };
  ASSERT_EQ(test_pt().keys[PT_SLOT_CURRENT].length, 41u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.size());
    SCOPED_TRACE(c.group);
    // Gives the time four different bytes, stored highest first: for "alice" it is 0x1234567d, and
    // the block starts 12 34 56 7d.
    fake::g_clock = 0x12345678 + static_cast<std::int64_t>(c.user.size());
    const std::string text = make(c.user, c.group, c.other_user);
    // 5 for "QV-1:", 8 for the group, a colon, 32 of base64 and a last colon make 47, which puts
    // the base64 at offset 14. Checked first because substr throws when the text is shorter than
    // its offset.
    ASSERT_EQ(text.size(), 47u);
    const Bytes block = decode(text.substr(14, 32));
    ASSERT_EQ(block.size(), 24u);
    const auto t = static_cast<std::uint32_t>(fake::g_clock);
    EXPECT_EQ(block[0], t >> 24);
    EXPECT_EQ(block[1], (t >> 16) & 0xff);
    EXPECT_EQ(block[2], (t >> 8) & 0xff);
    EXPECT_EQ(block[3], t & 0xff);
    EXPECT_EQ(block[6], 0);
    EXPECT_EQ(block[7], c.other_user);
    // Bytes 4 and 5 are random and cannot be predicted, so the expected token borrows the head of
    // the real one. That is why the time and flag bytes are checked on their own above.
    EXPECT_EQ(text, expected_token(c.user, c.group, block, key()));
  }
}

TEST_F(TokenPeer, ConfiguredKeysOfSeveralLengths) {
  // user + 16 + key = 127, 128, 129 with a fixed user of 10 bytes.
  const std::string user = "0123456789";
  for (std::size_t key_length : {1u, 101u, 102u, 103u, 500u}) {
    SCOPED_TRACE(key_length);
    Bytes k(key_length);
    // Byte 73 is 73 * 7 + 1 = 512, stored as 0, so all but the shortest key contain a NUL and must
    // be used by length.
    for (std::size_t i = 0; i < key_length; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_EQ(pt_set_key(test_pt(), k.data(), static_cast<std::uint32_t>(key_length)), 0);
    const std::string text = make(user, "GRP", 0);
    const Bytes block = decode(text.substr(14, 32));
    ASSERT_EQ(block.size(), 24u);
    // Compares with k, not key(), so the digest must use exactly the bytes passed to pt_set_key.
    EXPECT_EQ(text, expected_token(user, "GRP", block, k));
  }
}

TEST_F(TokenPeer, AcceptsATokenBuiltIndependently) {
  // Verification recomputes the same construction: a token made here is valid.
  const Bytes head = {0x65, 0x53, 0xf1, 0x00, 0xab, 0xcd, 0x00, 0x00};
  // The head carries the time 0x6553f100, so the token is ten seconds old when checked.
  fake::g_clock = 0x6553f100 + 10;
  const std::string text = expected_token("carol", "OPS", head, key());
  // Room for 8 characters and a NUL; the group comes back without its filling, "OPS" and not
  // "OPS+++++".
  char group[9];
  // Starts at -1, so the 0 expected below must have been written by the check.
  int flag = -1;
  EXPECT_EQ(pt_check_token(test_pt(), text.c_str(), "carol", group, &flag), 0);
  EXPECT_STREQ(group, "OPS");
  EXPECT_EQ(flag, 0);
}

}  // namespace
