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
  if (slash == path) return "/";
  return std::string(path, static_cast<std::size_t>(slash - path));
}

// The rule the kernel's protected_symlinks applies, for a directory writable
// by others whether or not it is sticky: follow only links that belong to us
// or to the directory's owner.
bool link_allowed(const char* path, const struct stat& link) {
  struct stat dir {};
  if (stat(parent_of(path).c_str(), &dir) != 0) return false;
  if ((dir.st_mode & S_IWOTH) == 0) return true;
  return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

FILE* stream_of(int fd, bool update) {
  FILE* stream = fdopen(fd, update ? "r+b" : "rb");
  if (stream == nullptr) close(fd);
  return stream;
}

int real_remove(const char* path) { return unlink(path) == 0 ? 0 : -1; }

int real_sync_dir(const char* path) {
  int fd = open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = -1;
  for (;;) {
    if (fsync(fd) == 0) {
      result = 0;
      break;
    }
    if (errno != EINTR) break;
  }
  close(fd);
  return result;
}

constexpr PlatPathOps real_ops{real_remove, real_sync_dir};
PlatPathOps current_ops = real_ops;

}  // namespace

PlatOpen plat_open_existing(const char* path, bool update, std::FILE** stream) {
  *stream = nullptr;
  struct stat named {};
  if (lstat(path, &named) != 0) return errno == ENOENT ? PlatOpen::missing : PlatOpen::failed;
  const bool is_link = S_ISLNK(named.st_mode);
  if (is_link && !link_allowed(path, named)) return PlatOpen::unsafe_link;

  // Non-blocking, so that a FIFO put in the file's place cannot hold the open;
  // no link followed unless the link was judged above.
  int flags = (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!is_link) flags |= O_NOFOLLOW;
  int fd = open(path, flags);
  if (fd < 0) {
    if (errno == ENOENT) return PlatOpen::missing;
    if (errno == EISDIR) return PlatOpen::not_regular;
    if (errno == ELOOP) return PlatOpen::unsafe_link;  // a link put there since
    return PlatOpen::failed;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0) {
    close(fd);
    return PlatOpen::failed;
  }
  if (!S_ISREG(opened.st_mode)) {
    close(fd);
    return PlatOpen::not_regular;
  }
  if (is_link) {
    // The link judged must still be the one we went through.
    struct stat again {};
    if (lstat(path, &again) != 0 || again.st_ino != named.st_ino ||
        again.st_dev != named.st_dev || again.st_uid != named.st_uid) {
      close(fd);
      return PlatOpen::unsafe_link;
    }
  }
  int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    close(fd);
    return PlatOpen::failed;
  }
  *stream = stream_of(fd, update);
  return *stream != nullptr ? PlatOpen::ok : PlatOpen::failed;
}

int plat_create_private(const char* path, std::FILE** stream) {
  *stream = nullptr;
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 1 : -1;
  // The mode asked for is cut by the umask, never widened: 0600 or less.
  *stream = stream_of(fd, true);
  return *stream != nullptr ? 0 : -1;
}

bool plat_same_owner_or_ours(std::FILE* stream, std::FILE* reference) {
  struct stat a {};
  struct stat b {};
  if (fstat(fileno(stream), &a) != 0 || fstat(fileno(reference), &b) != 0) return false;
  return a.st_uid == geteuid() || a.st_uid == b.st_uid;
}

const PlatPathOps& plat_real_path_ops() { return real_ops; }
void plat_test_set_path_ops(const PlatPathOps* ops) { current_ops = ops ? *ops : real_ops; }
int plat_remove_file(const char* path) { return current_ops.remove(path); }
int plat_sync_parent_dir(const char* path) { return current_ops.sync_dir(path); }
