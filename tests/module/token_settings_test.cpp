// SPDX-License-Identifier: Apache-2.0
// esm_init and the passtoken settings that tighten or extend verification:
// each accepted value, each refused one logged (severity 4) with the strict
// choice in force, and none of them given leaving today's behaviour.
#include "tests/passtoken/test_facility.h"
#include "module_fixture.h"
#include "passtoken/tables/used_tokens.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include <qvesm/records.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>
#include <string>

namespace {

struct SettingCase {
  const char* line;       // the setting as written under [Passtoken]
  int refused;            // lines logged as not taken, each with the strict choice in force
  bool one_time;
  int max_ahead;
  int token_version;
  unsigned accept;
};
std::ostream& operator<<(std::ostream& out, const SettingCase& c) { return out << c.line; }

constexpr unsigned BOTH = PT_ACCEPT_V1 | PT_ACCEPT_V2;

class TokenSetting : public ModuleFixture, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(TokenSetting, IsTakenOrLoggedWithTheDefaultInForce) {
  const SettingCase c = GetParam();
  configure(std::string("[Passtoken]\nEnable = self\nSecret = k\n") + c.line + "\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(test_pt().settings.one_time, c.one_time);
  EXPECT_EQ(test_pt().settings.max_ahead, c.max_ahead);
  EXPECT_EQ(test_pt().settings.token_version, c.token_version);
  EXPECT_EQ(test_pt().settings.accept_versions, c.accept);
  int warnings = 0;
  for (const auto& e : log.entries()) {
    if (e.severity != 4) continue;
    ++warnings;
    EXPECT_NE(e.text.find("not taken"), std::string::npos) << e.text;
  }
  EXPECT_EQ(warnings, c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TokenSetting,
    ::testing::Values(
        SettingCase{"OneTime = yes", 0, true, PT_NO_MAX_AHEAD, 1, BOTH},
        SettingCase{"OneTime = OFF", 0, false, PT_NO_MAX_AHEAD, 1, BOTH},
        SettingCase{"OneTime = once", 1, true, PT_NO_MAX_AHEAD, 1, BOTH},
        SettingCase{"MaxAhead = 600", 0, false, 600, 1, BOTH},
        SettingCase{"MaxAhead = 0", 0, false, 0, 1, BOTH},
        SettingCase{"MaxAhead = 86401", 1, false, 0, 1, BOTH},
        SettingCase{"MaxAhead = -5", 1, false, 0, 1, BOTH},
        SettingCase{"MaxAhead = 10m", 1, false, 0, 1, BOTH},
        SettingCase{"TokenVersion = 2", 0, false, PT_NO_MAX_AHEAD, 2, BOTH},
        SettingCase{"TokenVersion = 3", 1, false, PT_NO_MAX_AHEAD, 2, BOTH},
        SettingCase{"AcceptVersions = 1", 0, false, PT_NO_MAX_AHEAD, 1, PT_ACCEPT_V1},
        SettingCase{"AcceptVersions = 2,1", 0, false, PT_NO_MAX_AHEAD, 1, BOTH},
        SettingCase{"AcceptVersions = 2", 0, false, PT_NO_MAX_AHEAD, 1, PT_ACCEPT_V2},
        SettingCase{"AcceptVersions = 1;2", 1, false, PT_NO_MAX_AHEAD, 1, PT_ACCEPT_V1},
        SettingCase{"AcceptVersions =", 1, false, PT_NO_MAX_AHEAD, 1, PT_ACCEPT_V1},
        SettingCase{"TokenVersion = 2\nAcceptVersions = all", 1, false, PT_NO_MAX_AHEAD, 2,
                    PT_ACCEPT_V2},
        SettingCase{"TokenVersion = two\nAcceptVersions = all", 2, false, PT_NO_MAX_AHEAD,
                    2, PT_ACCEPT_V2}));

TEST_F(ModuleFixture, NoNewSettingKeepsTodaysVerification) {
  configure("[Passtoken]\nEnable = self\nSecret = k\n");
  ASSERT_EQ(init(), 0);
  EXPECT_FALSE(test_pt().settings.one_time);
  EXPECT_EQ(test_pt().used, nullptr);
  EXPECT_EQ(test_pt().settings.max_ahead, PT_NO_MAX_AHEAD);
  EXPECT_EQ(test_pt().settings.token_version, 1);
  EXPECT_EQ(test_pt().keys[PT_SLOT_PREVIOUS].bytes, nullptr);
}

TEST_F(ModuleFixture, OneTimeOpensTheInstancesRecord) {
  configure("[Passtoken]\nEnable = self\nSecret = k\nOneTime = yes\n");
  ASSERT_EQ(init(), 0);
  EXPECT_NE(test_pt().used, nullptr);
  EXPECT_EQ(test_pt().used_size, pt_used_block_size(PT_USED_TABLE_ENTRIES));
}

// A record of an older layout in the instance's block (left by a process of
// an older module, or a kept object): init fails closed with 3, the log names
// the block and what it holds, and not a byte of it is changed, since
// processes of the older module may still be recording in it.
TEST_F(ModuleFixture, ARecordOfAnOlderLayoutInTheBlockFailsInitAndIsNamed) {
  configure("[Passtoken]\nEnable = self\nSecret = k\nOneTime = yes\n");
  const std::size_t size = pt_used_block_size(PT_USED_TABLE_ENTRIES);
  void* address = nullptr;
  ASSERT_EQ(host->shared_memory("#QV--Used", size, &address), 0);
  auto* bytes = static_cast<std::uint8_t*>(address);
  const std::uint32_t older[] = {0x54555651u /* "QVUT" */, 2u, 262144u, 16384u};
  std::memcpy(bytes, older, sizeof older);
  bytes[4096] = 0x5A;
  const std::vector<std::uint8_t> before(bytes, bytes + size);
  EXPECT_EQ(init(), 3);
  EXPECT_TRUE(log.contains(1010, 8,
                           "Could not open the used-passtoken record: the block \"#QV--Used\" "
                           "holds a record of layout version 2, not the version 3 this module "
                           "reads"));
  EXPECT_EQ(test_pt().used, nullptr) << "no verification records in it";
  EXPECT_TRUE(std::equal(before.begin(), before.end(), bytes)) << "the block is as it was";
}

struct RotationCase {
  const char* lines;
  const char* previous;     // the previous key installed, or null
  std::int64_t until;
  const char* logged;       // a line expected in the log, or null
  long severity;            // 4 logged as a warning (1011), 8 as an error (1010)
};
std::ostream& operator<<(std::ostream& out, const RotationCase& c) { return out << c.lines; }

class Rotation : public ModuleFixture, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, ThePreviousKeyIsTakenOnlyWithAValidMoment) {
  const RotationCase c = GetParam();
  configure(std::string("[Passtoken]\nEnable = self\nSecret = current\n") + c.lines);
  ASSERT_EQ(init(), 0);
  if (c.previous == nullptr) {
    EXPECT_EQ(test_pt().keys[PT_SLOT_PREVIOUS].bytes, nullptr);
  } else {
    ASSERT_NE(test_pt().keys[PT_SLOT_PREVIOUS].bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(test_pt().keys[PT_SLOT_PREVIOUS].bytes), test_pt().keys[PT_SLOT_PREVIOUS].length),
              c.previous);
    EXPECT_EQ(test_pt().keys[PT_SLOT_PREVIOUS].until, c.until);
  }
  if (c.logged != nullptr) {
    EXPECT_TRUE(log.contains(c.severity == 8 ? 1010 : 1011, c.severity, c.logged)) << c.logged;
  }
  EXPECT_EQ(installed_key(), "current");
}

INSTANTIATE_TEST_SUITE_P(
    Values, Rotation,
    ::testing::Values(
        RotationCase{"PreviousSecret = old\nPreviousUntil = 2027-01-31T00:00:00Z\n", "old",
                     1801353600, nullptr, 0},
        RotationCase{"PreviousSecret = old\nPreviousUntil = 2000-02-29T23:59:59Z\n", "old",
                     951868799, nullptr, 0},
        RotationCase{"PreviousSecret = old\nPreviousUntil = 2027-02-29T00:00:00Z\n", nullptr, 0,
                     "PreviousUntil = \"2027-02-29T00:00:00Z\" not taken (not a UTC time such as "
                     "2027-01-31T00:00:00Z): only the current key verifies", 4},
        RotationCase{"PreviousSecret = old\nPreviousUntil = 2027-01-31 00:00:00\n", nullptr, 0,
                     "PreviousUntil = \"2027-01-31 00:00:00\" not taken (not a UTC time such as "
                     "2027-01-31T00:00:00Z): only the current key verifies", 4},
        RotationCase{"PreviousSecret = old\n", nullptr, 0,
                     "Previous passtoken key not used: PreviousUntil is not given; only the "
                     "current key verifies", 4},
        RotationCase{"PreviousUntil = 2027-01-31T00:00:00Z\n", nullptr, 0,
                     "PreviousUntil = \"2027-01-31T00:00:00Z\" not taken (no PreviousSecret or "
                     "PreviousSecretFile): only the current key verifies", 4},
        RotationCase{"PreviousSecret =\nPreviousUntil = 2027-01-31T00:00:00Z\n", nullptr, 0,
                     "Previous passtoken key not read from PreviousSecret: empty; only the "
                     "current key verifies", 8},
        RotationCase{"PreviousSecretFile = \nPreviousSecret = old\n"
                     "PreviousUntil = 2027-01-31T00:00:00Z\n", "old", 1801353600,
                     "PreviousSecretFile = \"\" not taken (an empty path): PreviousSecret is used",
                     4}));

TEST_F(ModuleFixture, AMissingPreviousKeyFileIsRefusedLoudly) {
  const std::string missing = (dir / "no-such-key").string();
  configure("[Passtoken]\nEnable = self\nSecret = current\nPreviousSecretFile = " + missing +
            "\nPreviousUntil = 2027-01-31T00:00:00Z\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(test_pt().keys[PT_SLOT_PREVIOUS].bytes, nullptr);
  EXPECT_TRUE(log.contains(1010, 8, "Previous passtoken key not read from PreviousSecretFile " +
                                        missing + ": no such file; only the current key verifies"));
  EXPECT_EQ(installed_key(), "current");
}

// What an operator may have mistyped is taken, and warned of at severity 4:
// a rotation window of more than 30 days, one already over, a previous key
// that is the current one. The clock stands at 2027-01-01T00:00:00Z.
struct RotationWarningCase {
  const char* lines;
  const char* warned;  // the words of the one warning expected, or null for none
};
std::ostream& operator<<(std::ostream& out, const RotationWarningCase& c) {
  return out << c.lines;
}

class RotationWarning : public ModuleFixture,
                        public ::testing::WithParamInterface<RotationWarningCase> {
 protected:
  static std::int64_t new_year() { return 1798761600; }
  void SetUp() override {
    ModuleFixture::SetUp();
    plat_test_set_clock(&new_year);
  }
  void TearDown() override {
    plat_test_set_clock(nullptr);
    ModuleFixture::TearDown();
  }
};

TEST_P(RotationWarning, IsTakenAndToldOnce) {
  const RotationWarningCase c = GetParam();
  configure(std::string("[Passtoken]\nEnable = self\nSecret = current\n") + c.lines);
  ASSERT_EQ(init(), 0);
  ASSERT_NE(test_pt().keys[PT_SLOT_PREVIOUS].bytes, nullptr) << "taken, not refused";
  std::vector<std::string> warnings;
  for (const auto& e : log.entries()) {
    if (e.severity == 4) warnings.push_back(e.text);
  }
  if (c.warned == nullptr) {
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings.front().find(c.warned), std::string::npos) << warnings.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, RotationWarning,
    ::testing::Values(
        RotationWarningCase{"PreviousSecret = old\nPreviousUntil = 2027-01-31T00:00:00Z\n",
                            nullptr},
        RotationWarningCase{"PreviousSecret = old\nPreviousUntil = 2027-01-31T00:00:01Z\n",
                            "PreviousUntil = \"2027-01-31T00:00:01Z\" is more than 30 days ahead"},
        RotationWarningCase{"PreviousSecret = old\nPreviousUntil = 9999-12-31T23:59:59Z\n",
                            "is more than 30 days ahead: the previous key verifies until then"},
        RotationWarningCase{"PreviousSecret = old\nPreviousUntil = 2027-01-01T00:00:00Z\n",
                            "PreviousUntil = \"2027-01-01T00:00:00Z\" is past"},
        RotationWarningCase{"PreviousSecret = old\nPreviousUntil = 2000-02-29T23:59:59Z\n",
                            "is past: the previous key verifies no more"},
        RotationWarningCase{"PreviousSecret = current\nPreviousUntil = 2027-01-20T00:00:00Z\n",
                            "The previous passtoken key is the current key"}));

}  // namespace

namespace {

// Whether the log holds a line of that number and severity with part in it.
bool has(const qvhost::CaptureSink& log, long number, long severity, const std::string& part) {
  for (const auto& e : log.entries())
    if (e.number == number && e.severity == severity && e.text.find(part) != std::string::npos)
      return true;
  return false;
}

std::string joined(const qvhost::CaptureSink& log) {
  std::string text;
  for (const std::string& line : log.lines()) text += line + "\n";
  return text;
}

// A verification request by passtoken, as the host sends it.
qvhost::Codes verify_token(qvhost::Host& host, qvhost::Module& module, std::string token) {
  qvhost::RequestSetup setup;
  setup.flags = REQF_PASSTOKEN;
  setup.user = "alice";
  setup.data = token.data();
  setup.data_length = QV_PASSTOKEN_LENGTH;
  auto request = host.make_request(setup);
  module.request(*request);
  return request->codes();
}

}  // namespace

// UsedStore replaces the instance's record: the record is not opened, and a
// store that cannot be reached (here: nothing listens at its address) or a
// build without the store (the Windows DLL) refuses one-time tokens with
// 8/104/48 and says why, never claiming in the record instead.
TEST_F(ModuleFixture, AUsedStoreThatCannotBeUsedRefusesOneTimeTokens) {
  configure("[Passtoken]\nEnable = self\nSecret = k\nOneTime = yes\n"
            "UsedStore = redis://127.0.0.1:1\nUsedStoreTimeout = 100\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(test_pt().used, nullptr);
#ifdef _WIN32
  EXPECT_TRUE(has(log, 1010, 8, "Used-passtoken store not usable: UsedStore = "
                                    "\"redis://127.0.0.1:1\" is not supported on this build"))
      << joined(log);
#else
  EXPECT_TRUE(has(log, 1001, 0, "One-time passtokens are claimed in the used-passtoken "
                                    "store redis://127.0.0.1:1 (timeout 100 ms)"))
      << joined(log);
#endif
  std::uint8_t made[QV_REQ_MIN_SIZE] = {};
  ASSERT_EQ(pt_create_token(test_pt(), made, "alice", "OPS", 0), PT_TOKEN_OK);
  const std::string token(static_cast<const char*>(qv_req_data(made)), QV_PASSTOKEN_LENGTH);
  plat_free(qv_req_data(made));
  log.clear();
  EXPECT_EQ(verify_token(*host, *module, token), (qvhost::Codes{8, 104, 48}));
  EXPECT_EQ(verify_token(*host, *module, token), (qvhost::Codes{8, 104, 48}));
#ifndef _WIN32
  // The cause, once: the second refusal came within the same second.
  EXPECT_TRUE(has(log, 1021, 8, "Passtoken refused for alice: the used-passtoken store "
                                    "cannot answer: connect to 127.0.0.1:1: Connection refused"))
      << joined(log);
  int lines = 0;
  for (const auto& e : log.entries()) lines += e.text.find("cannot answer") != std::string::npos;
  EXPECT_EQ(lines, 1) << joined(log);
#endif

  // Without OneTime the store means nothing, and says so.
  configure("[Passtoken]\nEnable = self\nSecret = k\nUsedStore = redis://127.0.0.1:1\n");
  ASSERT_EQ(init(), 0);
  EXPECT_TRUE(has(log, 1011, 4, "UsedStore = \"redis://127.0.0.1:1\" not used (OneTime is off)"))
      << joined(log);
  std::uint8_t again[QV_REQ_MIN_SIZE] = {};
  ASSERT_EQ(pt_create_token(test_pt(), again, "alice", "OPS", 0), PT_TOKEN_OK);
  const std::string plain(static_cast<const char*>(qv_req_data(again)), QV_PASSTOKEN_LENGTH);
  plat_free(qv_req_data(again));
  EXPECT_EQ(verify_token(*host, *module, plain), (qvhost::Codes{0, 0, 0}));
  EXPECT_EQ(verify_token(*host, *module, plain), (qvhost::Codes{0, 0, 0}));
}
