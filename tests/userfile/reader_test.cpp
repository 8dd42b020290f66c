// SPDX-License-Identifier: Apache-2.0
// The reader and the credential lookup over files written byte for byte.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qvesm/vrbsec.h"
#include "support.h"

namespace {

using Entries = std::vector<std::pair<std::string, int>>;

// One row of the reader table: the exact bytes of a user file, the user to look up and what must
// come back. password and entries count only when result is 0, because the test returns early on a
// failure. entries lists just the filled slots, in file order; the test requires each slot after
// them to be empty.
struct ReadCase {
  const char* label;
  std::string content;
  const char* user;
  int result;
  std::string password;
  Entries entries;
};

// Builds count entry lines with distinct domains, so auth_lines(2) gives "auth:D0=update" and
// "auth:D1=update", each with its line end. The distinct names let a test tell which slot a line
// landed in.
std::string auth_lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "auth:D" + std::to_string(i) + "=update\n";
  return out;
}

// The parsed form of what auth_lines writes for the same count. The 3 is the level the reader
// gives for the word "update", so the two helpers must change together.
Entries auth_entries(int count) {
  Entries out;
  for (int i = 0; i < count; ++i) out.emplace_back("D" + std::to_string(i), 3);
  return out;
}

// Each row isolates one parsing rule. Result 5 means that no header matched the user, and 9 that a
// line inside the user's own section was refused. A line holding an opening bracket ends the
// section even when it looks like a value: with "password=ab[cd" the password stays empty, and the
// "junk" line after it is not reached, so the result is 0 and not 9. Level words match by prefix,
// which is why "nobody" reads as "no" and gives 0, while "NONE" fails on case.
std::vector<ReadCase> read_cases() {
  return {
      {"blanks and comment around the password", "[alice]\n  password \t=  s3cret \t # note\n",
       "alice", 0, "s3cret", {}},
      {"blanks inside the auth key", "[alice]\nauth: SYS = read-only\n", "alice", 0, "",
       {{"SYS", 2}}},
      {"prefix no matches nobody", "[alice]\nauth:SYS=nobody\n", "alice", 0, "", {{"SYS", 0}}},
      {"case matters for level words", "[alice]\nauth:SYS=NONE\n", "alice", 9, "", {}},
      {"an empty level word", "[alice]\nauth:SYS=\n", "alice", 9, "", {}},
      {"sixteen auth lines", "[alice]\n" + auth_lines(16), "alice", 0, "", auth_entries(16)},
      {"seventeen auth lines", "[alice]\n" + auth_lines(17), "alice", 9, "", {}},
      {"a line of blanks and tabs is skipped", "[alice]\n \t \n\npassword=p\n", "alice", 0, "p",
       {}},
      {"text without an equals sign", "[alice]\npassword=p\njunk\n", "alice", 9, "", {}},
      {"an unknown key", "[alice]\npasswd=p\n", "alice", 9, "", {}},
      {"an empty key", "[alice]\n = p\n", "alice", 9, "", {}},
      {"a bracket in a value ends the body", "[alice]\npassword=ab[cd\njunk\n", "alice", 0, "",
       {}},
      {"a bracket line without a closing one ends the body", "[alice]\nauth:A=all\n[x\njunk\n",
       "alice", 0, "", {{"A", 127}}},
      {"blanks inside brackets are part of the name", "[ alice ]\npassword=p\n", "alice", 5, "",
       {}},
      {"text around the header is ignored", "x [alice] y\npassword=p\n", "alice", 0, "p", {}},
      {"names compare with case", "[Alice]\npassword=p\n", "alice", 5, "", {}},
      {"the first of two sections", "[alice]\npassword=one\n[alice]\npassword=two\n", "alice",
       0, "one", {}},
      {"a later password line wins", "[alice]\npassword=one\npassword=two\n", "alice", 0, "two",
       {}},
      {"header on the last line without a line end", "[bob]\npassword=b\n[alice]", "alice", 0,
       "", {}},
      {"the password is cut to 47", "[alice]\npassword=" + std::string(60, 'p') + "\n", "alice",
       0, std::string(47, 'p'), {}},
      {"the domain is cut to 79", "[alice]\nauth:" + std::string(100, 'd') + "=all\n", "alice",
       0, "", {{std::string(79, 'd'), 127}}},
      {"a commented header is no header", "# [alice]\npassword=p\n", "alice", 5, "", {}},
      {"a comment after the header", "[alice] # the admin\npassword=p # old\n", "alice", 0, "p",
       {}},
      {"other sections are not examined", "[bob]\njunk\nauth:X=weird\n[alice]\npassword=p\n",
       "alice", 0, "p", {}},
      {"an unclosed bracket before the header", "[broken\n[alice]\npassword=p\n", "alice", 0,
       "p", {}},
      {"no section for the user", "[bob]\npassword=b\n", "alice", 5, "", {}},
      {"an empty file", "", "alice", 5, "", {}},
      {"entries keep file order", "[alice]\nauth:B=admin\nauth:A=anonymous\nauth:C=schema\n",
       "alice", 0, "", {{"B", 5}, {"A", 1}, {"C", 6}}},
      {"the line end is trimmed from values", "[alice]\r\npassword=p\r\n", "alice", 0, "p", {}},
  };
}

