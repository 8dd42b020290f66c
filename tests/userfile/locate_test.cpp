// SPDX-License-Identifier: Apache-2.0
// Locating the file in the Windows directory, and the debug lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/alloc.h"
#include "qvesm/vrbsec.h"
#include "search_dir.h"
#include "support.h"
#include "userfile/internal.h"

namespace {

// A stand-in Windows directory with system32 and system below it, searched
// for the test's lifetime.
class WindowsDir : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.file("system32"));
    std::filesystem::create_directory(dir_.file("system"));
    search_.set(dir_.path());
  }
  std::string in(const char* sub, const char* name) const {
    // An empty sub means the Windows directory itself, without a doubled slash.
    return sub[0] ? dir_.path() + "/" + sub + "/" + name : dir_.path() + "/" + name;
  }
  void place(const char* sub, const char* name, const std::string& owner) const {
    uftest::write_bytes(in(sub, name), "[" + owner + "]\npassword=" + owner + "\n");
  }
  // The password of "who" read through the bare name, or the reader's code.
  std::string read_bare(const char* name) const {
    char password[ZQ_PASSWORD_SIZE];
    // Domain and level are both null, so only the password is asked for. A level without a domain
    // would give 2, as LookupLinesAsWritten shows.
    int result = zQt_GetUserCred("who", nullptr, name, password, nullptr);
    // A failure becomes text such as "result 3", so that callers can compare either outcome with
    // one string.
    return result == 0 ? std::string(password) : "result " + std::to_string(result);
  }

  uftest::SearchDir search_;
  uftest::TempDir dir_;
};

TEST_F(WindowsDir, FoundOnlyInSystem32) {
  uftest::write_bytes(in("system32", "u.dat"), "[who]\npassword=sys32\n");
  EXPECT_EQ(read_bare("u.dat"), "sys32");
}

// Both files hold the same user with different passwords, so the password read tells which file
// was opened.
TEST_F(WindowsDir, TheWindowsDirectoryComesBeforeSystem32) {
  uftest::write_bytes(in("", "u.dat"), "[who]\npassword=root\n");
  uftest::write_bytes(in("system32", "u.dat"), "[who]\npassword=sys32\n");
  EXPECT_EQ(read_bare("u.dat"), "root");
}

TEST_F(WindowsDir, SystemIsTheLastPlace) {
  uftest::write_bytes(in("system", "u.dat"), "[who]\npassword=system\n");
  EXPECT_EQ(read_bare("u.dat"), "system");
  EXPECT_EQ(read_bare("absent.dat"), "result 3");
}

TEST_F(WindowsDir, TheDefaultNameIsABareName) {
  uftest::write_bytes(in("system32", "vrbusers.dat"), "[who]\npassword=default\n");
  char password[ZQ_PASSWORD_SIZE];
  // A null path stands for vrbusers.dat, which is then searched for like any bare name.
  EXPECT_EQ(zQt_GetUserCred("who", nullptr, nullptr, password, nullptr), 0);
  EXPECT_STREQ(password, "default");
}

