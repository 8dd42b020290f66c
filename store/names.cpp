// SPDX-License-Identifier: Apache-2.0
#include "store/store.h"

namespace qvhost {

// Escapes bytes for use in object names and reverses it; the underscore is itself escaped, as _5F,
// so an underscore in encoded text can only start an escape.
std::string encode_name(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, so a byte above 127 cannot give a negative index into hex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-') {
      out += c;
    } else {
      out += '_';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

bool decode_name(std::string_view encoded, std::string* text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  text->clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c != '_') {
      text->push_back(c);
      continue;
    }
    if (i + 2 >= encoded.size()) return false;
    const int high = hex(encoded[i + 1]), low = hex(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    text->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Encoding again refuses what the loop lets through, such as a bare dot, or _41, which decodes
  // to A, a byte never escaped; *text stays filled even then.
  return encode_name(*text) == encoded;
}

}  // namespace qvhost
