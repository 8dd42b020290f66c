// SPDX-License-Identifier: Apache-2.0
// The path rule on Windows: every part of the name that exists is asked for
// its attributes; a reparse point (symbolic link, junction, mount point) is
// followed only when its owner is this process's user, SYSTEM or the
// Administrators, whom a planted link cannot come from. The last part must be
// a file on a disk: a directory, device or pipe is refused.
#include "platform/path.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void note(PlatPathSeen* seen, const std::string& part, int error) {
  if (seen == nullptr) return;
  std::snprintf(seen->part, sizeof seen->part, "%s", part.c_str());
  seen->error = error;
  if (error != 0) {
    std::snprintf(seen->error_text, sizeof seen->error_text, "Windows error %d", error);
  } else {
    seen->error_text[0] = '\0';
  }
}

PlatPath from_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return PlatPath::missing;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return PlatPath::exists;
    default:
      return PlatPath::failed;
  }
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

// Whether the reparse point at name (not what it points to) belongs to an
// owner a planted link cannot come from.
bool trusted_reparse_point(const std::string& name) {
  HANDLE h = CreateFileA(name.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE |
                         FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                    nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(h);
  if (got != ERROR_SUCCESS || owner == nullptr) {
    if (descriptor != nullptr) LocalFree(descriptor);
    return false;
  }
  unsigned char user_buffer[256];
  PSID user = current_user(user_buffer);
  const bool trusted = (user != nullptr && EqualSid(owner, user)) ||
                       IsWellKnownSid(owner, WinLocalSystemSid) ||
                       IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  LocalFree(descriptor);
  return trusted;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Where the parts of a name begin: after "C:\", "\\server\share\" or "\".
std::size_t first_part(const std::string& name) {
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    std::size_t at = 2;
    for (int skip = 0; skip < 2 && at < name.size(); ++skip) {
      while (at < name.size() && !is_separator(name[at])) ++at;
      if (at < name.size()) ++at;
    }
    return at;
  }
  if (name.size() >= 2 && name[1] == ':') return is_separator(name[2]) ? 3 : 2;
  return is_separator(name[0]) ? 1 : 0;
}

// A security descriptor that lets only its owner in, for a file made private.
class PrivateDescriptor {
 public:
  bool init() {
    PSID user = current_user(user_);
    if (user == nullptr) return false;
    auto* acl = reinterpret_cast<PACL>(acl_);
    if (!InitializeAcl(acl, sizeof acl_, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  unsigned char user_[256];
  unsigned char acl_[256];
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

PlatPath plat_path_open(const char* path, unsigned flags, unsigned mode, PlatFileHandle* file,
                        PlatPathSeen* seen) {
  *file = -1;
  if (seen != nullptr) *seen = PlatPathSeen{};
  if (path == nullptr || path[0] == '\0') {
    note(seen, "", ERROR_FILE_NOT_FOUND);
    return PlatPath::missing;
  }
  const std::string name(path);
  if (is_separator(name.back())) {
    note(seen, name, 0);
    return PlatPath::not_regular;
  }
  // Every part but the last: it must exist, and a reparse point must be trusted.
  for (std::size_t at = first_part(name); at < name.size(); ++at) {
    if (!is_separator(name[at])) continue;
    const std::string prefix = name.substr(0, at);
    const DWORD attributes = GetFileAttributesA(prefix.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      note(seen, prefix, static_cast<int>(GetLastError()));
      return from_error(GetLastError());
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !trusted_reparse_point(prefix)) {
      note(seen, prefix, 0);
      return PlatPath::unsafe_link;
    }
  }
  const DWORD attributes = GetFileAttributesA(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      note(seen, name, 0);
      return PlatPath::not_regular;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !trusted_reparse_point(name)) {
      note(seen, name, 0);
      return PlatPath::unsafe_link;
    }
  }

  DWORD access = GENERIC_READ;
  if ((flags & PLAT_PATH_APPEND) != 0) access = FILE_APPEND_DATA | SYNCHRONIZE;
  if ((flags & PLAT_PATH_UPDATE) != 0) access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & PLAT_PATH_CREATE) != 0) disposition = OPEN_ALWAYS;
  if ((flags & PLAT_PATH_EXCLUSIVE) != 0) disposition = CREATE_NEW;
  PrivateDescriptor descriptor;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (disposition != OPEN_EXISTING && (mode & 077) == 0) {
    if (!descriptor.init()) {
      note(seen, name, static_cast<int>(GetLastError()));
      return PlatPath::failed;
    }
    security = descriptor.attributes();
  }
  HANDLE h = CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, security,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    note(seen, name, static_cast<int>(error));
    return from_error(error);
  }
  // Devices (NUL, CON, COM1 ...) and pipes are not files on a disk.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    note(seen, name, 0);
    return PlatPath::not_regular;
  }
  *file = reinterpret_cast<PlatFileHandle>(h);
  return PlatPath::ok;
}

std::FILE* plat_path_stream(PlatFileHandle file, unsigned flags) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  int os_flags = _O_BINARY;
  const char* how = "rb";
  if ((flags & PLAT_PATH_APPEND) != 0) {
    os_flags |= _O_WRONLY | _O_APPEND;
    how = "ab";
  } else if ((flags & PLAT_PATH_UPDATE) != 0) {
    os_flags |= _O_RDWR;
    how = "r+b";
  } else {
    os_flags |= _O_RDONLY;
  }
  const int fd = _open_osfhandle(file, os_flags);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, how);
  if (stream == nullptr) _close(fd);
  return stream;
}

void plat_path_close(PlatFileHandle file) {
  if (file != -1) CloseHandle(reinterpret_cast<HANDLE>(file));
}
