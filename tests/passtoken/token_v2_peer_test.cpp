// SPDX-License-Identifier: Apache-2.0
// Version-2 passtokens against an independent computation: OpenSSL's
// HMAC-SHA-256 over the length-prefixed encoding assembled here, and
// OpenSSL's base64 for the text.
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
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using peer::Bytes;
using peer::decode;
using peer::encode;

void field(Bytes& message, const void* data, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  message.insert(message.end(), prefix, prefix + 4);
  const std::size_t at = message.size();
  message.resize(at + length);
  if (length != 0) std::memcpy(message.data() + at, data, length);
}

// The token as this test expects it from the head (block bytes 0-7) of the
// token under test and the inputs it was made from.
std::string expected_v2(const std::string& user, const std::string& group, const Bytes& head,
                        const Bytes& key) {
  Bytes message;
  field(message, "QVESM-PT-v2", 11);
  field(message, user.data(), user.size());
  field(message, group.data(), group.size());
  field(message, head.data(), 8);
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac,
       &mac_length);
  EXPECT_EQ(mac_length, 32u);
  Bytes block(24);
  std::memcpy(block.data(), head.data(), 8);
  std::memcpy(block.data() + 8, mac, 16);
  return "QV-2:" + group + std::string(8 - group.size(), '+') + ":" + encode(block) + ":";
}

class TokenV2Peer : public fake::Facility {
 protected:
  void SetUp() override {
    fake::Facility::SetUp();
    test_pt().settings.token_version = 2;
  }
  std::string make(const std::string& user, const std::string& group, int other_user) {
    return peer::make_token(user, group, other_user);
  }
  char group_[9] = {};
  int flag_ = -1;
};

TEST_F(TokenV2Peer, MatchesOpenSslHmacForUsersGroupsAndKeys) {
  const Bytes long_key(300, 0xA5);  // longer than a block: HMAC hashes it first
  const std::string byte_key = std::string("\x00\xff key with NUL", 15);
  struct Case {
    std::string user, group;
    int other_user;
    Bytes key;
  } cases[] = {
      {"alice", "ABC", 0, Bytes{'k', 'e', 'y'}},
      {"alice", "", 1, Bytes{'k', 'e', 'y'}},
      {"J\xC3\xBCrgen", "STAFF", 0, Bytes(64, 'x')},       // UTF-8 name, a block-sized key
      {"\xE5\xB1\xB1\xE7\x94\xB0", "ADMIN", 1, long_key},  // non-ASCII name, a long key
      {"Bob.Smith@corp.example", "ABCDEFGH", 0, Bytes(byte_key.begin(), byte_key.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.group);
    ASSERT_EQ(pt_set_key(test_pt(), c.key.data(), static_cast<std::uint32_t>(c.key.size())), 0);
    const std::string text = make(c.user, c.group, c.other_user);
    ASSERT_EQ(text.size(), 47u);
    const Bytes block = decode(text.substr(14, 32));
    ASSERT_EQ(block.size(), 24u);
    EXPECT_EQ(block[7], c.other_user);
    EXPECT_EQ(text, expected_v2(c.user, c.group, Bytes(block.begin(), block.begin() + 8), c.key));
    EXPECT_EQ(pt_check_token(test_pt(), text.c_str(), c.user.c_str(), group_, &flag_), 0);
    EXPECT_EQ(group_, c.group);
    EXPECT_EQ(flag_, c.other_user);
  }
}

TEST_F(TokenV2Peer, ATokenBuiltByThePeerVerifiesAndAnAlteredOneDoesNot) {
  const Bytes key{'p', 'e', 'e', 'r'};
  ASSERT_EQ(pt_set_key(test_pt(), key.data(), 4), 0);
  const auto t = static_cast<std::uint32_t>(fake::g_clock - 5);
  const Bytes head{static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
                   static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t), 0x12, 0x34,
                   0, 0};
  const std::string user = "Zo\xC3\xAB";
  const std::string text = expected_v2(user, "OPS", head, key);
  EXPECT_EQ(pt_check_token(test_pt(), text.c_str(), user.c_str(), group_, &flag_), 0);
  // The same MAC for another user, another group or as version 1 fails.
  EXPECT_EQ(pt_check_token(test_pt(), text.c_str(), "Zoe", group_, &flag_), 16);
  std::string other_group = text;
  other_group[5] = 'X';
  EXPECT_EQ(pt_check_token(test_pt(), other_group.c_str(), user.c_str(), group_, &flag_), 16);
  std::string as_v1 = text;
  as_v1[3] = '1';
  EXPECT_EQ(pt_check_token(test_pt(), as_v1.c_str(), user.c_str(), group_, &flag_), 16);
}

// Block byte 6 is the key id, under the MAC: id 0 gives the tokens made
// before ids byte for byte (the peer builds them with 0 there), and another
// id is what the peer signs too.
TEST_F(TokenV2Peer, TheKeyIdIsBlockByteSixAndIsSigned) {
  const Bytes key{'r', 'o', 'l', 'l'};
  const auto t = static_cast<std::uint32_t>(fake::g_clock - 3);
  auto head = [t](std::uint8_t id) {
    return Bytes{static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
                 static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t), 0x56, 0x78, id,
                 0};
  };
  struct Case {
    std::uint8_t made_id, held_id;
    int result;
  } cases[] = {{0, 0, 0}, {7, 7, 0}, {255, 255, 0}, {7, 0, PT_TOKEN_UNKNOWN_KEY},
               {0, 7, PT_TOKEN_UNKNOWN_KEY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.made_id) + " held as " + std::to_string(c.held_id));
    ASSERT_EQ(pt_set_key(test_pt(), key.data(), 4, c.made_id), 0);
    const std::string made = make("alice", "OPS", 0);
    const Bytes block = decode(made.substr(14, 32));
    ASSERT_EQ(block.size(), 24u);
    EXPECT_EQ(block[6], c.made_id);
    EXPECT_EQ(made, expected_v2("alice", "OPS", Bytes(block.begin(), block.begin() + 8), key));

    ASSERT_EQ(pt_set_key(test_pt(), key.data(), 4, c.held_id), 0);
    const std::string peer_made = expected_v2("alice", "OPS", head(c.made_id), key);
    EXPECT_EQ(pt_check_token(test_pt(), peer_made.c_str(), "alice", group_, &flag_), c.result);
  }
  // The id is signed: a token whose byte 6 is changed to the id held fails
  // its digest rather than passing for the held key's.
  ASSERT_EQ(pt_set_key(test_pt(), key.data(), 4, 7), 0);
  Bytes block = decode(expected_v2("alice", "OPS", head(0), key).substr(14, 32));
  block[6] = 7;
  const std::string moved = "QV-2:OPS+++++:" + encode(block) + ":";
  EXPECT_EQ(pt_check_token(test_pt(), moved.c_str(), "alice", group_, &flag_), PT_TOKEN_MISMATCH);
}

TEST_F(TokenV2Peer, AGroupLongerThanATokenCarriesIsNotMade) {
  fake::Request request;
  EXPECT_EQ(pt_create_token(test_pt(), request.get(), "alice", "LONGGROUPNAME", 0), PT_TOKEN_BAD_GROUP);
  EXPECT_EQ(qv_req_data(request.get()), nullptr);
  EXPECT_EQ(qv_req_data_length(request.get()), 0u);
}

}  // namespace