#ifdef _WIN32
TEST_F(WindowsDir, WindirWhenSystemRootIsUnset) {
  uftest::unset_env("SystemRoot");
  uftest::set_env("windir", dir_.path());
  uftest::write_bytes(in("system32", "u.dat"), "[who]\npassword=windir\n");
  EXPECT_EQ(read_bare("u.dat"), "windir");
}
#else
// The variables name the Windows directory on Windows only. Here any caller
// could set them, and with them choose the users: they are not read, and the
// search stays where the library was built to look.
TEST_F(WindowsDir, SystemRootAndWindirAreNotReadHere) {
  // The planted directory has the file in both its root and system32, so a search that followed
  // either variable would read "planted".
  uftest::TempDir planted;
  std::filesystem::create_directory(planted.file("system32"));
  uftest::write_bytes(planted.file("u.dat"), "[who]\npassword=planted\n");
  uftest::write_bytes(planted.file("system32/u.dat"), "[who]\npassword=planted\n");
  uftest::write_bytes(in("", "u.dat"), "[who]\npassword=built-in\n");
  const struct {
    const char* root;
    const char* windir;
  } cases[] = {{"set", nullptr}, {nullptr, "set"}, {"set", "set"}};
  // The strings in the cases only mark a variable as set; its value is the planted directory each
  // time.
  for (const auto& c : cases) {
    if (c.root) uftest::set_env("SystemRoot", planted.path()); else uftest::unset_env("SystemRoot");
    if (c.windir) uftest::set_env("windir", planted.path()); else uftest::unset_env("windir");
    EXPECT_EQ(read_bare("u.dat"), "built-in")
        << (c.root ? "SystemRoot " : "") << (c.windir ? "windir" : "");
    EXPECT_STREQ(uf_search_dir(), dir_.path().c_str());
    char path[kPathLimit];
    // The path for a new file comes from the same base as the search and lies directly in it, not
    // in system32.
    ASSERT_TRUE(uf_new_file_path("new.dat", path));
    EXPECT_EQ(std::string(path), in("", "new.dat"));
  }
  // The planted file must also be unchanged byte for byte.
  EXPECT_EQ(uftest::read_bytes(planted.file("u.dat")), "[who]\npassword=planted\n");
}

// Without the hook the search starts where the library was built to look.
TEST(SearchDir, TheBuiltInDirectoryWithoutTheHook) {
  // The guard is created before the variable is changed, so that it can note the earlier state.
  uftest::EnvGuard root{"SystemRoot"};
  uftest::set_env("SystemRoot", "/tmp");
  // A null directory takes the hook away; SystemRoot still points elsewhere at that moment and
  // must not be used in its place.
  uf_test_set_search_dir(nullptr);
  EXPECT_STREQ(uf_search_dir(), QVESM_USERFILE_DIR);
}

// The directory the library was built with is absolute (CMake refuses
// another); one set by the hook that is not is refused the same way.
TEST_F(WindowsDir, ARelativeDirectoryIsNotSearched) {
  // With no usable base the lookup ends like one for a missing file, with 3, and does not fall
  // back to the current directory.
  for (const char* base : {"rel", "./rel", ""}) {
    search_.set(base);
    EXPECT_EQ(uf_search_dir(), nullptr) << base;
    EXPECT_EQ(read_bare("u.dat"), "result 3") << base;
  }
  // An absolute base makes the same lookup succeed again, so the refusals above came from the base
  // alone.
  search_.set(dir_.path());
  uftest::write_bytes(in("", "u.dat"), "[who]\npassword=absolute\n");
  EXPECT_EQ(read_bare("u.dat"), "absolute");
}
#endif

// The rewrite goes to the file the search found, not to a new one in the
// first place searched.
TEST_F(WindowsDir, BareNameIsRewrittenWhereItWasFound) {
  // The file is put in the second place searched. A writer that built its path from the first
  // place would leave this one unchanged and create another.
  const std::string there = in("system32", "vrbusers.dat");
  uftest::write_bytes(there, uftest::disk("[bob]\npassword=b\n"));
  UserRecord r;
  // The zeroed authorities are empty, which is why the expected text has no "auth:" line for
  // alice.
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.name, "alice");
  std::strcpy(r.password, "a");
  ASSERT_EQ(zQt_WriteUserInfo(&r, nullptr), 0);
  // The new section is appended after bob's and closed with an empty line; bob's own lines stay as
  // they were.
  EXPECT_EQ(uftest::read_bytes(there), uftest::disk("[bob]\npassword=b\n[alice]\npassword=a\n\n"));
  // The delete names the file and the write passed null; both have to end at the same file in
  // system32.
  ASSERT_EQ(zQt_DeleteUser("bob", "vrbusers.dat"), 0);
  EXPECT_EQ(uftest::read_bytes(there), uftest::disk("[alice]\npassword=a\n\n"));
  EXPECT_FALSE(std::filesystem::exists(in("", "vrbusers.dat")));
}