// Turns each row of read_cases into a test of its own, so one failing row does not hide the
// others.
class ReaderCases : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderCases, AllocatedRecord) {
  const ReadCase& c = GetParam();
  uftest::TempDir dir;
  std::string path = dir.file("users.dat");
  uftest::write_bytes(path, c.content);

  // A null pointer asks the reader to allocate the record; passing a pointer to an existing record
  // makes it fill that one instead, as a later test does.
  UserRecord* record = nullptr;
  ASSERT_EQ(zQt_ReadUserInfo(c.user, path.c_str(), &record), c.result);
  if (c.result != 0) {
    // On failure the caller must be left with nothing to free, even when the header was found and
    // the error came from a later line.
    EXPECT_EQ(record, nullptr);
    return;
  }
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, c.user);
  EXPECT_EQ(record->password, c.password);
  // Walks all the slots, not just the expected ones, so a stray extra entry or an uncleared slot
  // fails too.
  for (std::size_t i = 0; i < ZQ_AUTH_ENTRIES; ++i) {
    const AuthEntry& e = record->authorities[i];
    if (i < c.entries.size()) {
      EXPECT_EQ(e.domain, c.entries[i].first) << "entry " << i;
      EXPECT_EQ(e.level, c.entries[i].second) << "entry " << i;
    } else {
      EXPECT_STREQ(e.domain, "") << "entry " << i;
      EXPECT_EQ(e.level, 0) << "entry " << i;
    }
  }
  // Given back through the library, as a caller of another C runtime must.
  zQt_Free(record);
  zQt_Free(nullptr);
}

// GoogleTest accepts only letters, digits and underscores in these names, so each other character
// of the label becomes an underscore: "an empty file" runs as "an_empty_file". Names must also be
// unique, so two labels may not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Reader, ReaderCases, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<ReadCase>& param_info) {
                           std::string name;
                           for (const char* p = param_info.param.label; *p; ++p) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// Three reads share one caller-owned record, and their order matters: each one starts from what
// the previous one left behind.
TEST(Reader, CallersRecordUntouchedBeforeTheHeaderAndRefilledAfter) {
  uftest::TempDir dir;
  std::string path = dir.file("users.dat");
  uftest::write_bytes(path, "[alice]\npassword=p\nauth:A=all\njunk\n[bob]\n");
  UserRecord mine;
  // Fills the record with a recognisable pattern. The byte 'x' is 0x78, so an untouched four-byte
  // level reads as 0x78787878.
  std::memset(&mine, 'x', sizeof mine);
  UserRecord* target = &mine;

  EXPECT_EQ(zQt_ReadUserInfo("carol", path.c_str(), &target), 5);
  EXPECT_EQ(target, &mine);
  EXPECT_EQ(mine.name[0], 'x');
  EXPECT_EQ(mine.authorities[15].level, 0x78787878);

  // The header of alice is found, so the record is refilled before "junk" fails the read. What was
  // parsed up to that line stays in the caller's record despite the 9.
  EXPECT_EQ(zQt_ReadUserInfo("alice", path.c_str(), &target), 9);
  EXPECT_EQ(target, &mine);
  EXPECT_STREQ(mine.name, "alice");
  EXPECT_STREQ(mine.password, "p");
  EXPECT_STREQ(mine.authorities[0].domain, "A");
  EXPECT_EQ(mine.authorities[0].level, 127);
  // The slot after the last parsed entry is empty rather than full of 'x', which shows that the
  // record was cleared once the header matched.
  EXPECT_STREQ(mine.authorities[1].domain, "");

  // The section of bob has no lines, so empty fields here prove that nothing of alice's survives a
  // reused record.
  EXPECT_EQ(zQt_ReadUserInfo("bob", path.c_str(), &target), 0);
  EXPECT_STREQ(mine.name, "bob");
  EXPECT_STREQ(mine.password, "");
  EXPECT_STREQ(mine.authorities[0].domain, "");
}

struct ArgumentCase {
  const char* label;
  const char* user;
  std::string path;  // "<null>" for a null path
  // False passes a null pointer as the address of the record pointer, which differs from passing
  // the address of a null pointer.
  bool record_address;
  int result;
};

