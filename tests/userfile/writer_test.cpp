// SPDX-License-Identifier: Apache-2.0
// The writer and the remover: where the new section goes, what stays byte for
// byte, and what leaves the file untouched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qvesm/vrbsec.h"
#include "support.h"

namespace {

UserRecord make_record(const std::string& name, const std::string& password,
                       const std::vector<std::pair<std::string, int>>& entries = {}) {
  UserRecord r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
  std::strncpy(r.password, password.c_str(), sizeof r.password - 1);
  for (std::size_t i = 0; i < entries.size() && i < ZQ_AUTH_ENTRIES; ++i) {
    std::strncpy(r.authorities[i].domain, entries[i].first.c_str(),
                 sizeof r.authorities[i].domain - 1);
    r.authorities[i].level = entries[i].second;
  }
  return r;
}

class Writer : public testing::Test {
 protected:
  // Puts text on disk as the platform's text mode would have written it.
  void put(const std::string& text) { uftest::write_bytes(path_, uftest::disk(text)); }
  // The file as it must be on disk after the call.
  void expect_file(const std::string& text) {
    EXPECT_EQ(uftest::read_bytes(path_), uftest::disk(text));
  }
  const char* path() const { return path_.c_str(); }

  uftest::TempDir dir_;
  std::string path_ = dir_.file("users.dat");
};

constexpr const char* kAliceSection =
    "[alice]\npassword=new\nauth:SYS=read-only\nauth:DEV=all\n\n";

UserRecord alice() { return make_record("alice", "new", {{"SYS", 2}, {"DEV", 127}}); }

TEST_F(Writer, ReplaceInTheMiddleKeepsWhatIsAroundIt) {
  put("# head\n\n[a]\npassword=x\n\n[alice]\npassword=old\n# gone\n\nauth:X=all\n"
      "[bob] # keep\npassword=b\n\n# tail\n");
  UserRecord r = alice();
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file(std::string("# head\n\n[a]\npassword=x\n\n") + kAliceSection +
              "[bob] # keep\npassword=b\n\n# tail\n");
}

TEST_F(Writer, EmptyFileGetsExactlyTheSection) {
  put("");
  UserRecord r = alice();
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file(kAliceSection);
}

TEST_F(Writer, NewUserIsAppended) {
  put("[bob]\npassword=b\n");
  UserRecord r = alice();
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file(std::string("[bob]\npassword=b\n") + kAliceSection);
}

// The old last line has no line end: the new header starts a line of its own,
// so the last line stays readable.
TEST_F(Writer, AppendAfterALastLineWithoutLineEnd) {
  put("[bob]\npassword=b");
  UserRecord r = alice();
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file(std::string("[bob]\npassword=b\n") + kAliceSection);
  char password[ZQ_PASSWORD_SIZE] = "";
  EXPECT_EQ(zQt_GetUserCred("bob", nullptr, path(), password, nullptr), 0);
  EXPECT_STREQ(password, "b");
}

TEST_F(Writer, ALongerOldFileLeavesNoTail) {
  put("[alice]\npassword=" + std::string(40, 'o') + "\n# " + std::string(3000, 'c') +
      "\nauth:A=all\n");
  UserRecord r = make_record("alice", "p");
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file("[alice]\npassword=p\n\n");
}

TEST_F(Writer, FailuresBeforeTheRewriteLeaveTheFileByteIdentical) {
  const std::string before = "# users\r\n[bob]\npassword=b\r\n[alice]\npassword=old\n";
  struct Case {
    const char* label;
    UserRecord record;
    bool remove;
    int result;
  };
  const Case cases[] = {
      {"remove a user without a section", make_record("carol", ""), true, 12},
      {"level 7", make_record("alice", "p", {{"SYS", 2}, {"DEV", 7}}), false, 9},
      {"level 126", make_record("alice", "p", {{"DEV", 126}}), false, 9},
      {"level 128", make_record("alice", "p", {{"DEV", 128}}), false, 9},
      {"level 7 for a new user", make_record("carol", "p", {{"DEV", 7}}), false, 9},
  };
  for (const Case& c : cases) {
    uftest::write_bytes(path_, before);
    int result = c.remove ? zQt_DeleteUser(c.record.name, path())
                          : zQt_WriteUserInfo(&c.record, path());
    EXPECT_EQ(result, c.result) << c.label;
    EXPECT_EQ(uftest::read_bytes(path_), before) << c.label;
  }
}

TEST_F(Writer, EntriesWithoutDomainOrWithNegativeLevelAreLeftOut) {
  put("");
  UserRecord r = make_record("alice", "p", {{"A", 0}, {"", 5}, {"B", -1}, {"C", 1}, {"D", -9}});
  r.authorities[1].level = 5;
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file("[alice]\npassword=p\nauth:A=none\nauth:C=anonymous\n\n");
}

TEST_F(Writer, EveryLevelWordIsWritten) {
  put("");
  UserRecord r = make_record("u", "", {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4},
                                       {"f", 5}, {"g", 6}, {"h", 127}});
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file(
      "[u]\npassword=\nauth:a=none\nauth:b=anonymous\nauth:c=read-only\nauth:d=update\n"
      "auth:e=configure\nauth:f=administer\nauth:g=schema\nauth:h=all\n\n");
}