TEST_F(WindowsDir, PathFoundIsTheOpenedCandidateOrTheLastOne) {
  uftest::write_bytes(in("system32", "u.dat"), "");
  char* found = nullptr;
  std::FILE* stream = zQt_FindInWindowsDir("u.dat", false, &found);
  ASSERT_NE(stream, nullptr);
  zQt_CloseLocked(stream);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), in("system32", "u.dat"));
  // The path is a copy that belongs to the caller and is released with plat_free, separately from
  // the stream.
  plat_free(found);

  // With nothing found the path is still handed out. It names the candidate tried last, the one in
  // system, so a non-null path does not mean that a file was opened.
  EXPECT_EQ(zQt_FindInWindowsDir("absent.dat", true, &found), nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), in("system", "absent.dat"));
  plat_free(found);
}

TEST_F(WindowsDir, NameLengthLimit) {
  std::string name992(992, 'n');
  std::string name993(993, 'n');
  char* found = reinterpret_cast<char*>(&found);  // a marker that must survive
  char* const marker = found;
  // A name over the limit is refused before the output is touched, so the marker stays.
  EXPECT_EQ(zQt_FindInWindowsDir(name993.c_str(), false, &found), nullptr);
  EXPECT_EQ(found, marker);
  // 992 passes the limit; with a base of 32 characters every candidate is too
  // long for 1024 bytes and skipped.
  search_.set("/" + std::string(31, 'b'));
  // The shortest candidate has 32 + 1 + 992 = 1025 characters. The name itself was accepted, so
  // the output is set, but to null, because no candidate was ever tried.
  EXPECT_EQ(zQt_FindInWindowsDir(name992.c_str(), false, &found), nullptr);
  EXPECT_EQ(found, nullptr);
}

// A candidate that does not fit 1024 bytes is left out rather than cut short.
TEST_F(WindowsDir, CandidatesThatDoNotFitAreSkipped) {
  std::string base = "/" + std::string(1023 - 1 - 1 - 5, 'b');  // base "/" "u.dat" = 1023
  // The base has 1017 characters, so base, "/" and "u.dat" make 1023 and fit with the NUL. The
  // system32 and system candidates are longer and drop out, which leaves the first one as the last
  // tried.
  search_.set(base);
  char* found = nullptr;
  EXPECT_EQ(zQt_FindInWindowsDir("u.dat", false, &found), nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), base + "/u.dat");
  plat_free(found);

  // Two more characters push even the shortest candidate to 1025, so there is no path to report.
  search_.set(base + "bb");
  EXPECT_EQ(zQt_FindInWindowsDir("u.dat", false, &found), nullptr);
  EXPECT_EQ(found, nullptr);
}

TEST_F(WindowsDir, RefusedCopyOfThePathGivesNull) {
  uftest::write_bytes(in("", "u.dat"), "");
  char* found = reinterpret_cast<char*>(&found);
  // The allocation refused here is the one for the copy of the path. Losing it must not lose the
  // open stream, so a null path does not mean failure either.
  plat_test_fail_alloc(1);
  std::FILE* stream = zQt_FindInWindowsDir("u.dat", false, &found);
  // The failure is switched off before the checks, so that it cannot reach later allocations.
  plat_test_fail_alloc(0);
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(found, nullptr);
  zQt_CloseLocked(stream);
}

TEST(OpenLocked, NullAndMissingGiveNull) {
  uftest::TempDir dir;
  EXPECT_EQ(zQt_OpenLocked(nullptr, false), nullptr);
  EXPECT_EQ(zQt_OpenLocked(dir.file("absent").c_str(), false), nullptr);
  EXPECT_EQ(zQt_OpenLocked(dir.file("absent").c_str(), true), nullptr);
  // Closing null has to be accepted, so callers need no check after a failed open.
  zQt_CloseLocked(nullptr);
}

