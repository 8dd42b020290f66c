// SPDX-License-Identifier: Apache-2.0
#include "passtoken/words/outcome_words.h"

#include "passtoken/codes.h"
#include "passtoken/token/shape.h"

#include <qvesm/host_abi.h>

#include <cstring>

namespace {

struct Row {
  int result;
  const char* words;
};

// pt_result_words searches this from the top, so row order has no effect while each code appears
// once; a code without a row reads as unrecognised, through pt_reason_words too.
const Row rows[] = {
    {PT_TOKEN_OK, "accepted"},
    {PT_TOKEN_BAD_ARGUMENT, "bad argument"},
    {PT_DIGEST_NO_MEMORY, "no memory for the digest"},
    {PT_TOKEN_MALFORMED, "malformed"},
    {PT_TOKEN_EXPIRED, "expired"},
    {PT_TOKEN_NO_LOCK, "lock not available"},
    {PT_TOKEN_MISMATCH, "bad digest"},
    {PT_TOKEN_NO_DIGEST, "digest not computable"},
    {PT_TOKEN_USED, "already used"},
    {PT_TOKEN_AHEAD, "stamped ahead of the clock"},
    {PT_TOKEN_USED_FULL, "record full"},
    {PT_TOKEN_BEFORE_RECORD, "made before the used-passtoken record"},
    {PT_TOKEN_SHARE_FULL, "the user's share of the used-passtoken record is full"},
    {PT_TOKEN_UNKNOWN_KEY, "unknown key id"},
    {PT_TOKEN_STORE_UNAVAILABLE, "used-passtoken store unavailable"},
};

}  // namespace

bool pt_is_offered_token(const char* text, std::size_t length) {
  return pt_has_token_shape(text, length);
}

const char* pt_result_words(int result) {
  for (const Row& row : rows)
    if (row.result == result) return row.words;
  return "unrecognised result";
}

// Reasons 0 and 12 are caught before the table lookup, where 0 would read "accepted" for a refused
// verification. Other reasons go to the table, so 8 gives "expired".
const char* pt_reason_words(unsigned reason) {
  // 0: offered with flag 0x10 where Enable = self lets no such token in;
  // 12: offered without flag 0x10.
  if (reason == QV_REASON_NONE || reason == QV_REASON_PT_OTHER_USER) return PT_WORDS_OTHER_USER;
  return pt_result_words(static_cast<int>(reason));
}

std::string pt_line_field(const char* text) {
  if (text == nullptr || text[0] == '\0') return "-";
  std::string out(text);
  for (char& c : out)
    if (c <= ' ' || c > '~') c = '?';
  return out;
}
