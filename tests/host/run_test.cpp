// qvhost's whole command line called in this process: its exit codes, and
// the module file loaded with this OS's loader and initialised from INI files.
#include "host/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int run(std::vector<std::string> args) {
  args.insert(args.begin(), "qvhost");
  args.insert(args.begin() + 1, {"--instance", "run-test-" + std::to_string(
                                                   ::testing::UnitTest::GetInstance()->random_seed())});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return qvhost::cli::run(static_cast<int>(args.size()), argv.data());
}

std::string ini(const char* name, const char* text) {
  const fs::path path = fs::temp_directory_path() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

TEST(QvhostRun, ExitCodes) {
  using namespace qvhost::cli;
  const std::string module = QVESM_MODULE_FILE;
  const std::string good = ini("qvhost-run-good.ini", "[Operation]\nType = Network\n");
  const std::string bad_type = ini("qvhost-run-type.ini", "[Operation]\nType = batch\n");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, EXIT_OK},
      {{"--module", module, "version"}, EXIT_OK},
      {{"--module", module, "--config", good, "init"}, EXIT_OK},
      {{"--module", module, "--config", QVESM_EXAMPLE_CONFIG, "init"}, EXIT_OK},
      {{"--module", module, "--config", bad_type, "init"}, EXIT_FAILED},
      {{}, EXIT_USAGE},
      {{"nothing"}, EXIT_USAGE},
      {{"--module", module, "init"}, EXIT_USAGE},
      {{"--module", module + ".absent", "version"}, EXIT_NO_MODULE},
      {{"--module", QVHOST_FAKE_NO_EXPORT, "version"}, EXIT_NO_MODULE},
      {{"--module", QVHOST_FAKE_LEVEL_TWO, "version"}, EXIT_NO_MODULE},
      // This test program has no module beside it.
      {{"version"}, EXIT_NO_MODULE},
      {{"--module", module, "--config", good + ".absent", "init"}, EXIT_BAD_CONFIG},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run(c.args), c.status) << shown;
  }
  fs::remove(good);
  fs::remove(bad_type);
}

}  // namespace