// --- debug lines -----------------------------------------------------------

class DebugLines : public testing::Test {
 protected:
  // The faulty section comes after alice's. Reading alice still succeeds, while reading "bad"
  // gives 9.
  void SetUp() override { uftest::write_bytes(path_, "[alice]\npassword=p\n[bad]\njunk\n"); }
  // The body is a plain function pointer, so the lambdas passed in cannot capture anything. They
  // get the path as a parameter and rebuild names derived from it themselves.
  std::string capture(bool enabled, void (*body)(const std::string& path)) {
    if (enabled) {
      uftest::set_env("ZQ_VRBSEC_DEBUG", "1");
    } else {
      uftest::unset_env("ZQ_VRBSEC_DEBUG");
    }
    // The capture starts after the variable is set and covers the body alone.
    testing::internal::CaptureStderr();
    body(path_);
    return testing::internal::GetCapturedStderr();
  }
  uftest::EnvGuard debug_{"ZQ_VRBSEC_DEBUG"};
  uftest::SearchDir search_;
  uftest::TempDir dir_;
  std::string path_ = dir_.file("users.dat");
};

TEST_F(DebugLines, ReaderLinesAsWritten) {
  const std::string p = path_;
  EXPECT_EQ(capture(true,
                    [](const std::string& path) {
                      UserRecord* r = nullptr;
                      EXPECT_EQ(zQt_ReadUserInfo("alice", path.c_str(), &r), 0);
                      std::free(r);
                    }),
            "In zQt_ReadUserInfo: using filepath " + p +
                " \nIn zQt_ReadUserInfo:  found users section \n");
  EXPECT_EQ(capture(true,
                    [](const std::string& path) {
                      UserRecord* r = nullptr;
                      EXPECT_EQ(zQt_ReadUserInfo("carol", path.c_str(), &r), 5);
                    }),
            "In zQt_ReadUserInfo: using filepath " + p +
                " \nIn zQt_ReadUserInfo:  user carol not found \n");
  const std::string missing = p + ".absent";
  // A path with a directory in it that cannot be opened is named twice, whereas a bare name is
  // named once, as the next test shows.
  EXPECT_EQ(capture(true,
                    [](const std::string& path) {
                      UserRecord* r = nullptr;
                      std::string absent = path + ".absent";
                      EXPECT_EQ(zQt_ReadUserInfo("alice", absent.c_str(), &r), 3);
                    }),
            "In zQt_ReadUserInfo: using filepath " + missing +
                " \nIn zQt_ReadUserInfo: using filepath " + missing + " \n");
}

TEST_F(DebugLines, ABareNameNotFoundIsNamedOnce) {
  search_.set(dir_.path());
  EXPECT_EQ(capture(true,
                    [](const std::string&) {
                      UserRecord* r = nullptr;
                      EXPECT_EQ(zQt_ReadUserInfo("alice", "absent.dat", &r), 3);
                    }),
            "In zQt_ReadUserInfo: using filepath absent.dat \n");
}

TEST_F(DebugLines, LookupLinesAsWritten) {
  const std::string p = path_;
  // The reader succeeds and returns 0; the 2 comes afterwards from the lookup, because a level is
  // asked for without a domain.
  EXPECT_EQ(capture(true,
                    [](const std::string& path) {
                      int32_t level = 0;
                      EXPECT_EQ(zQt_GetUserCred("alice", nullptr, path.c_str(), nullptr, &level),
                                2);
                    }),
            "In zQt_GetUserCred: User alice domain (null) filepath " + p +
                " \nIn zQt_ReadUserInfo: using filepath " + p +
                " \nIn zQt_ReadUserInfo:  found users section \n"
                "In zQt_GetUserCred: zQt_ReadUserInfo returned 0\n"
                "in zQt_GetUserCred with no domain\n");
  // The section is reported as found before its lines are parsed, so that line appears even though
  // the result is 9.
  EXPECT_EQ(capture(true,
                    [](const std::string& path) {
                      EXPECT_EQ(zQt_GetUserCred("bad", "SYS", path.c_str(), nullptr, nullptr), 9);
                    }),
            "In zQt_GetUserCred: User bad domain SYS filepath " + p +
                " \nIn zQt_ReadUserInfo: using filepath " + p +
                " \nIn zQt_ReadUserInfo:  found users section \n"
                "In zQt_GetUserCred: zQt_ReadUserInfo returned 9\n");
}

