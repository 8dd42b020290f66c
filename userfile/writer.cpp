// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <cstring>

#include "platform/filelock.h"
#include "platform/memory.h"
#include "platform/safefile.h"
#include "platform/wiped.h"
#include "userfile/internal.h"
#include "userfile/journal.h"

namespace {

// The longest section the writer makes: header, password line, 16 auth lines,
// the empty line after them and a line end before the header, with CR LF.
constexpr std::size_t kSectionLimit =
    (ZQ_NAME_SIZE + 4) + (ZQ_PASSWORD_SIZE + 12) + ZQ_AUTH_ENTRIES * (ZQ_NAME_SIZE + 20) + 8;

bool terminated_within(const char* field, std::size_t width) {
  return std::memchr(field, '\0', width) != nullptr;
}

// ZQ_OK when the record reads back exactly as it is written and changes no
// other section or entry: every text ends within its field and fits its field
// (uf_*_fits), so that no password such as "x\nauth:SYS=all" or "z[bob]", and
// no domain such as "SYS=all", reads back as an authority, a section or a level
// the caller never wrote; every entry that will be written has a word for its
// level. ZQ_ERR_BOUNDS for an empty name, which no reader can ask for.
// ZQ_ERR_CONTENT for anything else not acceptable. Checked before anything is
// written.
int check_record(const UserRecord& record) {
  if (!terminated_within(record.name, sizeof record.name) ||
      !terminated_within(record.password, sizeof record.password)) {
    return ZQ_ERR_CONTENT;
  }
  if (record.name[0] == '\0') return ZQ_ERR_BOUNDS;
  if (!uf_name_fits(record.name, std::strlen(record.name)) ||
      !uf_password_fits(record.password, std::strlen(record.password))) {
    return ZQ_ERR_CONTENT;
  }
  for (const AuthEntry& entry : record.authorities) {
    if (entry.domain[0] == '\0') continue;
    if (!terminated_within(entry.domain, sizeof entry.domain)) return ZQ_ERR_CONTENT;
    if (entry.level < 0) continue;
    if (!uf_domain_fits(entry.domain, std::strlen(entry.domain)) ||
        uf_level_word(entry.level) == nullptr) {
      return ZQ_ERR_CONTENT;
    }
  }
  return ZQ_OK;
}

// The new section, in a small wiped block: it holds the password field.
class Section {
 public:
  bool init() { return block_.allocate(kSectionLimit); }
  void add(const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(block_.data<char>() + used_, text, length);
    used_ += length;
  }
  const char* data() const { return block_.data<char>(); }
  std::size_t size() const { return used_; }

 private:
  WipedBlock block_;
  std::size_t used_ = 0;
};

void make_section(Section& out, const UserRecord& record, bool line_end_first) {
  if (line_end_first) out.add(kLineEnd);
  out.add("[");
  out.add(record.name);
  out.add("]");
  out.add(kLineEnd);
  out.add("password=");
  out.add(record.password);
  out.add(kLineEnd);
  for (const AuthEntry& entry : record.authorities) {
    if (entry.domain[0] == '\0' || entry.level < 0) continue;
    out.add("auth:");
    out.add(entry.domain);
    out.add("=");
    out.add(uf_level_word(entry.level));
    out.add(kLineEnd);
  }
  out.add(kLineEnd);
}

// Where the user's section lies in the file: [begin, end). When there is
// none, both are the file's length.
struct Span {
  bool found = false;
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// The section is found as the reader finds it, in one pass that reads the
// file only up to the section's end: the first piece whose header names the
// user; its body runs to the next piece with a "[" before its comment, which
// stays. ZQ_OK, or ZQ_ERR_IO on a read error.
int find_section(std::FILE* stream, std::int64_t size, const char* name, std::size_t name_length,
                 Span* span) {
  UfHeaderScan scan(stream);
  const char* piece = nullptr;
  std::size_t length = 0;
  std::int64_t offset = 0;
  span->begin = span->end = size;
  while (scan.next_named(name, name_length, &piece, &length, &offset)) {
    std::size_t name_offset = 0;
    std::size_t found_length = 0;
    if (uf_piece_header(piece, length, &name_offset, &found_length) != UfHeader::named ||
        found_length != name_length || std::memcmp(piece + name_offset, name, name_length) != 0) {
      continue;
    }
    span->found = true;
    span->begin = offset;
    while (scan.next(&piece, &length, &offset)) {
      if (uf_piece_ends_body(piece, length)) {
        span->end = offset;
        return ZQ_OK;
      }
    }
    return scan.failed() ? ZQ_ERR_IO : ZQ_OK;
  }
  return scan.failed() ? ZQ_ERR_IO : ZQ_OK;
}

// The old bytes a rewrite moves go from the file to the journal and back
// through one block of this size, read and written while it is in the
// processor's cache: a tail of any length costs no more memory than this,
// and no large block has to be mapped, filled and wiped.
constexpr std::size_t kCopyBlock = 262144;

// Copies count bytes at from in source to to in target through block, and
// takes the journal's checksum of them on the way when sum is given. The
// writes are the rewrite's own (the file-operation layer's).
bool copy_through(std::FILE* source, std::int64_t from, std::FILE* target, std::int64_t to,
                  std::size_t count, WipedBlock& block, UfJournalSum* sum = nullptr) {
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = count - done < block.size() ? count - done : block.size();
    const auto at = static_cast<std::int64_t>(done);
    if (plat_file_read_raw(source, from + at, block.data(), n) != 0) return false;
    if (sum != nullptr) sum->add(block.data<char>(), n);
    if (plat_file_write_raw(target, to + at, block.data(), n) != 0) return false;
    done += n;
  }
  return true;
}

// The steps of a rewrite; each that can fail is a call of the file-operation
// layer, so that a test can fail or stop any one of them. The old bytes it
// changes, [from, from + count) of a file of old_size bytes, are the file from
// there to its end when its length changes, the section alone when it is
// replaced in place.
class Rewrite {
 public:
  Rewrite(LockedFile& file, std::int64_t from, std::size_t count, std::int64_t old_size)
      : file_(file), count_(count), from_(from), old_size_(old_size) {
    uf_journal_path(file.path, journal_name_);
  }

  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;
  ~Rewrite() { close_journal(); }

