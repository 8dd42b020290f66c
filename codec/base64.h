// SPDX-License-Identifier: Apache-2.0
// Base64 (standard alphabet, "=" padding, no line breaks).
//
// The decoder is deliberately lenient: it never rejects text. The first
// character outside the alphabet ("=", NUL, blanks, bytes >= 128 ...) ends the
// text, and callers judge the result by the decoded length. The caller owns
// every buffer; the tables are constant: any thread may call.
#pragma once
#include "codec/codes.h"

#include <cstdint>

// The standard alphabet: the character at position i stands for the value i.
extern const char BASE64_ALPHABET[65];
// Indexed by character code 0..127: the 6-bit value of an alphabet character,
// BASE64_INVALID for every other code. Codes 128..255 are invalid without a lookup.
inline constexpr std::uint8_t BASE64_INVALID = 127;
extern const std::uint8_t BASE64_DECODE_TABLE[128];

// Writes 4 * ceil(length / 3) characters and a NUL to text_out.
// Returns CODEC_OK, or CODEC_BAD_ARGUMENT when text_out or data is null
// (nothing written).
int base64_encode(char* text_out, const std::uint8_t* data, std::uint32_t length);

// Looks at no more than text_length characters of text. Stores the decoded
// length n in *length_out and writes n bytes plus one zero byte to data_out,
// which must hold 3 * (text_length / 4) + ceil((text_length % 4) / 2) + 1 bytes.
// Returns CODEC_OK, or CODEC_BAD_ARGUMENT when a pointer is null (nothing written).
int base64_decode(std::uint8_t* data_out, std::int32_t* length_out, const char* text,
                  std::int32_t text_length);
