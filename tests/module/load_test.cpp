// The module file as it ships, loaded the way a host loads it: by path, through
// its one export, then initialised with the reference host's services.
#include "host/host.h"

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

TEST(ShippedModule, AModuleFileThatIsNotThereIsReported) {
  std::string error;
  qvhost::LoadError kind = qvhost::LoadError::none;
  EXPECT_FALSE(qvhost::Module::load(std::string(QVESM_MODULE_FILE) + ".absent", &error, &kind));
  EXPECT_EQ(kind, qvhost::LoadError::not_found);
  EXPECT_NE(error.find("no module file"), std::string::npos) << error;
}

}  // namespace
