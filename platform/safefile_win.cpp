// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <io.h>
#include <windows.h>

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

// The user this process runs as, in buffer (which holds a TOKEN_USER).
PSID current_user(unsigned char (&buffer)[256]) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD needed = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed);
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid : nullptr;
}

int plat_create_private(const char* path, std::FILE** stream) {
  *stream = nullptr;
  // Protected (nothing inherited from the folder), one entry: full access for
  // the user who makes the file.
  unsigned char user_buffer[256];
  PSID user = current_user(user_buffer);
  if (user == nullptr) return -1;
  unsigned char acl_buffer[256];
  auto* acl = reinterpret_cast<PACL>(acl_buffer);
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return -1;
  }
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = &descriptor;
  security.bInheritHandle = FALSE;
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS ? 1 : -1;
  *stream = stream_of(h, true);
  return *stream != nullptr ? 0 : -1;
}

bool plat_same_owner_or_ours(std::FILE*, std::FILE*) { return true; }

const PlatPathOps& plat_real_path_ops() { return real_ops; }
void plat_test_set_path_ops(const PlatPathOps* ops) { current_ops = ops ? *ops : real_ops; }
int plat_remove_file(const char* path) { return current_ops.remove(path); }
int plat_sync_parent_dir(const char* path) { return current_ops.sync_dir(path); }
