// SPDX-License-Identifier: Apache-2.0
// Internal routines of the user file library, shared by its reader, writer and
// lister and used by tests and the vrbusers tool through the static library.
// None of these is exported from the shared library. Results are the ZQ_
// codes of qvesm/vrbsec.h where a routine says so, and threads are as there.
// zQt_OpenLocked and uf_open hand out a stream that holds the file's lock
// until zQt_CloseLocked (LockedFile's destructor) gives it up; every other
// routine takes and gives up the lock itself. What is handed out (a stream, a
// path copy) is the caller's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qvesm/vrbsec.h"
#include "userfile/words.h"

constexpr const char* kDefaultUserFile = "vrbusers.dat";
// Lines are read in pieces of at most 1023 bytes, the line feed counted.
inline constexpr int kLineBuffer = 1024;
// Paths (given, or formed in the Windows-directory search) fit in 1024 bytes.
inline constexpr std::size_t kPathLimit = 1024;
// The longest bare name the Windows-directory search accepts.
inline constexpr std::size_t kBareNameLimit = 992;

// Opens path as a binary stream for reading, or reading and writing (update),
// and waits for a lock on its first byte: shared for reading, exclusive for
// update. Null when the path is null, the file does not open (missing, not a
// regular file, a link the link rule refuses), or the lock is refused.
std::FILE* zQt_OpenLocked(const char* path, bool update);
// Writes out buffered output, releases the lock and closes. Null is allowed.
void zQt_CloseLocked(std::FILE* stream);
// Tries the Windows directory joined with name, then its system32 and system
// subdirectories, each with zQt_OpenLocked. The Windows directory is
// uf_search_dir(); when that is null nothing is searched, so the current
// directory cannot stand in for it. A candidate that does not
// fit 1024 bytes is skipped. When path_found is given it receives an allocated
// copy of the last candidate formed (the one that opened), or null when none
// was formed or the copy failed; the caller frees it with plat_free.
// Null for a name longer than 992 characters (path_found is then not written).
std::FILE* zQt_FindInWindowsDir(const char* name, bool update, char** path_found);
// The base directory of that search, absolute, or null when it is not. On
// Windows it is SystemRoot, else windir, else c:/windows; elsewhere those
// variables are not read, and it is the directory fixed when the library is
// built (QVESM_USERFILE_DIR, /etc/qvesm by default). The text is the
// environment's or static: valid until the environment changes.
const char* uf_search_dir();
// For tests only: dir (kept, not copied; null for none) stands in for the
// built-in directory until the next call. On Windows SystemRoot and windir
// still come first. Not exported from the shared library; no production
// program calls it. Call it while no other thread uses the library.
void uf_test_set_search_dir(const char* dir);
// Where a new file of the given name belongs: path itself when it holds a
// separator, else the Windows directory (as the search forms it) joined with
// the name. False when that directory is not absolute or the result does not
// fit kPathLimit bytes.
bool uf_new_file_path(const char* path, char (&out)[kPathLimit]);

// Copies text without white space at either end, cut to size - 1 characters,
// and a NUL.
void zQt_TrimCopy(char* destination, const char* text, std::size_t size);

// The shared procedure of the writer, the remover and the adder. The adder
// writes the record only when the file has no section of that name, and gives
// ZQ_ERR_EXISTS otherwise, all under one lock, so that of several programs
// adding the same user exactly one succeeds.
// The password setter replaces only the password field of the user's
// section, read under the same lock (ZQ_ERR_NOT_FOUND when there is none,
// the reader's ZQ_ERR_CONTENT for a body it refuses): record supplies the
// name and the new password, the authorities stay as the file has them. The
// file is read once, where a read and a write after it would pass over it
// twice, and no other writer can come between them.
inline constexpr int kUpdateWrite = 0;
inline constexpr int kUpdateRemove = 1;
inline constexpr int kUpdateAdd = 2;
inline constexpr int kUpdatePassword = 3;
int zQt_UpdateUserFile(int mode, const UserRecord* record, const char* path);

// Fills record's password and authorities from a section's text (its header
// piece first) as the reader reads them from the file: ZQ_OK, or
// ZQ_ERR_CONTENT for a body line the reader refuses.
int uf_parse_section(const char* text, std::size_t size, UserRecord* record);

// The journal of a rewrite: the file's name with this added.
constexpr char kJournalSuffix[] = "-journal";  // internal linkage: no global symbol in the archive
inline constexpr std::size_t kJournalPathSize = kPathLimit + sizeof kJournalSuffix;
// Forms the journal's name for the user file at path (shorter than
// kPathLimit).
void uf_journal_path(const char* path, char (&journal)[kJournalPathSize]);
// Puts a hot journal back under the exclusive lock held on stream: ZQ_OK when
// there was none, or it was never complete (the file was not touched yet), or
// it was put back; ZQ_ERR_NOT_OPENED when a journal is there that cannot be
// read or does not belong to us or to the file's owner; ZQ_ERR_NOT_RESTORED
// when putting it back failed (the journal is kept for the next try).
int uf_recover(std::FILE* stream, const char* path);

// Line ends as this system writes them: CR LF on Windows, LF elsewhere. Either
// is read on both.
#ifdef _WIN32
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif

// --- helpers of the library's sources -----------------------------------

