// SPDX-License-Identifier: Apache-2.0
// qvhost's whole command line called in this process: its exit codes, and
// the module file loaded with this OS's loader and initialised from INI files.
#include "qvhost/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Puts the program name and an instance option ahead of the caller's arguments, then calls the
// command line as main would. Even an empty list arrives as three arguments: qvhost, --instance
// and the instance name. The list is taken by value because argv points into its strings, which
// have to be writable and outlive the call.
int run(std::vector<std::string> args) {
  args.insert(args.begin(), "qvhost");
  args.insert(args.begin() + 1, {"--instance", "run-test-" + std::to_string(
                                                   ::testing::UnitTest::GetInstance()->random_seed())});
  // Pointers are collected only after both insertions, since inserting moves the strings. The
  // closing null is not counted in argc.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return qvhost::cli::run(static_cast<int>(args.size()), argv.data());
}

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is returned.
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
  // EXPECT lets the remaining cases run after a mismatch and still reaches the removal of both INI
  // files.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run(c.args), c.status) << shown;
  }
  fs::remove(good);
  fs::remove(bad_type);
}

// Standard input of this process read from a file from now on.
void stdin_from(const char* name, const std::string& text) {
  const fs::path path = fs::temp_directory_path() / name;
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_NE(std::freopen(path.string().c_str(), "r", stdin), nullptr);
}

TEST(QvhostRun, SignonAndServeThroughAScriptedModule) {
  using namespace qvhost::cli;
  // The scripted module takes the password "good", and a passtoken text for
  // the user it names.
  const std::string module = QVHOST_SCRIPTED_MODULE;
  // 5 + 8 + 1 + 24 + 8 + 1 = 47 characters, the only length the scripted module accepts. It
  // compares the 24 from offset 14 with the dot-padded user, so the same text fails for bob; the
  // serial is not compared.
  const std::string token = "QV-1:++++++++:alice..................." "00000001:";
  EXPECT_EQ(run({"--module", module, "signon", "alice", "--with-passtoken", token}), EXIT_OK);
  EXPECT_EQ(run({"--module", module, "signon", "bob", "--with-passtoken", token}), EXIT_REFUSED);
  // The module compares with exactly "good", so this passes only if the line ending is stripped
  // first.
  stdin_from("qvhost-run-good.txt", "good\r\n");
  EXPECT_EQ(run({"--module", module, "signon", "alice", "--password-stdin", "--passtoken"}), EXIT_OK);
  stdin_from("qvhost-run-bad.txt", "bad\n");
  EXPECT_EQ(run({"--module", module, "signon", "alice", "--password-stdin"}), EXIT_REFUSED);
  // Input that ends before any password is a usage error, not a refusal.
  stdin_from("qvhost-run-none.txt", "");
  EXPECT_EQ(run({"--module", module, "signon", "alice", "--password-stdin"}), EXIT_USAGE);
  // Order matters: generation needs the ACEE and ticket that the verification before it obtained
  // through build_acee.
  stdin_from("qvhost-run-serve.txt",
             "{\"op\":\"verify\",\"user\":\"alice\",\"password\":\"good\",\"build_acee\":true}\n"
             "{\"op\":\"generate\",\"user\":\"alice\",\"acee\":1,\"ticket\":1}\n");
  EXPECT_EQ(run({"--module", module, "serve"}), EXIT_OK);
}

}  // namespace
