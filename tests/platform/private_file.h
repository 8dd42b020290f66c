// SPDX-License-Identifier: Apache-2.0
// Tests' files that hold a key (a key file, or a configuration with a key
// written in it) must be kept as the module and the host require: for their
// owner alone. On POSIX that is mode 0600; on Windows, where the runtime's
// chmod only sets the read-only attribute, it is the file's access list.
#pragma once
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

namespace test_files {

#ifdef _WIN32
// Gives the file a protected access list of its own: all access for this
// process's user, the given access for each other well-known account, and
// no access for anyone else. The closing denial is for Wine, which adds the
// directory's entries after the list and turns the whole into the file's
// mode bits: the denial keeps those entries from granting anything.
inline bool set_access(const std::string& path,
                       const std::vector<std::pair<WELL_KNOWN_SID_TYPE, DWORD>>& others) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  unsigned char user[256];
  DWORD size = sizeof user;
  const BOOL got = GetTokenInformation(token, TokenUser, user, size, &size);
  CloseHandle(token);
  if (!got) return false;
  PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  std::vector<unsigned char> buffer(4096);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION)) return false;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, me)) return false;
  auto well_known = [](WELL_KNOWN_SID_TYPE type, std::vector<unsigned char>* sid) {
    sid->resize(SECURITY_MAX_SID_SIZE);
    DWORD sid_size = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, nullptr, sid->data(), &sid_size) != 0;
  };
  std::vector<unsigned char> sid;
  for (const auto& [type, access] : others)
    if (!well_known(type, &sid) || !AddAccessAllowedAce(acl, ACL_REVISION, access, sid.data()))
      return false;
  if (!well_known(WinWorldSid, &sid) ||
      !AddAccessDeniedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid.data()))
    return false;
  const DWORD set = SetNamedSecurityInfoA(
      const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
      nullptr);
  return set == ERROR_SUCCESS;
}
#endif

// For its owner alone; false when that could not be set.
inline bool make_private(const std::string& path) {
#ifdef _WIN32
  return set_access(path, {});
#else
  return ::chmod(path.c_str(), 0600) == 0;
#endif
}

}  // namespace test_files
