// SPDX-License-Identifier: Apache-2.0
#include "host/store.h"

namespace qvhost {

// The underscore is escaped as well ("a_b" becomes "a_5Fb"), so two different names never encode
// alike.
std::string encode_name(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, so bytes above 127 still give indexes 0 to 15.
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

}  // namespace qvhost