TEST_F(DebugLines, NullPathPrintedAsNull) {
  // Searching the test's own directory, which has no vrbusers.dat, keeps a file of that name on
  // the machine from being found.
  search_.set(dir_.path());
  // The lookup prints the path as it was passed, "(null)", while the reader prints the default
  // name that it put in its place.
  EXPECT_EQ(capture(true,
                    [](const std::string&) {
                      EXPECT_EQ(zQt_GetUserCred("alice", "SYS", nullptr, nullptr, nullptr), 3);
                    }),
            "In zQt_GetUserCred: User alice domain SYS filepath (null) \n"
            "In zQt_ReadUserInfo: using filepath vrbusers.dat \n"
            "In zQt_GetUserCred: zQt_ReadUserInfo returned 3\n");
}

// These calls cover success, an unknown user, a level without a domain and a missing file, each of
// which prints when the variable is set.
TEST_F(DebugLines, NothingWhenUnset) {
  EXPECT_EQ(capture(false,
                    [](const std::string& path) {
                      UserRecord* r = nullptr;
                      EXPECT_EQ(zQt_ReadUserInfo("alice", path.c_str(), &r), 0);
                      std::free(r);
                      EXPECT_EQ(zQt_ReadUserInfo("carol", path.c_str(), &r), 5);
                      int32_t level = 0;
                      EXPECT_EQ(zQt_GetUserCred("alice", nullptr, path.c_str(), nullptr, &level),
                                2);
                      std::string absent = path + ".absent";
                      EXPECT_EQ(zQt_ReadUserInfo("alice", absent.c_str(), &r), 3);
                    }),
            "");
}

#ifndef _WIN32
// The process's own memory file is a regular file whose first read fails
// (address 0 is never mapped): a real read error.
TEST_F(DebugLines, ReadErrorLine) {
  // The open succeeds and the read fails, so the result is 8 and not the 3 of a file that cannot
  // be opened.
  EXPECT_EQ(capture(true,
                    [](const std::string&) {
                      UserRecord* r = nullptr;
                      EXPECT_EQ(zQt_ReadUserInfo("alice", "/proc/self/mem", &r), 8);
                    }),
            "In zQt_ReadUserInfo: using filepath /proc/self/mem \nIn zQt_ReadUserInfo:  general "
            "error ret = 8\n");
}

// A directory is refused when it is opened, and the debug line says why.
TEST_F(DebugLines, DirectoryLine) {
  // The trailing slash matters: the lambda cuts the path just after its last "/", and the printed
  // text has to match that exactly.
  const std::string d = dir_.path() + "/";
  EXPECT_EQ(capture(true,
                    [](const std::string& path) {
                      std::string folder = path.substr(0, path.rfind('/') + 1);
                      UserRecord* r = nullptr;
                      // A directory gives the same 3 as a missing file; only the extra line tells
                      // the two apart.
                      EXPECT_EQ(zQt_ReadUserInfo("alice", folder.c_str(), &r), 3);
                    }),
            "In zQt_ReadUserInfo: using filepath " + d + " \nvrbsec: " + d +
                " is not a regular file\nIn zQt_ReadUserInfo: using filepath " + d + " \n");
}
#endif

}  // namespace