TEST_F(Writer, OnlyTheFirstOfTwoSectionsIsReplacedOrRemoved) {
  const std::string two = "[alice]\npassword=one\n[x]\n[alice]\npassword=two\n";
  put(two);
  UserRecord r = make_record("alice", "new");
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file("[alice]\npassword=new\n\n[x]\n[alice]\npassword=two\n");

  put(two);
  ASSERT_EQ(zQt_DeleteUser("alice", path()), 0);
  expect_file("[x]\n[alice]\npassword=two\n");
}

TEST_F(Writer, RemoveKeepsEverythingElse) {
  put("# top\n[a]\npassword=1\n[alice] # me\npassword=2\n# mine\nauth:X=all\n\n[b]\n# end\n");
  ASSERT_EQ(zQt_DeleteUser("alice", path()), 0);
  expect_file("# top\n[a]\npassword=1\n[b]\n# end\n");
  EXPECT_EQ(zQt_DeleteUser("alice", path()), 12);
}

TEST_F(Writer, RemoveAHeaderOnTheLastLineWithoutLineEnd) {
  put("[a]\npassword=1\n[alice]");
  ASSERT_EQ(zQt_DeleteUser("alice", path()), 0);
  expect_file("[a]\npassword=1\n");
}

// The header test of the writer looks before the comment and needs the exact
// name between "[" and the first "]".
TEST_F(Writer, WhichLinesAreTheUsersHeader) {
  put("# [alice]\n[ alice ]\n[alicex]\nx [alice] y # c\npassword=old\n[next\npassword=n\n");
  UserRecord r = make_record("alice", "new");
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  // "[next" has a "[" and ends the old section although it has no "]".
  expect_file("# [alice]\n[ alice ]\n[alicex]\n[alice]\npassword=new\n\n[next\npassword=n\n");
}

// A longer name is refused as the reader refuses it; cut to fit, it would
// remove some other user.
TEST_F(Writer, DeleteRefusesANameLongerThan79Characters) {
  const std::string name79(79, 'n');
  const std::string text = "[" + name79 + "]\npassword=p\n[other]\n";
  put(text);
  EXPECT_EQ(zQt_DeleteUser((name79 + "x").c_str(), path()), 6);
  expect_file(text);
  ASSERT_EQ(zQt_DeleteUser(name79.c_str(), path()), 0);
  expect_file("[other]\n");
}

// An empty name is no name the reader can ask for: it is refused with 6 by
// every routine, and an empty section someone wrote by hand stays.
TEST_F(Writer, AnEmptyNameIsOutOfBoundsForTheWriterAndTheRemover) {
  const std::string text = "[]\npassword=p\n[other]\n";
  put(text);
  EXPECT_EQ(zQt_DeleteUser("", path()), 6);
  UserRecord r = make_record("", "p");
  EXPECT_EQ(zQt_WriteUserInfo(&r, path()), 6);
  UserRecord* back = nullptr;
  EXPECT_EQ(zQt_ReadUserInfo("", path(), &back), 6);
  expect_file(text);
}

