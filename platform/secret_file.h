// SPDX-License-Identifier: Apache-2.0
// Reading a file that holds a secret (the passtoken key): in one read sized
// from the file, into wiped storage, refusing a file that is not what a key
// file must be rather than taking whatever it gives.
#pragma once
#include "platform/wiped.h"

#include <cstddef>

enum PlatSecretResult : int {
  PLAT_SECRET_OK = 0,
  PLAT_SECRET_MISSING = 1,        // no such file (or a directory on the way is missing)
  PLAT_SECRET_NOT_REGULAR = 2,    // a directory, a FIFO, a device ...
  PLAT_SECRET_UNREADABLE = 3,     // it exists but cannot be opened for reading
  PLAT_SECRET_READ_ERROR = 4,     // reading failed part-way
  PLAT_SECRET_EMPTY = 5,
  PLAT_SECRET_TOO_LARGE = 6,      // more than the caller's limit
  PLAT_SECRET_NO_MEMORY = 7,
  PLAT_SECRET_UNPROTECTED = 8,    // group or others may read, write or run it
  PLAT_SECRET_FOREIGN_OWNER = 9,  // owned by neither this process's user nor root
  PLAT_SECRET_UNSAFE_LINK = 10,   // a link on the way that the path rule does not follow
};

// Reads the whole file at path into *out (exactly its bytes; *length of them).
// The size is taken from the open file, the storage allocated once and filled
// by reading straight into it: no runtime stream buffer holds a copy. On any
// result but PLAT_SECRET_OK *out is empty and *length 0. *out is the caller's
// and wipes the bytes when it goes. No state, no lock: any thread may call.
//
// On POSIX the file is opened without blocking (a FIFO cannot stall the
// caller) and refused unless it is a regular file of mode 0600 or 0400 or
// stricter, owned by the effective user or root, as ssh treats a private key.
// Windows has no such mode bits; its access lists are the administrator's.
int plat_read_secret_file(const char* path, std::size_t max_size, WipedBlock* out,
                          std::size_t* length);

// What a file that is to hold key material was seen to be, in words for the
// operator's log line: on POSIX "mode 0644, owner uid 1000"; on Windows the
// owner's SID and the first other account its access list lets read or write it.
struct PlatSecretSeen {
  char text[256] = "";
};

// Whether the file at path is guarded as a file holding key material must be,
// for a caller that reads the file its own way (a configuration file with a
// key written in it): PLAT_SECRET_OK, or PLAT_SECRET_MISSING, _NOT_REGULAR,
// _UNREADABLE, _UNPROTECTED or _FOREIGN_OWNER. *seen says what was seen,
// whatever the result.
//
// On POSIX it is the rule plat_read_secret_file applies to a key file: no bit
// for group or others, owned by the effective user or root. On Windows the
// file's access list may let in no one but its owner, SYSTEM and the
// Administrators group (a null list lets everyone in), and its owner must be
// this process's user, SYSTEM or the Administrators group.
int plat_judge_secret_file(const char* path, PlatSecretSeen* seen);

// A short lowercase text for a PLAT_SECRET_ result, for failure lines:
// "group or others may read, write or run it".
const char* plat_secret_text(int result);
