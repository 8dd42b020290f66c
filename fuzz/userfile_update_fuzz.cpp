// SPDX-License-Identifier: Apache-2.0
// The writer and the remover on arbitrary file content and arbitrary records.
// The input gives, in order (FuzzedDataProvider): the mode, the record's name,
// password and entries (some texts filling their whole field with no NUL), and
// then the file's content, byte for byte.
//
// Beyond memory safety: the results are only those content and record can
// cause; every refusal leaves the file byte for byte as it was; a success leaves
// exactly the old text before the user's first section, the new section (or
// none) and the old text from the next header on, byte for byte; only a record
// whose texts the format can carry is written, and it reads back as written;
// writing it again changes nothing; the record itself is never changed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "qvesm/vrbsec.h"
#include "userfile/words.h"
#include "userfile_fuzz_support.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

// Levels with a word, levels without one, and the negative ones left out.
constexpr std::int32_t kLevels[] = {0, 1, 2, 3, 4, 5, 6, 127, -1, -100, 7, 126, 128, INT32_MIN,
                                    INT32_MAX};

// Fills a field from the input: usually a NUL-terminated text that fits,
// sometimes bytes that fill the whole field with no NUL.
void fill(FuzzedDataProvider& in, char* field, std::size_t width) {
  const bool whole = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  std::string text = in.ConsumeRandomLengthString(width + 8);
  if (whole) {
    text.resize(width, 'x');
    std::memcpy(field, text.data(), width);
    return;
  }
  text = text.substr(0, std::strlen(text.c_str()));
  if (text.size() > width - 1) text.resize(width - 1);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool has_control(const char* text) {
  for (; *text != '\0'; ++text) {
    const auto byte = static_cast<unsigned char>(*text);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// True when the text reads back unchanged from the line the writer makes.
bool carried(const char* text, const char* forbidden) {
  std::size_t length = std::strlen(text);
  if (length > 0 && (is_space(text[0]) || is_space(text[length - 1]))) return false;
  return std::strpbrk(text, forbidden) == nullptr && !has_control(text);
}

bool terminated_record(const UserRecord& r) {
  if (!uffuzz::terminated(r.name, sizeof r.name) ||
      !uffuzz::terminated(r.password, sizeof r.password)) {
    return false;
  }
  for (const AuthEntry& entry : r.authorities) {
    if (entry.domain[0] != '\0' && !uffuzz::terminated(entry.domain, sizeof entry.domain)) {
      return false;
    }
  }
  return true;
}

bool every_level_has_a_word(const UserRecord& r) {
  for (const AuthEntry& entry : r.authorities) {
    if (entry.domain[0] == '\0' || entry.level < 0) continue;
    if (!uffuzz::known_level(entry.level)) return false;
  }
  return true;
}

// A record whose section reads back as written, the only kind the writer
// takes: a name that makes a header of its own, texts with no white space at
// their ends, no control character and none of the characters that end a
// line, a value or a section.
bool reads_back(const UserRecord& r) {
  if (std::strpbrk(r.name, "#[]") != nullptr || has_control(r.name)) return false;
  if (!carried(r.password, "#[")) return false;
  for (const AuthEntry& entry : r.authorities) {
    if (entry.domain[0] == '\0' || entry.level < 0) continue;
    if (!carried(entry.domain, "#[]=")) return false;
  }
  return true;
}

std::string section_text(const UserRecord& r) {
  std::string out = std::string("[") + r.name + "]\npassword=" + r.password + "\n";
  for (const AuthEntry& entry : r.authorities) {
    if (entry.domain[0] == '\0' || entry.level < 0) continue;
    out += std::string("auth:") + entry.domain + "=" + uf_level_word(entry.level) + "\n";
  }
  return out + "\n";
}

// The file as the library reads it: pieces of at most 1023 bytes, each ending
// after a line feed or where the limit or the file ends. What a piece holds is
// looked at up to its first "#" (or a NUL, where the text ends for C).
struct Piece {
  std::size_t begin;
  std::size_t end;
};

std::vector<Piece> pieces(const std::string& text) {
  std::vector<Piece> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && end - at < 1023) {
      if (text[end++] == '\n') break;
    }
    out.push_back({at, end});
    at = end;
  }
  return out;
}

std::string_view visible(const std::string& text, Piece p) {
  std::string_view piece(text.data() + p.begin, p.end - p.begin);
  return piece.substr(0, piece.find_first_of(std::string_view("#\0", 2)));
}

bool opens_section(const std::string& text, Piece p) {
  return visible(text, p).find('[') != std::string_view::npos;
}

bool header_of(const std::string& text, Piece p, std::string_view name) {
  std::string_view v = visible(text, p);
  std::size_t open = v.find('[');
  if (open == std::string_view::npos) return false;
  std::size_t close = v.find(']', open + 1);
  return close != std::string_view::npos && v.substr(open + 1, close - open - 1) == name;
}

// The file an update must leave: everything before the first section of the
// name, the new section (none when removing, at the end when there was none),
// and everything from the next line with a "[" on. found tells whether the
// name had a section.
std::string expected_file(const std::string& old, std::string_view name, const std::string& section,
                          bool* found) {
  const std::vector<Piece> all = pieces(old);
  std::size_t i = 0;
  while (i < all.size() && !header_of(old, all[i], name)) ++i;
  *found = i < all.size();
  if (!*found) {
    std::string out = old;
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + section;
  }
  std::size_t next = i + 1;
  while (next < all.size() && !opens_section(old, all[next])) ++next;
  std::string out = old.substr(0, all[i].begin) + section;
  if (next < all.size()) out += old.substr(all[next].begin);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  FuzzedDataProvider in(data, size);
  const bool remove = in.ConsumeBool();

  UserRecord record;
  std::memset(&record, 0, sizeof record);
  fill(in, record.name, sizeof record.name);
  fill(in, record.password, sizeof record.password);
  const int entries = in.ConsumeIntegralInRange<int>(0, ZQ_AUTH_ENTRIES);
  for (int i = 0; i < entries; ++i) {
    fill(in, record.authorities[i].domain, sizeof record.authorities[i].domain);
    record.authorities[i].level = in.PickValueInArray(kLevels);
  }
  const std::string content = in.ConsumeRemainingBytesAsString();
  const UserRecord given = record;

  const uffuzz::ScratchFile& file = uffuzz::scratch();
  file.put(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  const char* path = file.path();

  int result;
  bool found = false;
  std::string expected;
  if (remove) {
    // The remover takes a name text and cuts it to 79 characters.
    std::string name(record.name, strnlen(record.name, sizeof record.name - 1));
    expected = expected_file(content, name, "", &found);
    result = zQt_DeleteUser(name.c_str(), path);
    FUZZ_CHECK(result == (name.empty() ? ZQ_ERR_BOUNDS : found ? ZQ_OK : ZQ_ERR_NOT_FOUND));
  } else {
    const bool named = uffuzz::terminated(record.name, sizeof record.name) && record.name[0] != 0;
    const bool acceptable =
        terminated_record(record) && every_level_has_a_word(record) && reads_back(record);
    if (acceptable && named) {
      expected = expected_file(content, record.name, section_text(record), &found);
    }
    result = zQt_WriteUserInfo(&record, path);
    if (uffuzz::terminated(record.name, sizeof record.name) && !named) {
      FUZZ_CHECK(result == ZQ_ERR_BOUNDS);
    } else {
      FUZZ_CHECK(result == (acceptable ? ZQ_OK : ZQ_ERR_CONTENT));
    }
  }

  FUZZ_CHECK(std::memcmp(&record, &given, sizeof record) == 0);  // the record is only read
  const std::string after = file.bytes();
  if (result != ZQ_OK) {
    FUZZ_CHECK(after == content);
    return 0;
  }
  FUZZ_CHECK(after == expected);
  if (remove) return 0;

  UserRecord* back = nullptr;
  FUZZ_CHECK(zQt_ReadUserInfo(record.name, path, &back) == ZQ_OK);
  FUZZ_CHECK(std::strcmp(back->password, record.password) == 0);
  int filled = 0;
  for (const AuthEntry& entry : record.authorities) {
    if (entry.domain[0] == '\0' || entry.level < 0) continue;
    FUZZ_CHECK(std::strcmp(back->authorities[filled].domain, entry.domain) == 0);
    FUZZ_CHECK(back->authorities[filled].level == entry.level);
    ++filled;
  }
  for (int i = filled; i < ZQ_AUTH_ENTRIES; ++i) {
    FUZZ_CHECK(back->authorities[i].domain[0] == '\0' && back->authorities[i].level == 0);
  }
  std::free(back);

  // Writing the same record again finds the section just written and puts the
  // same text in its place.
  FUZZ_CHECK(zQt_WriteUserInfo(&record, path) == ZQ_OK);
  FUZZ_CHECK(file.bytes() == after);
  return 0;
}
