// SPDX-License-Identifier: Apache-2.0
// Internal to the platform layer: what the per-OS secret-file readers share.
// Each OS source opens the file and applies its own checks; from the size the
// open file reports on, the work is the same everywhere.
#pragma once
#include "platform/wiped.h"

#include <cstddef>

// Reads up to `want` bytes of the open `file` into `to`: true with *got bytes
// (0 at the end of the file), false on a read error.
using PlatSecretReadFn = bool (*)(void* file, unsigned char* to, std::size_t want,
                                  std::size_t* got);

// The OS part of plat_read_secret_file, called with a non-empty path and with
// *out empty and *length 0. Returns a PLAT_SECRET_ result, as it does.
int plat_secret_read_os(const char* path, std::size_t max_size, WipedBlock* out,
                        std::size_t* length);

// Refuses an empty file or one over max_size by the size the open file
// reports, then reads it once into storage of that size. A file that shrank
// meanwhile yields what is there; one that grew yields the reported size.
// PLAT_SECRET_OK, _EMPTY, _TOO_LARGE, _NO_MEMORY or _READ_ERROR.
int plat_secret_take(long long size, std::size_t max_size, PlatSecretReadFn read, void* file,
                     WipedBlock* out, std::size_t* length);
