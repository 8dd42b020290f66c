// SPDX-License-Identifier: Apache-2.0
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

#include <random>

#include "scan_reference.h"
#include "support.h"

namespace {

// The block scan finds exactly the headers the line reader finds, at the same
// offsets, for lines of every length around the piece size and the block
// size: pieces cut from long lines, "[" and "#" and NUL bytes anywhere, and
// pieces that straddle a block boundary.
TEST(HeaderScan, AgreesWithTheLineReaderOnEveryLineLength) {
  uftest::TempDir dir;
  const std::string path = dir.file("scan.dat");
  std::mt19937 random(7);
  const char alphabet[] = {'a', 'b', '[', ']', '#', '\0', ' ', '\r', 'x', 'y', 'z', 'q'};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    while (text.size() < 200000) {
      // Lengths near 0, near the piece size (1023) and its multiples, and long.
      static const int kLengths[] = {0, 1, 2, 5, 1021, 1022, 1023, 1024, 1025, 2045, 2046, 2047, 3000, 40000};
      std::size_t length = static_cast<std::size_t>(kLengths[random() % std::size(kLengths)]);
      if (random() % 3 == 0) length = random() % 80;
      std::string line(length, 'a');
      // Some lines are noisy, others hold a single "[" far into a long line.
      const bool noisy = random() % 2 == 0;
      for (char& c : line) {
        if (noisy && random() % 6 == 0) c = alphabet[random() % sizeof alphabet];
      }
      if (random() % 2 == 0 && length > 2) {
        const std::size_t at = random() % (length - 1);
        line[at] = '[';
      }
      text += line;
      if (random() % 10 != 0) text += '\n';
    }
    uftest::write_bytes(path, text);
    const auto expected = uftest::headers_by_lines(path.c_str());
    // The library's read size, and small ones that end blocks inside most
    // long lines and many pieces.
    for (std::size_t read_size : {UfHeaderScan::kBlock, std::size_t{1024}, std::size_t{1500}}) {
      const auto found = uftest::headers_by_scan(path.c_str(), read_size);
      ASSERT_EQ(found.size(), expected.size()) << "round " << round << ", reads of " << read_size;
      for (std::size_t i = 0; i < found.size(); ++i) {
        ASSERT_TRUE(found[i] == expected[i])
            << "round " << round << ", reads of " << read_size << ", header " << i << " at "
            << expected[i].offset << " / " << found[i].offset;
      }
    }
    EXPECT_GT(expected.size(), 20u);  // the case is not trivially empty
  }
}

// The search for one name finds the first header the line reader finds of
// that name, at the same offset, wherever it lies against the piece and the
// block boundaries, and no header of a name the file does not hold.
TEST(HeaderScan, TheSearchForANameFindsItsFirstHeader) {
  uftest::TempDir dir;
  const std::string path = dir.file("named.dat");
  std::mt19937 random(11);
  const std::string names[] = {"alice", "bob", "a", "alice2", "[x", "bob ", " alice", ""};
  int headers_found = 0;
  for (int round = 0; round < 30; ++round) {
    std::string text;
    while (text.size() < 150000) {
      // Filler of lengths around the piece size, then sometimes a header of
      // one of the names (or a near miss: cut, commented, after a "[").
      static const std::size_t kLengths[] = {0, 3, 60, 1000, 1021, 1022, 1023, 1024, 2046, 5000};
      std::string line(kLengths[random() % std::size(kLengths)], 'x');
      if (!line.empty() && random() % 4 == 0) line[random() % line.size()] = '[';
      text += line;
      switch (random() % 6) {
        case 0: text += "[" + names[random() % std::size(names)] + "]"; break;
        case 1: text += "#[" + names[random() % std::size(names)] + "]"; break;
        case 2: text += "[" + names[random() % std::size(names)]; break;
        default: break;
      }
      text += '\n';
    }
    uftest::write_bytes(path, text);
    const auto expected = uftest::headers_by_lines(path.c_str());
    for (const std::string& name : {names[0], names[1], names[2], names[3], names[4], names[5],
                                    names[6], names[7], std::string("nobody")}) {
      std::int64_t first = -1;
      for (const auto& header : expected) {
        if (header.kind == UfHeader::named && header.name == name) {
          first = header.offset;
          break;
        }
      }
      for (std::size_t read_size : {UfHeaderScan::kBlock, std::size_t{1024}, std::size_t{1500}}) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::int64_t found = -1;
        {
          UfHeaderScan scan(in, read_size);
          const char* piece = nullptr;
          std::size_t length = 0;
          std::int64_t offset = 0;
          while (found < 0 &&
                 scan.next_named(name.data(), name.size(), &piece, &length, &offset)) {
            std::size_t name_offset = 0;
            std::size_t name_length = 0;
            if (uf_piece_header(piece, length, &name_offset, &name_length) == UfHeader::named &&
                std::string(piece + name_offset, name_length) == name) {
              found = offset;
            }
          }
          EXPECT_FALSE(scan.failed());
        }
        std::fclose(in);
        EXPECT_EQ(found, first) << "round " << round << ", reads of " << read_size << ", name \""
                                << name << "\"";
        headers_found += found >= 0 ? 1 : 0;
      }
    }
  }
  EXPECT_GT(headers_found, 300);  // most names are there in most rounds, at each read size
}

}  // namespace
