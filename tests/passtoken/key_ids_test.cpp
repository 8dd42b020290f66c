// SPDX-License-Identifier: Apache-2.0
// Key ids and the next key: which key a version-2 token is checked with, what
// a configuration written before ids still does, the next key that verifies
// but never issues, and the id settings as the one settings reader takes them.
#include "tests/passtoken/test_facility.h"
#include "fake_services.h"
#include "fixture.h"
#include "tests/passtoken/test_key.h"
#include "passtoken/config/settings.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/token.h"
#include "passtoken/words/outcome_words.h"
#include "platform/alloc.h"
#include <qvesm/records.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class KeyIds : public fake::Facility {
 protected:
  std::string make(const char* user = "alice") {
    fake::Request request;
    EXPECT_EQ(pt_create_token(test_pt(), request.get(), user, "ABC", 0), 0);
    auto* text = static_cast<char*>(qv_req_data(request.get()));
    if (text == nullptr) return {};
    std::string s(text);
    plat_free(text);
    return s;
  }
  int check(const std::string& text, PtCheckDetail* detail = nullptr) {
    return pt_check_token_detail(test_pt(), text.c_str(), "alice", group_, &flag_, detail);
  }
  // Block byte 6 of a token's text.
  static int id_of(const std::string& text);
  char group_[9] = {};
  int flag_ = 0;
};

int KeyIds::id_of(const std::string& text) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Bytes 6-8 are characters 8-11 of the code (positions 22-25 of the text).
  unsigned v = 0;
  for (int i = 0; i < 4; ++i)
    v = v << 6 | static_cast<unsigned>(std::string(alphabet).find(text[static_cast<std::size_t>(22 + i)]));
  return static_cast<int>(v >> 16 & 0xFF);
}

enum Maker { OLD, NEW, NEXT, OTHER };
const char* const maker_key[] = {"old key", "new key", "next key", "other key"};

// Each configuration of keys and ids, and what a version-2 token made with
// each key (under the id given) comes to. until 0 leaves the previous slot
// empty; next_id -1 leaves the next slot empty.
TEST_F(KeyIds, AVersion2TokenIsCheckedWithTheKeyItsIdNames) {
  struct Made {
    Maker key;
    int id;
    int result;
    PtKeyRole by;  // the role that verified it, on 0
  };
  struct Case {
    const char* what;
    int current_id, previous_id, next_id;
    bool previous;
    std::vector<Made> made;
  } cases[] = {
      {"one key, id 0: as before ids", 0, 0, -1, false,
       {{NEW, 0, 0, PtKeyRole::current}, {OLD, 0, PT_TOKEN_MISMATCH, PtKeyRole::none},
        {NEW, 1, PT_TOKEN_UNKNOWN_KEY, PtKeyRole::none}}},
      {"old configuration: current and previous both id 0, tried in order", 0, 0, -1, true,
       {{NEW, 0, 0, PtKeyRole::current}, {OLD, 0, 0, PtKeyRole::previous},
        {OTHER, 0, PT_TOKEN_MISMATCH, PtKeyRole::none}}},
      {"distinct ids: exactly the key of the id", 2, 1, -1, true,
       {{NEW, 2, 0, PtKeyRole::current}, {OLD, 1, 0, PtKeyRole::previous},
        // The right key under the wrong id is not found by trying the others.
        {OLD, 2, PT_TOKEN_MISMATCH, PtKeyRole::none}, {NEW, 1, PT_TOKEN_MISMATCH, PtKeyRole::none},
        {NEW, 3, PT_TOKEN_UNKNOWN_KEY, PtKeyRole::none}}},
      {"step 1: the next key verifies its id", 1, 0, 2, false,
       {{NEW, 1, 0, PtKeyRole::current}, {NEXT, 2, 0, PtKeyRole::next},
        {NEXT, 1, PT_TOKEN_MISMATCH, PtKeyRole::none},
        {NEXT, 0, PT_TOKEN_UNKNOWN_KEY, PtKeyRole::none}}},
      {"three keys, three ids", 2, 1, 3, true,
       {{NEW, 2, 0, PtKeyRole::current}, {OLD, 1, 0, PtKeyRole::previous},
        {NEXT, 3, 0, PtKeyRole::next}, {OTHER, 4, PT_TOKEN_UNKNOWN_KEY, PtKeyRole::none}}},
      {"a next key with the current key's id is never tried", 5, 0, 5, false,
       {{NEW, 5, 0, PtKeyRole::current}, {NEXT, 5, PT_TOKEN_MISMATCH, PtKeyRole::none}}},
      {"nor with the previous key's id", 5, 4, 4, true,
       {{OLD, 4, 0, PtKeyRole::previous}, {NEXT, 4, PT_TOKEN_MISMATCH, PtKeyRole::none}}},
      {"ids at both ends", 255, 0, -1, true,
       {{NEW, 255, 0, PtKeyRole::current}, {OLD, 0, 0, PtKeyRole::previous}}},
  };
  test_pt().settings.token_version = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pt_clear_previous_key(test_pt());
    pt_clear_next_key(test_pt());
    if (c.previous) {
      ASSERT_EQ(pt_set_previous_key(test_pt(), maker_key[OLD], 7, fake::g_clock + 60,
                                    static_cast<std::uint8_t>(c.previous_id)),
                0);
    }
    if (c.next_id >= 0) {
      ASSERT_EQ(pt_set_next_key(test_pt(), maker_key[NEXT], 8,
                                static_cast<std::uint8_t>(c.next_id)),
                0);
    }
    for (const Made& m : c.made) {
      SCOPED_TRACE(std::string(maker_key[m.key]) + " id " + std::to_string(m.id));
      // The token as a host issuing with that key under that id makes it.
      ASSERT_EQ(pt_set_key(test_pt(), maker_key[m.key], static_cast<std::uint32_t>(
                               std::string(maker_key[m.key]).size()),
                           static_cast<std::uint8_t>(m.id)),
                0);
      const std::string token = make();
      ASSERT_EQ(id_of(token), m.id);
      ASSERT_EQ(pt_set_key(test_pt(), maker_key[NEW], 7, static_cast<std::uint8_t>(c.current_id)),
                0);
      PtCheckDetail detail;
      EXPECT_EQ(check(token, &detail), m.result) << pt_result_words(check(token));
      EXPECT_EQ(detail.key_id, m.id);
      if (m.result == 0) {
        EXPECT_EQ(detail.previous_key, m.by == PtKeyRole::previous);
        EXPECT_EQ(detail.next_key, m.by == PtKeyRole::next);
      }
    }
  }
}

