// SPDX-License-Identifier: Apache-2.0
// The private files the library makes (a journal, a new user file): new
// only, never through a link, and for their owner alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/safefile.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

TEST(PrivateFile, NewOnlyAndForItsOwnerAlone) {
  uftest::TempDir dir;
  const std::string path = dir.file("private.dat");
  std::FILE* made = nullptr;
  ASSERT_EQ(plat_create_private(path.c_str(), &made), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_GE(std::fputs("x", made), 0);
  EXPECT_EQ(std::fclose(made), 0);

  // An existing name is never opened again, and its content stays.
  std::FILE* again = reinterpret_cast<std::FILE*>(&again);
  EXPECT_EQ(plat_create_private(path.c_str(), &again), 1);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(uftest::read_bytes(path), "x");

#ifdef _WIN32
  // Every entry of the access list is for the user who made the file (or for
  // the system itself, which Wine adds): none for other users or groups.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char buffer[256];
  DWORD needed = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed));
  CloseHandle(token);
  const PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  unsigned char system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size));
  int for_user = 0;
  ASSERT_GE(dacl->AceCount, 1);
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    const PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    const bool ours = EqualSid(sid, user) != 0;
    for_user += ours ? 1 : 0;
    EXPECT_TRUE(ours || EqualSid(sid, system_sid)) << "entry " << i << " is for someone else";
  }
  EXPECT_EQ(for_user, 1);
  LocalFree(descriptor);
#else
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link (even a dangling one) in the name's place is not followed.
  const std::string target = dir.file("target.dat");
  const std::string link = dir.file("link.dat");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(plat_create_private(link.c_str(), &again), 1);
  EXPECT_FALSE(std::filesystem::exists(target));
#endif
  EXPECT_EQ(plat_remove_file(path.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
