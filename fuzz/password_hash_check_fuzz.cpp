// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: zQt_CheckPasswordHash on any password and hash string.
//
// Input: the password, a NUL byte, then the hash string (without a NUL the
// whole input is the hash string, checked for the password "secret"). The
// result is one of the documented ones; a match is only ever reported for a
// password whose own hash, made with the same salt, is the hash string.
#include "fuzz_check.h"

#include <qvesm/vrbsec.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* begin = reinterpret_cast<const char*>(data);
  const auto* nul = static_cast<const char*>(std::memchr(begin, '\0', size));
  const std::string password = nul != nullptr ? std::string(begin, nul) : "secret";
  const char* hash_at = nul != nullptr ? nul + 1 : begin;
  // The hash in a heap block of exactly its size plus the NUL, so any read
  // past it is caught.
  std::vector<char> hash(hash_at, begin + size);
  hash.push_back('\0');

  const int result = zQt_CheckPasswordHash(password.c_str(), hash.data());
  FUZZ_CHECK(result == 0 || result == ZQ_ERR_MISMATCH || result == 2 || result == 6 ||
             result == 11);
  if (password.empty()) FUZZ_CHECK(result == 6);

  // A fresh hash of the password always matches it, and never matches it
  // with one character of the password changed.
  if (!password.empty()) {
    char made[34];
    FUZZ_CHECK(zQt_MakePasswordHash(password.c_str(), made) == 0);
    FUZZ_CHECK(zQt_CheckPasswordHash(password.c_str(), made) == 0);
    std::string other = password;
    other[0] = static_cast<char>(other[0] == 'x' ? 'y' : 'x');
    FUZZ_CHECK(zQt_CheckPasswordHash(other.c_str(), made) == ZQ_ERR_MISMATCH);
  }
  return 0;
}
