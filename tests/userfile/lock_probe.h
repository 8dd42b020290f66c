// SPDX-License-Identifier: Apache-2.0
// Looking at the lock on a user file's first byte from outside, without
// waiting for it.
#pragma once
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace uftest {

// Asks, without waiting, whether a lock of the given kind on byte 0 would be
// refused to a new, independent open of the file.
inline bool lock_would_conflict(const std::string& path, bool exclusive) {
#ifdef _WIN32
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) std::abort();
  OVERLAPPED ov{};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  bool granted = LockFileEx(h, flags, 0, 1, 0, &ov) != 0;
  if (granted) UnlockFile(h, 0, 0, 1, 0);
  CloseHandle(h);
  return !granted;
#else
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) std::abort();
  struct flock probe {};
  probe.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) std::abort();
  close(fd);
  return probe.l_type != F_UNLCK;
#endif
}

}  // namespace uftest
