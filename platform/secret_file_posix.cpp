// SPDX-License-Identifier: Apache-2.0
#include "platform/secret_file.h"
#include "platform/secret_file_read.h"
#include "platform/path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(-1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_result(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return PLAT_SECRET_MISSING;
    case ENOMEM:
      return PLAT_SECRET_NO_MEMORY;
    default:
      return PLAT_SECRET_UNREADABLE;
  }
}

// Reads what is there, past interruptions by signals.
bool read_some(void* file, unsigned char* to, std::size_t want, std::size_t* got) {
  const int fd = *static_cast<const int*>(file);
  for (;;) {
    const ssize_t n = ::read(fd, to, want);
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// The one rule for a file that holds key material, on what fstat or stat saw.
int judge(const struct stat& info, PlatSecretSeen* seen) {
  if (seen != nullptr) {
    std::snprintf(seen->text, sizeof seen->text, "mode %04o, owner uid %lu",
                  static_cast<unsigned>(info.st_mode & 07777),
                  static_cast<unsigned long>(info.st_uid));
  }
  if (!S_ISREG(info.st_mode)) return PLAT_SECRET_NOT_REGULAR;
  if ((info.st_mode & 0177) != 0) return PLAT_SECRET_UNPROTECTED;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return PLAT_SECRET_FOREIGN_OWNER;
  return PLAT_SECRET_OK;
}


// Opens the file by the path rule, for reading; PLAT_SECRET_OK and *fd, or
// what stopped it, with its words in *seen.
int open_by_rule(const char* path, Descriptor* fd, PlatSecretSeen* seen) {
  PlatFileHandle file = -1;
  PlatPathSeen met;
  const PlatPath opened = plat_path_open(path, PLAT_PATH_READ, 0, &file, &met);
  if (opened == PlatPath::ok) {
    fd->reset(static_cast<int>(file));
    return PLAT_SECRET_OK;
  }
  if (seen != nullptr) plat_path_describe(opened, met, seen->text, sizeof seen->text);
  switch (opened) {
    case PlatPath::missing: return PLAT_SECRET_MISSING;
    case PlatPath::not_regular: return PLAT_SECRET_NOT_REGULAR;
    case PlatPath::unsafe_link: return PLAT_SECRET_UNSAFE_LINK;
    default: return open_result(met.error);
  }
}

}  // namespace

int plat_judge_secret_file(const char* path, PlatSecretSeen* seen) {
  if (seen != nullptr) seen->text[0] = '\0';
  if (path == nullptr || path[0] == '\0') return PLAT_SECRET_MISSING;
  Descriptor fd(-1);
  if (const int opened = open_by_rule(path, &fd, seen); opened != PLAT_SECRET_OK) return opened;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    if (seen != nullptr) std::snprintf(seen->text, sizeof seen->text, "%s", std::strerror(errno));
    return PLAT_SECRET_UNREADABLE;
  }
  return judge(info, seen);
}

int plat_secret_read_os(const char* path, std::size_t max_size, WipedBlock* out,
                        std::size_t* length) {
  // By the path rule: a link another user planted where others may write is
  // not followed, and a FIFO is refused at once by its type.
  Descriptor fd(-1);
  if (const int opened = open_by_rule(path, &fd, nullptr); opened != PLAT_SECRET_OK) return opened;

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return PLAT_SECRET_UNREADABLE;
  if (const int judged = judge(info, nullptr); judged != PLAT_SECRET_OK) return judged;
  int descriptor = fd.get();
  return plat_secret_take(static_cast<long long>(info.st_size), max_size, read_some, &descriptor,
                          out, length);
}
