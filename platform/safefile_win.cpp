// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/safefile.h"

namespace {

// DeleteFileA returns nonzero on success, turned here into the 0 and -1 that the POSIX table also
// gives.
int real_remove(const char* path) { return DeleteFileA(path) ? 0 : -1; }
int real_sync_dir(const char*) { return 0; }

constexpr PlatPathOps real_ops{real_remove, real_sync_dir};
PlatPathOps current_ops = real_ops;

}  // namespace

bool plat_same_owner_or_ours(std::FILE*, std::FILE*) { return true; }

// The empty braces leave known false, so the zero uid and mode are not an answer.
PlatOwner plat_owner_of(const char*) { return {}; }
unsigned plat_effective_uid() { return 0; }

const PlatPathOps& plat_real_path_ops() { return real_ops; }
// Copies the table, so the caller's need not outlive the call.
void plat_test_set_path_ops(const PlatPathOps* ops) { current_ops = ops ? *ops : real_ops; }
int plat_remove_file(const char* path) { return current_ops.remove(path); }
int plat_sync_parent_dir(const char* path) { return current_ops.sync_dir(path); }