TEST(Reader, ArgumentChecks) {
  uftest::TempDir dir;
  std::string path = dir.file("users.dat");
  std::string long79(79, 'u');
  std::string long80(80, 'u');
  uftest::write_bytes(path, "[" + long79 + "]\npassword=p\n");
  // The directory, one slash and 1022 minus the directory's length in 'f' add up to 1023: a
  // directory of 20 characters gets 1002 of them. The subtraction needs a directory path of at
  // most 1022 characters.
  std::string path1023 = dir.path() + "/" + std::string(1022 - dir.path().size(), 'f');
  std::string path1024 = path1023 + "g";
  ASSERT_EQ(path1023.size(), 1023u);

  // The result codes tell the stages apart: 2 for a null argument, 6 for an empty or overlong
  // string, 3 for a file that could not be opened. No file exists at the 1023-character path, so 3
  // there shows that the length check let it through.
  const ArgumentCase cases[] = {
      {"null user", nullptr, path, true, 2},
      {"null record address", "alice", path, false, 2},
      {"empty user", "", path, true, 6},
      {"user of 79 characters", long79.c_str(), path, true, 0},
      {"user of 80 characters", long80.c_str(), path, true, 6},
      {"empty path", "alice", "", true, 6},
      {"path of 1023 characters is tried", "alice", path1023, true, 3},
      {"path of 1024 characters", "alice", path1024, true, 6},
      {"missing file", "alice", dir.file("absent.dat"), true, 3},
  };
  for (const ArgumentCase& c : cases) {
    UserRecord* record = nullptr;
    int result = zQt_ReadUserInfo(c.user, c.path.c_str(), c.record_address ? &record : nullptr);
    EXPECT_EQ(result, c.result) << c.label;
    std::free(record);
  }
}

// A domain without an entry gets level 1, which is more than the 0 of an explicit "none". The file
// uses three slots, so the empty domain equals the blank name of the fourth and takes its cleared
// level, 0.
TEST(Lookup, LevelRules) {
  uftest::TempDir dir;
  std::string path = dir.file("users.dat");
  uftest::write_bytes(path,
                      "[alice]\npassword=hash:text\nauth:SYS=admin\nauth:sys=read\nauth:DEV=none\n");

  struct Case {
    const char* label;
    const char* domain;
    bool want_level;
    int result;
    int level;  // expected when want_level and result 0
  };
  const Case cases[] = {
      {"first equal entry", "SYS", true, 0, 5},
      {"case matters", "sys", true, 0, 2},
      {"level none", "DEV", true, 0, 0},
      {"a domain without an entry", "PROD", true, 0, 1},
      {"an empty domain matches the first free entry", "", true, 0, 0},
      {"a null domain with a level out", nullptr, true, 2, -7},
      {"no level out ignores the domain", nullptr, false, 0, -7},
  };
  for (const Case& c : cases) {
    char password[ZQ_PASSWORD_SIZE] = "untouched";
    // No level in the table is -7, so finding it afterwards means that the lookup did not write
    // the level.
    int32_t level = -7;
    int result = zQt_GetUserCred("alice", c.domain, path.c_str(), password,
                                 c.want_level ? &level : nullptr);
    EXPECT_EQ(result, c.result) << c.label;
    // Holds for each row, including the null domain that ends in 2: the password is delivered even
    // though the level lookup is refused.
    EXPECT_STREQ(password, "hash:text") << c.label;
    EXPECT_EQ(level, c.want_level && c.result == 0 ? c.level : -7) << c.label;
  }
}

// With no blank slot left, the empty domain matches nothing and falls back to level 1. D15 sits in
// the last slot, so finding it shows that the search covers all sixteen.
TEST(Lookup, AllSixteenEntriesUsedLeaveNoFreeEntryToMatch) {
  uftest::TempDir dir;
  std::string path = dir.file("users.dat");
  uftest::write_bytes(path, "[alice]\n" + auth_lines(16));
  int32_t level = -7;
  EXPECT_EQ(zQt_GetUserCred("alice", "", path.c_str(), nullptr, &level), 0);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(zQt_GetUserCred("alice", "D15", path.c_str(), nullptr, &level), 0);
  EXPECT_EQ(level, 3);
}

// When the read itself fails, neither output is written, unlike the null-domain refusal, which
// still hands over the password.
TEST(Lookup, ReaderFailuresPassThroughAndLeaveOutputs) {
  uftest::TempDir dir;
  std::string path = dir.file("users.dat");
  uftest::write_bytes(path, "[alice]\njunk\n");
  const struct {
    const char* user;
    std::string path;
    int result;
  } cases[] = {
      {"alice", path, 9}, {"bob", path, 5}, {"alice", dir.file("absent"), 3}, {"", path, 6}};
  for (const auto& c : cases) {
    char password[ZQ_PASSWORD_SIZE] = "untouched";
    int32_t level = -7;
    EXPECT_EQ(zQt_GetUserCred(c.user, "SYS", c.path.c_str(), password, &level), c.result);
    EXPECT_STREQ(password, "untouched");
    EXPECT_EQ(level, -7);
  }
  EXPECT_EQ(zQt_GetUserCred(nullptr, "SYS", path.c_str(), nullptr, nullptr), 2);
}

#ifndef _WIN32
// The process's own memory file is regular, opens and locks, and its first
// read fails: address 0 is never mapped.
TEST(Reader, ReadErrorInTheHeaderScanGives8) {
  UserRecord* record = nullptr;
  EXPECT_EQ(zQt_ReadUserInfo("alice", "/proc/self/mem", &record), 8);
  EXPECT_EQ(record, nullptr);
  // The user listing must report the same read error as the record reader and leave the caller's
  // list pointer null.
  char** list = nullptr;
  EXPECT_EQ(zQt_ListUsers("/proc/self/mem", &list), 8);
  EXPECT_EQ(list, nullptr);
}
#endif

}  // namespace
