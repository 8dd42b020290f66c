// SPDX-License-Identifier: Apache-2.0
// The lister: names in file order, the shape of the list block, and failures
// that hand out no list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvesm/vrbsec.h"
#include "support.h"

namespace {

// A list pointer value no call can hand out, to see whether a call set it.
char* sentinel_target[1];
char** const kSentinel = sentinel_target;

// path_ is initialised from dir_, so dir_ has to stay declared before it.
class Lister : public testing::Test {
 protected:
  void put(const std::string& text) { uftest::write_bytes(path_, text); }
  const char* path() const { return path_.c_str(); }
  uftest::TempDir dir_;
  std::string path_ = dir_.file("users.dat");
};

TEST_F(Lister, NamesInFileOrderUntrimmedAndRepeated) {
  // A bracket after "#" is not seen, text around a bracket pair is ignored, and blanks inside it
  // are kept. "[]" counts as a section with an empty name, and "[c]d]" ends at its first "]".
  put("# [commented]\n[alice]\npassword=a # [x]\nx [ bob ] y\n[]\n[alice] # again\n[c]d]\n");
  char** list = kSentinel;
  ASSERT_EQ(zQt_ListUsers(path(), &list), 0);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (char** p = list; *p != nullptr; ++p) names.emplace_back(*p);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", " bob ", "", "alice", "c"}));
  // Pointers and names share one block, so a single free releases both and no name may be used
  // afterwards.
  std::free(list);
}

// One block: capacity + 1 pointers, then capacity slots of 80 bytes.
TEST_F(Lister, SeventeenSectionsGiveCapacity32) {
  // One section more than the first capacity of 16 makes the list grow to 32.
  std::string text;
  for (int i = 0; i < 17; ++i) text += "[u" + std::to_string(i) + "]\npassword=p\n";
  put(text);
  char** list = nullptr;
  ASSERT_EQ(zQt_ListUsers(path(), &list), 0);
  ASSERT_NE(list, nullptr);
  // The slots begin right after the pointers: 32 of them plus one for the closing null make 33.
  const char* slots = reinterpret_cast<const char*>(list + 33);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(list[i], slots + i * ZQ_NAME_SIZE) << i;
    EXPECT_EQ(std::string(list[i]), "u" + std::to_string(i));
  }
  for (int i = 17; i <= 32; ++i) EXPECT_EQ(list[i], nullptr) << i;
  std::free(list);
}

// Sixteen names fill the capacity exactly. The extra pointer still holds the closing null, so the
// slots start at list + 17.
TEST_F(Lister, SixteenSectionsFitTheFirstCapacity) {
  std::string text;
  for (int i = 0; i < 16; ++i) text += "[u" + std::to_string(i) + "]\n";
  put(text);
  char** list = nullptr;
  ASSERT_EQ(zQt_ListUsers(path(), &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], reinterpret_cast<char*>(list + 17));
  EXPECT_STREQ(list[15], "u15");
  EXPECT_EQ(list[16], nullptr);
  std::free(list);
}

TEST_F(Lister, NoSectionsGiveNoList) {
  // The unclosed bracket in the last text stands in a comment and is no error; outside a comment
  // it gives 9, as in FailuresHandOutNoList.
  for (const char* text : {"", "# only a comment\npassword=x\n", "# [x\n"}) {
    put(text);
    char** list = kSentinel;
    EXPECT_EQ(zQt_ListUsers(path(), &list), 0) << text;
    EXPECT_EQ(list, nullptr) << text;
  }
}

TEST_F(Lister, FailuresHandOutNoList) {
  // A slot holds 80 bytes with the NUL, so 79 characters is the longest name.
  const std::string name79(79, 'n');
  const std::string name80(80, 'n');
  const struct {
    const char* label;
    std::string text;
    int result;
  } cases[] = {
      {"a bracket without a closing one", "[alice]\n[bob\n[carol]\n", 9},
      {"a bracket in a value", "[alice]\npassword=a[b\n", 9},
      {"a name of 80 characters", "[alice]\n[" + name80 + "]\n", 9},
      {"a name of 79 characters", "[" + name79 + "]\n", 0},
  };
  for (const auto& c : cases) {
    put(c.text);
    // Starting from the sentinel shows that the call itself stores the null, even when valid names
    // came before the fault.
    char** list = kSentinel;
    EXPECT_EQ(zQt_ListUsers(path(), &list), c.result) << c.label;
    if (c.result == 0) {
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(std::string(list[0]), name79);
      std::free(list);
    } else {
      EXPECT_EQ(list, nullptr) << c.label;
    }
  }
}

TEST_F(Lister, Arguments) {
  put("[a]\n");
  // Directory, "/" and the filler add up to 1024 characters, one more than fits 1024 bytes with
  // the NUL.
  std::string long_path = dir_.path() + "/" + std::string(1023 - dir_.path().size(), 'f');
  EXPECT_EQ(zQt_ListUsers(path(), nullptr), 2);
  char** list = kSentinel;
  EXPECT_EQ(zQt_ListUsers("", &list), 6);
  EXPECT_EQ(list, kSentinel);  // not touched before the checks pass
  EXPECT_EQ(zQt_ListUsers(long_path.c_str(), &list), 6);
  EXPECT_EQ(zQt_ListUsers(dir_.file("absent").c_str(), &list), 3);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
