// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/alloc.h"
#include "platform/filelock.h"
#include "platform/safefile.h"
#include "platform/wiped.h"
#include "userfile/internal.h"
#include "userfile/journal.h"

#ifndef QVESM_USERFILE_DIR
#ifdef _WIN32
#define QVESM_USERFILE_DIR "c:/windows"
#else
#define QVESM_USERFILE_DIR "/etc/qvesm"
#endif
#endif

namespace {

// Whoever controls the working directory must not be able to plant a user
// file: a base that does not name one fixed place is not searched.
bool is_absolute(const char* base) {
  if (base[0] == '/') return true;
#ifdef _WIN32
  if (base[0] == '\\') return base[1] == '\\';
  const bool letter = (base[0] >= 'a' && base[0] <= 'z') || (base[0] >= 'A' && base[0] <= 'Z');
  return letter && base[1] == ':' && (base[2] == '/' || base[2] == '\\');
#else
  return false;
#endif
}

// Set only by tests, through uf_test_set_search_dir: in place of the built-in
// default below. Nothing outside the program's own code can set it.
const char* g_test_search_dir = nullptr;

// The base of the search as given, absolute or not. On Windows the system
// says where its directory is, and SystemRoot and windir are where it says
// so. Elsewhere those variables mean nothing to the system, and reading them
// would let any caller's environment choose the users: the base is the
// directory fixed when the library was built.
const char* search_base() {
#ifdef _WIN32
  const char* base = std::getenv("SystemRoot");
  if (base == nullptr) base = std::getenv("windir");
  if (base != nullptr) return base;
#endif
  return g_test_search_dir != nullptr ? g_test_search_dir : QVESM_USERFILE_DIR;
}

const char* windows_dir() {
  const char* base = search_base();
  return is_absolute(base) ? base : nullptr;
}

// The search, with the last candidate formed left in found (kPathLimit bytes),
// empty when none was formed.
std::FILE* find_in_windows_dir(const char* name, bool update, char* found) {
  found[0] = '\0';
  const char* base = windows_dir();
  if (base == nullptr) return nullptr;

  static constexpr const char* kCandidates[] = {"%s/%s", "%s/system32/%s", "%s/system/%s"};
  char candidate[kPathLimit];
  for (const char* pattern : kCandidates) {
    int n = std::snprintf(candidate, sizeof candidate, pattern, base, name);
    // A cut candidate would name some other file; leave it out.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof candidate) continue;
    std::memcpy(found, candidate, static_cast<std::size_t>(n) + 1);
    std::FILE* stream = zQt_OpenLocked(candidate, update);
    if (stream != nullptr) return stream;
  }
  return nullptr;
}

}  // namespace

const char* uf_search_dir() { return windows_dir(); }

void uf_test_set_search_dir(const char* dir) { g_test_search_dir = dir; }