TEST_F(KeyIds, TheNextKeyNeverIssuesAndNeverVerifiesVersion1) {
  ASSERT_EQ(pt_set_key(test_pt(), "current", 7, 1), 0);
  ASSERT_EQ(pt_set_next_key(test_pt(), "next key", 8, 2), 0);
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    test_pt().settings.token_version = version;
    const std::string token = make();
    // Made with the current key under its id (version 1: no id, 0).
    EXPECT_EQ(id_of(token), version == 2 ? 1 : 0);
    PtCheckDetail detail;
    EXPECT_EQ(check(token, &detail), 0);
    EXPECT_FALSE(detail.next_key);
  }
  // A version-1 token of the next key: only current, then previous are tried.
  test_pt().settings.token_version = 1;
  ASSERT_EQ(pt_set_key(test_pt(), "next key", 8, 2), 0);
  const std::string v1_next = make();
  ASSERT_EQ(pt_set_key(test_pt(), "current", 7, 1), 0);
  EXPECT_EQ(check(v1_next), PT_TOKEN_MISMATCH);
  // ... and the previous key still vouches for version 1 until its moment.
  ASSERT_EQ(pt_set_previous_key(test_pt(), "next key", 8, fake::g_clock + 5, 9), 0);
  PtCheckDetail detail;
  EXPECT_EQ(check(v1_next, &detail), 0);
  EXPECT_TRUE(detail.previous_key);
}

TEST_F(KeyIds, AnUnknownIdIsRefusedWithItsOwnWordsBeforeAnyDigest) {
  test_pt().settings.token_version = 2;
  ASSERT_EQ(pt_set_key(test_pt(), "made", 4, 9), 0);
  const std::string token = make();
  ASSERT_EQ(pt_set_key(test_pt(), "held", 4, 8), 0);
  // Not a bad digest: no key was tried, and the refusal says which id it carried.
  PtCheckDetail detail;
  EXPECT_EQ(check(token, &detail), PT_TOKEN_UNKNOWN_KEY);
  EXPECT_EQ(detail.key_id, 9);
  EXPECT_STREQ(pt_result_words(PT_TOKEN_UNKNOWN_KEY), "unknown key id");
  EXPECT_STREQ(pt_reason_words(44), "unknown key id");
  // Its words are its own: no other result says them.
  for (int r = 0; r < 44; ++r) EXPECT_STRNE(pt_result_words(r), "unknown key id") << r;
}

