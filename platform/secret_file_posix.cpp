// SPDX-License-Identifier: Apache-2.0
#include "platform/secret_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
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

}  // namespace

int plat_read_secret_file(const char* path, std::size_t max_size, WipedBlock* out,
                          std::size_t* length) {
  out->reset();
  *length = 0;
  if (path == nullptr || path[0] == '\0') return PLAT_SECRET_MISSING;

  // Non-blocking, so that opening a FIFO with no writer returns at once; the
  // type check below then refuses it.
  const Descriptor fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return open_result(errno);

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return PLAT_SECRET_UNREADABLE;
  if (!S_ISREG(info.st_mode)) return PLAT_SECRET_NOT_REGULAR;
  if ((info.st_mode & 0177) != 0) return PLAT_SECRET_UNPROTECTED;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return PLAT_SECRET_FOREIGN_OWNER;
  if (info.st_size <= 0) return PLAT_SECRET_EMPTY;
  if (static_cast<unsigned long long>(info.st_size) > max_size) return PLAT_SECRET_TOO_LARGE;

  const auto size = static_cast<std::size_t>(info.st_size);
  WipedBlock block;
  if (!block.allocate(size)) return PLAT_SECRET_NO_MEMORY;
  std::size_t used = 0;
  while (used < size) {
    const ssize_t n = ::read(fd.get(), block.data() + used, size - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PLAT_SECRET_READ_ERROR;
    }
    if (n == 0) break;  // shrank since fstat: what is there is the file
    used += static_cast<std::size_t>(n);
  }
  if (used == 0) return PLAT_SECRET_EMPTY;
  *out = std::move(block);
  *length = used;
  return PLAT_SECRET_OK;
}
