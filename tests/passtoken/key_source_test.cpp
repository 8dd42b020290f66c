// SPDX-License-Identifier: Apache-2.0
// The key source on its own, as every front end of the module uses it: which
// setting wins, what each outcome reports, and that the bytes are exact.
#include "passtoken/config/key_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Reads keys with pt_read_key_source from real files in a temporary directory that is made for
// each test and removed afterwards. file() writes the given bytes to one fixed path there, so a
// second call in the same test replaces the first key. The test then hands that path, a literal
// secret or both to the reader and compares the result code, with bytes_of() turning the returned
// buffer into a string where a key is expected.
class KeySource : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs that share the temporary directory apart, so one run's TearDown
    // does not delete another's files.
    dir_ = fs::temp_directory_path() / ("qvesm-key-source-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing, so a failed
    // clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string file(const std::string& bytes) {
    const fs::path path = dir_ / "key";
    {
      // The inner block closes the stream, and so flushes it, before the path is handed to a
      // reader. Binary mode keeps newline bytes as they are on every platform.
      std::ofstream out(path, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path.string();
  }
  // Takes the length from the result instead of looking for a NUL, so a key with a NUL inside is
  // compared in full.
  static std::string bytes_of(const PtKeySource& s) {
    return std::string(s.key.data<const char>(), s.length);
  }
  fs::path dir_;
};

TEST_F(KeySource, WhichSettingGivesTheKey) {
  // The explicit 8 keeps the NUL and what follows; from the bare literal the string would end
  // after "file".
  const std::string path = file(std::string("file\0key", 8));
  // An empty file name counts as not set, but an empty secret counts as set and gives
  // PT_KEY_SOURCE_EMPTY. The last row shows that a missing file does not fall back to the secret.
  struct Case {
    const char* name;
    const char* secret_file;
    const char* secret;
    int result;
    const char* setting;
    bool secret_ignored;
    std::string key;
  } cases[] = {
      {"neither", nullptr, nullptr, PT_KEY_SOURCE_NONE, nullptr, false, ""},
      {"empty file name alone", "", nullptr, PT_KEY_SOURCE_NONE, nullptr, false, ""},
      {"secret alone", nullptr, "text key", PT_KEY_SOURCE_OK, "Secret", false, "text key"},
      {"empty file name and secret", "", "text key", PT_KEY_SOURCE_OK, "Secret", false, "text key"},
      {"empty secret", nullptr, "", PT_KEY_SOURCE_EMPTY, "Secret", false, ""},
      {"file alone", path.c_str(), nullptr, PT_KEY_SOURCE_OK, "SecretFile", false,
       std::string("file\0key", 8)},
      {"file and secret", path.c_str(), "text key", PT_KEY_SOURCE_OK, "SecretFile", true,
       std::string("file\0key", 8)},
      {"broken file and secret", "/nonexistent/qvesm/key", "text key", PT_KEY_SOURCE_MISSING,
       "SecretFile", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PtKeySource s = pt_read_key_source(c.secret_file, c.secret);
    EXPECT_EQ(s.result, c.result);
    if (c.setting == nullptr) {
      EXPECT_EQ(s.setting, nullptr);
    } else {
      ASSERT_NE(s.setting, nullptr);
      EXPECT_STREQ(s.setting, c.setting);
    }
    EXPECT_EQ(s.secret_ignored, c.secret_ignored);
    EXPECT_EQ(s.key.empty(), c.result != PT_KEY_SOURCE_OK);
    if (c.result == PT_KEY_SOURCE_OK) {
      EXPECT_EQ(bytes_of(s), c.key);
    }
  }
}

TEST_F(KeySource, TheSizeLimitIsSixtyFourKibibytes) {
  // The limit is inclusive: PT_KEY_FILE_MAX bytes are still read whole, and one more is refused.
  for (const std::size_t size : {std::size_t{1}, PT_KEY_FILE_MAX - 1, PT_KEY_FILE_MAX, PT_KEY_FILE_MAX + 1}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The pattern passes through every byte value, NUL included: byte 59 is 59 * 13 + 1 = 768,
    // which is 0 in the low 8 bits.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + 1);
    const PtKeySource s = pt_read_key_source(file(bytes).c_str(), nullptr);
    if (size <= PT_KEY_FILE_MAX) {
      ASSERT_EQ(s.result, PT_KEY_SOURCE_OK);
      EXPECT_EQ(bytes_of(s), bytes);
    } else {
      EXPECT_EQ(s.result, PT_KEY_SOURCE_TOO_LARGE);
    }
  }
}

TEST_F(KeySource, EveryOutcomeHasItsOwnText) {
  std::set<std::string> texts;
  // Walks the codes as consecutive integers, so a gap between them would show up as "unknown", and
  // a code added after PT_KEY_SOURCE_UNSAFE_LINK needs a new upper bound here.
  for (int r = PT_KEY_SOURCE_OK; r <= PT_KEY_SOURCE_UNSAFE_LINK; ++r) {
    const std::string text = pt_key_source_text(r);
    EXPECT_NE(text, "unknown") << r;
    EXPECT_TRUE(texts.insert(text).second) << text;
  }
  EXPECT_STREQ(pt_key_source_text(99), "unknown");
}

#ifndef _WIN32
// A key file named through a shared directory: a link there that another
// user planted (to a root-only file that is not meant as a key, say) is not
// followed, whether it stands for the file or for a directory on the way;
// our own link is. Changing owners needs root, as the test command runs.
TEST_F(KeySource, ALinkAnotherUserPlantedIsNotFollowed) {
  ASSERT_EQ(geteuid(), 0u) << "this test plays another user and must run as root";
  const std::string target = file("a root-only file");
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  // Mode 1777, as /tmp has: everyone may create entries, but the sticky bit limits who may remove
  // them.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  // Both routes end at the same file, since "d" points to dir_ and d/key is therefore dir_/key,
  // the target. Only the link's owner differs between a refused row and its accepted twin.
  const struct {
    const char* label;
    const char* link;
    fs::path to;
    const char* named;  // under shared
    uid_t owner;
    int result;
  } cases[] = {
      {"another user's link as the file", "qv.key", target, "qv.key", 65534,
       PT_KEY_SOURCE_UNSAFE_LINK},
      {"another user's link as a directory", "d", dir_, "d/key", 65534,
       PT_KEY_SOURCE_UNSAFE_LINK},
      {"our own link as the file", "qv.key", target, "qv.key", 0, PT_KEY_SOURCE_OK},
      {"our own link as a directory", "d", dir_, "d/key", 0, PT_KEY_SOURCE_OK},
  };
  for (const auto& c : cases) {
    const fs::path link = shared / c.link;
    // Removes the link of an earlier row, not the file it points to; create_symlink would fail on
    // an existing name.
    fs::remove(link);
    fs::create_symlink(c.to, link);
    // lchown changes the link itself, where chown would follow it and change the owner of the key
    // file.
    ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
    const PtKeySource s = pt_read_key_source((shared / c.named).c_str(), nullptr);
    EXPECT_EQ(s.result, c.result) << c.label;
    if (c.result == PT_KEY_SOURCE_OK) {
      EXPECT_EQ(bytes_of(s), "a root-only file") << c.label;
    } else {
      EXPECT_EQ(s.length, 0u) << c.label;
    }
  }
}
#endif

}  // namespace
