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
  PLAT_SECRET_UNPROTECTED = 8,    // POSIX: group or others may read, write or run it
  PLAT_SECRET_FOREIGN_OWNER = 9,  // POSIX: owned by neither this process's user nor root
};

// Reads the whole file at path into *out (exactly its bytes; *length of them).
// The size is taken from the open file, the storage allocated once and filled
// by reading straight into it: no runtime stream buffer holds a copy. On any
// result but PLAT_SECRET_OK *out is empty and *length 0.
//
// On POSIX the file is opened without blocking (a FIFO cannot stall the
// caller) and refused unless it is a regular file of mode 0600 or 0400 or
// stricter, owned by the effective user or root, as ssh treats a private key.
// Windows has no such mode bits; its access lists are the administrator's.
int plat_read_secret_file(const char* path, std::size_t max_size, WipedBlock* out,
                          std::size_t* length);
