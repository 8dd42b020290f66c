// SPDX-License-Identifier: Apache-2.0
// Hash strings made by the library, rebuilt independently with OpenSSL: the
// salt decoded from the string, MD5 over salt and password, base64 of both.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>
#include <random>
#include <string>

#include "qvesm/vrbsec.h"

namespace {

// EVP_EncodeBlock ends its output with a NUL, so both buffers can be read as C strings. The 6 salt
// bytes give 8 characters without padding and the 16 digest bytes give 24 ending in "==", so the
// result has 8 + 1 + 24 = 33 characters.
std::string openssl_hash_string(const unsigned char salt[6], const std::string& password) {
  // The length is passed explicitly because a salt may hold zero bytes, which would cut a C string
  // short.
  std::string message(reinterpret_cast<const char*>(salt), 6);
  message += password;
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(message.data(), message.size(), digest, &size, EVP_md5(), nullptr);
  EXPECT_EQ(size, 16u);
  unsigned char salt_text[16];
  unsigned char digest_text[32];
  EVP_EncodeBlock(salt_text, salt, 6);
  EVP_EncodeBlock(digest_text, digest, 16);
  return std::string(reinterpret_cast<char*>(salt_text)) + ":" +
         reinterpret_cast<char*>(digest_text);
}

TEST(PasswordHashPeer, OpenSslRebuildsEveryString) {
  std::mt19937 generator(20261222);
  // Lengths around MD5's block boundaries (salt included) and long ones.
  const std::size_t lengths[] = {1, 2, 49, 50, 51, 57, 58, 63, 64, 100, 121, 122, 1000, 5000};
  // With the 6 salt bytes, 49 gives 55, the longest message whose MD5 padding still fits one
  // 64-byte block, and 50 gives 56, which needs a second. 58 and 122 fill one and two blocks
  // exactly.
  for (std::size_t length : lengths) {
    std::string password(length, '\0');
    for (char& c : password) c = static_cast<char>(1 + generator() % 255);  // no NUL
    char text[ZQ_HASH_SIZE];
    ASSERT_EQ(zQt_MakePasswordHash(password.c_str(), text), 0);
    unsigned char salt[9];
    // Only the 8 characters before the colon are decoded. They carry no "=", so the count is
    // exactly 6.
    ASSERT_EQ(EVP_DecodeBlock(salt, reinterpret_cast<const unsigned char*>(text), 8), 6);
    EXPECT_EQ(std::string(text), openssl_hash_string(salt, password)) << length;
  }
}

TEST(PasswordHashPeer, StringsMadeByOpenSslCheck) {
  std::mt19937 generator(7);
  for (int i = 0; i < 20; ++i) {
    unsigned char salt[6];
    for (unsigned char& b : salt) b = static_cast<unsigned char>(generator());
    std::string password = "pw-" + std::to_string(generator());
    std::string hash = openssl_hash_string(salt, password);
    EXPECT_EQ(zQt_CheckPasswordHash(password.c_str(), hash.c_str()), 0) << hash;
    std::string other = password + "!";
    EXPECT_EQ(zQt_CheckPasswordHash(other.c_str(), hash.c_str()), 3) << hash;
  }
}

}  // namespace
