// Internal routines of the user file library, shared by its reader, writer and
// lister and used by tests and the vrbusers tool through the static library.
// None of these is exported from the shared library.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "qvesm/vrbsec.h"
#include "userfile/words.h"

inline constexpr const char* kDefaultUserFile = "vrbusers.dat";
// Lines are read in pieces of at most 1023 bytes, the line feed counted.
inline constexpr int kLineBuffer = 1024;
// Paths (given, or formed in the Windows-directory search) fit in 1024 bytes.
inline constexpr std::size_t kPathLimit = 1024;
// The longest bare name the Windows-directory search accepts.
inline constexpr std::size_t kBareNameLimit = 992;

// Opens path as a stream ("r", or "r+" for update) and waits for a lock on its
// first byte: shared for reading, exclusive for update. Null when the path is
// null, the file does not open, or the lock is refused.
std::FILE* zQt_OpenLocked(const char* path, bool update);
// Writes out buffered output, releases the lock and closes. Null is allowed.
void zQt_CloseLocked(std::FILE* stream);
// Tries SystemRoot (else windir, else "c:/windows") joined with name, then its
// system32 and system subdirectories, each with zQt_OpenLocked. A candidate that
// does not fit 1024 bytes is skipped. When path_found is given it receives an
// allocated copy of the last candidate formed (the one that opened), or null
// when none was formed or the copy failed; the caller frees it with plat_free.
// Null for a name longer than 992 characters (path_found is then not written).
std::FILE* zQt_FindInWindowsDir(const char* name, bool update, char** path_found);
// Copies text without white space at either end, cut to size - 1 characters,
// and a NUL.
void zQt_TrimCopy(char* destination, const char* text, std::size_t size);

// The shared procedure of the writer (mode 0) and the remover (mode 1).
inline constexpr int kUpdateWrite = 0;
inline constexpr int kUpdateRemove = 1;
int zQt_UpdateUserFile(int mode, const UserRecord* record, const char* path);

// --- helpers of the library's sources -----------------------------------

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

// Opens the file as every routine locates it: a path with a separator as
// given, a bare name through the Windows-directory search.
std::FILE* uf_open(const char* path, bool update);

// Holds an open, locked stream and closes it (unlocking first) on every way
// out.
struct LockedFile {
  std::FILE* stream = nullptr;
  LockedFile() = default;
  explicit LockedFile(std::FILE* opened) : stream(opened) {}
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() { zQt_CloseLocked(stream); }
};

// A debug line to the standard error stream, when ZQ_VRBSEC_DEBUG is set.
void uf_debug(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