TEST_F(Writer, ArgumentsAndMissingFile) {
  put("");
  UserRecord r = alice();
  std::string long_path = dir_.path() + "/" + std::string(1023 - dir_.path().size(), 'f');
  ASSERT_EQ(long_path.size(), 1024u);
  EXPECT_EQ(zQt_WriteUserInfo(nullptr, path()), 2);
  EXPECT_EQ(zQt_DeleteUser(nullptr, path()), 2);
  EXPECT_EQ(zQt_WriteUserInfo(&r, ""), 6);
  EXPECT_EQ(zQt_DeleteUser("alice", ""), 6);
  EXPECT_EQ(zQt_WriteUserInfo(&r, long_path.c_str()), 6);
  // The file is never created.
  const std::string absent = dir_.file("absent.dat");
  EXPECT_EQ(zQt_WriteUserInfo(&r, absent.c_str()), 3);
  EXPECT_EQ(zQt_DeleteUser("alice", absent.c_str()), 3);
  EXPECT_FALSE(std::filesystem::exists(absent));
  EXPECT_EQ(uftest::read_bytes(path_), "");
}

TEST_F(Writer, RoundTripReadWriteRead) {
  put("[bob]\npassword=b\n[alice]\n  password = h:ash # c\nauth: SYS = admin\nauth:DEV=nobody\n"
      "auth:QA=readers\nauth:ALL=allow\n[carol]\n");
  UserRecord* first = nullptr;
  ASSERT_EQ(zQt_ReadUserInfo("alice", path(), &first), 0);
  ASSERT_EQ(zQt_WriteUserInfo(first, path()), 0);
  UserRecord* second = nullptr;
  ASSERT_EQ(zQt_ReadUserInfo("alice", path(), &second), 0);
  EXPECT_EQ(std::memcmp(first, second, sizeof(UserRecord)), 0);
  EXPECT_STREQ(second->password, "h:ash");
  EXPECT_STREQ(second->authorities[3].domain, "ALL");
  EXPECT_EQ(second->authorities[3].level, 127);
  std::free(first);
  std::free(second);
  expect_file(
      "[bob]\npassword=b\n[alice]\npassword=h:ash\nauth:SYS=administer\nauth:DEV=none\n"
      "auth:QA=read-only\nauth:ALL=all\n\n[carol]\n");
}

// Many sections and long lines: the buffer grows, and lines longer than one
// read piece pass through unchanged.
TEST_F(Writer, LargeFileWithLongLines) {
  std::string before;
  std::string after;
  for (int i = 0; i < 300; ++i) {
    std::string section = "[user" + std::to_string(i) + "]\npassword=p" + std::to_string(i) +
                          "\n# " + std::string(static_cast<std::size_t>(i * 7 % 2500), 'c') +
                          "\n";
    before += section;
    after += i == 150 ? std::string("[user150]\npassword=replaced\n\n") : section;
  }
  put(before);
  UserRecord r = make_record("user150", "replaced");
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file(after);

  r = make_record("last", "l");
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file(after + "[last]\npassword=l\n\n");
}

}  // namespace

