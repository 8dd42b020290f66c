// SPDX-License-Identifier: Apache-2.0
// The path rule, on a real file system: links in every part of a name judged
// by who owns them and who may write where they stand, anything but a regular
// file refused at once, files made only where asked. Changing owners needs
// root, as the test command runs.
#include "platform/path.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class PathRule : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qvesm-path-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    // Everything below must be reachable by the other users the cases play.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string at(const std::string& name) const { return root_ + "/" + name; }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The file's text through the rule, or the result's name.
  static std::string open_and_read(const std::string& path, PlatPathSeen* seen = nullptr) {
    PlatFileHandle file = -1;
    const PlatPath result = plat_path_open(path.c_str(), PLAT_PATH_READ, 0, &file, seen);
    if (result != PlatPath::ok) {
      EXPECT_EQ(file, -1);
      switch (result) {
        case PlatPath::missing: return "missing";
        case PlatPath::not_regular: return "not_regular";
        case PlatPath::unsafe_link: return "unsafe_link";
        case PlatPath::exists: return "exists";
        default: return "failed";
      }
    }
    std::FILE* stream = plat_path_stream(file, PLAT_PATH_READ);
    EXPECT_NE(stream, nullptr);
    std::string text;
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
    std::fclose(stream);
    return text;
  }

  std::string root_;
};

