// SPDX-License-Identifier: Apache-2.0
// What the passtoken peer tests share: OpenSSL's base64, the independent peer
// they compare the token text with, and a token made by the facility.
#pragma once
#include "tests/passtoken/test_facility.h"
#include "fake_services.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include <qvesm/records.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peer {

using Bytes = std::vector<std::uint8_t>;

inline Bytes decode(const std::string& code) {
  Bytes out(code.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(code.data()),
                                static_cast<int>(code.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

inline std::string encode(const Bytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A token the facility makes now, as text ("" when it made none).
inline std::string make_token(const std::string& user, const std::string& group, int other_user) {
  fake::Request request;
  EXPECT_EQ(pt_create_token(test_pt(), request.get(), user.c_str(), group.c_str(), other_user), 0);
  auto* text = static_cast<char*>(qv_req_data(request.get()));
  if (text == nullptr) return {};
  std::string s(text);
  plat_free(text);
  return s;
}

}  // namespace peer
