#include <algorithm>
#include <utility>
#include <cstdint>
#include <cstring>

#include "platform/alloc.h"
#include "platform/filelock.h"
#include "platform/memory.h"
#include "platform/wiped.h"
#include "userfile/internal.h"

namespace {

constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kLineReserve = 1024;     // free space kept for the next line
constexpr std::size_t kSectionReserve = 2048;  // free space made before larger additions

// The new file, assembled in memory. Password fields pass through it, so it
// lives in a wiped block.
class TextBuffer {
 public:
  bool init() { return block_.allocate(kInitialBuffer); }
  std::size_t free_space() const { return block_.size() - used_; }
  // Grows, when fewer than wanted bytes are free, by a whole number of steps
  // and by at least half the present size. Growing by a fixed step alone
  // would copy (and wipe) the whole text again every kilobyte, which makes a
  // rewrite take time in the square of the file's size.
  bool make_free(std::size_t wanted, std::size_t step) {
    if (free_space() >= wanted) return true;
    std::size_t steps = (wanted - free_space() + step - 1) / step;
    steps = std::max(steps, (block_.size() / 2 + step - 1) / step);
    // Grow into a new block so the old one can be wiped before release.
    WipedBlock bigger;
    if (!bigger.allocate(block_.size() + steps * step)) return false;
    std::memcpy(bigger.data(), block_.data(), used_);
    block_ = std::move(bigger);
    return true;
  }
  bool append(const char* text, std::size_t length) {
    if (!make_free(length + 1, kLineReserve)) return false;
    std::memcpy(tail(), text, length);
    used_ += length;
    *tail() = '\0';
    return true;
  }
  bool append(const char* text) { return append(text, std::strlen(text)); }
  // The free space, for reading a line straight into it.
  char* tail() { return block_.data<char>() + used_; }
  void commit(std::size_t length) { used_ += length; }
  const char* data() const { return block_.data<char>(); }
  std::size_t used() const { return used_; }

 private:
  WipedBlock block_;
  std::size_t used_ = 0;
};

bool terminated_within(const char* field, std::size_t width) {
  return std::memchr(field, '\0', width) != nullptr;
}

// ZQ_OK when every text of the record ends within its field and every entry
// that will be written has a word for its level; ZQ_ERR_CONTENT otherwise. Checked before
// anything is written.
int check_record(const UserRecord& record) {
  if (!terminated_within(record.name, sizeof record.name) ||
      !terminated_within(record.password, sizeof record.password)) {
    return ZQ_ERR_CONTENT;
  }
  for (const AuthEntry& entry : record.authorities) {
    if (entry.domain[0] == '\0') continue;
    if (!terminated_within(entry.domain, sizeof entry.domain)) return ZQ_ERR_CONTENT;
    if (entry.level < 0) continue;
    if (uf_level_word(entry.level) == nullptr) return ZQ_ERR_CONTENT;
  }
  return ZQ_OK;
}

bool append_section(TextBuffer& buffer, const UserRecord& record) {
  bool ok = buffer.append("[") && buffer.append(record.name) && buffer.append("]\npassword=") &&
            buffer.append(record.password) && buffer.append("\n");
  for (const AuthEntry& entry : record.authorities) {
    if (!ok) break;
    if (entry.domain[0] == '\0' || entry.level < 0) continue;
    ok = buffer.append("auth:") && buffer.append(entry.domain) && buffer.append("=") &&
         buffer.append(uf_level_word(entry.level)) && buffer.append("\n");
  }
  return ok && buffer.append("\n");
}

// Reads one line piece as fgets does (up to and including a line feed, at most
// size - 1 bytes) and returns its length, counting any NUL bytes inside it, so
// that lines copied into the new file keep every byte they had; 0 at the end
// of the file or on a read error. The space is first filled with line feeds:
// then the first line feed is either the piece's own last byte, with fgets's
// NUL right after it, or the filler just after that NUL.
std::size_t read_piece(std::FILE* stream, char* space, int size) {
  std::memset(space, '\n', static_cast<std::size_t>(size));
  if (std::fgets(space, size, stream) == nullptr) return 0;
  const auto* feed = static_cast<const char*>(std::memchr(space, '\n', static_cast<std::size_t>(size)));
  if (feed == nullptr) return static_cast<std::size_t>(size) - 1;
  auto at = static_cast<std::size_t>(feed - space);
  if (at + 1 < static_cast<std::size_t>(size) && space[at + 1] == '\0') return at + 1;
  return at - 1;
}

bool is_users_header(const char* line, const char* name, std::size_t name_length) {
  const char* found = nullptr;
  std::size_t length = 0;
  return uf_line_header(line, &found, &length) == UfHeader::named &&
         length == name_length && std::memcmp(found, name, length) == 0;
}

// Puts the old bytes back after a rewrite failed part-way: first over whatever
// part of the new text got written, then cut to the old length, so that a
// refused truncation still leaves the old text at the start of the file. Nothing
// better can be done when this fails too; the caller reports 8 either way.
void restore(std::FILE* stream, const WipedBlock& old) {
  if (plat_file_write_raw(stream, 0, old.data(), old.size()) != 0) return;
  if (plat_file_truncate(stream, static_cast<std::int64_t>(old.size())) != 0) return;
  plat_file_sync(stream);
}

// Replaces the file's content with the buffer through the locked stream. The
// old bytes are kept until the new ones are on disk, so a failure part-way
// leaves the old file in place.
int rewrite(std::FILE* stream, const TextBuffer& buffer) {
  std::int64_t old_size = 0;
  if (plat_file_size(stream, &old_size) != 0 || old_size < 0) return ZQ_ERR_IO;
  if (static_cast<std::uint64_t>(old_size) > SIZE_MAX - 1) return ZQ_ERR_NO_MEMORY;
  WipedBlock old;
  if (!old.allocate(static_cast<std::size_t>(old_size))) return ZQ_ERR_NO_MEMORY;
  if (plat_file_read_raw(stream, 0, old.data(), old.size()) != 0) return ZQ_ERR_IO;

  if (plat_file_truncate(stream, 0) != 0) return ZQ_ERR_IO;
  if (plat_file_write_text(stream, 0, buffer.data(), buffer.used(), nullptr) != 0 ||
      plat_file_sync(stream) != 0) {
    restore(stream, old);
    return ZQ_ERR_IO;
  }
  return ZQ_OK;
}

}  // namespace

