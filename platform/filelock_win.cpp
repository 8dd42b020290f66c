// SPDX-License-Identifier: Apache-2.0
// File locks and positioned I/O on Windows, through the stream's file handle.
// A lock belongs to the handle, so two streams of one process exclude each
// other as two processes do.
#include "platform/filelock.h"

#include "platform/os.h"

#include <io.h>
#include <windows.h>

// The runtime's text mode writes a carriage return before every line feed.
const bool plat_file_text_crlf = true;

namespace {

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

constexpr PlatFileOps real_ops{real_write_at, real_truncate, real_sync};

}  // namespace

const PlatFileOps& plat_real_file_ops() { return real_ops; }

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
