// SPDX-License-Identifier: Apache-2.0
#include "platform/secret_file.h"
#include "platform/secret_file_read.h"
#include "platform/path.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

namespace {

// Judges and reads a secret file on Windows. plat_judge_secret_file looks at the owner and the
// access list to tell whether another account can reach the bytes, while plat_secret_read_os
// fetches them through plat_secret_take. Both start with open_by_rule, so a path it refuses gets
// the same PLAT_SECRET_ result from either. The judge also fills seen->text with the finding in
// words; the reader passes null there and gets the code alone.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    // INVALID_HANDLE_VALUE is the only value taken as "nothing to close"; a null handle would
    // still go to CloseHandle.
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // A copy would close the same handle twice, perhaps after Windows had given its value to another
  // object.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Separates "no such file" from "there, but not to be had". A name Windows cannot parse counts as
// missing; ERROR_ACCESS_DENIED, for one, falls to the default and is unreadable.
int missing_or_unreadable(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return PLAT_SECRET_MISSING;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return PLAT_SECRET_NO_MEMORY;
    default:
      return PLAT_SECRET_UNREADABLE;
  }
}

// The PlatSecretReadFn for Windows: file is the address of a HANDLE, not the handle itself. At the
// end of the file ReadFile succeeds with n at 0, which gives true and *got 0; on failure *got is
// left untouched.
bool read_some(void* file, unsigned char* to, std::size_t want, std::size_t* got) {
  DWORD n = 0;
  if (!ReadFile(*static_cast<HANDLE*>(file), to, static_cast<DWORD>(want), &n, nullptr))
    return false;
  *got = n;
  return true;
}

// A SID in its S-1-... form, for the operator's log line.
void sid_text(PSID sid, char* out, std::size_t size) {
  char* text = nullptr;
  if (sid != nullptr && ConvertSidToStringSidA(sid, &text)) {
    // The SID text was allocated by the conversion call and must go back through LocalFree;
    // snprintf cuts it to size if out is short.
    std::snprintf(out, size, "%s", text);
    LocalFree(text);
  } else {
    std::snprintf(out, size, "(unknown SID)");
  }
}

// This process's user, as its token says.
std::vector<unsigned char> process_user() {
  // Ends up holding a TOKEN_USER whose Sid points into these same bytes, so the vector must
  // outlive every PSID taken from it. Empty means the user could not be found out.
  std::vector<unsigned char> buffer;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
  DWORD size = 0;
  // Expected to fail: with no buffer it only reports the size needed, which the second call then
  // fills.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size != 0) {
    buffer.resize(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
  }
  CloseHandle(token);
  return buffer;
}