int zQt_UpdateUserFile(int mode, const UserRecord* record, const char* path) {
  if (record == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  if (path != nullptr && (path[0] == '\0' || std::strlen(path) >= kPathLimit)) {
    return ZQ_ERR_BOUNDS;
  }
  if (path == nullptr) path = kDefaultUserFile;
  if (!terminated_within(record->name, sizeof record->name)) return ZQ_ERR_CONTENT;

  // The file is emptied through this stream itself, so no copy of the path
  // found is needed.
  LockedFile file;
  file.stream = uf_open(path, true);
  if (file.stream == nullptr) return ZQ_ERR_NOT_OPENED;
  std::FILE* stream = file.stream;

  TextBuffer buffer;
  if (!buffer.init()) return ZQ_ERR_NO_MEMORY;

  // Copy phase: every line before the user's header, unchanged.
  const std::size_t name_length = std::strlen(record->name);
  bool found = false;
  while (std::size_t length = read_piece(stream, buffer.tail(), kLineBuffer)) {
    char* line = buffer.tail();
    if (is_users_header(line, record->name, name_length)) {
      found = true;
      break;
    }
    buffer.commit(length);
    if (!buffer.make_free(kLineReserve, kLineReserve)) return ZQ_ERR_NO_MEMORY;
  }
  if (!found) {
    if (std::ferror(stream)) return ZQ_ERR_IO;
    if (mode == kUpdateRemove) return ZQ_ERR_NOT_FOUND;
  }

  // Skip phase: the old section's lines, up to the next line with a "[".
  WipedBlock next_header;
  bool ended = !found;
  if (found) {
    char line[kLineBuffer];
    ended = true;
    while (std::size_t length = read_piece(stream, line, kLineBuffer)) {
      if (std::memchr(line, '[', uf_comment_start(line)) == nullptr) continue;
      if (!next_header.allocate(length + 1)) {
        plat_secure_zero(line, sizeof line);
        return ZQ_ERR_NO_MEMORY;
      }
      std::memcpy(next_header.data(), line, length + 1);
      ended = false;
      break;
    }
    plat_secure_zero(line, sizeof line);
    // Losing the rest of the file to a read error would drop other users.
    if (ended && std::ferror(stream)) return ZQ_ERR_IO;
  }

  if (mode == kUpdateWrite) {
    int checked = check_record(*record);
    if (checked != ZQ_OK) return checked;
    if (!buffer.make_free(kSectionReserve, kSectionReserve)) return ZQ_ERR_NO_MEMORY;
    // A last line without a line end would otherwise run into the new header
    // and be lost to readers.
    if (!found && buffer.used() > 0 && buffer.data()[buffer.used() - 1] != '\n' &&
        !buffer.append("\n")) {
      return ZQ_ERR_NO_MEMORY;
    }
    if (!append_section(buffer, *record)) return ZQ_ERR_NO_MEMORY;
  }
  if (!next_header.empty() &&
      !buffer.append(next_header.data<char>(), next_header.size() - 1)) {
    return ZQ_ERR_NO_MEMORY;
  }

  if (!ended) {
    if (!buffer.make_free(kSectionReserve, kSectionReserve)) return ZQ_ERR_NO_MEMORY;
    while (std::size_t length = read_piece(stream, buffer.tail(), kLineBuffer)) {
      buffer.commit(length);
      if (!buffer.make_free(kLineReserve, kLineReserve)) return ZQ_ERR_NO_MEMORY;
    }
    if (std::ferror(stream)) return ZQ_ERR_IO;
  }

  return rewrite(stream, buffer);
}

extern "C" VRBSEC_API int zQt_WriteUserInfo(const UserRecord* record, const char* path) {
  return zQt_UpdateUserFile(kUpdateWrite, record, path);
}

extern "C" VRBSEC_API int zQt_DeleteUser(const char* user, const char* path) {
  if (user == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  UserRecord record;
  std::memset(&record, 0, sizeof record);
  std::size_t length = std::strlen(user);
  if (length > sizeof record.name - 1) length = sizeof record.name - 1;
  std::memcpy(record.name, user, length);
  return zQt_UpdateUserFile(kUpdateRemove, &record, path);
}