  // The block the old bytes are copied through. False when there is no
  // memory for it.
  bool init() {
    const std::size_t size = count_ < kCopyBlock ? (count_ > 0 ? count_ : 1) : kCopyBlock;
    return block_.allocate(size);
  }

  // Saves the old bytes and forces them to disk with the journal's name:
  // they are copied from the file a block at a time, the checksum taken on
  // the way. False, with the file untouched and no journal left, on any
  // failure. The journal stays open for the steps after.
  bool save() {
    if (plat_create_private(journal_name_, &journal_) != 0) return false;
    UfJournalSum sum(from_, old_size_);
    const bool copied = copy_through(file_.stream, from_, journal_, 0, count_, block_, &sum);
    unsigned char trailer[kJournalTrailer];
    const std::size_t trailer_size = uf_journal_trailer(sum, from_, old_size_, trailer);
    const bool saved_all = copied &&
                           plat_file_write_raw(journal_, static_cast<std::int64_t>(count_),
                                               trailer, trailer_size) == 0 &&
                           plat_file_sync(journal_) == 0 &&
                           plat_sync_parent_dir(journal_name_) == 0;
    if (!saved_all) {
      close_journal();
      plat_remove_file(journal_name_);
    }
    return saved_all;
  }

  // A section of the old one's length: written over it and forced to disk.
  // The file keeps its length, so it is not cut.
  bool apply_in_place(const Section& section) {
    return plat_file_write_raw(file_.stream, from_, section.data(), section.size()) == 0 &&
           plat_file_sync(file_.stream) == 0;
  }

  // Writes section (if any) at from and after it the old bytes from keep on,
  // copied back from the journal (the file's own copy is overwritten as the
  // tail moves), cuts the file there and forces it to disk.
  bool apply(const Section* section, std::size_t keep) {
    std::int64_t at = from_;
    if (section != nullptr) {
      if (plat_file_write_raw(file_.stream, at, section->data(), section->size()) != 0) {
        return false;
      }
      at += static_cast<std::int64_t>(section->size());
    }
    if (!copy_through(journal_, static_cast<std::int64_t>(keep), file_.stream, at,
                      count_ - keep, block_)) {
      return false;
    }
    at += static_cast<std::int64_t>(count_ - keep);
    return plat_file_truncate(file_.stream, at) == 0 && plat_file_sync(file_.stream) == 0;
  }

  // After a failure once the file was touched: the old bytes go back from the
  // journal, still open. ZQ_ERR_IO when they are back on disk (the journal
  // then matches the file and is removed, or harmless if that fails),
  // ZQ_ERR_NOT_RESTORED when they are not: the journal stays for the next
  // call to put back.
  int undo() {
    const bool back = journal_ != nullptr &&
                      copy_through(journal_, 0, file_.stream, from_, count_, block_) &&
                      plat_file_truncate(file_.stream, old_size_) == 0 &&
                      plat_file_sync(file_.stream) == 0;
    close_journal();
    if (!back) {
      uf_debug("vrbsec: a rewrite of %s failed and its old content is not back; it is kept in %s\n",
               file_.path, journal_name_);
      return ZQ_ERR_NOT_RESTORED;
    }
    plat_remove_file(journal_name_);
    return ZQ_ERR_IO;
  }

  // The change is on disk; the journal is emptied and that forced to disk, so
  // that no crash or power loss from here on can bring the old text back (an
  // empty journal is incomplete, and only removed). If it cannot be emptied
  // the old text goes back now instead. Once it is emptied the old text is no
  // longer kept anywhere, and putting it back could itself be cut off with
  // nothing to finish it: then the change stands, even if forcing the empty
  // journal to disk fails (a power loss before the system writes it could
  // still bring back the old text, never anything else). The journal's name
  // goes last; if it stays, the next call removes it.
  int finish() {
    if (plat_file_truncate(journal_, 0) != 0) return undo();
    if (plat_file_sync(journal_) != 0) {
      uf_debug("vrbsec: the emptied journal %s could not be forced to disk\n", journal_name_);
    }
    close_journal();
    plat_remove_file(journal_name_);
    return ZQ_OK;
  }

