// SPDX-License-Identifier: Apache-2.0
// The module file as it ships, loaded the way a host loads it: by path, through
// its one export, then initialised with the reference host's services.
#include "host/loader.h"

#include <qvesm/version.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(ShippedModule, LoadsAndAnswersThroughItsExport) {
  std::string error;
  qvhost::LoadError kind = qvhost::LoadError::not_found;
  auto module = qvhost::Module::load(QVESM_MODULE_FILE, &error, &kind);
  ASSERT_TRUE(module) << error;
  EXPECT_EQ(kind, qvhost::LoadError::none);
  const ModuleDescriptor* d = module->descriptor();
  EXPECT_EQ(d->slot[QV_DESC_LEVEL], 1);
  for (const int used : {1, 2, 3, 9}) EXPECT_NE(d->slot[used], 0) << used;
  for (const int empty : {4, 5, 6, 7, 8, 10, 11}) EXPECT_EQ(d->slot[empty], 0) << empty;

  std::string text;
  int level = 0;
  ASSERT_TRUE(module->version(&text, &level));
  EXPECT_EQ(text, QVESM_VERSION_TEXT);
  EXPECT_EQ(level, 1);

  const auto ini = std::filesystem::temp_directory_path() / "qvesm-load-test.ini";
  std::ofstream(ini) << "[Operation]\nType = Interactive\n[Passtoken]\nEnable = self\n";
  qvhost::CaptureSink log;
  qvhost::HostOptions options;
  options.instance = "load-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  options.config_path = ini.string();
  options.log = &log;
  auto host = qvhost::Host::create(options, &error);
  ASSERT_TRUE(host) << error;
  EXPECT_EQ(module->init(*host), 0);
  EXPECT_TRUE(log.contains(1000, 0, "QV ESM initialized"));
  // Passtokens on: the module asked for its table and told the host.
  EXPECT_EQ(host->host_defined_calls(), 1);
  EXPECT_EQ(module->terminate(), 0);
  EXPECT_TRUE(log.contains(1002, 0, "QV ESM exiting"));
  std::filesystem::remove(ini);
}

// A module built without QVESM_DEFAULT_KEY carries no key at all: with
// passtokens on and none configured it says so and serves no passtoken, so
// nothing found in the module file can sign one.
TEST(ShippedModule, WithoutAConfiguredKeyTheBuildsOwnKeyRuleHolds) {
  std::string error;
  auto module = qvhost::Module::load(QVESM_MODULE_FILE, &error);
  ASSERT_TRUE(module) << error;
  const auto ini = std::filesystem::temp_directory_path() / "qvesm-load-test-nokey.ini";
  std::ofstream(ini) << "[Passtoken]\nEnable = self\n";
  qvhost::CaptureSink log;
  qvhost::HostOptions options;
  options.instance = "load-test-nokey-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  options.config_path = ini.string();
  options.log = &log;
  auto host = qvhost::Host::create(options, &error);
  ASSERT_TRUE(host) << error;
  ASSERT_EQ(module->init(*host), 0);
#if QVESM_BUILT_IN_KEY
  EXPECT_TRUE(log.contains(1011, 4, "No passtoken key configured (Secret or SecretFile): the built-in key is in force"));
#else
  EXPECT_TRUE(log.contains(1011, 4, "No passtoken key configured (Secret or SecretFile): passtoken requests are refused"));
  // A well-formed token of any key is refused before any digest: the host's
  // preset codes stand.
  std::string token = "QV-1:OPS+++++:" + std::string(32, 'A') + ":";
  ASSERT_EQ(token.size(), 47u);
  qvhost::RequestSetup setup;
  setup.kind = 1;
  setup.flags = REQF_PASSTOKEN;
  setup.user = "alice";
  setup.data = token.data();
  setup.data_length = 47;
  auto request = host->make_request(setup);
  module->request(*request);
  EXPECT_FALSE(request->codes().decided());
  EXPECT_TRUE(log.contains(1021, 8, "Passtoken request refused: no passtoken key is in force"));
#endif
  EXPECT_EQ(module->terminate(), 0);
  std::filesystem::remove(ini);
}

TEST(ShippedModule, AModuleFileThatIsNotThereIsReported) {
  std::string error;
  qvhost::LoadError kind = qvhost::LoadError::none;
  EXPECT_FALSE(qvhost::Module::load(std::string(QVESM_MODULE_FILE) + ".absent", &error, &kind));
  EXPECT_EQ(kind, qvhost::LoadError::not_found);
  EXPECT_NE(error.find("no module file"), std::string::npos) << error;
}

}  // namespace
