// SPDX-License-Identifier: Apache-2.0
// base64_decode on arbitrary bytes. The text is exactly the fuzzer's buffer,
// with no NUL after it, and the output buffer is exactly as large as the
// documented bound, so AddressSanitizer sees any read or write past either.
// Beyond memory safety the target checks the decoder's promises: it never
// fails, it stops at the first character outside the alphabet, the decoded
// length follows from that prefix, a zero byte follows the data, and whole
// groups re-encode to the very characters they came from.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/base64.h"
#include "fuzz_check.h"

namespace {

bool in_alphabet(std::uint8_t c) { return c < 128 && BASE64_DECODE_TABLE[c] != BASE64_INVALID; }

std::size_t decoded_length(std::size_t characters) {
  return 3 * (characters / 4) + (characters % 4 + 1) / 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  const auto* text = reinterpret_cast<const char*>(data);
  const auto text_length = static_cast<std::int32_t>(size);

  std::vector<std::uint8_t> out(decoded_length(size) + 1, 0xA5);
  std::int32_t n = -1;
  FUZZ_CHECK(base64_decode(out.data(), &n, text, text_length) == 0);

  std::size_t valid = 0;
  while (valid < size && in_alphabet(data[valid])) ++valid;
  FUZZ_CHECK(n >= 0);
  const auto decoded = static_cast<std::size_t>(n);
  FUZZ_CHECK(decoded == decoded_length(valid));
  FUZZ_CHECK(out[decoded] == 0);
  // Nothing past the data and its zero byte is touched.
  for (std::size_t i = decoded + 1; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xA5);

  // Whole groups encode back to exactly their characters.
  const std::size_t whole = 3 * (valid / 4);
  std::vector<char> again(4 * (whole / 3) + 1);
  FUZZ_CHECK(base64_encode(again.data(), out.data(), static_cast<std::uint32_t>(whole)) == 0);
  FUZZ_CHECK(std::memcmp(again.data(), text, 4 * (whole / 3)) == 0);

  // A lone leftover character holds too few bits for a byte; its byte is zero.
  if (valid % 4 == 1) FUZZ_CHECK(out[decoded - 1] == 0);

  // Decoding with a shorter limit looks only at that many characters.
  if (size > 0) {
    const std::int32_t limit = text_length / 2;
    std::vector<std::uint8_t> half(decoded_length(static_cast<std::size_t>(limit)) + 1);
    std::int32_t m = -1;
    FUZZ_CHECK(base64_decode(half.data(), &m, text, limit) == 0);
    const std::size_t valid_half = valid < static_cast<std::size_t>(limit)
                                       ? valid
                                       : static_cast<std::size_t>(limit);
    FUZZ_CHECK(static_cast<std::size_t>(m) == decoded_length(valid_half));
    FUZZ_CHECK(std::memcmp(half.data(), out.data(), 3 * (valid_half / 4)) == 0);
  }
  return 0;
}