 private:
  LockedFile& file_;
  std::size_t count_;
  std::int64_t from_;
  std::int64_t old_size_;
  WipedBlock block_;
  char journal_name_[kJournalPathSize];
  std::FILE* journal_ = nullptr;

  void close_journal() {
    if (journal_ != nullptr) std::fclose(journal_);
    journal_ = nullptr;
  }
};

}  // namespace

int zQt_UpdateUserFile(int mode, const UserRecord* record, const char* path) {
  if (record == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  if (path != nullptr && (path[0] == '\0' || std::strlen(path) >= kPathLimit)) {
    return ZQ_ERR_BOUNDS;
  }
  if (path == nullptr) path = kDefaultUserFile;
  if (!terminated_within(record->name, sizeof record->name)) return ZQ_ERR_CONTENT;
  if (record->name[0] == '\0') return ZQ_ERR_BOUNDS;

  LockedFile file;
  int result = uf_open(path, true, &file);
  if (result != ZQ_OK) return result;

  std::int64_t size = 0;
  if (plat_file_size(file.stream, &size) != 0 || size < 0) return ZQ_ERR_IO;
  // Every span below then fits a size_t.
  if (static_cast<std::uint64_t>(size) > SIZE_MAX - 1) return ZQ_ERR_NO_MEMORY;
  Span span;
  result = find_section(file.stream, size, record->name, std::strlen(record->name), &span);
  if (result != ZQ_OK) return result;
  if (!span.found && (mode == kUpdateRemove || mode == kUpdatePassword)) return ZQ_ERR_NOT_FOUND;
  if (span.found && mode == kUpdateAdd) return ZQ_ERR_EXISTS;

  // The password setter's record: the section as the file has it, with the
  // new password.
  struct WipedRecord {
    UserRecord record;
    ~WipedRecord() { plat_secure_zero(&record, sizeof record); }
  } wiped;
  UserRecord& changed = wiped.record;
  if (mode == kUpdatePassword) {
    std::memset(&changed, 0, sizeof changed);
    std::memcpy(changed.name, record->name, std::strlen(record->name) + 1);
    WipedBlock current;
    if (!current.allocate(static_cast<std::size_t>(span.end - span.begin))) {
      return ZQ_ERR_NO_MEMORY;
    }
    if (plat_file_read_raw(file.stream, span.begin, current.data(), current.size()) != 0) {
      return ZQ_ERR_IO;
    }
    result = uf_parse_section(current.data<char>(), current.size(), &changed);
    if (result != ZQ_OK) return result;
    if (!terminated_within(record->password, sizeof record->password)) return ZQ_ERR_CONTENT;
    std::memcpy(changed.password, record->password, std::strlen(record->password) + 1);
    record = &changed;
  }

  Section section;
  if (mode != kUpdateRemove) {
    result = check_record(*record);
    if (result != ZQ_OK) return result;
    if (!section.init()) return ZQ_ERR_NO_MEMORY;
    // A last line without a line end would otherwise run into the new header
    // and be lost to readers.
    bool line_end_first = false;
    if (!span.found && size > 0) {
      char last = 0;
      if (plat_file_read_raw(file.stream, size - 1, &last, 1) != 0) return ZQ_ERR_IO;
      line_end_first = last != '\n';
    }
    make_section(section, *record, line_end_first);
  }

  // Only the bytes the rewrite changes are saved: the section alone when the
  // new one has its length, else the file from the section on (the rest
  // moves), and nothing for a user added at the end. They go from the file
  // to the journal (and a tail that moves, back) a block at a time.
  const auto section_size = static_cast<std::size_t>(span.end - span.begin);
  const bool in_place = span.found && mode != kUpdateRemove && section.size() == section_size;
  const std::int64_t saved_end = in_place ? span.end : size;

  Rewrite rewrite(file, span.begin, static_cast<std::size_t>(saved_end - span.begin), size);
  if (!rewrite.init()) return ZQ_ERR_NO_MEMORY;
  if (!rewrite.save()) return ZQ_ERR_IO;
  const bool applied = in_place ? rewrite.apply_in_place(section)
                                : rewrite.apply(mode == kUpdateRemove ? nullptr : &section,
                                                section_size);
  if (!applied) return rewrite.undo();
  return rewrite.finish();
}

extern "C" VRBSEC_API int zQt_WriteUserInfo(const UserRecord* record, const char* path) {
  return zQt_UpdateUserFile(kUpdateWrite, record, path);
}

extern "C" VRBSEC_API int zQt_DeleteUser(const char* user, const char* path) {
  if (user == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  UserRecord record;
  std::memset(&record, 0, sizeof record);
  const std::size_t length = std::strlen(user);
  // A longer name cut to fit would remove some other user; an empty one is
  // no name a reader can ask for, and is refused as the reader refuses it.
  if (length == 0 || length > sizeof record.name - 1) return ZQ_ERR_BOUNDS;
  std::memcpy(record.name, user, length);
  return zQt_UpdateUserFile(kUpdateRemove, &record, path);
}