namespace {

// Records whose texts would not read back as they were written are refused
// with 9 before anything is written: a line break would start a line of its
// own (a password "x\nauth:SYS=all" would read back as an authority), and
// "#", "[" or "]" in the name would read back as another name or none.
TEST_F(Writer, RecordsThatWouldNotReadBackAreRefused) {
  const std::string text = "[bob]\npassword=b\n";
  const struct {
    const char* label;
    UserRecord record;
  } cases[] = {
      {"line feed in the password", make_record("alice", "x\nauth:SYS=all")},
      {"carriage return in the password", make_record("alice", "x\rauth:SYS=all")},
      {"line feed in a domain", make_record("alice", "p", {{"SYS\nauth:PROD", 127}})},
      {"carriage return in a domain", make_record("alice", "p", {{"SYS\r", 2}})},
      {"line feed in the name", make_record("ali\nce", "p")},
      {"carriage return in the name", make_record("alice\r", "p")},
      {"# in the name", make_record("al#ice", "p")},
      {"[ in the name", make_record("al[ice", "p")},
      {"] in the name", make_record("al]ice", "p")},
      {"] in the name of an existing section's user", make_record("bob]", "p")},
      {"a control character in the name", make_record("ali\x1b[2Jce", "p")},
      {"DEL in the name", make_record("alice\x7f", "p")},
      // Texts that would hand out authority the caller never wrote.
      {"a section header in a domain", make_record("mallory", "p", {{"x[bob]y", 2}})},
      {"a section header in the password", make_record("mallory", "z[bob]")},
      {"a level in a domain", make_record("mallory", "p", {{"SYS=all", 2}})},
      {"a comment in a domain", make_record("mallory", "p", {{"SYS#x", 2}})},
      {"] in a domain", make_record("mallory", "p", {{"SYS]", 2}})},
      {"a comment in the password", make_record("mallory", "p#q")},
      {"a leading blank in a domain", make_record("mallory", "p", {{" SYS", 2}})},
      {"a trailing tab in a domain", make_record("mallory", "p", {{"SYS\t", 2}})},
      {"a leading blank in the password", make_record("mallory", " p")},
      {"a trailing blank in the password", make_record("mallory", "p ")},
      {"a control character in the password", make_record("mallory", "p\x01q")},
      {"a control character in a domain", make_record("mallory", "p", {{"S\x02YS", 2}})},
  };
  for (const auto& c : cases) {
    put(text);
    EXPECT_EQ(zQt_WriteUserInfo(&c.record, path()), ZQ_ERR_CONTENT) << c.label;
    expect_file(text);
  }
  // What the format does not reserve is written and reads back as it was.
  put(text);
  UserRecord fits = make_record(" alice=1;x", "a]b=c;d e", {{"S:Y;S]", -1}, {"a:b;c", 127}});
  ASSERT_EQ(zQt_WriteUserInfo(&fits, path()), 0);
  UserRecord* back = nullptr;
  ASSERT_EQ(zQt_ReadUserInfo(" alice=1;x", path(), &back), 0);
  EXPECT_STREQ(back->password, "a]b=c;d e");
  EXPECT_STREQ(back->authorities[0].domain, "a:b;c");
  EXPECT_EQ(back->authorities[0].level, 127);
  EXPECT_EQ(back->authorities[1].domain[0], '\0');
  std::free(back);
  // The victim of every refused case above has gained nothing.
  char password[ZQ_PASSWORD_SIZE] = {};
  std::int32_t level = -1;
  ASSERT_EQ(zQt_GetUserCred("bob", "SYS", path(), password, &level), 0);
  EXPECT_STREQ(password, "b");
  EXPECT_EQ(level, ZQ_AUTH_ANONYMOUS);
  // A line break in an entry that is left out (negative level) is not written
  // and so does not matter.
  put(text);
  UserRecord r = make_record("alice", "p", {{"SYS\n", -1}});
  EXPECT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  expect_file(text + "[alice]\npassword=p\n\n");
}

// Both line ends are read on every system; whatever is kept of the old file
// stays byte for byte (a Ctrl-Z byte included: it ends nothing), and the new
// section is written with this system's line ends.
TEST_F(Writer, LineEndsOfEitherKindAndCtrlZAreKept) {
#ifdef _WIN32
  const std::string eol = "\r\n";
#else
  const std::string eol = "\n";
#endif
  const std::string head = "[a]\r\npassword=x\r\n# \x1a\r\n[b]\npassword=y\n#\x1a";
  uftest::write_bytes(path_, head + "\n[c]\r\npassword=z\r\n");
  char** list = nullptr;
  ASSERT_EQ(zQt_ListUsers(path(), &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0], "a");
  EXPECT_STREQ(list[1], "b");
  EXPECT_STREQ(list[2], "c");
  EXPECT_EQ(list[3], nullptr);
  std::free(list);
  char password[ZQ_PASSWORD_SIZE];
  ASSERT_EQ(zQt_GetUserCred("c", nullptr, path(), password, nullptr), 0);
  EXPECT_STREQ(password, "z");
  ASSERT_EQ(zQt_GetUserCred("a", nullptr, path(), password, nullptr), 0);
  EXPECT_STREQ(password, "x");
  ASSERT_EQ(zQt_GetUserCred("b", nullptr, path(), password, nullptr), 0);
  EXPECT_STREQ(password, "y");

  UserRecord r = make_record("c", "new", {{"SYS", 127}});
  ASSERT_EQ(zQt_WriteUserInfo(&r, path()), 0);
  EXPECT_EQ(uftest::read_bytes(path_),
            head + "\n[c]" + eol + "password=new" + eol + "auth:SYS=all" + eol + eol);
  ASSERT_EQ(zQt_DeleteUser("a", path()), 0);
  EXPECT_EQ(uftest::read_bytes(path_).substr(0, 4), "[b]\n");
}

}  // namespace

