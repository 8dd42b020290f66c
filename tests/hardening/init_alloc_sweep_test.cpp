// SPDX-License-Identifier: Apache-2.0
// esm_init with a secret file, swept: a refused buffer for the file ends
// initialisation with 3 and its message; a refused prefix or key leaves the
// previous one in force and initialisation still succeeds.
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "alloc_sweep.h"

#include "fake_services.h"
#include "module/module.h"
#include "passtoken/facility/facility.h"
#include "platform/alloc.h"
#include "module/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the module's whole initialisation repeatedly, refusing a later allocation each time, and
// checks which outcome each run reached. The fixture writes a key file, and the small
// configuration service here points the module at it; the remaining services come from the fakes.
// init resets the shared state before each run, and the test's check then reads what that run left
// in the facility and the log.
std::map<std::pair<std::string, std::string>, std::string> g_config;
// Only its address matters: config_value answers no other handle.
int g_config_handle = 0;

qv_word config_open(const char* name, void** handle, qv_word) {
  if (std::strcmp(name, "sweep") != 0) return 1;
  *handle = &g_config_handle;
  return 0;
}

qv_word config_value(void* handle, const char* section, const char* key, const char** text,
                     qv_word) {
  if (handle != &g_config_handle) return 1;
  auto it = g_config.find({section, key});
  if (it == g_config.end()) return 1;
  *text = it->second.c_str();
  return 0;
}

// Number, severity and text must all match in the same line, so a change of wording fails the
// test.
bool logged(long number, long severity, const std::string& text) {
  for (const auto& line : fake::state().log)
    if (line.number == number && line.severity == severity && line.text == text) return true;
  return false;
}

bool asked_for(const std::string& name) {
  for (const auto& n : fake::state().shared_requests)
    if (n == name) return true;
  return false;
}

class InitSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_test_fail_alloc(0);
    // Read in one allocation sized from the file.
    for (std::size_t i = 0; i < 2500; ++i) secret_.push_back(static_cast<char>('!' + i % 90));
    path_ = (std::filesystem::temp_directory_path() / "qvesm-hardening-secret.bin").string();
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    // A fatal failure in SetUp skips the test body, but TearDown still runs and removes the file.
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(secret_.data(), 1, secret_.size(), f), secret_.size());
    std::fclose(f);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);
    // Both key sources are configured, so the later comparison with secret_ also shows that the
    // file won over the Secret text.
    g_config = {{{"Passtoken", "Enable"}, "self"},
                {{"Passtoken", "SecretFile"}, path_},
                {{"Passtoken", "Secret"}, "never used while the file can be read"}};
    services_ = fake::services();
    // Replaces just the two configuration slots, so the log and shared memory requests still reach
    // the fakes, where logged and asked_for look.
    services_.slot[QV_SVC_CONFIG_OPEN] = reinterpret_cast<qv_word>(&config_open);
    services_.slot[QV_SVC_CONFIG_VALUE] = reinterpret_cast<qv_word>(&config_value);
    const char* name = "sweep";
    std::memcpy(init_block_.data() + QV_INIT_CONFIG_NAME_OFFSET, &name, sizeof name);
  }
  void TearDown() override {
    // Disarmed before the cleanup, whose own allocations must not be refused.
    plat_test_fail_alloc(0);
    reset_with_test_builtin_key();
    module_state().settings = RequestSettings{};
    fake::reset();
    std::remove(path_.c_str());
  }

  // Resets before the run rather than after it, because the check still has to read the facility
  // and the log. Starting alike each time also keeps the nth allocation the same one from run to
  // run.
  int init() {
    reset_with_test_builtin_key();
    module_state().settings = RequestSettings{};
    fake::reset();
    return esm_init(nullptr, init_block_.data(), &services_);
  }

  // The file's content and the key expected from it: 2500 bytes cycling through the 90 characters
  // from '!' to 'z', ending on 'f' (2499 % 90 is 69), so a shortened read does not compare equal.
  std::string secret_;
  std::string path_;
  ManagerServices services_{};
  std::vector<unsigned char> init_block_ = std::vector<unsigned char>(QV_INIT_BLOCK_MIN_SIZE);
};

TEST_F(InitSweep, EveryRefusalGivesItsDocumentedOutcome) {
  int storage = 0, key_kept = 0;
  const auto summary = sweep_allocations(
      [&] { return init(); },
      [&](const SweepRun& run) {
        // With no key the pointer is null, which std::string must not be built from, so that case
        // becomes an empty string. The stored length is used because the key is bytes, not
        // terminated text.
        const std::string key = test_pt().keys[PT_SLOT_CURRENT].bytes == nullptr
                                    ? std::string()
                                    : std::string(reinterpret_cast<const char*>(test_pt().keys[PT_SLOT_CURRENT].bytes), test_pt().keys[PT_SLOT_CURRENT].length);
        if (run.result == 3) {
          ++storage;
          EXPECT_TRUE(logged(1010, 8, "Could not allocate storage"));
          EXPECT_FALSE(logged(1000, 0, "QV ESM initialized"));
          // The facility was not started, the key not installed.
          EXPECT_EQ(test_pt().table, nullptr);
          EXPECT_TRUE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
          EXPECT_TRUE(logged(1010, 8, "Passtoken key not read from SecretFile " + path_ +
                                          ": no memory; passtoken requests are refused"));
          return;
        }
        // A failure here returns from this lambda only: the run's remaining checks are skipped and
        // the sweep goes on.
        ASSERT_EQ(run.result, 0);
        EXPECT_TRUE(logged(1000, 0, "QV ESM initialized"));
        EXPECT_NE(test_pt().table, nullptr);
        EXPECT_EQ(test_pt().settings.mode, PT_MODE_SELF);
        // The facility holds its prefix itself: no refusal keeps it out.
        EXPECT_STREQ(test_pt().prefix, "QV-");
        if (test_pt().keys[PT_SLOT_CURRENT].bytes == nullptr) {
          // No memory to install the key: none is in force, never the
          // built-in one, and the log says so.
          ++key_kept;
          EXPECT_TRUE(asked_for("#QV--Stubs"));
          EXPECT_EQ(test_pt().keys[PT_SLOT_CURRENT].length, 0u);
          EXPECT_TRUE(logged(1010, 8, "Passtoken key not installed: no memory; passtoken requests are refused"));
        } else {
          // A refused run has to end in result 3 or without a key; reaching this branch with a key
          // in force is right only for the final run.
          EXPECT_FALSE(run.refused) << "a refusal went unnoticed";
          EXPECT_EQ(key, secret_);
        }
      });
  EXPECT_EQ(summary.final_result, 0);
  // Each kind of refusal must occur exactly once. A passing sweep is therefore three runs: the
  // file buffer refused, the key's storage refused, and one with everything granted.
  EXPECT_EQ(storage, 1);
  EXPECT_EQ(key_kept, 1);
}

}  // namespace
