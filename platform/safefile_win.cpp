#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <sddl.h>

#include <cstdio>

#include "platform/safefile.h"

namespace {

FILE* stream_of(HANDLE h, bool update) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), update ? _O_RDWR | _O_BINARY
                                                                 : _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, update ? "r+b" : "rb");
  if (stream == nullptr) _close(fd);
  return stream;
}

int real_remove(const char* path) { return DeleteFileA(path) ? 0 : -1; }
int real_sync_dir(const char*) { return 0; }

constexpr PlatPathOps real_ops{real_remove, real_sync_dir};
PlatPathOps current_ops = real_ops;

}  // namespace

PlatOpen plat_open_existing(const char* path, bool update, std::FILE** stream) {
  *stream = nullptr;
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PlatOpen::missing
                                                                          : PlatOpen::failed;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PlatOpen::not_regular;
  DWORD access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PlatOpen::missing
                                                                          : PlatOpen::failed;
  }
  // Devices (NUL, CON, COM1 ...) and pipes are not files on a disk.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return PlatOpen::not_regular;
  }
  *stream = stream_of(h, update);
  return *stream != nullptr ? PlatOpen::ok : PlatOpen::failed;
}

int plat_create_private(const char* path, std::FILE** stream) {
  *stream = nullptr;
  // Protected (no inherited entries), one entry: full access for the owner.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return -1;
  }
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor;
  security.bInheritHandle = FALSE;
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  LocalFree(descriptor);
  if (h == INVALID_HANDLE_VALUE) return error == ERROR_FILE_EXISTS ? 1 : -1;
  *stream = stream_of(h, true);
  return *stream != nullptr ? 0 : -1;
}

bool plat_same_owner_or_ours(std::FILE*, std::FILE*) { return true; }

const PlatPathOps& plat_real_path_ops() { return real_ops; }
void plat_test_set_path_ops(const PlatPathOps* ops) { current_ops = ops ? *ops : real_ops; }
int plat_remove_file(const char* path) { return current_ops.remove(path); }
int plat_sync_parent_dir(const char* path) { return current_ops.sync_dir(path); }
