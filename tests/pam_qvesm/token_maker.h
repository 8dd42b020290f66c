// SPDX-License-Identifier: Apache-2.0
// Passtokens made independently of this project's codec: the documented
// layout (passtoken/token.h) with OpenSSL's SHA-1, HMAC-SHA-256 and base64,
// for the tests and the benchmark of pam_qvesm.
#pragma once
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace token_maker {

namespace detail {

inline void stamp(unsigned char block[24], std::int64_t when, int other_user) {
  const auto t = static_cast<std::uint32_t>(when);
  block[0] = static_cast<unsigned char>(t >> 24);
  block[1] = static_cast<unsigned char>(t >> 16);
  block[2] = static_cast<unsigned char>(t >> 8);
  block[3] = static_cast<unsigned char>(t);
  block[4] = 0x5A;
  block[5] = 0xC3;
  block[6] = 0;
  block[7] = static_cast<unsigned char>(other_user);
}

inline std::string text(char version, const std::string& group, const unsigned char block[24]) {
  unsigned char code[33] = {};
  EVP_EncodeBlock(code, block, 24);
  std::string fill = group.substr(0, 8);
  fill.resize(8, '+');
  return std::string("QV-") + version + ":" + fill + ":" +
         std::string(reinterpret_cast<const char*>(code), 32) + ":";
}

// A 4-byte big-endian length, then the bytes.
inline std::string field(const std::string& bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + bytes;
}

}  // namespace detail

// Version 2: the first 16 bytes of HMAC-SHA-256 under the key over the
// length-prefixed label "QVESM-PT-v2", user, group as given and block bytes 0-7.
inline std::string make_v2(const std::string& user, const std::string& group, std::int64_t when,
                           int other_user, const std::string& key) {
  unsigned char block[24] = {};
  detail::stamp(block, when, other_user);
  const std::string message = detail::field("QVESM-PT-v2") + detail::field(user) +
                              detail::field(group) +
                              detail::field(std::string(reinterpret_cast<const char*>(block), 8));
  unsigned char tag[32];
  unsigned int tag_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag, &tag_length);
  std::memcpy(block + 8, tag, 16);
  return detail::text('2', group, block);
}

inline std::string make(const std::string& user, const std::string& group, std::int64_t when,
                        int other_user, const std::string& key) {
  unsigned char block[24] = {};
  detail::stamp(block, when, other_user);
  char padded[9];
  std::snprintf(padded, sizeof padded, "%-8.8s", group.c_str());
  const std::string input = user + std::string(padded, 8) +
                            std::string(reinterpret_cast<const char*>(block), 8) + key;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::memcpy(block + 8, digest, 16);
  return detail::text('1', group, block);
}

}  // namespace token_maker
