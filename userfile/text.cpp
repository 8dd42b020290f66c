// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "userfile/internal.h"

namespace {

// Pairs a word with its level. The reading table is matched by prefix and case-sensitively; the
// writing table is matched whole, and is searched both by word and by level.
struct LevelRow {
  const char* word;
  int level;
};

// Tried in order; a text matches a row when it begins with the row's word.
constexpr LevelRow kReadingTable[] = {
    {"no", 0},     {"unauth", 1}, {"anon", 1},   {"read", 2},    {"write", 3},  {"update", 3},
    {"config", 4}, {"change", 4}, {"admin", 5},  {"schema", 6},  {"all", 127},
};

// Each word here must also read back through kReadingTable to its own level: "administer" begins
// with "admin", so both give 5. The words stay in lower case, because uf_level_of_word folds only
// the typed text.
constexpr LevelRow kWritingTable[] = {
    {"none", 0},      {"anonymous", 1},  {"read-only", 2}, {"update", 3},
    {"configure", 4}, {"administer", 5}, {"schema", 6},    {"all", 127},
};

// Case folding of the letters A to Z alone, whatever the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool uf_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {

// The cast keeps bytes of 0x80 and above from being negative where char is signed; they would
// otherwise count as controls.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// No byte of reserved and no control character.
bool plain(const char* text, std::size_t length, const char* reserved) {
  for (std::size_t i = 0; i < length; ++i) {
    if (is_control(text[i]) || std::strchr(reserved, text[i]) != nullptr) return false;
  }
  return true;
}

// The length test comes first, so that length - 1 cannot wrap on empty text.
bool unpadded(const char* text, std::size_t length) {
  return length == 0 || (!uf_is_space(text[0]) && !uf_is_space(text[length - 1]));
}

}  // namespace

// Spaces at either end are allowed, since uf_piece_header takes the name between the brackets
// untrimmed. Empty text passes too; check_record refuses it separately.
bool uf_name_fits(const char* text, std::size_t length) { return plain(text, length, "#[]"); }

bool uf_domain_fits(const char* text, std::size_t length) {
  return plain(text, length, "#[]=") && unpadded(text, length);
}

// A "]" may stand in a password because only a "[" opens a header: "a]b" fits, "a[b" does not.
bool uf_password_fits(const char* text, std::size_t length) {
  return plain(text, length, "#[") && unpadded(text, length);
}

// Trims first and cuts to size afterwards, so a cut can leave a space at the end: "  ab cd " with
// size 4 gives "ab ". The source needs no NUL, but must not overlap destination.
void uf_trim_copy_n(char* destination, const char* begin, std::size_t length, std::size_t size) {
  if (destination == nullptr || size == 0) return;
  std::size_t start = 0;
  while (start < length && uf_is_space(begin[start])) ++start;
  std::size_t end = length;
  while (end > start && uf_is_space(begin[end - 1])) --end;
  std::size_t count = end - start;
  if (count > size - 1) count = size - 1;
  if (count > 0) std::memcpy(destination, begin + start, count);
  destination[count] = '\0';
}

void zQt_TrimCopy(char* destination, const char* text, std::size_t size) {
  if (destination == nullptr || size == 0) return;
  if (text == nullptr) {
    destination[0] = '\0';
    return;
  }
  uf_trim_copy_n(destination, text, std::strlen(text), size);
}

// No word in the table begins another now; a new row that extends an existing word must stand
// before it, or the shorter one wins.
int zQt_ParseAuthLevel(const char* text) {
  if (text == nullptr) return -1;
  // Trailing white space cannot change a prefix match, since no word holds any.
  while (uf_is_space(*text)) ++text;
  for (const LevelRow& row : kReadingTable) {
    if (std::strncmp(text, row.word, std::strlen(row.word)) == 0) return row.level;
  }
  return -1;
}

int uf_level_of_word(const char* word) {
  if (word == nullptr) return -1;
  for (const LevelRow& row : kWritingTable) {
    std::size_t i = 0;
    while (row.word[i] != '\0' && word[i] != '\0' &&
           ascii_lower(word[i]) == row.word[i]) {
      ++i;
    }
    // Both must end together: "READ-ONLY" gives 2, while "read" stops short of the "-" and matches
    // nothing.
    if (row.word[i] == '\0' && word[i] == '\0') return row.level;
  }
  return -1;
}

const char* uf_level_word(int level) {
  for (const LevelRow& row : kWritingTable) {
    if (row.level == level) return row.word;
  }
  return nullptr;
}

void uf_cut_comment(char* line) {
  char* hash = std::strchr(line, '#');
  if (hash != nullptr) *hash = '\0';
}

std::size_t uf_comment_start(const char* line) { return std::strcspn(line, "#"); }

// open must point at a "[" within line. The outputs may be null and are set only for a named
// header.
UfHeader uf_line_header_at(const char* line, const char* open, const char** name,
                           std::size_t* name_length) {
  // A "#" before the "[" makes all of it comment.
  if (std::memchr(line, '#', static_cast<std::size_t>(open - line)) != nullptr) {
    return UfHeader::none;
  }
  const char* close = std::strpbrk(open + 1, "]#");
  if (close == nullptr || *close == '#') return UfHeader::unclosed;
  if (name != nullptr) *name = open + 1;
  if (name_length != nullptr) *name_length = static_cast<std::size_t>(close - (open + 1));
  return UfHeader::named;
}

UfHeader uf_piece_header(const char* piece, std::size_t length, std::size_t* name_offset,
                         std::size_t* name_length) {
  // Read in place, as uf_line_header reads the piece once it is copied out
  // and ended with a NUL: the line reader's copy ends at its first NUL.
  std::size_t i = 0;
  for (;; ++i) {
    // The length test must stay first, as the piece need not end with a NUL.
    if (i == length || piece[i] == '\0' || piece[i] == '#') return UfHeader::none;
    if (piece[i] == '[') break;
  }
  const std::size_t open = i;
  for (++i; i < length; ++i) {
    const char c = piece[i];
    if (c == '\0' || c == '#') return UfHeader::unclosed;
    if (c == ']') {
      *name_offset = open + 1;
      *name_length = i - (open + 1);
      return UfHeader::named;
    }
  }
  return UfHeader::unclosed;
}

// Unlike uf_piece_header, this needs no closing bracket: "[bob" ends the body here but is unclosed
// there.
bool uf_piece_ends_body(const char* piece, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (piece[i] == '\0' || piece[i] == '#') return false;
    if (piece[i] == '[') return true;
  }
  return false;
}
