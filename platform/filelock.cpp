#include "platform/filelock.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

HANDLE handle_of(std::FILE* stream) {
  if (stream == nullptr) return INVALID_HANDLE_VALUE;
  int fd = _fileno(stream);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED ov{};
  auto u = static_cast<std::uint64_t>(offset);
  ov.Offset = static_cast<DWORD>(u & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(u >> 32);
  return ov;
}

// A synchronous handle with an offset in the OVERLAPPED record reads and
// writes at that offset and waits for completion.
long long real_write_at(std::FILE* stream, std::int64_t offset, const void* data,
                        std::size_t size) {
  HANDLE h = handle_of(stream);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  OVERLAPPED ov = at_offset(offset);
  DWORD written = 0;
  if (!WriteFile(h, data, chunk, &written, &ov)) return -1;
  return static_cast<long long>(written);
}

int real_truncate(std::FILE* stream, std::int64_t length) {
  HANDLE h = handle_of(stream);
  if (h == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER where;
  where.QuadPart = length;
  if (!SetFilePointerEx(h, where, nullptr, FILE_BEGIN)) return -1;
  return SetEndOfFile(h) ? 0 : -1;
}

int real_sync(std::FILE* stream) {
  if (stream == nullptr) return -1;
  if (std::fflush(stream) != 0) return -1;
  HANDLE h = handle_of(stream);
  if (h == INVALID_HANDLE_VALUE) return -1;
  return FlushFileBuffers(h) ? 0 : -1;
}

#else

int fd_of(std::FILE* stream) { return stream == nullptr ? -1 : fileno(stream); }

long long real_write_at(std::FILE* stream, std::int64_t offset, const void* data,
                        std::size_t size) {
  int fd = fd_of(stream);
  if (fd < 0) return -1;
  for (;;) {
    ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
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
  if (std::fflush(stream) != 0) return -1;
  for (;;) {
    if (fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

#endif

constexpr PlatFileOps real_ops{real_write_at, real_truncate, real_sync};
PlatFileOps current_ops = real_ops;

int write_all(std::FILE* stream, std::int64_t offset, const char* data, std::size_t size) {
  while (size > 0) {
    long long n = current_ops.write_at(stream, offset, data, size);
    if (n <= 0 || static_cast<unsigned long long>(n) > size) return -1;
    auto done = static_cast<std::size_t>(n);
    data += done;
    size -= done;
    offset += static_cast<std::int64_t>(done);
  }
  return 0;
}

}  // namespace

const PlatFileOps& plat_real_file_ops() { return real_ops; }

void plat_test_set_file_ops(const PlatFileOps* ops) { current_ops = ops ? *ops : real_ops; }

int plat_file_write_raw(std::FILE* stream, std::int64_t offset, const void* data,
                        std::size_t size) {
  if (data == nullptr && size > 0) return -1;
  return write_all(stream, offset, static_cast<const char*>(data), size);
}

int plat_file_write_text(std::FILE* stream, std::int64_t offset, const char* text,
                         std::size_t size, std::int64_t* end) {
  if (text == nullptr && size > 0) return -1;
#ifdef _WIN32
  // Text mode on disk: every line feed is preceded by a carriage return.
  char out[8192];
  std::size_t used = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (used + 2 > sizeof out) {
      if (write_all(stream, offset, out, used) != 0) return -1;
      offset += static_cast<std::int64_t>(used);
      used = 0;
    }
    if (text[i] == '\n') out[used++] = '\r';
    out[used++] = text[i];
  }
  if (write_all(stream, offset, out, used) != 0) return -1;
  offset += static_cast<std::int64_t>(used);
#else
  if (write_all(stream, offset, text, size) != 0) return -1;
  offset += static_cast<std::int64_t>(size);
#endif
  if (end != nullptr) *end = offset;
  return 0;
}

int plat_file_truncate(std::FILE* stream, std::int64_t length) {
  if (stream == nullptr || length < 0) return -1;
  return current_ops.truncate(stream, length);
}

int plat_file_sync(std::FILE* stream) {
  if (stream == nullptr) return -1;
  return current_ops.sync(stream);
}

#ifdef _WIN32

int plat_file_lock(std::FILE* stream, bool exclusive) {
  HANDLE h = handle_of(stream);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED ov = at_offset(0);
  DWORD flags = exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  return LockFileEx(h, flags, 0, 1, 0, &ov) ? 0 : -1;
}

int plat_file_unlock(std::FILE* stream) {
  HANDLE h = handle_of(stream);
  if (h == INVALID_HANDLE_VALUE) return -1;
  return UnlockFile(h, 0, 0, 1, 0) ? 0 : -1;
}

int plat_file_size(std::FILE* stream, std::int64_t* size) {
  HANDLE h = handle_of(stream);
  if (h == INVALID_HANDLE_VALUE || size == nullptr) return -1;
  LARGE_INTEGER value;
  if (!GetFileSizeEx(h, &value)) return -1;
  *size = value.QuadPart;
  return 0;
}

int plat_file_read_raw(std::FILE* stream, std::int64_t offset, void* data, std::size_t size) {
  HANDLE h = handle_of(stream);
  if (h == INVALID_HANDLE_VALUE || (data == nullptr && size > 0)) return -1;
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    OVERLAPPED ov = at_offset(offset);
    DWORD got = 0;
    if (!ReadFile(h, p, chunk, &got, &ov) || got == 0) return -1;
    p += got;
    size -= got;
    offset += got;
  }
  return 0;
}

#else

int plat_file_lock(std::FILE* stream, bool exclusive) {
  int fd = fd_of(stream);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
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
    if (n <= 0) return -1;
    auto got = static_cast<std::size_t>(n);
    p += got;
    size -= got;
    offset += static_cast<std::int64_t>(got);
  }
  return 0;
}

#endif