// A private directory P with a secret in it, reached through a link L that
// stands in a shared directory S (owned by root, mode as the case says) in
// each of the places a name can meet it.
TEST_F(PathRule, ALinkIsFollowedOnlyWhenItsOwnerCouldNotHavePlantedIt) {
  ASSERT_EQ(geteuid(), 0u) << "this test plays other users and must run as root";
  const uid_t other = 65534;
  fs::create_directory(at("P"));
  ASSERT_EQ(chmod(at("P").c_str(), 0700), 0);
  write(at("P/secret"), "root's");
  fs::create_directory(at("S"));
  fs::create_directory(at("S/inner"));
  ASSERT_EQ(chmod(at("S/inner").c_str(), 0777), 0);

  const struct {
    const char* label;
    mode_t shared_mode;  // of S
    uid_t link_owner;
    const char* link;    // made in S, to the target
    const char* target;
    const char* opened;  // the name opened, under S
    const char* expected;
  } cases[] = {
      {"another user's link as a directory part, sticky world-writable", 01777, other, "d", "P",
       "d/secret", "unsafe_link"},
      {"another user's link as a directory part, world-writable", 0777, other, "d", "P",
       "d/secret", "unsafe_link"},
      {"another user's link as the last part", 01777, other, "k", "P/secret", "k",
       "unsafe_link"},
      {"another user's link in a directory only its owner writes", 0755, other, "d", "P",
       "d/secret", "root's"},
      {"our own link as a directory part", 01777, 0, "d", "P", "d/secret", "root's"},
      {"our own link as the last part", 01777, 0, "k", "P/secret", "k", "root's"},
      {"our link to a world-writable directory holding another user's link", 0755, 0, "d",
       "S/inner", "d/j/secret", "unsafe_link"},
      {"a dangling link", 0755, 0, "k", "P/absent", "k", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(chmod(at("S").c_str(), c.shared_mode), 0);
    const std::string link = at(std::string("S/") + c.link);
    fs::remove(link);
    ASSERT_EQ(symlink(at(c.target).c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    // The inner directory is others-writable; its link j to P belongs to another user.
    fs::remove(at("S/inner/j"));
    ASSERT_EQ(symlink(at("P").c_str(), at("S/inner/j").c_str()), 0);
    ASSERT_EQ(lchown(at("S/inner/j").c_str(), other, other), 0);

    PlatPathSeen seen;
    EXPECT_EQ(open_and_read(at(std::string("S/") + c.opened), &seen), c.expected);
    if (std::string(c.expected) == "unsafe_link") {
      EXPECT_EQ(seen.link_owner, other);
      char line[512];
      plat_path_describe(PlatPath::unsafe_link, seen, line, sizeof line);
      EXPECT_NE(std::string(line).find("owned by uid 65534"), std::string::npos) << line;
      EXPECT_NE(std::string(line).find("mode "), std::string::npos) << line;
    }
    // Nor does a write through the same name get anywhere.
    PlatFileHandle file = -1;
    const PlatPath appended = plat_path_open(at(std::string("S/") + c.opened).c_str(),
                                             PLAT_PATH_APPEND | PLAT_PATH_CREATE, 0600, &file);
    if (std::string(c.expected) == "unsafe_link") {
      EXPECT_EQ(appended, PlatPath::unsafe_link);
      EXPECT_EQ(read(at("P/secret")), "root's");
    }
    plat_path_close(file);
    fs::remove(at("P/absent"));
  }
}

TEST_F(PathRule, OnlyARegularFileIsOpenedAndAFifoNeverWaits) {
  fs::create_directory(at("dir"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  write(at("file"), "text");
  const struct {
    std::string name;
    unsigned flags;
    const char* expected;
  } cases[] = {
      {at("dir"), PLAT_PATH_READ, "not_regular"},
      {at("dir/"), PLAT_PATH_READ, "not_regular"},
      {at("file/"), PLAT_PATH_READ, "not_regular"},
      {at("fifo"), PLAT_PATH_READ, "not_regular"},
      {at("fifo"), PLAT_PATH_APPEND, "not_regular"},
      {at("fifo"), PLAT_PATH_UPDATE, "not_regular"},
      {"/dev/null", PLAT_PATH_READ, "not_regular"},
      {"/dev/full", PLAT_PATH_APPEND, "not_regular"},
      {at("absent"), PLAT_PATH_READ, "missing"},
      {at("absent/file"), PLAT_PATH_READ, "missing"},
      {at("file/below"), PLAT_PATH_READ, "missing"},
      {"", PLAT_PATH_READ, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatFileHandle file = -1;
    const PlatPath result = plat_path_open(c.name.c_str(), c.flags, 0600, &file);
    EXPECT_EQ(file, -1);
    const std::string got = result == PlatPath::not_regular ? "not_regular"
                            : result == PlatPath::missing   ? "missing"
                                                            : "other";
    EXPECT_EQ(got, c.expected);
  }
  // "." and ".." parts and a relative name reach the same file.
  const std::string cwd = fs::current_path();
  ASSERT_EQ(chdir(at("dir").c_str()), 0);
  EXPECT_EQ(open_and_read("../file"), "text");
  EXPECT_EQ(open_and_read("./.././dir/../file"), "text");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(PathRule, CreateMakesAPrivateFileAndExclusiveRefusesOneThatExists) {
  const std::string log = at("log");
  PlatFileHandle file = -1;
  ASSERT_EQ(plat_path_open(log.c_str(), PLAT_PATH_APPEND | PLAT_PATH_CREATE, 0600, &file),
            PlatPath::ok);
  std::FILE* stream = plat_path_stream(file, PLAT_PATH_APPEND);
  ASSERT_NE(stream, nullptr);
  std::fputs("one\n", stream);
  std::fclose(stream);
  struct stat info {};
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Appending again goes to the end, never over what is there.
  ASSERT_EQ(plat_path_open(log.c_str(), PLAT_PATH_APPEND | PLAT_PATH_CREATE, 0600, &file),
            PlatPath::ok);
  stream = plat_path_stream(file, PLAT_PATH_APPEND);
  ASSERT_NE(stream, nullptr);
  std::fputs("two\n", stream);
  std::fclose(stream);
  EXPECT_EQ(read(log), "one\ntwo\n");

  EXPECT_EQ(plat_path_open(log.c_str(), PLAT_PATH_UPDATE | PLAT_PATH_CREATE | PLAT_PATH_EXCLUSIVE,
                           0600, &file),
            PlatPath::exists);
  // Without CREATE nothing is made.
  EXPECT_EQ(plat_path_open(at("new").c_str(), PLAT_PATH_APPEND, 0600, &file), PlatPath::missing);
  EXPECT_FALSE(fs::exists(at("new")));
  // A link in the new name's place is never followed to make its target,
  // even our own: the made file must be the name's own.
  ASSERT_EQ(symlink(at("made-elsewhere").c_str(), at("planted").c_str()), 0);
  EXPECT_EQ(plat_path_open(at("planted").c_str(),
                           PLAT_PATH_UPDATE | PLAT_PATH_CREATE | PLAT_PATH_EXCLUSIVE, 0600, &file),
            PlatPath::exists);
  EXPECT_FALSE(fs::exists(at("made-elsewhere")));
}

TEST_F(PathRule, ALoopOfLinksEnds) {
  ASSERT_EQ(symlink(at("b").c_str(), at("a").c_str()), 0);
  ASSERT_EQ(symlink(at("a").c_str(), at("b").c_str()), 0);
  PlatPathSeen seen;
  EXPECT_EQ(open_and_read(at("a"), &seen), "failed");
  EXPECT_EQ(seen.error, ELOOP);
}

}  // namespace
