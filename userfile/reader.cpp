// SPDX-License-Identifier: Apache-2.0
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/alloc.h"
#include "platform/memory.h"
#include "userfile/internal.h"

namespace {

bool has_separator(const char* path) { return std::strpbrk(path, "/\\") != nullptr; }

enum class Scan { found, ended, read_error };

// Passes over the file to the user's header and leaves the stream at the
// line after it. A "[" without a later "]" is no header here and no error.
Scan scan_for_header(std::FILE* stream, const char* user, std::size_t user_length) {
  UfHeaderScan scan(stream);
  const char* piece = nullptr;
  std::size_t length = 0;
  std::int64_t offset = 0;
  while (scan.next_named(user, user_length, &piece, &length, &offset)) {
    std::size_t name_offset = 0;
    std::size_t name_length = 0;
    // next_named only narrows the search and may hand out a piece that is not this user's header,
    // so the name is compared again. Comparing the lengths first keeps "bob" from matching
    // "[bobby]".
    if (uf_piece_header(piece, length, &name_offset, &name_length) == UfHeader::named &&
        name_length == user_length && std::memcmp(piece + name_offset, user, user_length) == 0) {
      // The scan reads ahead in blocks, so the stream has to be moved back to the body: a header
      // piece of 8 bytes at offset 120 puts it at 128. Where long has 32 bits, the cast would cut
      // a larger offset, hence the check against LONG_MAX.
      const std::int64_t body = offset + static_cast<std::int64_t>(length);
      if (body > LONG_MAX || std::fseek(stream, static_cast<long>(body), SEEK_SET) != 0) {
        return Scan::read_error;
      }
      return Scan::found;
    }
  }
  return scan.failed() ? Scan::read_error : Scan::ended;
}

// One body line, comment already cut: ZQ_OK accepted, ZQ_ERR_CONTENT not.
int apply_body_line(const char* line, UserRecord* record, int* filled) {
  // The first "=" splits the line, so a value may itself hold "=". A line without one passes only
  // when it is blank.
  const char* equals = std::strchr(line, '=');
  if (equals == nullptr) {
    while (uf_is_space(*line)) ++line;
    return *line == '\0' ? ZQ_OK : ZQ_ERR_CONTENT;
  }
  const char* key = line;
  while (key < equals && uf_is_space(*key)) ++key;
  const char* key_end = equals;
  while (key_end > key && uf_is_space(key_end[-1])) --key_end;
  auto key_length = static_cast<std::size_t>(key_end - key);
  const char* value = equals + 1;

  static constexpr char kPassword[] = "password";
  static constexpr char kAuth[] = "auth:";
  if (key_length == sizeof kPassword - 1 && std::memcmp(key, kPassword, key_length) == 0) {
    zQt_TrimCopy(record->password, value, sizeof record->password);
    return ZQ_OK;
  }
  // Only the prefix has to match; the rest is the domain. "auth:sales" has a key length of 10, so
  // the 5 bytes after the prefix are copied, by length because no NUL follows the key.
  if (key_length >= sizeof kAuth - 1 && std::memcmp(key, kAuth, sizeof kAuth - 1) == 0) {
    if (*filled >= ZQ_AUTH_ENTRIES) return ZQ_ERR_CONTENT;
    AuthEntry& entry = record->authorities[*filled];
    uf_trim_copy_n(entry.domain, key + (sizeof kAuth - 1), key_length - (sizeof kAuth - 1),
                   sizeof entry.domain);
    int level = zQt_ParseAuthLevel(value);
    if (level < 0) return ZQ_ERR_CONTENT;
    entry.level = level;
    ++*filled;
    return ZQ_OK;
  }
  return ZQ_ERR_CONTENT;
}

// Reads the body up to the next line with a "[" or the end of the file.
int read_body(std::FILE* stream, UserRecord* record) {
  char line[kLineBuffer];
  int filled = 0;
  while (std::fgets(line, sizeof line, stream) != nullptr) {
    uf_cut_comment(line);
    // The comment is cut first, so a "[" inside one does not end the body; anywhere else on a line
    // it does.
    if (std::strchr(line, '[') != nullptr) break;
    int result = apply_body_line(line, record, &filled);
    if (result != ZQ_OK) {
      plat_secure_zero(line, sizeof line);
      return result;
    }
  }
  plat_secure_zero(line, sizeof line);
  // A read error inside the body is reported, rather than passing off the
  // lines before it as the whole section.
  return std::ferror(stream) ? ZQ_ERR_IO : ZQ_OK;
}

}  // namespace

