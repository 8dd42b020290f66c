// SPDX-License-Identifier: Apache-2.0
// The outward shape of a passtoken, defined once for everything that makes,
// checks or merely recognises one (passtoken/token/token.h has the full layout).
#pragma once
#include <cstddef>
#include <cstring>

// The facility prefix every front end of this module makes and checks tokens with.
inline constexpr char PT_FACILITY_PREFIX[] = "QV-";
inline constexpr int PT_TOKEN_LENGTH = 47;
// Position of the version digit; ":" follows it.
inline constexpr std::size_t PT_VERSION_AT = 3;

// A text with a passtoken's shape: PT_TOKEN_LENGTH characters, the facility
// prefix, a version digit this facility makes (1 or 2) and ":".
inline bool pt_has_token_shape(const char* text, std::size_t length) {
  return text != nullptr && length == static_cast<std::size_t>(PT_TOKEN_LENGTH) &&
         std::memcmp(text, PT_FACILITY_PREFIX, PT_VERSION_AT) == 0 &&
         (text[PT_VERSION_AT] == '1' || text[PT_VERSION_AT] == '2') &&
         text[PT_VERSION_AT + 1] == ':';
}
