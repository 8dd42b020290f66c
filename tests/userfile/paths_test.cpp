// SPDX-License-Identifier: Apache-2.0
// Which files the library opens: only regular files, never through a base
// directory that is not absolute, and not through a link another user put in
// a directory others can write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "qvesm/vrbsec.h"
#include "support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string password_in(const char* path) {
  char password[ZQ_PASSWORD_SIZE];
  int result = zQt_GetUserCred("who", nullptr, path, password, nullptr);
  return result == 0 ? std::string(password) : "result " + std::to_string(result);
}

// Runs in a fresh working directory and goes back afterwards.
class InDirectory : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(home_); }
  std::filesystem::path home_;
  uftest::TempDir dir_;
  uftest::EnvGuard root_{"SystemRoot"};
  uftest::EnvGuard windir_{"windir"};
};

#ifdef _WIN32
// A relative Windows directory would make the working directory decide which
// users exist: it is never searched, whichever variable names it.
TEST_F(InDirectory, ARelativeBaseIsNeverSearched) {
  std::filesystem::create_directories("rel/system32");
  uftest::write_bytes("rel/u.dat", "[who]\npassword=planted\n");
  uftest::write_bytes("rel/system32/u.dat", "[who]\npassword=planted\n");
  const struct {
    const char* root;
    const char* windir;
  } cases[] = {{"rel", nullptr}, {nullptr, "rel"}, {"./rel", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    if (c.root) uftest::set_env("SystemRoot", c.root); else uftest::unset_env("SystemRoot");
    if (c.windir) uftest::set_env("windir", c.windir); else uftest::unset_env("windir");
    EXPECT_EQ(password_in("u.dat"), "result 3") << (c.root ? c.root : c.windir);
    UserRecord r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.name, "x");
    EXPECT_EQ(zQt_WriteUserInfo(&r, "u.dat"), 3);
  }
  EXPECT_EQ(uftest::read_bytes("rel/u.dat"), "[who]\npassword=planted\n");
  // The same directory named absolutely is searched.
  uftest::set_env("SystemRoot", dir_.path() + "/rel");
  EXPECT_EQ(password_in("u.dat"), "planted");
}
#else
// SystemRoot and windir name nothing here that a caller's environment could
// not name too: whatever they hold, relative or absolute, the shared library
// searches only the directory it was built with.
TEST_F(InDirectory, SystemRootAndWindirMoveNothing) {
  std::filesystem::create_directories("rel/system32");
  uftest::write_bytes("rel/u.dat", "[who]\npassword=planted\n");
  uftest::write_bytes("rel/system32/u.dat", "[who]\npassword=planted\n");
  uftest::write_bytes("rel/vrbusers.dat", "[who]\npassword=planted\n");
  uftest::write_bytes("u.dat", "[who]\npassword=planted\n");  // nor the working directory
  const std::string absolute = dir_.path() + "/rel";
  const struct {
    const char* root;
    const char* windir;
  } cases[] = {{"rel", nullptr}, {nullptr, "rel"}, {absolute.c_str(), nullptr},
               {nullptr, absolute.c_str()}, {absolute.c_str(), absolute.c_str()}};
  for (const auto& c : cases) {
    if (c.root) uftest::set_env("SystemRoot", c.root); else uftest::unset_env("SystemRoot");
    if (c.windir) uftest::set_env("windir", c.windir); else uftest::unset_env("windir");
    const std::string label = std::string("SystemRoot=") + (c.root ? c.root : "(unset)") +
                              " windir=" + (c.windir ? c.windir : "(unset)");
    EXPECT_NE(password_in("u.dat"), "planted") << label;
    EXPECT_NE(password_in(nullptr), "planted") << label;
    UserRecord r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.name, "x");
    EXPECT_NE(zQt_WriteUserInfo(&r, "u.dat"), 0) << label;
  }
  EXPECT_EQ(uftest::read_bytes("rel/u.dat"), "[who]\npassword=planted\n");
  EXPECT_EQ(uftest::read_bytes("rel/system32/u.dat"), "[who]\npassword=planted\n");
}
#endif

#ifndef _WIN32
// With neither variable set the built-in directory is absolute, so a file
// planted as "c:/windows/..." under the working directory is not read.
TEST_F(InDirectory, WithoutTheVariablesTheBuiltInAbsoluteDirectoryIsUsed) {
  uftest::unset_env("SystemRoot");
  uftest::unset_env("windir");
  std::filesystem::create_directories("c:/windows/system32");
  uftest::write_bytes("c:/windows/vrbusers.dat", "[who]\npassword=planted\n");
  uftest::write_bytes("c:/windows/system32/vrbusers.dat", "[who]\npassword=planted\n");
  EXPECT_NE(password_in(nullptr), "planted");
  EXPECT_NE(password_in("vrbusers.dat"), "planted");
}

// What is not a regular file is refused at once, for reading and for
// writing: nothing waits for a FIFO's writer or reads a device forever.
TEST(Paths, NonRegularFilesAreRefusedAtOnce) {
  uftest::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.path() + "/";
  for (const std::string& path : {fifo, folder, std::string("/dev/zero"), std::string("/dev/null")}) {
    EXPECT_EQ(password_in(path.c_str()), "result 3") << path;
    char** list = nullptr;
    EXPECT_EQ(zQt_ListUsers(path.c_str(), &list), 3) << path;
    UserRecord r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.name, "x");
    EXPECT_EQ(zQt_WriteUserInfo(&r, path.c_str()), 3) << path;
    EXPECT_EQ(zQt_DeleteUser("x", path.c_str()), 3) << path;
  }
}

// The link rule of the kernel's protected_symlinks, for the last part of the
// path: in a directory others can write, a link is followed only when it
// belongs to us or to the directory's owner. Changing owners needs root, as
// the test command runs.
TEST(Paths, LinksInADirectoryOthersCanWrite) {
  ASSERT_EQ(geteuid(), 0u) << "this test plays other users and must run as root";
  uftest::TempDir dir;
  const std::string target = dir.file("target.dat");
  uftest::write_bytes(target, "[who]\npassword=target\n");
  const std::string shared = dir.file("shared");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string link = shared + "/users.dat";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  const uid_t other = 4242;
  const struct {
    const char* label;
    uid_t directory_owner;
    uid_t link_owner;
    mode_t directory_mode;
    bool followed;
  } cases[] = {
      {"another user's link in a sticky world-writable directory", 0, other, 01777, false},
      {"another user's link in a world-writable directory", 0, other, 0777, false},
      {"our own link", 0, 0, 01777, true},
      {"the directory owner's link", other, other, 01777, true},
      {"another user's link in a directory only its owner writes", other, 4343, 0755, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chown(shared.c_str(), c.directory_owner, 0), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.directory_mode), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, 0), 0);
    EXPECT_EQ(password_in(link.c_str()), c.followed ? "target" : "result 3") << c.label;
    UserRecord r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.name, "added");
    EXPECT_EQ(zQt_WriteUserInfo(&r, link.c_str()), c.followed ? 0 : 3) << c.label;
    if (!c.followed) {
      EXPECT_EQ(uftest::read_bytes(target), "[who]\npassword=target\n") << c.label;
    }
    uftest::write_bytes(target, "[who]\npassword=target\n");
  }
}
#endif

}  // namespace
