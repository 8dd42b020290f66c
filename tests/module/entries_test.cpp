// SPDX-License-Identifier: Apache-2.0
// The descriptor, version, termination and the case-insensitive comparison.
#include "tests/passtoken/test_facility.h"
#include "module_fixture.h"

#include <ostream>

#include "module/module.h"
#include "platform/text.h"
#include "request/text.h"

#include <qvesm/version.h>

namespace {

// Checks what the module shows its host, the table of entry points, the version call and the
// shutdown call, and then the text comparison as a table of values. The Descriptor and Version
// tests call the plain functions, so they need no host. The ModuleFixture tests build a host
// first, call through module, and read the outcome from log and test_pt().
TEST(Descriptor, TwelveSlotsWithTheFourEntries) {
  const ModuleDescriptor* d = module_descriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(sizeof(ModuleDescriptor), 12 * sizeof(void*));
  EXPECT_EQ(d->slot[0], 1);
  EXPECT_EQ(d->slot[1], reinterpret_cast<qv_word>(&esm_init));
  EXPECT_EQ(d->slot[2], reinterpret_cast<qv_word>(&esm_version));
  EXPECT_EQ(d->slot[3], reinterpret_cast<qv_word>(&esm_request));
  EXPECT_EQ(d->slot[9], reinterpret_cast<qv_word>(&esm_terminate));
  // Slots 0 to 3 and 9 are checked above, so these seven complete the twelve; a failure prints the
  // slot's number.
  for (const int empty : {4, 5, 6, 7, 8, 10, 11}) EXPECT_EQ(d->slot[empty], 0) << empty;
  // One static table: every call hands out the same address.
  EXPECT_EQ(module_descriptor(), d);
}

TEST(Version, StaticTextAndLevelOne) {
  const char* text = nullptr;
  int level = 0;
  EXPECT_EQ(esm_version(&text, &level), 0);
  EXPECT_STREQ(text, QVESM_VERSION_TEXT);
  EXPECT_EQ(level, 1);
  const char* again = nullptr;
  esm_version(&again, &level);
  // On two const char* EXPECT_EQ compares addresses, so both calls must hand out the same storage,
  // not just equal text.
  EXPECT_EQ(again, text);
}

TEST_F(ModuleFixture, VersionNeedsNoInitialisation) {
  make_host();
  std::string text;
  int level = 0;
  ASSERT_TRUE(module->version(&text, &level));
  EXPECT_EQ(text, QVESM_VERSION_TEXT);
  EXPECT_EQ(level, 1);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(ModuleFixture, TerminateLogsAndReleasesNothing) {
  configure("[Passtoken]\nEnable = self\nSecret = kept\n");
  ASSERT_EQ(init(), 0);
  const auto* table = test_pt().table;
  EXPECT_EQ(module->terminate(), 0);
  const auto entries = log.entries();
  // The configured Secret avoids the warning about the built-in key, so init leaves one line and
  // the exit message is at index 1.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].number, 1002);
  EXPECT_EQ(entries[1].severity, 0);
  EXPECT_EQ(entries[1].text, "QV ESM exiting");
  EXPECT_EQ(installed_key(), "kept");
  EXPECT_STREQ(test_pt().prefix, "QV-");
  EXPECT_EQ(test_pt().table, table);
}

TEST_F(ModuleFixture, LogTextLengthIsItsByteLength) {
  // The host sees exactly the text: the capture keeps the length passed.
  configure("[Operation]\nType = nope\n");
  ASSERT_EQ(init(), 4);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text.size(),
            std::string("Unrecognized logon type specified in configuration").size());
}

struct CompareCase {
  const char* a;
  const char* b;
  // Compared exactly, not by sign: "net" against "network" must give -1, not some other negative
  // number.
  int result;
};
std::ostream& operator<<(std::ostream& out, const CompareCase& c) {
  // Streaming a null const char* is undefined, and null is a valid operand here, so it is printed
  // as a word.
  return out << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

class CiCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CiCompare, Result) {
  EXPECT_EQ(plat_ci_compare(GetParam().a, GetParam().b), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CiCompare,
    ::testing::Values(CompareCase{nullptr, nullptr, 0}, CompareCase{nullptr, "a", -1},
                      CompareCase{"a", nullptr, 1}, CompareCase{nullptr, "", -1},
                      CompareCase{"", nullptr, 1}, CompareCase{"", "", 0},
                      CompareCase{"Network", "network", 0}, CompareCase{"NETWORK", "network", 0},
                      CompareCase{"net", "network", -1}, CompareCase{"network", "net", 1},
                      CompareCase{"abc", "abd", -1}, CompareCase{"ABD", "abc", 1},
                      // Bytes are unsigned: 0xE9 sorts above every ASCII letter.
                      CompareCase{"\xe9", "z", 1}, CompareCase{"a", "\xe9", -1},
                      // Folding to lower case puts "_" (0x5F) below "a" but above "A".
                      CompareCase{"_", "A", -1}));

}  // namespace