std::FILE* zQt_OpenLocked(const char* path, bool update) {
  if (path == nullptr) return nullptr;
  std::FILE* stream = nullptr;
  PlatOpen opened = plat_open_existing(path, update, &stream);
  if (opened != PlatOpen::ok) {
    if (opened == PlatOpen::not_regular) uf_debug("vrbsec: %s is not a regular file\n", path);
    if (opened == PlatOpen::unsafe_link) {
      uf_debug("vrbsec: %s is a link in a directory others can write; not followed\n", path);
    }
    return nullptr;
  }
  if (plat_file_lock(stream, update) != PLAT_DONE) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

void zQt_CloseLocked(std::FILE* stream) {
  if (stream == nullptr) return;
  std::fflush(stream);
  plat_file_unlock(stream);
  std::fclose(stream);
}

std::FILE* zQt_FindInWindowsDir(const char* name, bool update, char** path_found) {
  if (name == nullptr || std::strlen(name) > kBareNameLimit) return nullptr;
  char last[kPathLimit];
  std::FILE* stream = find_in_windows_dir(name, update, last);
  if (path_found != nullptr) {
    *path_found = nullptr;
    if (last[0] != '\0') {
      std::size_t size = std::strlen(last) + 1;
      auto* copy = static_cast<char*>(plat_alloc(size));
      if (copy != nullptr) std::memcpy(copy, last, size);
      *path_found = copy;
    }
  }
  return stream;
}

bool uf_new_file_path(const char* path, char (&out)[kPathLimit]) {
  int n = 0;
  if (std::strpbrk(path, "/\\") != nullptr) {
    n = std::snprintf(out, sizeof out, "%s", path);
  } else {
    const char* base = windows_dir();
    if (base == nullptr) return false;
    n = std::snprintf(out, sizeof out, "%s/%s", base, path);
  }
  return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

void uf_journal_path(const char* path, char (&journal)[kJournalPathSize]) {
  std::snprintf(journal, sizeof journal, "%s%s", path, kJournalSuffix);
}

int uf_recover(std::FILE* stream, const char* path) {
  char name[kJournalPathSize];
  uf_journal_path(path, name);
  std::FILE* journal = nullptr;
  PlatOpen opened = plat_open_existing(name, false, &journal);
  if (opened == PlatOpen::missing) return ZQ_OK;
  if (opened != PlatOpen::ok) return ZQ_ERR_NOT_OPENED;
  // A journal someone else left beside the file must not be able to write
  // their text into it.
  if (!plat_same_owner_or_ours(journal, stream)) {
    std::fclose(journal);
    uf_debug("vrbsec: %s belongs to another user; not used\n", name);
    return ZQ_ERR_NOT_OPENED;
  }
  std::int64_t size = 0;
  WipedBlock bytes;
  bool read = plat_file_size(journal, &size) == 0 && size >= 0 &&
              static_cast<std::uint64_t>(size) < SIZE_MAX &&
              bytes.allocate(static_cast<std::size_t>(size)) &&
              plat_file_read_raw(journal, 0, bytes.data(), bytes.size()) == 0;
  std::fclose(journal);
  if (!read) return bytes.empty() && size > 0 ? ZQ_ERR_NO_MEMORY : ZQ_ERR_NOT_RESTORED;

  UfJournal parsed;
  if (uf_journal_parse(bytes.data<char>(), bytes.size(), &parsed)) {
    uf_debug("vrbsec: putting back the interrupted rewrite of %s\n", path);
    if (uf_journal_apply(stream, parsed) != 0) return ZQ_ERR_NOT_RESTORED;
  }
  // An incomplete journal was never followed by a change to the file. A
  // complete one left behind now matches the file, so putting it back again
  // later changes nothing.
  plat_remove_file(name);
  return ZQ_OK;
}

int uf_open(const char* path, bool update, LockedFile* file) {
  if (std::strpbrk(path, "/\\") != nullptr) {
    file->stream = zQt_OpenLocked(path, update);
    std::snprintf(file->path, sizeof file->path, "%s", path);
  } else if (std::strlen(path) <= kBareNameLimit) {
    file->stream = find_in_windows_dir(path, update, file->path);
  }
  if (file->stream == nullptr) return ZQ_ERR_NOT_OPENED;

  char name[kJournalPathSize];
  uf_journal_path(file->path, name);
  std::FILE* probe = nullptr;
  if (plat_open_existing(name, false, &probe) == PlatOpen::missing) return ZQ_OK;
  if (probe != nullptr) std::fclose(probe);
  // A journal is there: a rewrite was cut off. Putting it back needs the
  // file open for writing under the exclusive lock; a reader gives up its
  // read-only handle (and its shared lock) first, and one that may not write
  // the file cannot put it back.
  if (!update) {
    zQt_CloseLocked(file->stream);
    file->stream = zQt_OpenLocked(file->path, true);
    if (file->stream == nullptr) return ZQ_ERR_NOT_RESTORED;
  }
  return uf_recover(file->stream, file->path);
}