// Without a key in force a token is not checked, as before ids: the
// digest cannot be computed, whatever key id the token names.
TEST_F(KeyIds, WithoutAKeyInForceNoIdIsLookedUp) {
  test_pt().settings.token_version = 2;
  ASSERT_EQ(pt_set_key(test_pt(), "made", 4, 9), 0);
  ASSERT_EQ(pt_set_next_key(test_pt(), "made", 4, 9), 0);
  const std::string token = make();
  pt_clear_key(test_pt());
  EXPECT_EQ(check(token), PT_TOKEN_NO_DIGEST);
}

TEST_F(KeyIds, KeyIdZeroMakesTheTokensMadeBeforeIds) {
  // Byte 6 was always 0; with id 0 it still is, for both versions, and the
  // version-2 digest over it is the one the OpenSSL peer test pins.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    test_pt().settings.token_version = version;
    ASSERT_EQ(pt_set_key(test_pt(), "key", 3), 0);
    EXPECT_EQ(id_of(make()), 0);
    ASSERT_EQ(pt_set_key(test_pt(), "key", 3, 200), 0);
    EXPECT_EQ(id_of(make()), version == 2 ? 200 : 0);
  }
}

// Start-up installs the three keys read with their ids, at once or, when
// the host's lock keeps them out, at the first request that can take it.
TEST_F(KeyIds, StartInstallsEachKeyWithItsIdNowOrWhenTheLockComes) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "the lock refused at start" : "the lock given");
    PtSettingsRead read;
    read.settings.mode = PT_MODE_SELF;
    read.settings.token_version = 2;
    auto key = [](WipedBlock* into, const char* text) {
      ASSERT_TRUE(into->allocate(std::strlen(text)));
      std::memcpy(into->data(), text, std::strlen(text));
    };
    read.keys.outcome = PtKeyOutcome::installed;
    key(&read.keys.key, "current");
    read.keys.length = 7;
    read.keys.key_id = 1;
    key(&read.keys.previous, "previous");
    read.keys.previous_length = 8;
    read.keys.previous_until = fake::g_clock + 60;
    read.keys.previous_id = 2;
    key(&read.keys.next, "next");
    read.keys.next_length = 4;
    read.keys.next_id = 3;

    fake::state().lock_refuse = locked ? 1 : 0;
    const PtStartReport report = pt_start(test_pt(), read, PtStartPolicy{true});
    fake::state().lock_refuse = 0;
    const int expected = locked ? PT_INSTALL_DEFERRED : PT_INSTALL_DONE;
    EXPECT_EQ(report.step, PT_START_OK);
    EXPECT_EQ(report.current, expected);
    EXPECT_EQ(report.previous, expected);
    EXPECT_EQ(report.next, expected);
    if (locked) {
      EXPECT_NE(std::string(report.next_why).find("could not be taken (result 1"),
                std::string::npos)
          << report.next_why;
      EXPECT_FALSE(pt_has_key(test_pt()));
      EXPECT_EQ(pt_install_deferred(test_pt()), PT_DEFERRED_INSTALLED);
    }
    // The lookup names one slot per id, and none for an id no key has.
    EXPECT_EQ(pt_slots_for_id(test_pt(), 1), 1u << PT_SLOT_CURRENT);
    EXPECT_EQ(pt_slots_for_id(test_pt(), 2), 1u << PT_SLOT_PREVIOUS);
    EXPECT_EQ(pt_slots_for_id(test_pt(), 3), 1u << PT_SLOT_NEXT);
    EXPECT_EQ(pt_slots_for_id(test_pt(), 0), 0u);
    // A token of the next key verifies with it.
    ASSERT_EQ(pt_set_key(test_pt(), "next", 4, 3), 0);
    const std::string token = make();
    ASSERT_EQ(pt_set_key(test_pt(), "current", 7, 1), 0);
    PtCheckDetail detail;
    EXPECT_EQ(check(token, &detail), 0);
    EXPECT_TRUE(detail.next_key);
    pt_clear_previous_key(test_pt());
    pt_clear_next_key(test_pt());
    EXPECT_EQ(pt_slots_for_id(test_pt(), 3), 0u);
  }
}

