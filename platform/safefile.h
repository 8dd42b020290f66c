// SPDX-License-Identifier: Apache-2.0
// Opening, creating and removing the files of the user file library, with the
// checks that must be made on the file actually opened rather than on a name
// that may change under us.
//
// Every stream is in binary mode: the library keeps each byte it reads, and
// writes line ends itself. A stream handed out is the caller's: it closes it
// with fclose. Nothing here takes a lock (platform/filelock.h does) or keeps
// state between calls, the test table aside: any thread may call.
#pragma once
#include <cstdio>

#include "platform/path.h"
#include "platform/status.h"

enum class PlatOpen {
  ok,
  missing,      // no such file
  not_regular,  // a directory, FIFO, device or socket: never opened for reading
  unsafe_link,  // a symbolic link that the link rule below refuses to follow
  failed,       // any other failure (permissions, too many files ...)
};

// Opens an existing regular file for reading, or for reading and writing
// (update), with no lock, by the path rule of platform/path.h: a FIFO or
// device is refused without waiting for a writer or reading a byte, and a
// link in any part of the name is followed only when its directory is not
// writable by other users, or the link belongs to us or to the directory's
// owner: another user must not be able to point our writes (or our reads of
// authorities) at a file of their choice.
PlatOpen plat_open_existing(const char* path, bool update, std::FILE** stream);

// Creates a new, empty file for reading and writing that only its owner may
// use (mode 0600; on Windows an access list naming the owner alone). Never
// follows a link and never opens a file that exists. PLAT_CREATED with the
// new file's stream in *stream; PLAT_CREATE_EXISTS the name exists already;
// PLAT_FAILED any other failure. *stream is null but on PLAT_CREATED. When
// seen is given, it says what the path rule met where it stopped (for
// plat_path_describe; not filled when the stream could not be made).
inline constexpr int PLAT_CREATED = PLAT_DONE;
inline constexpr int PLAT_CREATE_EXISTS = 1;
int plat_create_private(const char* path, std::FILE** stream, PlatPathSeen* seen = nullptr);

// True when the two streams are open on files with the same owner, or the
// first belongs to the user this process runs as. A journal beside the user
// file is trusted only when this holds; Windows answers true.
bool plat_same_owner_or_ours(std::FILE* stream, std::FILE* reference);

// Who owns the name itself (a link is not followed) and its mode bits, for
// messages that must say whose a file is. known is false when it cannot be
// told, and always on Windows, whose files have access lists instead.
struct PlatOwner {
  bool known = false;
  unsigned uid = 0;
  unsigned mode = 0;
};
PlatOwner plat_owner_of(const char* path);
// The user this process acts as (0 on Windows, where it has no number).
unsigned plat_effective_uid();

// Removes a file by name. PLAT_DONE removed, PLAT_FAILED failed.
int plat_remove_file(const char* path);
// Forces the directory entry changes made in the directory of path (a file
// created or removed there) to the disk. PLAT_DONE done (always on Windows,
// where a file's flush carries its entry), PLAT_FAILED failed.
int plat_sync_parent_dir(const char* path);

// Test hook for the two name operations, as plat_test_set_file_ops is for the
// handle operations: a test can make them fail, or stop the process there.
// Each returns PLAT_DONE or PLAT_FAILED. Install it while no other thread
// uses these calls.
struct PlatPathOps {
  int (*remove)(const char* path);
  int (*sync_dir)(const char* path);
};
const PlatPathOps& plat_real_path_ops();
// Installs a table (copied); null restores the real operations.
void plat_test_set_path_ops(const PlatPathOps* ops);
