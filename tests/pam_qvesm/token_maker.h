// SPDX-License-Identifier: Apache-2.0
// Passtokens made independently of this project's codec: the documented
// layout (passtoken/token.h) with OpenSSL's SHA-1 and base64, for the tests
// and the benchmark of pam_qvesm.
#pragma once
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace token_maker {

inline std::string make(const std::string& user, const std::string& group, std::int64_t when,
                        int other_user, const std::string& key) {
  unsigned char block[24] = {};
  const auto t = static_cast<std::uint32_t>(when);
  block[0] = static_cast<unsigned char>(t >> 24);
  block[1] = static_cast<unsigned char>(t >> 16);
  block[2] = static_cast<unsigned char>(t >> 8);
  block[3] = static_cast<unsigned char>(t);
  block[4] = 0x5A;
  block[5] = 0xC3;
  block[6] = 0;
  block[7] = static_cast<unsigned char>(other_user);
  char padded[9];
  std::snprintf(padded, sizeof padded, "%-8.8s", group.c_str());
  const std::string input = user + std::string(padded, 8) +
                            std::string(reinterpret_cast<const char*>(block), 8) + key;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::memcpy(block + 8, digest, 16);
  unsigned char code[33] = {};
  EVP_EncodeBlock(code, block, sizeof block);
  std::string fill = group.substr(0, 8);
  fill.resize(8, '+');
  return "QV-1:" + fill + ":" + std::string(reinterpret_cast<const char*>(code), 32) + ":";
}

}  // namespace token_maker