// Whether a text, written as that field, reads back byte for byte and changes
// nothing else. The format gives meaning to "[" (a line with one ends the body
// before it), "#" (the rest of a line is comment) and, in an auth: line, to
// the first "="; values and domains lose white space at their ends, and a
// control character is either a line end or nothing a person can see in a
// listing. So a name holds none of "#[]"; a domain none of "#[]=", and a
// password none of "#["; none of them a control character; a domain and a
// password no white space at either end. Length limits are the callers'.
bool uf_name_fits(const char* text, std::size_t length);
bool uf_domain_fits(const char* text, std::size_t length);
bool uf_password_fits(const char* text, std::size_t length);

// Copies [begin, begin + length) trimmed, cut to size - 1, and a NUL.
void uf_trim_copy_n(char* destination, const char* begin, std::size_t length, std::size_t size);
// Cuts a line at its first "#".
void uf_cut_comment(char* line);
// Length of the line up to its comment start (its first "#", or its end).
std::size_t uf_comment_start(const char* line);

// What a line holds as a section header once its comment is cut.
enum class UfHeader {
  none,      // no "["
  unclosed,  // a "[" and no "]" after it
  named,     // "[" name "]"
};

// What a whole line read from the file holds as a section header, found
// without cutting the comment or measuring the line first. Most lines of a
// user file hold no "[" at all, and for them this is a single pass.
// The rest of uf_line_header, for a line whose first "[" is at open.
UfHeader uf_line_header_at(const char* line, const char* open, const char** name,
                           std::size_t* name_length);
inline UfHeader uf_line_header(const char* line, const char** name, std::size_t* name_length) {
  const char* open = std::strchr(line, '[');
  if (open == nullptr) return UfHeader::none;
  return uf_line_header_at(line, open, name, name_length);
}


// An open, locked user file and the name it was opened by, closed (unlocked
// first) on every way out.
struct LockedFile {
  std::FILE* stream = nullptr;
  char path[kPathLimit] = {};
  LockedFile() = default;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() { zQt_CloseLocked(stream); }
};

// Opens the file as every routine locates it (a path with a separator as
// given, a bare name through the Windows-directory search), locked, and puts
// back a rewrite that a crash interrupted. ZQ_OK, ZQ_ERR_NOT_OPENED or
// ZQ_ERR_NOT_RESTORED; the lock held afterwards is exclusive when update is
// set or a journal had to be put back.
int uf_open(const char* path, bool update, LockedFile* file);

// The pieces the line reader hands out over text in memory: up to and
// including a line feed, at most kLineBuffer - 1 bytes, or to the end.
inline std::size_t uf_piece_length(const char* at, std::size_t left) {
  const std::size_t limit = left < kLineBuffer - 1 ? left : kLineBuffer - 1;
  const void* feed = std::memchr(at, '\n', limit);
  return feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - at) + 1
                         : limit;
}
// What a piece holds as a section header, as the line reader sees it (up to
// its first NUL). The name is at piece + *name_offset.
UfHeader uf_piece_header(const char* piece, std::size_t length, std::size_t* name_offset,
                         std::size_t* name_length);
// Whether the piece, as the line reader sees it, holds a "[" before its
// comment: the line that ends a section's body.
bool uf_piece_ends_body(const char* piece, std::size_t length);

// Walks a file's header candidates (the line pieces, as the line reader
// would hand them out, that hold a "[") reading large blocks straight from the
// handle, so that the pieces without one (most of a user file) cost a memchr
// and not a call each. The pieces are exactly the line reader's: a piece ends
// after a line feed or after kLineBuffer - 1 bytes.
class UfHeaderScan {
 public:
  // Bytes asked of the system at a time. The block lives in the object, so
  // that a lookup needs no memory of the heap.
  static constexpr std::size_t kBlock = 32768;
  // read_size is for tests, which make it small (at least kLineBuffer) to
  // put block ends everywhere; it is at most kBlock.
  explicit UfHeaderScan(std::FILE* stream, std::size_t read_size = kBlock)
      : stream_(stream),
        capacity_((read_size < kLineBuffer ? kLineBuffer
                   : read_size > kBlock    ? kBlock
                                           : read_size) +
                  kLineBuffer) {}
  UfHeaderScan(const UfHeaderScan&) = delete;
  UfHeaderScan& operator=(const UfHeaderScan&) = delete;
  ~UfHeaderScan();
  // The next piece holding a "[": true with piece, its length and its offset
  // in the file; false at the end or on a read error (then failed() is true).
  bool next(const char** piece, std::size_t* length, std::int64_t* offset);
  // The same, passing over every piece whose header cannot name name (of
  // name_length bytes): the pieces handed out include every one whose header
  // names it, and may include others, which the caller checks as for next().
  // The header of one user among a million is found at the cost of a memchr
  // and a compare of two bytes for each of the others.
  bool next_named(const char* name, std::size_t name_length, const char** piece,
                  std::size_t* length, std::int64_t* offset);
  bool failed() const { return failed_; }

 private:
  enum class Take { taken, more, failed };
  bool fill();
  void reach(std::size_t target);
  Take take(const char** piece, std::size_t* length, std::int64_t* offset);
  std::FILE* stream_;
  std::size_t capacity_;           // bytes of block_ in use: a read and a piece kept before it
  char block_[kBlock + kLineBuffer];
  std::int64_t block_offset_ = 0;  // file offset of block_[0]
  std::size_t valid_ = 0;          // bytes of block_ read
  std::size_t at_ = 0;             // where the scan goes on
  std::size_t piece_ = 0;          // start of the piece holding at_
  bool ended_ = false;
  bool failed_ = false;
};

// A debug line to the standard error stream, when ZQ_VRBSEC_DEBUG is set.
void uf_debug(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
