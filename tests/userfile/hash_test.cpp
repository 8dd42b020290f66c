// SPDX-License-Identifier: Apache-2.0
// Salted password hash strings: their shape, matching, and malformed strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qvesm/vrbsec.h"

namespace {

std::string make(const char* password) {
  char text[ZQ_HASH_SIZE + 8];
  std::memset(text, '*', sizeof text);
  EXPECT_EQ(zQt_MakePasswordHash(password, text), 0);
  EXPECT_EQ(text[33], '\0');
  EXPECT_EQ(text[34], '*');  // nothing beyond the 34 bytes
  return text;
}

TEST(PasswordHash, ShapeOfTheString) {
  for (const char* password : {"x", "secret", "a much longer pass phrase with blanks"}) {
    std::string h = make(password);
    ASSERT_EQ(h.size(), 33u);
    EXPECT_EQ(h[8], ':');
    EXPECT_EQ(h.substr(31), "==");
    EXPECT_EQ(h.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/:="),
              std::string::npos);
  }
}

TEST(PasswordHash, TwoStringsForOnePasswordDifferAndBothCheck) {
  std::string a = make("secret");
  std::string b = make("secret");
  EXPECT_NE(a, b);
  EXPECT_NE(a.substr(0, 8), b.substr(0, 8));
  EXPECT_EQ(zQt_CheckPasswordHash("secret", a.c_str()), 0);
  EXPECT_EQ(zQt_CheckPasswordHash("secret", b.c_str()), 0);
  EXPECT_EQ(zQt_CheckPasswordHash("Secret", a.c_str()), 3);
  EXPECT_EQ(zQt_CheckPasswordHash("secret ", a.c_str()), 3);
  EXPECT_EQ(zQt_CheckPasswordHash("", a.c_str()), 6);
}

TEST(PasswordHash, HundredCharactersCompareInFull) {
  std::string password(100, 'p');
  std::string h = make(password.c_str());
  EXPECT_EQ(zQt_CheckPasswordHash(password.c_str(), h.c_str()), 0);
  password[99] = 'q';
  EXPECT_EQ(zQt_CheckPasswordHash(password.c_str(), h.c_str()), 3);
  password[99] = 'p';
  password += 'p';
  EXPECT_EQ(zQt_CheckPasswordHash(password.c_str(), h.c_str()), 3);
}

// Strings made with Python's hashlib and base64 from fixed salts:
// base64(salt) ":" base64(md5(salt + password)).
TEST(PasswordHash, StringsMadeElsewhereCheck) {
  const struct {
    const char* hash;
    const char* password;
  } cases[] = {
      {"AAECAwQF:WBiUcJMt6ilWTCaX/Mq+AQ==", "secret"},
      {"//79/Pv6:eiDKO/uZUJYMrtRtn6w5FA==", "correct horse battery staple"},
      {"UVZFU00h:K+qjYAMJ40RSSnTLjydP2g==", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zQt_CheckPasswordHash(c.password, c.hash), 0) << c.hash;
    EXPECT_EQ(zQt_CheckPasswordHash("wrong", c.hash), 3) << c.hash;
  }
}

// The decoder stops at the first character outside the alphabet: a digest of
// 22 characters without "==" checks as with it, and 21 characters leave the
// sixteenth byte zero.
TEST(PasswordHash, DigestOf21Or22Characters) {
  // md5("saltyy" + "pw107") ends in a zero byte.
  EXPECT_EQ(zQt_CheckPasswordHash("pw107", "c2FsdHl5:joZoJels0/BiHeEjOlHSAA=="), 0);
  EXPECT_EQ(zQt_CheckPasswordHash("pw107", "c2FsdHl5:joZoJels0/BiHeEjOlHSAA"), 0);
  EXPECT_EQ(zQt_CheckPasswordHash("pw107", "c2FsdHl5:joZoJels0/BiHeEjOlHSA"), 0);
  EXPECT_EQ(zQt_CheckPasswordHash("pw107", "c2FsdHl5:joZoJels0/BiHeEjOlHSA!"), 0);
  // This digest ends in 0x01, which 21 characters cannot carry.
  EXPECT_EQ(zQt_CheckPasswordHash("secret", "AAECAwQF:WBiUcJMt6ilWTCaX/Mq+AQ"), 0);
  EXPECT_EQ(zQt_CheckPasswordHash("secret", "AAECAwQF:WBiUcJMt6ilWTCaX/Mq+A"), 3);
}

TEST(PasswordHash, MalformedStringsGive6) {
  const char* cases[] = {
      "AAECAwQFWBiUcJMt6ilWTCaX/Mq+AQ==",     // no ":"
      "AAECAwQFx:WBiUcJMt6ilWTCaX/Mq+AQ==",   // 9 characters before the ":"
      "AAECAwQF:WBiUcJMt6ilWTCaX/Mq+AQ===",   // 25 after it
      "AAECAwQ:WBiUcJMt6ilWTCaX/Mq+AQ==",     // a salt of 7 characters
      "AAEC=wQF:WBiUcJMt6ilWTCaX/Mq+AQ==",    // the salt ends early
      "AAECAwQF:WBiUcJMt6ilWTCaX/Mq+==",      // a digest of 20 characters
      "AAECAwQF:WBiUcJMt6ilWTCaX/Mq+AQAA",    // 24 characters decode to 18 bytes
      "AAECAwQF:",                            // no digest
      ":WBiUcJMt6ilWTCaX/Mq+AQ==",            // no salt
      "",
  };
  for (const char* hash : cases) EXPECT_EQ(zQt_CheckPasswordHash("secret", hash), 6) << hash;
}

TEST(PasswordHash, ArgumentChecksComeFirst) {
  char text[ZQ_HASH_SIZE];
  std::memset(text, '*', sizeof text);
  EXPECT_EQ(zQt_MakePasswordHash(nullptr, text), 2);
  EXPECT_EQ(zQt_MakePasswordHash("x", nullptr), 2);
  EXPECT_EQ(zQt_MakePasswordHash("", text), 6);
  EXPECT_EQ(text[0], '*');
  EXPECT_EQ(zQt_CheckPasswordHash(nullptr, "AAECAwQF:WBiUcJMt6ilWTCaX/Mq+AQ=="), 2);
  EXPECT_EQ(zQt_CheckPasswordHash("secret", nullptr), 2);
  // An empty password is refused before the string is looked at.
  EXPECT_EQ(zQt_CheckPasswordHash("", "no colon"), 6);
  EXPECT_EQ(zQt_CheckPasswordHash("", "AAECAwQF:WBiUcJMt6ilWTCaX/Mq+AQ=="), 6);
}

}  // namespace