// Does for a section held in memory what read_body does for the stream. It neither clears record
// nor sets its name, so authority entries it does not reach keep what they held.
int uf_parse_section(const char* text, std::size_t size, UserRecord* record) {
  char line[kLineBuffer];
  int filled = 0;
  int result = ZQ_OK;
  std::size_t at = uf_piece_length(text, size);  // past the header
  while (at < size) {
    const std::size_t length = uf_piece_length(text + at, size - at);
    std::memcpy(line, text + at, length);
    line[length] = '\0';
    at += length;
    uf_cut_comment(line);
    if (std::strchr(line, '[') != nullptr) break;
    result = apply_body_line(line, record, &filled);
    if (result != ZQ_OK) break;
  }
  plat_secure_zero(line, sizeof line);
  return result;
}

// *record is read as well as written: a non-null one is filled in place, a null one is replaced by
// a new block that the caller releases with zQt_Free. Failures before the header is found leave
// *record as it was.
extern "C" VRBSEC_API int zQt_ReadUserInfo(const char* user, const char* path,
                                           UserRecord** record) {
  if (user == nullptr || record == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  std::size_t user_length = std::strlen(user);
  if (user_length == 0 || user_length >= ZQ_NAME_SIZE) return ZQ_ERR_BOUNDS;
  if (path != nullptr && (path[0] == '\0' || std::strlen(path) >= kPathLimit)) {
    return ZQ_ERR_BOUNDS;
  }
  if (path == nullptr) path = kDefaultUserFile;

  if (has_separator(path)) uf_debug("In zQt_ReadUserInfo: using filepath %s \n", path);
  LockedFile file;
  const int opened = uf_open(path, false, &file);
  if (opened != ZQ_OK) {
    uf_debug("In zQt_ReadUserInfo: using filepath %s \n", path);
    return opened;
  }
  std::FILE* stream = file.stream;

  Scan scan = scan_for_header(stream, user, user_length);
  if (scan == Scan::ended) {
    uf_debug("In zQt_ReadUserInfo:  user %s not found \n", user);
    return ZQ_ERR_NO_USER;
  }
  if (scan == Scan::read_error) {
    uf_debug("In zQt_ReadUserInfo:  general error ret = 8\n");
    return ZQ_ERR_IO;
  }
  uf_debug("In zQt_ReadUserInfo:  found users section \n");

  bool allocated = false;
  UserRecord* target = *record;
  if (target == nullptr) {
    target = static_cast<UserRecord*>(plat_alloc(sizeof(UserRecord)));
    if (target == nullptr) return ZQ_ERR_NO_MEMORY;
    allocated = true;
  }
  // Clears what a caller's record held before, so that no old authority survives, and supplies the
  // NUL after the name copied next.
  std::memset(target, 0, sizeof *target);
  std::memcpy(target->name, user, user_length);

  int result = read_body(stream, target);
  if (allocated) {
    if (result == ZQ_OK) {
      *record = target;
    } else {
      plat_free(target);
      *record = nullptr;
    }
  }
  return result;
}

// Either output may be null. password_out comes without a size, so it needs room for the longest
// password a record holds and its NUL. It is written before domain is checked, so
// ZQ_ERR_NULL_ARGUMENT for a null domain can come with password_out already filled.
extern "C" VRBSEC_API int zQt_GetUserCred(const char* user, const char* domain,
                                          const char* path, char* password_out,
                                          int32_t* level_out) {
  if (user == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  uf_debug("In zQt_GetUserCred: User %s domain %s filepath %s \n", user,
           domain ? domain : "(null)", path ? path : "(null)");
  UserRecord record;
  // A non-null target makes zQt_ReadUserInfo fill this local record, so there is no block to free,
  // only a record to clear before each return below.
  UserRecord* target = &record;
  int result = zQt_ReadUserInfo(user, path, &target);
  uf_debug("In zQt_GetUserCred: zQt_ReadUserInfo returned %d\n", result);
  if (result != ZQ_OK) {
    plat_secure_zero(&record, sizeof record);
    return result;
  }

  if (password_out != nullptr) {
    std::memcpy(password_out, record.password, std::strlen(record.password) + 1);
  }
  if (level_out == nullptr) {
    plat_secure_zero(&record, sizeof record);
    return ZQ_OK;
  }
  if (domain == nullptr) {
    uf_debug("in zQt_GetUserCred with no domain\n");
    plat_secure_zero(&record, sizeof record);
    return ZQ_ERR_NULL_ARGUMENT;
  }
  *level_out = ZQ_AUTH_ANONYMOUS;
  // Entries stand in file order, so the first of two lines for one domain counts. Without a match
  // the level stays ZQ_AUTH_ANONYMOUS and the call still succeeds.
  for (const AuthEntry& entry : record.authorities) {
    if (std::strcmp(entry.domain, domain) == 0) {
      *level_out = entry.level;
      break;
    }
  }
  plat_secure_zero(&record, sizeof record);
  return ZQ_OK;
}
