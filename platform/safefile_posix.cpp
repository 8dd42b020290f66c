// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/safefile.h"

namespace {

// The directory part of path ("." when it has none), for the link rule and
// the directory sync.
std::string parent_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  // Taken apart from the general case because "/users" has its only slash at index 0, and the
  // substring below would be an empty name that open refuses.
  if (slash == path) return "/";
  return std::string(path, static_cast<std::size_t>(slash - path));
}

int real_remove(const char* path) { return unlink(path) == 0 ? 0 : -1; }

// Opens the directory that holds path, not path itself, so it works after the file was removed.
int real_sync_dir(const char* path) {
  int fd = open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = -1;
  for (;;) {
    if (fsync(fd) == 0) {
      result = 0;
      break;
    }
    // A signal only interrupts the wait, so fsync is tried again; any other error leaves result at
    // -1, and the descriptor is closed either way.
    if (errno != EINTR) break;
  }
  close(fd);
  return result;
}

constexpr PlatPathOps real_ops{real_remove, real_sync_dir};
PlatPathOps current_ops = real_ops;

}  // namespace

bool plat_same_owner_or_ours(std::FILE* stream, std::FILE* reference) {
  struct stat a {};
  struct stat b {};
  // Asks the open streams, not names, so a rename cannot change the answer; a failed fstat counts
  // as a different owner.
  if (fstat(fileno(stream), &a) != 0 || fstat(fileno(reference), &b) != 0) return false;
  return a.st_uid == geteuid() || a.st_uid == b.st_uid;
}

PlatOwner plat_owner_of(const char* path) {
  PlatOwner owner;
  struct stat info {};
  // On failure uid stays 0, which is also root's number, so callers must test known first.
  if (lstat(path, &info) != 0) return owner;
  owner.known = true;
  owner.uid = static_cast<unsigned>(info.st_uid);
  // Drops the file type bits: 0100644 becomes 0644.
  owner.mode = static_cast<unsigned>(info.st_mode & 07777);
  return owner;
}

unsigned plat_effective_uid() { return static_cast<unsigned>(geteuid()); }

const PlatPathOps& plat_real_path_ops() { return real_ops; }
void plat_test_set_path_ops(const PlatPathOps* ops) { current_ops = ops ? *ops : real_ops; }
int plat_remove_file(const char* path) { return current_ops.remove(path); }
int plat_sync_parent_dir(const char* path) { return current_ops.sync_dir(path); }
