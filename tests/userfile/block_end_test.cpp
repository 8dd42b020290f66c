// SPDX-License-Identifier: Apache-2.0
// Headers that the library's reads cut in two, in files with either line end:
// the reader, the lister and the writer see them as the line reader does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvesm/vrbsec.h"
#include "scan_reference.h"
#include "support.h"
#include "userfile/internal.h"

namespace {

// A file whose header "[target]" begins back bytes before the end of the
// library's first read, after sections, comments holding a "[" and blank
// lines, and followed by more sections.
struct CutFile {
  std::string before;  // up to the target's header
  std::string section;
  std::string after;   // from the next header on
};

CutFile cut_file(const std::string& eol, std::size_t back) {
  const std::size_t first_read = UfHeaderScan::kBlock + kLineBuffer;
  CutFile f;
  for (int i = 0; f.before.size() + 200 < first_read - back; ++i) {
    f.before += "[u" + std::to_string(i) + "]" + eol + "password=p" + std::to_string(i) + eol;
    f.before += "# see [u" + std::to_string(i + 1) + "] below" + eol + eol;
  }
  // A comment line that brings the header to where it is to begin.
  const std::size_t fill = first_read - back - f.before.size();
  f.before += "#" + std::string(fill - 1 - eol.size(), 'x') + eol;
  f.section = "[target]" + eol + "password=secret" + eol + "auth:SYS=all" + eol + eol;
  for (int i = 0; i < 3; ++i) {
    f.after += "[after" + std::to_string(i) + "]" + eol + "password=a" + eol;
  }
  return f;
}

std::vector<std::string> listed(const std::string& path) {
  std::vector<std::string> names;
  char** list = nullptr;
  EXPECT_EQ(zQt_ListUsers(path.c_str(), &list), ZQ_OK);
  for (char** name = list; name != nullptr && *name != nullptr; ++name) names.emplace_back(*name);
  zQt_Free(list);
  return names;
}

TEST(BlockEnds, AHeaderCutByTheFirstReadIsFoundListedAndRewritten) {
  uftest::TempDir dir;
  const std::string path = dir.file("users.dat");
  for (const std::string eol : {"\n", "\r\n"}) {
    const std::string kind = eol == "\n" ? "LF" : "CR LF";
    // From the header's first byte as the read's last to its line end past it.
    for (std::size_t back = 1; back <= 12; ++back) {
      const std::string label = kind + ", header " + std::to_string(back) + " bytes before the end";
      const CutFile f = cut_file(eol, back);
      ASSERT_EQ(f.before.size(), UfHeaderScan::kBlock + kLineBuffer - back) << label;
      uftest::write_bytes(path, f.before + f.section + f.after);

      UserRecord* record = nullptr;
      ASSERT_EQ(zQt_ReadUserInfo("target", path.c_str(), &record), ZQ_OK) << label;
      EXPECT_STREQ(record->password, "secret") << label;
      EXPECT_STREQ(record->authorities[0].domain, "SYS") << label;
      EXPECT_EQ(record->authorities[0].level, ZQ_AUTH_ALL) << label;
      zQt_Free(record);
      record = nullptr;
      ASSERT_EQ(zQt_ReadUserInfo("after0", path.c_str(), &record), ZQ_OK) << label;
      EXPECT_STREQ(record->password, "a") << label;
      zQt_Free(record);

      std::vector<std::string> by_lines;
      for (const auto& header : uftest::headers_by_lines(path.c_str())) {
        ASSERT_EQ(header.kind, UfHeader::named) << label;
        by_lines.push_back(header.name);
      }
      EXPECT_EQ(listed(path), by_lines) << label;
      EXPECT_EQ(by_lines.size() >= 5 ? by_lines[by_lines.size() - 4] : "", "target") << label;

      // A longer section in its place: every byte before and after it stays.
      UserRecord changed;
      std::memset(&changed, 0, sizeof changed);
      std::strcpy(changed.name, "target");
      std::strcpy(changed.password, "a longer secret");
      std::strcpy(changed.authorities[0].domain, "SYS");
      changed.authorities[0].level = ZQ_AUTH_ALL;
      ASSERT_EQ(zQt_WriteUserInfo(&changed, path.c_str()), ZQ_OK) << label;
      const std::string written = std::string("[target]") + kLineEnd + "password=a longer secret" +
                                  kLineEnd + "auth:SYS=all" + kLineEnd + kLineEnd;
      EXPECT_TRUE(uftest::read_bytes(path) == f.before + written + f.after) << label;

      ASSERT_EQ(zQt_DeleteUser("target", path.c_str()), ZQ_OK) << label;
      EXPECT_TRUE(uftest::read_bytes(path) == f.before + f.after) << label;
    }
  }
}

}  // namespace