// The settings reader, over a map of [Passtoken] values, with the lines it
// leaves.
class KeyIdSettings : public ::testing::Test {
 protected:
  // As a build without a built-in key, unless a case says otherwise.
  void SetUp() override {
    pt_test_set_builtin_key(nullptr);
    dir_ = fs::temp_directory_path() /
           ("qvesm-key-ids-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    pt_test_set_builtin_key(TEST_BUILTIN_KEY);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  PtSettingsRead read(std::map<std::string, std::string> values) {
    values_ = std::move(values);
    values_.emplace("Enable", "self");
    lines_.clear();
    PtSettingsSource source{
        [](void* c, const char* key) -> const char* {
          auto* self = static_cast<KeyIdSettings*>(c);
          auto it = self->values_.find(key);
          return it == self->values_.end() ? nullptr : it->second.c_str();
        },
        [](void* c, bool error, const char* line) {
          static_cast<KeyIdSettings*>(c)->lines_.push_back(std::string(error ? "E " : "W ") + line);
        },
        this};
    return pt_read_settings(source);
  }
  bool said(const std::string& words) const {
    for (const auto& l : lines_)
      if (l.find(words) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }
  std::string key_file(const std::string& bytes, fs::perms mode) {
    const fs::path path = dir_ / ("key" + std::to_string(files_++));
    {
      std::ofstream out(path, std::ios::binary);
      out << bytes;
    }
    fs::permissions(path, mode);
    return path.string();
  }
  std::map<std::string, std::string> values_;
  std::vector<std::string> lines_;
  fs::path dir_;
  int files_ = 0;
};

TEST_F(KeyIdSettings, IdsAreTakenOrNamedAndTheirKeyKeptOut) {
  const std::string until = "2099-01-01T00:00:00Z";
  struct Case {
    std::map<std::string, std::string> values;
    // What comes of each key: its length (0: kept out) and id.
    std::size_t current, previous, next;
    int current_id, previous_id, next_id;
    const char* line;  // a line that must be there, or null for none at all
  } cases[] = {
      {{{"Secret", "cur"}}, 3, 0, 0, 0, 0, 0, nullptr},
      {{{"Secret", "cur"}, {"KeyId", "255"}}, 3, 0, 0, 255, 0, 0, nullptr},
      {{{"Secret", "cur"}, {"KeyId", "0"}, {"PreviousSecret", "prev"}, {"PreviousUntil", until}},
       3, 4, 0, 0, 0, 0, "more than 30 days ahead"},
      {{{"Secret", "cur"}, {"KeyId", "2"}, {"PreviousSecret", "prev"}, {"PreviousKeyId", "1"},
        {"PreviousUntil", until}, {"NextSecret", "nextkey"}, {"NextKeyId", "3"}},
       3, 4, 7, 2, 1, 3, "more than 30 days ahead"},
      // Not numbers in 0..255: named, and the key they belong to is out.
      {{{"Secret", "cur"}, {"KeyId", "256"}}, 0, 0, 0, 0, 0, 0,
       "E KeyId = \"256\" not taken (not a whole number in 0..255): the passtoken key is not used"},
      {{{"Secret", "cur"}, {"KeyId", "-1"}}, 0, 0, 0, 0, 0, 0, "E KeyId = \"-1\" not taken"},
      {{{"Secret", "cur"}, {"KeyId", ""}}, 0, 0, 0, 0, 0, 0, "E KeyId = \"\" not taken"},
      {{{"Secret", "cur"}, {"KeyId", "0x1"}}, 0, 0, 0, 0, 0, 0, "E KeyId = \"0x1\" not taken"},
      {{{"Secret", "cur"}, {"KeyId", "0001"}}, 0, 0, 0, 0, 0, 0, "E KeyId = \"0001\" not taken"},
      {{{"Secret", "cur"}, {"PreviousSecret", "prev"}, {"PreviousKeyId", "one"},
        {"PreviousUntil", until}},
       3, 0, 0, 0, 0, 0,
       "E PreviousKeyId = \"one\" not taken (not a whole number in 0..255): the previous "
       "passtoken key is not used; only the current key verifies"},
      {{{"Secret", "cur"}, {"NextSecret", "nextkey"}, {"NextKeyId", "1 "}}, 3, 0, 0, 0, 0, 0,
       "E NextKeyId = \"1 \" not taken (not a whole number in 0..255): the next passtoken key "
       "is not used"},
      // A next key with another key's id: named, not used.
      {{{"Secret", "cur"}, {"KeyId", "4"}, {"NextSecret", "nextkey"}, {"NextKeyId", "4"}}, 3, 0,
       0, 4, 0, 0, "W Next passtoken key not used: NextKeyId 4 is also KeyId"},
      {{{"Secret", "cur"}, {"NextSecret", "nextkey"}}, 3, 0, 0, 0, 0, 0,
       "W Next passtoken key not used: NextKeyId 0 is also KeyId"},
      {{{"Secret", "cur"}, {"KeyId", "1"}, {"PreviousSecret", "prev"}, {"PreviousKeyId", "2"},
        {"PreviousUntil", until}, {"NextSecret", "nextkey"}, {"NextKeyId", "2"}},
       3, 4, 0, 1, 2, 0, "W Next passtoken key not used: NextKeyId 2 is also PreviousKeyId"},
      {{{"KeyId", "3"}}, 0, 0, 0, 0, 0, 0,
       "W KeyId = \"3\" not taken (no Secret or SecretFile): a built-in key makes tokens with id 0"},
      {{{"Secret", "cur"}, {"NextKeyId", "3"}}, 3, 0, 0, 0, 0, 0,
       "NextKeyId = \"3\" not taken (no NextSecret or NextSecretFile): no next key verifies"},
      {{{"Secret", "cur"}, {"NextSecret", ""}, {"NextKeyId", "3"}}, 3, 0, 0, 0, 0, 0,
       "E Next passtoken key not read from NextSecret: empty; no next key verifies"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.values) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown);
    const PtSettingsRead r = read(c.values);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.keys.length, c.current) << all();
    const PtKeyOutcome outcome = c.current != 0                ? PtKeyOutcome::installed
                                 : c.values.count("Secret") != 0 ? PtKeyOutcome::refused
                                                                 : PtKeyOutcome::none;
    EXPECT_EQ(r.keys.outcome, outcome);
    EXPECT_EQ(r.keys.previous_length, c.previous) << all();
    EXPECT_EQ(r.keys.next_length, c.next) << all();
    EXPECT_EQ(r.keys.key_id, c.current_id);
    EXPECT_EQ(r.keys.previous_id, c.previous_id);
    EXPECT_EQ(r.keys.next_id, c.next_id);
    if (c.line != nullptr) {
      EXPECT_TRUE(said(c.line)) << all();
    } else {
      EXPECT_TRUE(lines_.empty()) << all();
    }
  }
}

