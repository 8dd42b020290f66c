// SPDX-License-Identifier: Apache-2.0
// The reader, the lookup and the lister on arbitrary file content. The input is
// the file, byte for byte. Every name the lister reports is then read back with
// both the reader (into a record it allocates, and into the caller's own) and
// the lookup, as is a fixed name that may or may not be there.
//
// Beyond memory safety: the results are only those the content can cause (no
// file here fails to open or to read); a name the lister found is found by the
// reader too; a record handed out holds terminated texts and known levels, and
// a failed read hands nothing out; the lookup agrees with the reader; the list
// has the documented layout; the one-pass header test agrees with cutting the
// comment first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "qvesm/vrbsec.h"
#include "userfile/internal.h"
#include "tests/userfile/scan_reference.h"
#include "userfile_fuzz_support.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kMaxNamesRead = 8;

// The level the lookup must give for domain, from the record the reader gave.
int expected_level(const UserRecord& record, const char* domain) {
  for (const AuthEntry& entry : record.authorities) {
    if (std::strcmp(entry.domain, domain) == 0) return entry.level;
  }
  return ZQ_AUTH_ANONYMOUS;
}

void read_user(const char* user, const char* path, bool listed) {
  const std::size_t length = std::strlen(user);
  const bool in_bounds = length > 0 && length < ZQ_NAME_SIZE;

  UserRecord* allocated = nullptr;
  const int result = zQt_ReadUserInfo(user, path, &allocated);
  if (!in_bounds) {
    FUZZ_CHECK(result == ZQ_ERR_BOUNDS);
    FUZZ_CHECK(allocated == nullptr);
    return;
  }
  FUZZ_CHECK(result == ZQ_OK || result == ZQ_ERR_NO_USER || result == ZQ_ERR_CONTENT);
  if (listed) FUZZ_CHECK(result != ZQ_ERR_NO_USER);
  if (result != ZQ_OK) {
    FUZZ_CHECK(allocated == nullptr);
  } else {
    FUZZ_CHECK(allocated != nullptr);
    uffuzz::check_read_record(*allocated, user);
  }

  // The caller's own record gives the same result and the same content.
  UserRecord own;
  std::memset(&own, 0x5A, sizeof own);
  UserRecord* target = &own;
  FUZZ_CHECK(zQt_ReadUserInfo(user, path, &target) == result);
  FUZZ_CHECK(target == &own);
  if (result == ZQ_OK) FUZZ_CHECK(std::memcmp(&own, allocated, sizeof own) == 0);

  // The lookup for the first entry's domain, and for one that is not there.
  static constexpr const char* kAbsent = "\x01no such domain";
  const char* domain = result == ZQ_OK ? allocated->authorities[0].domain : "SYS";
  for (const char* asked : {domain, kAbsent}) {
    char password[ZQ_PASSWORD_SIZE];
    std::memset(password, 0x5A, sizeof password);
    std::int32_t level = -7;
    FUZZ_CHECK(zQt_GetUserCred(user, asked, path, password, &level) == result);
    if (result == ZQ_OK) {
      FUZZ_CHECK(std::strcmp(password, allocated->password) == 0);
      FUZZ_CHECK(level == expected_level(*allocated, asked));
    } else {
      FUZZ_CHECK(level == -7);
      FUZZ_CHECK(static_cast<unsigned char>(password[0]) == 0x5A);
    }
  }
  std::free(allocated);
}

// The text between the input's first "[" and the next "]" on the same line,
// so that content the lister refuses still has a section to read.
std::string first_bracketed(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "";
  const auto* text = reinterpret_cast<const char*>(data);
  const void* open = std::memchr(text, '[', size);
  if (open == nullptr) return "";
  const char* begin = static_cast<const char*>(open) + 1;
  const char* end = begin;
  while (end < text + size && *end != ']' && *end != '\n' && *end != '\0' && *end != '#') ++end;
  if (end == text + size || *end != ']') return "";
  return std::string(begin, end);
}

// The header test the library once ran on a line already cut at its comment:
// look for "[" and then "]" within the given length. Kept here as the plain
// statement of what a header is, to hold the one-pass test to it.
UfHeader header_after_cut(const char* line, std::size_t length, const char** name,
                          std::size_t* name_length) {
  const void* open = std::memchr(line, '[', length);
  if (open == nullptr) return UfHeader::none;
  const char* first = static_cast<const char*>(open) + 1;
  std::size_t rest = length - static_cast<std::size_t>(first - line);
  const void* close = std::memchr(first, ']', rest);
  if (close == nullptr) return UfHeader::unclosed;
  *name = first;
  *name_length = static_cast<std::size_t>(static_cast<const char*>(close) - first);
  return UfHeader::named;
}

// The one-pass header test the reader, lister and writer use agrees with
// cutting the comment first and then looking for "[" and "]", on every line
// piece of the input as fgets hands it over.
void check_line_headers(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    std::size_t end = at;
    while (end < size && end - at < 1023) {
      if (data[end++] == '\n') break;
    }
    std::string piece(reinterpret_cast<const char*>(data) + at, end - at);
    std::string cut = piece;
    uf_cut_comment(cut.data());
    const char* name_a = nullptr;
    const char* name_b = nullptr;
    std::size_t length_a = 0;
    std::size_t length_b = 0;
    const UfHeader a = uf_line_header(piece.c_str(), &name_a, &length_a);
    const UfHeader b = header_after_cut(cut.c_str(), std::strlen(cut.c_str()), &name_b, &length_b);
    FUZZ_CHECK(a == b);
    if (a == UfHeader::named) {
      FUZZ_CHECK(length_a == length_b);
      FUZZ_CHECK(name_a - piece.c_str() == name_b - cut.c_str());
    }
    at = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const uffuzz::ScratchFile& file = uffuzz::scratch();
  file.put(data, size);
  const char* path = file.path();
  check_line_headers(data, size);
  // The block scan the reader and the lister use finds what the line reader
  // finds, header for header, at the same offsets.
  FUZZ_CHECK(uftest::headers_by_scan(path) == uftest::headers_by_lines(path));

  char** list = reinterpret_cast<char**>(&list);
  const int listed = zQt_ListUsers(path, &list);
  FUZZ_CHECK(listed == ZQ_OK || listed == ZQ_ERR_CONTENT);
  if (listed != ZQ_OK) {
    FUZZ_CHECK(list == nullptr);
  } else {
    const std::size_t count = uffuzz::check_list(list);
    for (std::size_t i = 0; i < count && i < kMaxNamesRead; ++i) read_user(list[i], path, true);
    if (count > kMaxNamesRead) read_user(list[count - 1], path, true);
    std::free(list);
  }
  read_user("alice", path, false);
  const std::string bracketed = first_bracketed(data, size);
  if (!bracketed.empty()) read_user(bracketed.c_str(), path, false);

  // Nothing here writes: the file is as it was put.
  const std::string after = file.bytes();
  FUZZ_CHECK(after.size() == size && (size == 0 || std::memcmp(after.data(), data, size) == 0));
  return 0;
}
