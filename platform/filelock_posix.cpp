// SPDX-License-Identifier: Apache-2.0
// File locks and positioned I/O on POSIX systems. The lock is an open file
// description lock (F_OFD_SETLKW), so it belongs to the stream that took it,
// not to the process: two streams of one process exclude each other.
#include "platform/filelock.h"

#include "platform/os.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Works on the descriptor beneath the stream, so reads and writes at an offset leave the stream's
// own position alone; only the sync touches its buffer. Write, truncate and sync are handed out as
// the table real_ops, while locking, size and reading are called directly. Calls that a signal may
// interrupt are repeated on EINTR.
const bool plat_file_text_crlf = false;

namespace {

// A null stream gives -1, as fileno does on failure, so callers need only one check.
int fd_of(std::FILE* stream) { return stream == nullptr ? -1 : fileno(stream); }

long long real_write_at(std::FILE* stream, std::int64_t offset, const void* data,
                        std::size_t size) {
  int fd = fd_of(stream);
  if (fd < 0) return -1;
  for (;;) {
    ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    // An interrupted pwrite has written nothing, so repeating it at the same offset is harmless. A
    // short count is returned as it is.
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long long>(n);
  }
}

int real_truncate(std::FILE* stream, std::int64_t length) {
  int fd = fd_of(stream);
  if (fd < 0) return -1;
  for (;;) {
    if (ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int real_sync(std::FILE* stream) {
  int fd = fd_of(stream);
  if (fd < 0) return -1;
  // fsync covers only what the kernel already holds, so the stream's buffer must go out first.
  if (std::fflush(stream) != 0) return -1;
  for (;;) {
    if (fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

constexpr PlatFileOps real_ops{real_write_at, real_truncate, real_sync};

}  // namespace

const PlatFileOps& plat_real_file_ops() { return real_ops; }

int plat_file_lock(std::FILE* stream, bool exclusive) {
  int fd = fd_of(stream);
  if (fd < 0) return -1;
  // Zeroed because the kernel refuses an open file description lock whose l_pid is not 0.
  struct flock lock {};
  lock.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A length of 0 would lock through to the end of the file. The byte need not exist, so an empty
  // file can be locked too.
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLKW, &lock) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int plat_file_unlock(std::FILE* stream) {
  int fd = fd_of(stream);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : -1;
}

int plat_file_size(std::FILE* stream, std::int64_t* size) {
  int fd = fd_of(stream);
  if (fd < 0 || size == nullptr) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  *size = static_cast<std::int64_t>(st.st_size);
  return 0;
}

int plat_file_read_raw(std::FILE* stream, std::int64_t offset, void* data, std::size_t size) {
  int fd = fd_of(stream);
  if (fd < 0 || (data == nullptr && size > 0)) return -1;
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ended before size bytes were read, which counts as failure.
    if (n <= 0) return -1;
    auto got = static_cast<std::size_t>(n);
    p += got;
    size -= got;
    // With 10 bytes wanted at offset 100 and 6 read, the next pass asks for 4 at 106.
    offset += static_cast<std::int64_t>(got);
  }
  return 0;
}