namespace {

// Random records, written and read back: each is either refused before
// anything is written, or reads back field for field as it was given, lists
// as one more user, and leaves the other user's section as it was. The texts
// are drawn mostly from the characters the format gives meaning to, so that
// both outcomes come up often.
TEST_F(Writer, EveryRecordReadsBackAsWrittenOrIsRefusedUntouched) {
  static constexpr char kAlphabet[] = "abcdefghij[]#=;: \t\r\n\x01\x7f\xc3\xa9Z";
  std::mt19937 random(20261225);
  auto text = [&](std::size_t most) {
    std::string out(std::uniform_int_distribution<std::size_t>(0, most)(random), 'x');
    for (char& c : out) {
      c = kAlphabet[std::uniform_int_distribution<std::size_t>(0, sizeof kAlphabet - 2)(random)];
    }
    return out;
  };
  static constexpr int kLevels[] = {0, 1, 2, 3, 4, 5, 6, 127};
  const std::string base = "[bob]\npassword=b\nauth:SYS=read-only\n";
  int written = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::pair<std::string, int>> entries;
    const int count = std::uniform_int_distribution<int>(0, 3)(random);
    for (int i = 0; i < count; ++i) {
      entries.emplace_back(text(6), kLevels[std::uniform_int_distribution<int>(0, 7)(random)]);
    }
    const std::string name = "m" + text(5);
    UserRecord record = make_record(name, text(8), entries);
    put(base);
    const std::string before = uftest::read_bytes(path_);
    const int result = zQt_WriteUserInfo(&record, path());
    if (result != ZQ_OK) {
      ASSERT_EQ(result, ZQ_ERR_CONTENT) << round;
      ASSERT_EQ(uftest::read_bytes(path_), before) << round;
      ++refused;
      continue;
    }
    ++written;
    UserRecord* back = nullptr;
    ASSERT_EQ(zQt_ReadUserInfo(record.name, path(), &back), ZQ_OK) << round;
    EXPECT_STREQ(back->name, record.name) << round;
    EXPECT_STREQ(back->password, record.password) << round;
    int filled = 0;
    for (const AuthEntry& entry : record.authorities) {
      if (entry.domain[0] == '\0' || entry.level < 0) continue;
      EXPECT_STREQ(back->authorities[filled].domain, entry.domain) << round;
      EXPECT_EQ(back->authorities[filled].level, entry.level) << round;
      ++filled;
    }
    EXPECT_EQ(back->authorities[filled].domain[0], '\0') << round;
    std::free(back);
    char** list = nullptr;
    ASSERT_EQ(zQt_ListUsers(path(), &list), ZQ_OK) << round;
    ASSERT_NE(list[0], nullptr);
    EXPECT_STREQ(list[0], "bob") << round;
    ASSERT_NE(list[1], nullptr);
    EXPECT_STREQ(list[1], record.name) << round;
    EXPECT_EQ(list[2], nullptr) << round;
    std::free(list);
    char password[ZQ_PASSWORD_SIZE] = {};
    std::int32_t level = -1;
    ASSERT_EQ(zQt_GetUserCred("bob", "SYS", path(), password, &level), ZQ_OK) << round;
    EXPECT_STREQ(password, "b") << round;
    EXPECT_EQ(level, 2) << round;
  }
  // Both outcomes were met, so the rounds tried what the writer takes and what it refuses.
  EXPECT_GT(written, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