// The accounts that may hold key material besides the file's owner: this
// process's user, SYSTEM and the Administrators group, as root may on POSIX.
bool trusted(PSID sid, PSID user) {
  // The user is null when process_user failed. EqualSid needs two valid SIDs, so that test is
  // skipped and only the two well-known accounts can match.
  return (user != nullptr && EqualSid(sid, user)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// What lets an account see or change the bytes, or the access list itself.
constexpr ACCESS_MASK reaching = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                                 WRITE_OWNER | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL |
                                 MAXIMUM_ALLOWED;

// Opens the file by the path rule for reading: PLAT_SECRET_OK and *file (or
// the file closed again when file is null), or what stopped it.
int open_by_rule(const char* path, HANDLE* file, PlatSecretSeen* seen) {
  PlatFileHandle handle = -1;
  PlatPathSeen met;
  const PlatPath opened = plat_path_open(path, PLAT_PATH_READ, 0, &handle, &met);
  if (opened == PlatPath::ok) {
    // With a file pointer the open handle passes to the caller, who must close it; without one the
    // open served only as a test of the path.
    if (file != nullptr) {
      *file = reinterpret_cast<HANDLE>(handle);
    } else {
      plat_path_close(handle);
    }
    return PLAT_SECRET_OK;
  }
  if (seen != nullptr) plat_path_describe(opened, met, seen->text, sizeof seen->text);
  switch (opened) {
    case PlatPath::missing: return PLAT_SECRET_MISSING;
    case PlatPath::not_regular: return PLAT_SECRET_NOT_REGULAR;
    case PlatPath::unsafe_link: return PLAT_SECRET_UNSAFE_LINK;
    // The remaining verdicts are told apart by the Windows error recorded in met.
    default: return missing_or_unreadable(static_cast<DWORD>(met.error));
  }
}

}  // namespace

int plat_judge_secret_file(const char* path, PlatSecretSeen* seen) {
  PlatSecretSeen ignored;
  // Gives the writes below somewhere to go when the caller wants no text, so none of them needs a
  // null check.
  if (seen == nullptr) seen = &ignored;
  seen->text[0] = '\0';
  if (path == nullptr || path[0] == '\0') return PLAT_SECRET_MISSING;
  if (const int opened = open_by_rule(path, nullptr, seen); opened != PLAT_SECRET_OK) return opened;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    std::snprintf(seen->text, sizeof seen->text, "Windows error %lu", error);
    return missing_or_unreadable(error);
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return PLAT_SECRET_NOT_REGULAR;

  // After the call owner and dacl point into descriptor, so they may be used only until the
  // LocalFree at the end.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetNamedSecurityInfoA(path, SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &descriptor);
  // This call returns its error directly; GetLastError would not be the place to look.
  if (got != ERROR_SUCCESS) {
    std::snprintf(seen->text, sizeof seen->text, "access list not readable (Windows error %lu)",
                  got);
    return PLAT_SECRET_UNREADABLE;
  }
  std::vector<unsigned char> user_buffer = process_user();
  PSID user = user_buffer.empty() ? nullptr
                                  : reinterpret_cast<TOKEN_USER*>(user_buffer.data())->User.Sid;
  char owner_text[96];
  sid_text(owner, owner_text, sizeof owner_text);

  int result = PLAT_SECRET_OK;
  // The owner comes first because Windows lets an owner rewrite the access list, so a foreign
  // owner could undo whatever the list says.
  if (owner == nullptr || !trusted(owner, user)) {
    std::snprintf(seen->text, sizeof seen->text, "owner %s", owner_text);
    result = PLAT_SECRET_FOREIGN_OWNER;
  } else if (dacl == nullptr) {
    // A null list grants everyone everything. A list with no entries is the opposite: it grants
    // nobody, skips the loop below and stays PLAT_SECRET_OK.
    std::snprintf(seen->text, sizeof seen->text,
                  "owner %s, no access list (everyone may read and write it)", owner_text);
    result = PLAT_SECRET_UNPROTECTED;
  } else {
    // Written before the loop as the finding for a list without offending entries; the first
    // offending entry overwrites it.
    std::snprintf(seen->text, sizeof seen->text,
                  "owner %s, no other account than SYSTEM and Administrators may read or write it",
                  owner_text);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!GetAce(dacl, i, &entry)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(entry);
      // Deny entries only take away; an inherit-only one applies to children.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
        continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      // The SID lies inline at the end of the entry, with SidStart as its first word, so its
      // address serves as the PSID.
      PSID grantee = &allowed->SidStart;
      // A mask of 0x1200a9 (read and execute) contains FILE_READ_DATA, 0x1, and counts; 0x80 alone
      // (read attributes) shares no bit with reaching and is passed over.
      if ((allowed->Mask & reaching) == 0 || EqualSid(grantee, owner) || trusted(grantee, user))
        continue;
      char grantee_text[96];
      sid_text(grantee, grantee_text, sizeof grantee_text);
      std::snprintf(seen->text, sizeof seen->text,
                    "owner %s, access list lets %s in (access mask 0x%lx)", owner_text,
                    grantee_text, static_cast<unsigned long>(allowed->Mask));
      result = PLAT_SECRET_UNPROTECTED;
      break;
    }
  }
  LocalFree(descriptor);
  return result;
}

int plat_secret_read_os(const char* path, std::size_t max_size, WipedBlock* out,
                        std::size_t* length) {
  // By the path rule: a directory, device or pipe is refused by what it is,
  // and a reparse point of another user on the way is not followed.
  HANDLE opened = INVALID_HANDLE_VALUE;
  if (const int result = open_by_rule(path, &opened, nullptr); result != PLAT_SECRET_OK) {
    return result;
  }
  // Takes over the handle, so every return below closes it.
  const Handle file(opened);

  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return PLAT_SECRET_READ_ERROR;
  // read_some expects the address of a HANDLE, so this local has to live until plat_secret_take
  // returns.
  HANDLE handle = file.get();
  return plat_secret_take(static_cast<long long>(size.QuadPart), max_size, read_some, &handle, out,
                          length);
}
