// SPDX-License-Identifier: Apache-2.0
// The one rule for opening a file by name: the user file and its journal, key
// files, configuration files and log files all go through plat_path_open.
//
// Every part of the path is resolved by this code, not by the kernel in one
// call, so that each symbolic link met on the way (in a directory part or as
// the last part) is judged before it is followed: a link in a directory that
// others may write is followed only when it belongs to this process's user or
// to the directory's owner (the rule of the kernel's protected_symlinks, made
// to hold whether or not the directory is sticky and whatever the sysctl
// says). Another user can then never point our reads of a key or our writes
// of a log at a file of their choice. The last part must be a regular file:
// a FIFO, device, socket or directory is refused at once, without waiting for
// a writer. On Windows, a reparse point (a symbolic link or junction) on the
// way is followed only when it belongs to this process's user, to SYSTEM or
// to the Administrators.
//
// The rule keeps no state and takes no lock: any thread may call. An open
// file or stream it hands out is the caller's to close.
#pragma once
#include <cstdint>
#include <cstdio>

enum class PlatPath {
  ok,
  missing,      // the file, or a directory on the way, does not exist
  not_regular,  // the last part is a directory, FIFO, device or socket
  unsafe_link,  // a link (reparse point) the rule refuses to follow
  exists,       // PLAT_PATH_EXCLUSIVE: the name exists already
  failed,       // anything else (permissions, too many links, no memory ...)
};

// How the file is opened; one of READ, UPDATE, APPEND, with CREATE and
// EXCLUSIVE added as wanted.
enum PlatPathFlags : unsigned {
  PLAT_PATH_READ = 0,         // reading only
  PLAT_PATH_UPDATE = 1,       // reading and writing at any offset
  PLAT_PATH_APPEND = 2,       // writing, each write at the end
  PLAT_PATH_CREATE = 4,       // made (with the mode given) when absent
  PLAT_PATH_EXCLUSIVE = 8,    // with CREATE: a name that exists is refused
};

// What the rule saw where it stopped, for the failure line: the part of the
// path (cut to fit), the system's error number, and for a link refused its
// owner with the owner and mode of the directory holding it.
struct PlatPathSeen {
  char part[256] = {};
  int error = 0;               // errno on POSIX, GetLastError() on Windows; 0 for none
  char error_text[96] = {};    // the system's words for it
  std::uint32_t link_owner = 0;
  std::uint32_t dir_owner = 0;
  std::uint32_t dir_mode = 0;
};

// An open file: a descriptor on POSIX, a HANDLE on Windows; -1 when none.
using PlatFileHandle = std::intptr_t;

// Opens path by the rule above. On ok *file holds the open file (the caller
// closes it, or hands it to plat_path_stream); otherwise *file is -1 and
// *seen (when given) says what was met. mode is the POSIX mode of a file that
// CREATE makes (cut by the umask); on Windows such a file gets an access list
// naming its owner alone when mode gives nothing to group or others.
PlatPath plat_path_open(const char* path, unsigned flags, unsigned mode, PlatFileHandle* file,
                        PlatPathSeen* seen = nullptr);

// A binary stdio stream on an open file ("rb", "r+b" or "ab" after the flags
// it was opened with); the stream owns the file from then on. Null (and the
// file closed) on failure.
std::FILE* plat_path_stream(PlatFileHandle file, unsigned flags);

// Closes a file that plat_path_open gave and no stream took.
void plat_path_close(PlatFileHandle file);

// One line for an operator: what the rule met, with its cause, e.g.
// "a link owned by uid 65534 in /tmp (owner 0, mode 1777), which others may
// write: not followed". Never empty for a result other than ok.
void plat_path_describe(PlatPath result, const PlatPathSeen& seen, char* line, std::size_t size);
