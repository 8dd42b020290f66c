// Trimming and the two level tables.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "userfile/internal.h"

namespace {

TEST(TrimCopy, TrimsAllSixBlanksAndCuts) {
  const struct {
    const char* text;
    std::size_t size;
    const char* expected;
  } cases[] = {
      {"  value  ", 48, "value"},
      {" \t\n\v\f\rvalue \t\n\v\f\r", 48, "value"},
      {"in side", 48, "in side"},
      {"abcdef", 4, "abc"},
      {"   ", 48, ""},
      {"", 48, ""},
      {"x", 1, ""},
      {"\xA0value\xA0", 48, "\xA0value\xA0"},  // bytes of 128 and above are not blanks
  };
  for (const auto& c : cases) {
    char out[64];
    std::memset(out, '*', sizeof out);
    zQt_TrimCopy(out, c.text, c.size);
    EXPECT_STREQ(out, c.expected) << "[" << c.text << "] size " << c.size;
  }
}

TEST(ParseAuthLevel, ReadingTableInOrderByPrefix) {
  const struct {
    const char* text;
    int level;
  } cases[] = {
      {"no", 0},           {"none", 0},         {"nobody", 0},      {"unauth", 1},
      {"unauthenticated", 1}, {"anon", 1},      {"anonymous", 1},   {"read", 2},
      {"read-only", 2},    {"write", 3},        {"update", 3},      {"config", 4},
      {"configure", 4},    {"change", 4},       {"admin", 5},       {"administer", 5},
      {"schema", 6},       {"all", 127},        {"allow", 127},     {"  \tread-only \n", 2},
      {"NONE", -1},        {"Read", -1},        {"", -1},           {"   ", -1},
      {"n", -1},           {"xread", -1},       {"adm", -1},        {"-1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(zQt_ParseAuthLevel(c.text), c.level) << c.text;
  EXPECT_EQ(zQt_ParseAuthLevel(nullptr), -1);
}

TEST(LevelWords, EachWrittenWordReadsBackAsItsLevel) {
  const int levels[] = {0, 1, 2, 3, 4, 5, 6, 127};
  const char* words[] = {"none", "anonymous", "read-only", "update",
                         "configure", "administer", "schema", "all"};
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    ASSERT_NE(uf_level_word(levels[i]), nullptr);
    EXPECT_STREQ(uf_level_word(levels[i]), words[i]);
    EXPECT_EQ(zQt_ParseAuthLevel(uf_level_word(levels[i])), levels[i]);
  }
  for (int level : {-1, 7, 50, 126, 128, 1000}) EXPECT_EQ(uf_level_word(level), nullptr) << level;
}

}  // namespace

// What an administrator types: the eight written words, in any case, whole.
TEST(LevelOfWord, TheEightWordsInAnyCaseAndNothingElse) {
  const struct {
    const char* word;
    int level;
  } cases[] = {
      {"none", 0},       {"NONE", 0},        {"anonymous", 1}, {"Read-Only", 2},
      {"update", 3},     {"CONFIGURE", 4},   {"administer", 5}, {"Schema", 6},
      {"all", 127},      {"ALL", 127},       {"allow-read", -1}, {"no", -1},
      {"readers", -1},   {"read", -1},       {"admin", -1},     {"write", -1},
      {" all", -1},      {"all ", -1},       {"", -1},          {"al", -1},
      {"read_only", -1}, {"\xc3\x80ll", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(uf_level_of_word(c.word), c.level) << c.word;
  EXPECT_EQ(uf_level_of_word(nullptr), -1);
}