// Without a configured key the built-in one issues, with id 0: a next key
// of id 0 would never be tried, and is named instead; another id is taken.
TEST_F(KeyIdSettings, TheBuiltInKeyHoldsIdZeroAgainstTheNextKey) {
  pt_test_set_builtin_key(TEST_BUILTIN_KEY);
  PtSettingsRead r = read({{"NextSecret", "nextkey"}});
  EXPECT_EQ(r.keys.outcome, PtKeyOutcome::none);
  EXPECT_EQ(r.keys.next_length, 0u);
  EXPECT_TRUE(said("W Next passtoken key not used: NextKeyId 0 is also KeyId")) << all();
  r = read({{"NextSecret", "nextkey"}, {"NextKeyId", "1"}});
  EXPECT_EQ(r.keys.next_length, 7u) << all();
  EXPECT_EQ(r.keys.next_id, 1);
  // A build without one has no key of id 0 for the next key to clash with.
  pt_test_set_builtin_key(nullptr);
  r = read({{"NextSecret", "nextkey"}});
  EXPECT_EQ(r.keys.next_length, 7u) << all();
}

#ifndef _WIN32
TEST_F(KeyIdSettings, NextSecretFileIsReadByTheRulesOfSecretFile) {
  const std::string good = key_file("next bytes", fs::perms::owner_read | fs::perms::owner_write);
  const std::string open_to_all =
      key_file("next bytes", fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  PtSettingsRead r = read({{"Secret", "cur"}, {"NextSecretFile", good}, {"NextKeyId", "9"}});
  EXPECT_EQ(r.keys.next_length, 10u) << all();
  EXPECT_EQ(std::string(r.keys.next.data<const char>(), r.keys.next_length), "next bytes");
  EXPECT_EQ(r.keys.next_id, 9);

  r = read({{"Secret", "cur"}, {"NextSecretFile", open_to_all}, {"NextKeyId", "9"}});
  EXPECT_EQ(r.keys.next_length, 0u);
  EXPECT_EQ(r.keys.length, 3u);  // the current key is untouched
  EXPECT_TRUE(said("E Next passtoken key not read from NextSecretFile " + open_to_all +
                   ": group or others may access it"))
      << all();

  r = read({{"Secret", "cur"}, {"NextSecretFile", (dir_ / "none").string()},
            {"NextSecret", "text"}, {"NextKeyId", "9"}});
  EXPECT_EQ(r.keys.next_length, 0u);
  EXPECT_TRUE(said("NextSecret not taken (NextSecretFile is given)")) << all();
  EXPECT_TRUE(said("no such file")) << all();
}
#endif

}  // namespace
