// SPDX-License-Identifier: Apache-2.0
// qvhost as its users run it: exit codes and messages of every error, the
// commands against the built module, sign-on through a sandboxed PAM stack
// (pam_wrapper with pam_permit / pam_deny), and serve's JSON lines.
#include "cli_support.h"

#include <qvesm/version.h>

#include <gtest/gtest.h>
#include "tests/pam_sandbox_limit.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstdio>
#include <string_view>
#include <regex>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;


bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qvhost-cli-" + std::to_string(getpid()) + "-" +
                                       std::to_string(std::random_device{}()));
    fs::create_directories(dir / "pam");
    for (const char* outcome : {"permit", "deny"}) {
      std::ofstream stack(dir / "pam" / (std::string("qvtest-") + outcome));
      for (const char* type : {"auth", "account", "password"})
        stack << type << " required " << QVESM_PAM_MODULE_DIR << "/pam_" << outcome << ".so\n";
    }
    // Any other service name falls to "other", which refuses.
    fs::copy_file(dir / "pam" / "qvtest-deny", dir / "pam" / "other");
    instance = "cli" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    if (const passwd* pw = getpwuid(getuid())) me = pw->pw_name;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file of this test's, private to this user, as a file with a key in it
  // must be; a test that wants another mode sets it.
  std::string file(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
    return (dir / name).string();
  }
  // An INI file selecting one of the sandbox's PAM stacks.
  std::string config(const std::string& stack, const std::string& extra = "") {
    return file(stack + ".ini", "[Operation]\nPamService = qvtest-" + stack + "\n" + extra);
  }
  std::vector<std::pair<std::string, std::string>> pam_env() const {
    // Preloading pam_wrapper puts it before a sanitizer runtime; sanitizer
    // builds accept that order here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"PAM_WRAPPER", "1"},
            {"PAM_WRAPPER_SERVICE_DIR", (dir / "pam").string()},
            {"LD_PRELOAD", QVESM_PAM_WRAPPER_LIBRARY},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  }
  // qvhost with this test's instance name and the sandbox's PAM.
  Outcome qvhost(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--instance", instance});
    return run_qvhost(args, input, pam_env());
  }

  fs::path dir;
  std::string instance, me;
  static inline int serial = 0;
};

// ---- Command line and set-up errors --------------------------------------------------

struct ErrorCase {
  std::vector<std::string> args;
  int status;
  const char* message;
};

TEST_F(Cli, ErrorsHaveTheirExitCodesAndSayWhy) {
  const std::string good = file("good.ini", "[Operation]\nType = network\n");
  const std::string bad = file("bad.ini", "[Operation]\nno equals sign here\n");
  const ErrorCase cases[] = {
      {{}, 2, "no command given"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"--frob", "version"}, 2, "unknown option --frob"},
      {{"--module"}, 2, "--module needs a path"},
      {{"--config"}, 2, "--config needs a file"},
      {{"--instance", "", "version"}, 2, "--instance needs a name"},
      {{"init"}, 2, "init needs --config FILE"},
      {{"signon", "--password-stdin"}, 2, "signon needs a user name"},
      {{"--module", (dir / "absent.so").string(), "version"}, 3, "no module file"},
      {{"--module", QVHOST_FAKE_NO_EXPORT, "version"}, 3, "has no export \"qvesm\""},
      {{"--module", QVHOST_FAKE_LEVEL_TWO, "version"}, 3, "returned no descriptor of level 1"},
      {{"--module", (dir / "good.ini").string(), "version"}, 3, "cannot load module"},
      {{"--config", (dir / "absent.ini").string(), "init"}, 4, "cannot read configuration file"},
      {{"--config", bad, "init"}, 4, "is not well formed (line 2)"},
      {{"--log", (dir / "no" / "such" / "dir.log").string(), "--config", good, "init"}, 5,
       "cannot open log file"},
      {{"--config", good, "signon"}, 2, "signon needs a user name"},
      {{"--config", good, "signon", "a", "b"}, 2, "signon takes one user name"},
      {{"--config", good, "signon", "a", "--any"}, 2, "--any goes with --with-passtoken"},
      {{"--config", good, "signon", "a", "--with-passtoken"}, 2, "--with-passtoken needs a passtoken"},
      {{"--config", good, "signon", "a", "--group"}, 2, "--group needs a group name"},
      {{"--config", good, "signon", "a", "--bogus"}, 2, "unknown signon option --bogus"},
      {{"--config", good, "signon", "a", "--with-passtoken", "t", "--password-stdin"}, 2,
       "--with-passtoken replaces the password"},
      {{"--config", good, "serve", "extra"}, 2, "serve takes no arguments"},
  };
  for (const auto& c : cases) {
    const Outcome r = qvhost(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << shown << "\nstderr: " << r.err;
    EXPECT_TRUE(has(r.err, "qvhost: ")) << shown;
  }
}

// Every argument is checked before the module is loaded or started: none of
// these may get as far as the module's "initialized" line.
TEST_F(Cli, ArgumentsAreCheckedBeforeTheModuleStarts) {
  const std::string good = file("good.ini", "[Operation]\nType = network\n");
  const ErrorCase cases[] = {
      {{"version", "extra"}, 2, "version takes no arguments"},
      {{"--config", good, "init", "extra"}, 2, "init takes no arguments"},
      {{"signon"}, 2, "signon needs a user name"},
      {{"signon", "a", "b", "--password-stdin"}, 2, "signon takes one user name"},
      {{"--frob=1", "version"}, 2, "unknown option --frob=1"},
      {{"-x", "version"}, 2, "unknown option -x"},
      {{"version", "--bogus"}, 2, "unknown version option --bogus"},
      {{"--any", "version"}, 2, "--any is an option of signon"},
      {{"signon", "a", "--max-line", "10"}, 2, "--max-line is an option of serve"},
      {{"serve", "--max-line", "0"}, 2, "--max-line needs a size"},
      {{"serve", "--max-line=12Q"}, 2, "--max-line needs a size"},
      {{"serve", "--max-line"}, 2, "--max-line needs a size"},
      {{"signon", "a", "--with-passtoken=t", "--passtoken-stdin"}, 2,
       "either as an argument or on standard input"},
      {{"signon", "a", "--passtoken-stdin", "--password-stdin"}, 2,
       "--passtoken-stdin replaces the password"},
      {{"signon", std::string(64, 'u'), "--password-stdin"}, 2,
       "the user name is 64 bytes long; at most 63"},
      {{"signon", "a", "--group=ninechars", "--password-stdin"}, 2,
       "the group is 9 bytes long; at most 8"},
      {{"--log", "", "version"}, 2, "--log needs a file"},
      {{"--instance", std::string(300, 'i'), "init", "--config", good}, 2, "--instance is too long"},
  };
  for (const auto& c : cases) {
    const Outcome r = qvhost(c.args, "pw\n");
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << shown << "\nstderr: " << r.err;
    EXPECT_FALSE(has(r.err, "QV ESM initialized")) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

// Both spellings of a value, options on either side of the command, and "--".
TEST_F(Cli, OptionsTakeEitherSpellingOnEitherSide) {
  const std::string good = file("good.ini", "[Operation]\nType = network\n");
  const std::vector<std::vector<std::string>> same = {
      {"--config", good, "init"},
      {"--config=" + good, "init"},
      {"init", "--config", good},
      {"init", "--config=" + good},
      {"--config", good, "--", "init"},
  };
  for (const auto& args : same) {
    const Outcome r = qvhost(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << "\n" << r.err;
    EXPECT_EQ(r.out, "esm_init returned 0\n") << args[0];
  }
  // After "--" nothing is an option, so "--help" is a (missing) command.
  const Outcome r = qvhost({"--", "--help"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "unknown command --help")) << r.err;
}

TEST_F(Cli, VersionAndHelpNeedNoModule) {
  const std::string absent = (dir / "absent.so").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--module", absent, "--version"},
        std::vector<std::string>{"--version", "signon"}}) {
    const Outcome r = qvhost(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "qvhost " QVHOST_VERSION "\n");
  }
  for (const char* help : {"-h", "--help"}) {
    const Outcome r = qvhost({"--module", absent, help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_TRUE(has(r.out, "usage: qvhost")) << help;
  }
}

TEST_F(Cli, ConfigurationThatIsNoRegularFileIsRefused) {
  for (const std::string& path : {dir.string(), std::string("/dev/null")}) {
    const Outcome r = qvhost({"--config", path, "init"});
    EXPECT_EQ(r.status, 4) << path;
    EXPECT_TRUE(has(r.err, "is not a regular file")) << r.err;
    EXPECT_TRUE(has(r.err, path)) << r.err;
    EXPECT_FALSE(has(r.err, "QV ESM initialized")) << r.err;
  }
  const Outcome r = qvhost({"--config", (dir / "absent.ini").string(), "init"});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(has(r.err, "No such file or directory")) << r.err;
}

// Output that was asked for and could not be written fails the command (1),
// said on standard error.
TEST_F(Cli, AFailedWriteToStandardOutputIsAnErrorExit) {
  for (const char* command : {"--help", "--version"}) {
    const std::string line = std::string(QVHOST_PROGRAM) + " " + command + " >/dev/full 2>" +
                             (dir / "err").string();
    const int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 1) << command;
    std::ifstream in(dir / "err");
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(has(said, "qvhost: write error on standard output: No space left on device"))
        << said;
  }
}

TEST_F(Cli, HelpListsEveryCommandAndExitCode) {
  const Outcome r = qvhost({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* part : {"usage: qvhost", "version", "init", "signon USER", "serve",
                           "--password-stdin", "--new-password-stdin", "--with-passtoken",
                           "--any", "--passtoken", "6  the module refused"})
    EXPECT_TRUE(has(r.out, part)) << part;
}

TEST_F(Cli, VersionFromTheModuleBesideQvhost) {
  const Outcome r = qvhost({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(QVESM_VERSION_TEXT) + "\n");
}

TEST_F(Cli, InitFromTheSampleConfiguration) {
  const Outcome r = qvhost({"--config", QVESM_EXAMPLE_CONFIG, "init"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "1000 0 QV ESM initialized")) << r.err;
  EXPECT_TRUE(has(r.err, "1002 0 QV ESM exiting")) << r.err;
}

TEST_F(Cli, InitRefusedByTheModuleIsExitOne) {
  const Outcome r = qvhost({"--config", file("t.ini", "[Operation]\nType = batch\n"), "init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "1010 8 Unrecognized logon type specified in configuration")) << r.err;
  EXPECT_TRUE(has(r.err, "qvhost: esm_init returned 4")) << r.err;
  EXPECT_FALSE(has(r.err, "QV ESM initialized"));
}

TEST_F(Cli, LogGoesToTheNamedFile) {
  const std::string log = (dir / "qv.log").string();
  const Outcome r = qvhost({"--log", log, "--config", config("permit"), "init"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.err, "QV ESM initialized"));
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Time and process id first, the same process on both lines.
  EXPECT_TRUE(std::regex_match(all, std::regex(
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z (\\d+) 1000 0 QV ESM initialized\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z \\1 1002 0 QV ESM exiting\n")))
      << all;
}

// The log file is opened by the path rule: what is not a regular file, or is
// a link another user planted where others may write, is refused at once
// with what was seen, and a write that fails is told once and fails the run.
TEST_F(Cli, ALogFileThatCannotBeKeptIsToldAndFailsTheRun) {
  ASSERT_EQ(geteuid(), 0u) << "this test plays another user and must run as root";
  const std::string fifo = (dir / "log.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string target = (dir / "root-only.log").string();
  file("root-only.log", "");
  const std::string planted = (shared / "qv.log").string();
  ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  const struct {
    std::string log;
    const char* said;
  } cases[] = {
      {fifo, "is not a regular file"},
      {"/dev/full", "is not a regular file"},
      {(dir).string(), "is not a regular file"},
      {planted, "is a link owned by uid 65534 in a directory others may write"},
  };
  for (const auto& c : cases) {
    const Outcome r = qvhost({"--log", c.log, "--config", config("permit"), "init"});
    EXPECT_EQ(r.status, 5) << c.log << ": " << r.err;
    EXPECT_TRUE(has(r.err, "cannot open log file " + c.log + ": ")) << r.err;
    EXPECT_TRUE(has(r.err, c.said)) << r.err;
  }
  EXPECT_EQ(fs::file_size(target), 0u) << "nothing was written through the planted link";

  // A log that cannot grow: every line is lost, which is said once, and the
  // run that would have succeeded fails.
  const std::string full = (dir / "full.log").string();
  file("full.log", std::string(65536, 'x'));
  const Outcome r = run_qvhost({"--instance", instance, "--log", full, "--config",
                                config("permit"), "init"},
                               "", pam_env(), 65536);
  EXPECT_EQ(r.status, 5) << r.err;
  const std::string told = "qvhost: writing the log file " + full + " failed";
  EXPECT_TRUE(has(r.err, told)) << r.err;
  EXPECT_EQ(r.err.find(told), r.err.rfind(told)) << "told once: " << r.err;
}

// The configuration is opened by the same rule: a link another user planted
// in a directory others may write is refused, naming its owner; a FIFO is
// refused at once.
TEST_F(Cli, AConfigurationThroughAPlantedLinkIsRefused) {
  ASSERT_EQ(geteuid(), 0u) << "this test plays another user and must run as root";
  const std::string real = config("permit");
  const fs::path shared = dir / "shared-config";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string planted = (shared / "qvesm.ini").string();
  ASSERT_EQ(symlink(real.c_str(), planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  Outcome r = qvhost({"--config", planted, "init"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(has(r.err, "is a link owned by uid 65534 in a directory others may write")) << r.err;
  // The same link of our own is followed.
  ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);
  r = qvhost({"--config", planted, "init"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string fifo = (dir / "config.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  r = qvhost({"--config", fifo, "init"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(has(r.err, "is not a regular file")) << r.err;
}

// ---- signon ------------------------------------------------------------------------

TEST_F(Cli, SignonAcceptedIsExitZero) {
  NEEDS_PAM_SANDBOX();
  const Outcome r = qvhost({"--config", config("permit"), "signon", me, "--password-stdin"}, "pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verification: 0/0/0 (success)\n");
}

TEST_F(Cli, SignonRefusedIsExitSixWithTheCodesMeaning) {
  NEEDS_PAM_SANDBOX();
  const Outcome r = qvhost({"--config", config("deny"), "signon", me, "--password-stdin"}, "wrong\n");
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_EQ(r.out, "verification: 8/8/0 (logon refused)\n");
}

TEST_F(Cli, SignonWithoutADecisionIsNotSuccess) {
  NEEDS_PAM_SANDBOX();
  // The lookup of an account that does not exist fails: the codes stay as
  // the host preset them.
  const Outcome r = qvhost({"--config", config("deny"), "signon", "no-such-user-qv", "--password-stdin"},
                       "pw\n");
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_EQ(r.out, "verification: no decision (the module left the codes as the host set them)\n");
}

TEST_F(Cli, NewPasswordFromTheNextLine) {
  NEEDS_PAM_SANDBOX();
  const Outcome r = qvhost({"--config", config("permit"), "signon", me, "--password-stdin",
                        "--new-password-stdin"},
                       "old\r\nnew\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verification: 0/0/4 (success; the password was changed)\n");
}

TEST_F(Cli, SignonWithoutAConfigurationUsesTheDefaults) {
  NEEDS_PAM_SANDBOX();
  // The default PAM service "qvesm" has no file in the sandbox: "other" refuses.
  const Outcome r = qvhost({"signon", me, "--password-stdin"}, "pw\n");
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_EQ(r.out, "verification: 8/8/0 (logon refused)\n");
  EXPECT_TRUE(has(r.err, "1000 0 QV ESM initialized")) << r.err;
}

TEST_F(Cli, PasswordNeedsATerminalOrStdin) {
  const Outcome r = qvhost({"--config", config("permit"), "signon", me}, "pw\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "no terminal to read the password from (use --password-stdin)")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, EmptyStdinIsNoPassword) {
  Outcome r = qvhost({"--config", config("permit"), "signon", me, "--password-stdin"}, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "no password on standard input")) << r.err;
  r = qvhost({"--config", config("permit"), "signon", me, "--password-stdin", "--new-password-stdin"},
             "old\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "no new password on standard input")) << r.err;
}

TEST_F(Cli, ATextThatIsNoPasstokenOfTheModuleLeavesTheCodes) {
  NEEDS_PAM_SANDBOX();
  const std::string ini = config("permit", "[Passtoken]\nEnable = self\n");
  for (const std::string& token :
       {std::string("short"), std::string(47, 'x'), "QV-2:" + std::string(42, 'x')}) {
    const Outcome r = qvhost({"--config", ini, "signon", me, "--with-passtoken", token});
    EXPECT_EQ(r.status, 6) << token;
    EXPECT_TRUE(has(r.out, "verification: no decision")) << r.out;
  }
}

TEST_F(Cli, PasstokenNeedsPasstokensEnabled) {
  NEEDS_PAM_SANDBOX();
  const Outcome r = qvhost({"--config", config("permit"), "signon", me, "--password-stdin",
                        "--passtoken"},
                       "pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "verification: 0/0/0 (success)"));
  EXPECT_TRUE(has(r.err, "built no ACEE and no ticket")) << r.err;
}

TEST_F(Cli, PasstokenLifeCycleAcrossTwoProcesses) {
  NEEDS_PAM_SANDBOX();
  const std::string ini =
      config("deny", "[Passtoken]\nEnable = self\nSecret = shared between the processes\n");
  const std::string permit =
      config("permit", "[Passtoken]\nEnable = self\nSecret = shared between the processes\n");
  const Outcome made = qvhost({"--config", permit, "signon", me, "--password-stdin", "--passtoken"},
                          "pw\n");
  // A module that serves no passtoken request fails here, not later.
  ASSERT_FALSE(has(made.err, "the module built")) << made.err;
  ASSERT_EQ(made.status, 0) << made.err;
  const auto lines = lines_of(made.out);
  ASSERT_EQ(lines.size(), 3u) << made.out;
  EXPECT_EQ(lines[0], "verification: 0/0/0 (success)");
  EXPECT_EQ(lines[1], "generation: 0/0/0 (success)");
  const std::string token = lines[2];
  ASSERT_EQ(token.size(), 47u);
  EXPECT_EQ(token.substr(0, 5), "QV-1:");
  // Another process, whose PAM stack would refuse any password, takes it.
  const Outcome used = qvhost({"--config", ini, "signon", me, "--with-passtoken", token});
  EXPECT_EQ(used.status, 0) << used.err;
  EXPECT_EQ(used.out, "verification: 0/0/0 (success)\n");
  const Outcome other = qvhost({"--config", ini, "signon", "someone-else", "--with-passtoken", token});
  EXPECT_EQ(other.status, 6);
  EXPECT_EQ(other.out, "verification: 8/104/16 (passtoken does not match (altered, or for another "
                       "user or key))\n");
}

// A key written into a configuration others may read is not used: the
// password still signs on, and no passtoken is made or taken with that key,
// nor with any other in its place.
TEST_F(Cli, KeyInAnOpenConfigurationIsRefusedAndPasstokensFailClosed) {
  NEEDS_PAM_SANDBOX();
  const std::string key = "a key others may read";
  const std::string open_permit = config("permit", "[Passtoken]\nEnable = self\nSecret = " + key + "\n");
  ASSERT_EQ(chmod(open_permit.c_str(), 0644), 0);
  const std::string refusal = "1010 8 Secret in [Passtoken] of " + open_permit +
                              " refused: group or others may read or write the file (mode 0644, "
                              "owner uid " + std::to_string(geteuid()) + ")";
  const Outcome made = qvhost({"--config", open_permit, "signon", me, "--password-stdin",
                               "--passtoken"},
                              "pw\n");
  EXPECT_TRUE(has(made.err, refusal)) << made.err;
  EXPECT_TRUE(has(made.out, "verification: 0/0/0 (success)")) << made.out;
  EXPECT_FALSE(has(made.out, "generation: 0/0/0")) << made.out;
  EXPECT_FALSE(has(made.out, "QV-1:")) << made.out;
  EXPECT_NE(made.status, 0);

  // A token made where the key is private is not taken where it is not.
  const std::string private_permit =
      config("permit", "[Passtoken]\nEnable = self\nSecret = " + key + "\n");
  const Outcome good = qvhost({"--config", private_permit, "signon", me, "--password-stdin",
                               "--passtoken"},
                              "pw\n");
  ASSERT_EQ(good.status, 0) << good.err;
  const std::string token = lines_of(good.out).back();
  ASSERT_EQ(token.size(), 47u) << good.out;
  const std::string open_deny = config("deny", "[Passtoken]\nEnable = self\nSecret = " + key + "\n");
  ASSERT_EQ(chmod(open_deny.c_str(), 0604), 0);
  const Outcome used = qvhost({"--config", open_deny, "signon", me, "--with-passtoken", token});
  EXPECT_EQ(used.status, 6) << used.out;
  EXPECT_FALSE(has(used.out, "verification: 0/0/0")) << used.out;
  EXPECT_TRUE(has(used.err, "(mode 0604, owner uid")) << used.err;
}

// The previous key is refused on its own: the current key, from a private
// key file, still verifies; a token of the previous key does not.
TEST_F(Cli, PreviousKeyInAnOpenConfigurationIsNotAccepted) {
  NEEDS_PAM_SANDBOX();
  const std::string old_key = "the key being rotated out";
  const std::string key_file = file("current.key", "the current key");
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  const std::string old_permit =
      config("permit", "[Passtoken]\nEnable = self\nSecret = " + old_key + "\n");
  const Outcome made_old = qvhost({"--config", old_permit, "signon", me, "--password-stdin",
                                   "--passtoken"},
                                  "pw\n");
  ASSERT_EQ(made_old.status, 0) << made_old.err;
  const std::string old_token = lines_of(made_old.out).back();
  const std::string current_permit =
      config("permit", "[Passtoken]\nEnable = self\nSecretFile = " + key_file + "\n");
  const Outcome made = qvhost({"--config", current_permit, "signon", me, "--password-stdin",
                               "--passtoken"},
                              "pw\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = lines_of(made.out).back();

  const std::string rotating = config(
      "deny", "[Passtoken]\nEnable = self\nSecretFile = " + key_file + "\nPreviousSecret = " +
                  old_key + "\nPreviousUntil = 2099-01-01T00:00:00Z\n");
  // The same file made private takes the old token: the refusal below is the file's mode.
  const Outcome private_old = qvhost({"--config", rotating, "signon", me, "--with-passtoken", old_token});
  ASSERT_EQ(private_old.status, 0) << private_old.err;
  ASSERT_EQ(chmod(rotating.c_str(), 0640), 0);
  const Outcome old_used = qvhost({"--config", rotating, "signon", me, "--with-passtoken", old_token});
  EXPECT_EQ(old_used.status, 6) << old_used.out;
  EXPECT_TRUE(has(old_used.err, "1010 8 PreviousSecret in [Passtoken] of " + rotating +
                                    " refused: group or others may read or write the file (mode 0640"))
      << old_used.err;
  const Outcome used = qvhost({"--config", rotating, "signon", me, "--with-passtoken", token});
  EXPECT_EQ(used.status, 0) << used.err;
}

// A misspelt key is named, with what was meant.
TEST_F(Cli, MisspeltKeyIsNamedAtInit) {
  const std::string ini = config("permit", "[Passtoken]\nEnable = no\nSecretFlie = /etc/qvesm/passtoken.key\n");
  const Outcome r = qvhost({"--config", ini, "init"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "1011 4 unknown key SecretFlie in [Passtoken] of " + ini +
                             " (did you mean SecretFile?)\n"))
      << r.err;
}

std::vector<json> answers(const Outcome& r);  // serve's answers, below

// qvhost's own line for each passtoken it issued and each it checked, with
// the outcome in words: its number is 2000, severity 0 for issued and
// accepted, 4 for refused. The module's lines stay as they are, and no line
// carries a token.
TEST_F(Cli, EveryPasstokenIssuedOrCheckedLeavesAHostLine) {
  NEEDS_PAM_SANDBOX();
  const std::string section = "[Passtoken]\nEnable = self\nSecret = host line key\n";
  const std::string once = config("permit", section + "OneTime = yes\n");
  const std::string v2 = file("v2.ini", "[Operation]\nPamService = qvtest-permit\n" + section +
                                            "TokenVersion = 2\n");
  const std::string only_v1 = file("v1.ini", "[Operation]\nPamService = qvtest-permit\n" +
                                                 section + "AcceptVersions = 1\n");
  const std::string off = file("off.ini", "[Operation]\nPamService = qvtest-permit\n");
  const std::string log = (dir / "host.log").string();
  auto logged = [&](std::vector<std::string> args, const std::string& input = "") {
    fs::remove(log);
    args.insert(args.begin(), {"--keep-shared", "--log", log});
    const Outcome r = qvhost(args, input);
    std::ifstream in(log);
    return std::pair{r, std::string((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>())};
  };
  auto made = [&](const std::string& ini) {
    const auto [r, text] = logged({"--config", ini, "signon", me, "--password-stdin",
                                   "--passtoken"}, "pw\n");
    EXPECT_TRUE(has(text, " 2000 0 passtoken issued for " + me + ": version=")) << text;
    const auto lines = lines_of(r.out);
    return lines.empty() ? std::string() : lines.back();
  };
  const std::string token = made(once);
  ASSERT_EQ(token.size(), 47u) << token;
  const std::string token_v2 = made(v2);
  ASSERT_EQ(token_v2.substr(0, 5), "QV-2:");
  std::string altered = token;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string ini, user, text;
    std::string line;    // qvhost's own, after the time and process id
    std::string module;  // a line of the module's that is there too; empty: none looked for
  } cases[] = {
      {"accepted", once, me, token,
       "2000 0 passtoken accepted for " + me + ": version=1 codes=0/0/0", ""},
      {"already used", once, me, token,
       "2000 4 passtoken refused for " + me + ": already used; version=1 codes=8/104/24",
       "1021 8 Passtoken refused for " + me + ": passtoken already used"},
      {"another user", once, "someone-else", token,
       "2000 4 passtoken refused for someone-else: bad digest; version=1 codes=8/104/16", ""},
      {"altered", once, me, altered,
       "2000 4 passtoken refused for " + me + ": bad digest; version=1 codes=8/104/16", ""},
      {"version not accepted", only_v1, me, token_v2,
       "2000 4 passtoken refused for " + me + ": malformed; version=2 codes=8/104/4", ""},
      {"passtokens off", off, me, token,
       "2000 4 passtoken refused for " + me +
           ": not checked (passtokens off or no key in force); version=1 codes=no decision",
       ""},
  };
  for (const Case& c : cases) {
    const auto [r, text] = logged({"--config", c.ini, "signon", c.user, "--passtoken-stdin"},
                                  c.text + "\n");
    EXPECT_TRUE(has(text, " " + c.line + "\n")) << c.name << ":\n" << text;
    if (!c.module.empty()) {
      EXPECT_TRUE(has(text, " " + c.module + "\n")) << c.name << ":\n" << text;
    }
    EXPECT_FALSE(has(text, c.text)) << c.name << ":\n" << text;
    EXPECT_FALSE(has(text, c.text.substr(14, 32))) << c.name << ":\n" << text;
  }
  // A password is no passtoken: no line of qvhost's.
  const auto [password, text] = logged({"--config", once, "signon", me, "--password-stdin"}, "pw\n");
  EXPECT_EQ(password.status, 0) << password.err;
  EXPECT_FALSE(has(text, " 2000 ")) << text;
  for (const auto& entry : fs::directory_iterator("/dev/shm"))
    if (entry.path().filename().string().rfind("qvhost." + instance + ".", 0) == 0)
      fs::remove(entry.path());
}

// The used-token record outlives the processes of its instance, which the
// ticket table does not: a token made by a process that has ended is good
// once, in the next process, and no more in the one after. An explicit
// removal of the record ends it, and a token made before the new record is
// refused, never taken as new.
TEST_F(Cli, OneTimeRecordOutlivesTheLastProcessUntilRemoved) {
  NEEDS_PAM_SANDBOX();
  const std::string ini =
      config("permit", "[Passtoken]\nEnable = self\nSecret = kept record key\nOneTime = yes\n");
  const auto make_token = [&] {
    const Outcome made =
        qvhost({"--config", ini, "signon", me, "--password-stdin", "--passtoken"}, "pw\n");
    EXPECT_EQ(made.status, 0) << made.err;
    const auto lines = lines_of(made.out);
    return lines.size() == 3 ? lines[2] : std::string();
  };
  const std::string shm = "/dev/shm/qvhost." + instance + ".";
  const std::string record = shm + "m._23QV--Used";
  const std::string token = make_token();
  ASSERT_EQ(token.size(), 47u);
  EXPECT_TRUE(fs::exists(record)) << "the record went with the last process";
  EXPECT_FALSE(fs::exists(shm + "m._23QV--Stubs")) << "the ticket table stayed";
  EXPECT_FALSE(fs::exists(shm + "r")) << "the registry stayed";

  const Outcome first = qvhost({"--config", ini, "signon", me, "--with-passtoken", token});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "verification: 0/0/0 (success)\n");
  const Outcome again = qvhost({"--config", ini, "signon", me, "--with-passtoken", token});
  EXPECT_EQ(again.status, 6);
  EXPECT_EQ(again.out, "verification: 8/104/24 (passtoken already used)\n");

  // A token made now, then the record removed by hand: the next process makes
  // a new record, younger than the token.
  const std::string before = make_token();
  ASSERT_EQ(before.size(), 47u);
  ASSERT_TRUE(fs::remove(record));
  const Outcome older = qvhost({"--config", ini, "signon", me, "--with-passtoken", before});
  EXPECT_EQ(older.status, 6);
  EXPECT_EQ(older.out, "verification: 8/104/36 (passtoken refused: made before the "
                       "used-passtoken record (it may have been used in a record now gone))\n");
  EXPECT_TRUE(has(older.err, "Passtoken refused for " + me +
                                 ": made before the used-passtoken record"))
      << older.err;
  const Outcome replayed = qvhost({"--config", ini, "signon", me, "--with-passtoken", token});
  EXPECT_EQ(replayed.status, 6) << "the token used before the removal stays refused";
  EXPECT_TRUE(has(replayed.out, "8/104/36")) << replayed.out;
  for (const auto& entry : fs::directory_iterator("/dev/shm"))
    if (entry.path().filename().string().rfind("qvhost." + instance + ".", 0) == 0)
      fs::remove(entry.path());
}

// serve says the same on its log, and leaves the module's log of each answer
// to the module: a generation's answer carries no line of qvhost's.
TEST_F(Cli, ServeLogsThePasstokensItIssuedAndChecked) {
  NEEDS_PAM_SANDBOX();
  const std::string ini = config("permit", "[Passtoken]\nEnable = self\nSecret = serve line key\n");
  const std::string user = "\"user\":\"" + me + "\"";
  Outcome r = qvhost({"--config", ini, "serve"},
                     "{\"op\":\"verify\"," + user + ",\"password\":\"pw\",\"build_acee\":true}\n"
                     "{\"op\":\"generate\"," + user + ",\"acee\":1,\"ticket\":1}\n");
  auto a = answers(r);
  ASSERT_EQ(a.size(), 2u) << r.out;
  const std::string token = a[1]["passtoken"];
  EXPECT_FALSE(a[1].contains("log")) << a[1].dump();
  EXPECT_TRUE(has(r.err, "2000 0 passtoken issued for " + me + ": version=1\n")) << r.err;
  EXPECT_FALSE(has(r.err, token)) << r.err;

  r = qvhost({"--config", ini, "serve"},
             "{\"op\":\"verify\"," + user + ",\"passtoken\":\"" + token + "\"}\n"
             "{\"op\":\"verify\",\"user\":\"someone-else\",\"passtoken\":\"" + token + "\"}\n"
             "{\"op\":\"verify\"," + user + ",\"passtoken\":\"not a token\"}\n");
  a = answers(r);
  ASSERT_EQ(a.size(), 3u) << r.out;
  EXPECT_EQ(a[0]["codes"], "0/0/0");
  EXPECT_FALSE(a[0].contains("log")) << a[0].dump();
  EXPECT_TRUE(has(r.err, "2000 0 passtoken accepted for " + me + ": version=1 codes=0/0/0\n"))
      << r.err;
  EXPECT_TRUE(has(r.err, "2000 4 passtoken refused for someone-else: bad digest; version=1 "
                         "codes=8/104/16\n"))
      << r.err;
  // A text without a passtoken's shape was checked by nobody: no line.
  const auto err_lines = lines_of(r.err);
  EXPECT_EQ(std::count_if(err_lines.begin(), err_lines.end(),
                          [](const std::string& l) { return l.rfind("2000 ", 0) == 0; }),
            2)
      << r.err;
  EXPECT_FALSE(has(r.err, token)) << r.err;
}

// With --log syslog qvhost's lines go to the auth facility, as the module's do.
TEST_F(Cli, HostLinesGoToTheAuthFacilityWithLogSyslog) {
  NEEDS_PAM_SANDBOX();
  const std::string ini = config("permit", "[Passtoken]\nEnable = self\nSecret = syslog key\n");
  const std::string captured = (dir / "syslog.txt").string();
  auto env = pam_env();
  for (auto& [name, value] : env)
    if (name == "LD_PRELOAD") value += std::string(":") + QVHOST_SYSLOG_SHIM;
  env.emplace_back("QVESM_SYSLOG_FILE", captured);
  std::vector<std::string> args = {"--instance", instance, "--log", "syslog", "--config", ini,
                                   "signon", me, "--password-stdin", "--passtoken"};
  const Outcome made = run_qvhost(args, "pw\n", env);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = lines_of(made.out).back();
  args = {"--instance", instance, "--log", "syslog", "--config", ini, "signon", "someone-else",
          "--passtoken-stdin"};
  run_qvhost(args, token + "\n", env);
  std::ifstream in(captured);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Facility 4 is auth; priority 6 information, as the sink sends every line below severity 8.
  EXPECT_TRUE(has(text, "4 6 2000 0 passtoken issued for " + me + ": version=1\n")) << text;
  EXPECT_TRUE(has(text, "4 6 2000 4 passtoken refused for someone-else: bad digest; version=1 "
                        "codes=8/104/16\n"))
      << text;
  EXPECT_FALSE(has(text, token)) << text;
}

// The facility's lock object made by another user, with one-time use on: the
// record cannot be opened because of the lock, and the line says so, with
// whose the object is, not that memory could not be had.
TEST_F(Cli, ALockOfAnotherUserIsToldAsSuch) {
  ASSERT_EQ(geteuid(), 0u) << "this test plays another user and must run as root";
  const std::string ini =
      config("permit", "[Passtoken]\nEnable = self\nSecret = lock owner key\nOneTime = yes\n");
  const std::string cell = "/qvhost." + instance + ".l._23SPT_0ATicket";
  const int fd = shm_open(cell.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << cell;
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  const Outcome r = qvhost({"--config", ini, "init"});
  shm_unlink(cell.c_str());
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Could not open the used-passtoken record: the lock \"#SPT\"/\"Ticket\""))
      << r.err;
  EXPECT_TRUE(has(r.err, "65534")) << "the owner is named: " << r.err;
  EXPECT_FALSE(has(r.err, "Could not allocate shared memory for the used-passtoken record"))
      << r.err;
  for (const auto& entry : fs::directory_iterator("/dev/shm"))
    if (entry.path().filename().string().rfind("qvhost." + instance + ".", 0) == 0)
      fs::remove(entry.path());
}

// A lock cell its own user damaged: the request that needed the lock is
// refused with the reason, and no passtoken comes out of it.
TEST_F(Cli, DamagedLockFailsTheRequestInsteadOfRunningUnlocked) {
  NEEDS_PAM_SANDBOX();
  const std::string ini = config("permit", "[Passtoken]\nEnable = self\nSecret = lock test key\n");
  const Outcome first = qvhost({"--keep-shared", "--config", ini, "signon", me, "--password-stdin",
                                "--passtoken"},
                               "pw\n");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string cell = "/dev/shm/qvhost." + instance + ".l._23SPT_0ATicket";
  ASSERT_TRUE(fs::exists(cell)) << "the module took no ticket lock";
  {
    // Scribble over the mutex behind the cell's "initialised" mark.
    std::fstream f(cell, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    const std::string junk(40, '\xFF');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const Outcome r = qvhost({"--config", ini, "signon", me, "--password-stdin", "--passtoken"}, "pw\n");
  // The module installs its key under the lock at start: it cannot, says so,
  // and serves no passtoken request. The password itself needs no lock.
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Passtoken key not installed yet: the lock \"#SPT\"/\"Ticket\" could not "
                         "be taken (result 1: held too long, or damaged); the first request that "
                         "can take the lock installs it"))
      << r.err;
  EXPECT_TRUE(has(r.err, "damaged")) << r.err;
  EXPECT_FALSE(has(r.out, "QV-1:")) << r.out;
  for (const auto& entry : fs::directory_iterator("/dev/shm"))
    if (entry.path().filename().string().rfind("qvhost." + instance + ".", 0) == 0)
      fs::remove(entry.path());
}

// ---- serve -------------------------------------------------------------------------

std::vector<json> answers(const Outcome& r) {
  std::vector<json> out;
  for (const auto& line : lines_of(r.out)) out.push_back(json::parse(line));
  return out;
}

TEST_F(Cli, ServeAnswersEveryLineAndKeepsGoingAfterErrors) {
  const std::string input =
      "{\"op\":\"version\",\"id\":1}\n"
      "\n"
      "not json\n"
      "{\"op\":\"frob\",\"id\":\"x\"}\n"
      "[1,2]\n"
      "{\"id\":2}\n"
      "{\"op\":\"verify\",\"id\":3,\"user\":\"\",\"flags\":2}\n"
      "{\"op\":\"generate\",\"id\":4,\"acee\":99}\n"
      "{\"op\":\"generate\",\"id\":5,\"ticket\":\"one\"}\n"
      "{\"op\":\"release\",\"id\":6,\"passtoken\":\"QV-1:nothing\"}\n"
      "{\"op\":\"verify\",\"id\":7,\"kind\":3}\n"
      "{\"op\":\"verify\",\"id\":8,\"flags\":256}\n"
      "{\"op\":\"verify\",\"id\":10,\"user\":\"u\",\"password\":1234}\n"
      "{\"op\":\"verify\",\"id\":11,\"passtoken\":null}\n"
      "{\"op\":\"version\",\"id\":9}";  // no line end at the very end
  const Outcome r = qvhost({"--config", config("deny"), "serve"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto a = answers(r);
  ASSERT_EQ(a.size(), 14u) << r.out;
  EXPECT_EQ(a[0]["id"], 1);
  EXPECT_EQ(a[0]["ok"], true);
  EXPECT_EQ(a[0]["version"], QVESM_VERSION_TEXT);
  EXPECT_EQ(a[0]["level"], 1);
  EXPECT_EQ(a[1]["ok"], false);
  EXPECT_EQ(a[1]["error"], "not a JSON object");
  EXPECT_EQ(a[2]["id"], "x");
  EXPECT_EQ(a[2]["error"], "unknown op \"frob\"");
  EXPECT_EQ(a[3]["error"], "not a JSON object");
  EXPECT_EQ(a[4]["error"], "no \"op\"");
  EXPECT_EQ(a[5]["codes"], "0/0/0");
  EXPECT_EQ(a[5]["ok"], true);
  EXPECT_EQ(a[5]["rc"], 0);
  EXPECT_EQ(a[6]["error"], "no such acee");
  EXPECT_EQ(a[7]["error"], "no such ticket");
  EXPECT_EQ(a[8]["error"], "no such passtoken held by this process");
  EXPECT_EQ(a[9]["error"], "kinds 3 and 4 are the generate and release ops");
  EXPECT_EQ(a[10]["error"], "\"flags\" is a byte");
  EXPECT_EQ(a[11]["error"], "\"password\" is a text");
  EXPECT_EQ(a[12]["error"], "\"passtoken\" is a text");
  EXPECT_EQ(a[13]["id"], 9);
  for (const auto& one : a) EXPECT_TRUE(one.contains("ok")) << one.dump();
}

// One request says one thing: a key given twice in one object is refused as
// malformed, before anything reaches the module, at any depth.
TEST_F(Cli, ServeRefusesAKeyGivenTwice) {
  const std::string input =
      "{\"op\":\"verify\",\"user\":\"nobody\",\"user\":\"demo\",\"password\":\"pw\"}\n"
      "{\"op\":\"version\",\"op\":\"version\"}\n"
      "{\"op\":\"version\",\"x\":{\"a\":1,\"a\":2}}\n"
      "{\"op\":\"version\",\"x\":{\"a\":1},\"y\":[{\"a\":2},{\"a\":3}]}\n";
  const Outcome r = qvhost({"--config", config("permit"), "serve"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto a = answers(r);
  ASSERT_EQ(a.size(), 4u) << r.out;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i]["ok"], false) << i;
    EXPECT_EQ(a[i]["error"], "a key is given twice in one object") << i;
    EXPECT_FALSE(a[i].contains("codes")) << "nothing reached the module: " << a[i].dump();
  }
  // The same key in different objects is no repetition.
  EXPECT_EQ(a[3]["ok"], true) << a[3].dump();
}

// A large --max-line costs address space, not memory: only the part of the
// line buffer a request filled is wiped, so three small requests leave the
// process small (before, every line wiped, and so touched, the whole buffer).
TEST_F(Cli, ServeWithAHugeLineLimitStaysSmall) {
  const std::string input = "{\"op\":\"version\"}\n{\"op\":\"version\"}\n{\"op\":\"version\"}\n";
  const Outcome r = qvhost({"--config", config("permit"), "serve", "--max-line", "2000M"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(answers(r).size(), 3u) << r.out;
  rusage children {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  // ru_maxrss is the largest of every child waited for so far, in KiB. Under
  // AddressSanitizer its allocator writes the shadow of the whole block when
  // it hands it out (an eighth of it, 250 MiB here), so the bound is wider;
  // touching the block itself, as before, made it 2 GiB either way.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long bound_kib = 1024L * 1024;
#else
  constexpr long bound_kib = 200L * 1024;
#endif
  EXPECT_LT(children.ru_maxrss, bound_kib) << "KiB resident at most";
}

TEST_F(Cli, ServeVerifiesThroughTheModule) {
  NEEDS_PAM_SANDBOX();
  const std::string input =
      "{\"op\":\"verify\",\"user\":\"" + me + "\",\"password\":\"pw\"}\n"
      "{\"op\":\"verify\",\"user\":\"no-such-user-qv\",\"password\":\"pw\"}\n"
      "{\"op\":\"generate\",\"user\":\"" + me + "\"}\n";
  Outcome r = qvhost({"--config", config("deny", "[Passtoken]\nEnable = self\n"), "serve"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  auto a = answers(r);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["codes"], "8/8/0");
  EXPECT_EQ(a[0]["meaning"], "logon refused");
  EXPECT_EQ(a[0]["ok"], false);
  EXPECT_EQ(a[1]["codes"], "no decision");
  EXPECT_FALSE(a[1].contains("rc"));
  EXPECT_EQ(a[1]["ok"], false);
  // Generation without a ticket is refused whether or not this build serves
  // passtokens: never success.
  EXPECT_EQ(a[2]["ok"], false);

  r = qvhost({"--config", config("permit"), "serve"},
             "{\"op\":\"verify\",\"user\":\"" + me + "\",\"password\":\"pw\",\"new_password\":\"n\"}\n");
  a = answers(r);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["codes"], "0/0/4");
  EXPECT_EQ(a[0]["ok"], true);
}

TEST_F(Cli, ServeCarriesThePasstokenLifeCycle) {
  NEEDS_PAM_SANDBOX();
  const std::string ini = config("permit", "[Passtoken]\nEnable = self\nSecret = serve key\n");
  Outcome r = qvhost({"--config", ini, "serve"},
                 "{\"op\":\"verify\",\"user\":\"" + me + "\",\"password\":\"pw\",\"build_acee\":true}\n");
  auto a = answers(r);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["codes"], "0/0/0");
  ASSERT_TRUE(a[0].contains("acee")) << "the module built no ACEE for the passtoken life cycle";
  ASSERT_TRUE(a[0].contains("ticket"));

  const std::string user = "\"user\":\"" + me + "\"";
  r = qvhost({"--config", ini, "serve"},
             "{\"op\":\"verify\"," + user + ",\"password\":\"pw\",\"build_acee\":true}\n"
             "{\"op\":\"generate\"," + user + ",\"acee\":1,\"ticket\":1}\n"
             "{\"op\":\"generate\"," + user + ",\"acee\":1,\"ticket\":1}\n");
  a = answers(r);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(a[1]["codes"], "0/0/0") << a[1].dump();
  // The ticket stays usable for another generation.
  ASSERT_EQ(a[2]["codes"], "0/0/0") << a[2].dump();
  const std::string token = a[1]["passtoken"];
  ASSERT_EQ(token.size(), 47u);

  r = qvhost({"--config", ini, "serve"},
             "{\"op\":\"verify\"," + user + ",\"passtoken\":\"" + token + "\"}\n"
             "{\"op\":\"verify\"," + user + ",\"passtoken\":\"" + token + "\",\"build_acee\":true}\n"
             "{\"op\":\"generate\"," + user + ",\"acee\":1,\"ticket\":1}\n"
             "{\"op\":\"release\",\"passtoken\":\"" + token + "\"}\n");
  a = answers(r);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0]["codes"], "0/0/0");
  EXPECT_EQ(a[1]["codes"], "0/0/0");
  EXPECT_EQ(a[1]["acee"], 1);
  EXPECT_EQ(a[2]["codes"], "0/0/0");
  // Only texts this process was handed can be released.
  EXPECT_EQ(a[3]["error"], "no such passtoken held by this process");
}

}  // namespace

// ---- qvhost's side of the passtoken life cycle, against a scripted module ---------

namespace {

class Scripted : public Cli {
 protected:
  Outcome qvhost(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--module", QVHOST_SCRIPTED_MODULE});
    return Cli::qvhost(args, input);
  }
};

TEST_F(Scripted, SignonPasstokenPrintsTheTokenAndGivesTheTextBack) {
  const Outcome r = qvhost({"signon", "alice", "--group", "staff", "--password-stdin", "--passtoken"},
                           "good\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "verification: 0/0/0 (success)");
  EXPECT_EQ(lines[1], "generation: 0/0/0 (success)");
  const std::string token = lines[2];
  ASSERT_EQ(token.size(), 47u);
  EXPECT_EQ(token.substr(0, 14), "QV-1:staff+++:");
  EXPECT_TRUE(has(r.err, "1001 0 released " + token)) << r.err;

  const Outcome used = qvhost({"signon", "alice", "--with-passtoken", token});
  EXPECT_EQ(used.status, 0) << used.err;
  EXPECT_EQ(used.out, "verification: 0/0/0 (success)\n");
  const Outcome other = qvhost({"signon", "bob", "--with-passtoken", token, "--any"});
  EXPECT_EQ(other.status, 6);
  EXPECT_EQ(other.out, "verification: 8/104/16 (passtoken does not match (altered, or for another "
                       "user or key))\n");
}

TEST_F(Scripted, SignonPasstokenRefusedIsNotPrinted) {
  const Outcome r = qvhost({"signon", "alice", "--password-stdin", "--passtoken"}, "bad\n");
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "verification: 8/8/0 (logon refused)\n");
}

TEST_F(Scripted, ServeKeepsAceesTicketsAndTextsAcrossRequests) {
  const std::string input =
      "{\"op\":\"verify\",\"user\":\"alice\",\"password\":\"good\",\"build_acee\":true}\n"
      "{\"op\":\"verify\",\"user\":\"carol\",\"password\":\"good\",\"build_acee\":true}\n"
      "{\"op\":\"generate\",\"user\":\"alice\",\"acee\":1,\"ticket\":1}\n"
      "{\"op\":\"generate\",\"user\":\"alice\",\"acee\":1}\n"
      "{\"op\":\"generate\",\"user\":\"alice\",\"ticket\":1}\n"
      "{\"op\":\"verify\",\"user\":\"alice\",\"passtoken\":\"TOKEN\"}\n"
      "{\"op\":\"release\",\"passtoken\":\"TOKEN\"}\n"
      "{\"op\":\"release\",\"passtoken\":\"TOKEN\"}\n";
  // The scripted module numbers its texts; the first of a process ends in 1.
  const std::string token = "QV-1:++++++++:alice..................." "00000001:";
  // First the handles, and what becomes of a text still held at the end.
  Outcome r = qvhost({"serve"}, input.substr(0, input.find("{\"op\":\"generate\",\"user\":\"alice\",\"acee\":1}")));
  auto a = answers(r);
  ASSERT_EQ(a.size(), 3u) << r.out;
  EXPECT_EQ(a[0]["acee"], 1);
  EXPECT_EQ(a[0]["ticket"], 1);
  EXPECT_TRUE(has(a[0].dump(), "\"codes\":\"0/0/0\""));
  EXPECT_EQ(a[1]["acee"], 2);
  EXPECT_EQ(a[1]["ticket"], 1);  // the same ticket block is the same handle
  EXPECT_EQ(a[2]["passtoken"], token);
  EXPECT_FALSE(a[2].contains("log"));
  // Held texts are given back when input ends.
  EXPECT_TRUE(has(r.err, "1001 0 released " + token)) << r.err;

  std::string script = input;
  for (std::size_t at; (at = script.find("TOKEN")) != std::string::npos;) script.replace(at, 5, token);
  r = qvhost({"serve"}, script);
  a = answers(r);
  ASSERT_EQ(a.size(), 8u) << r.out;
  ASSERT_EQ(a[2]["passtoken"], token) << a[2].dump();
  EXPECT_EQ(a[3]["codes"], "12/30/1");
  EXPECT_EQ(a[3]["meaning"], "generation requested without a ticket");
  EXPECT_EQ(a[4]["codes"], "12/30/2");
  EXPECT_EQ(a[5]["codes"], "0/0/0");
  EXPECT_FALSE(a[5].contains("ticket"));  // the presented text is no ticket
  EXPECT_EQ(a[6]["codes"], "0/0/0");
  EXPECT_EQ(a[6]["log"][0]["text"], "released " + token);
  EXPECT_EQ(a[7]["error"], "no such passtoken held by this process");
  // Released once only, in the request; nothing left at the end.
  std::size_t count = 0;
  for (std::size_t at = 0; (at = r.err.find("released", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u) << r.err;
}

// serve runs for ever: the ACEEs of the 1024 most recent sign-ons are kept,
// an older one is given back to the host and its handle refused in words.
TEST_F(Scripted, ServeKeepsTheRecentAceesAndGivesBackTheRest) {
  std::string input;
  for (int i = 0; i < 1100; ++i)
    input += "{\"op\":\"verify\",\"user\":\"alice\",\"password\":\"good\",\"build_acee\":true}\n";
  input += "{\"op\":\"generate\",\"user\":\"alice\",\"acee\":1,\"ticket\":1}\n"
           "{\"op\":\"generate\",\"user\":\"alice\",\"acee\":76,\"ticket\":1}\n"
           "{\"op\":\"generate\",\"user\":\"alice\",\"acee\":77,\"ticket\":1}\n"
           "{\"op\":\"generate\",\"user\":\"alice\",\"acee\":1100,\"ticket\":1}\n"
           "{\"op\":\"generate\",\"user\":\"alice\",\"acee\":1101,\"ticket\":1}\n";
  const Outcome r = qvhost({"serve"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto a = answers(r);
  ASSERT_EQ(a.size(), 1105u);
  EXPECT_EQ(a[1099]["acee"], 1100);
  EXPECT_EQ(a[1100]["error"], "acee 1 was given back: serve keeps the 1024 most recent");
  EXPECT_EQ(a[1101]["error"], "acee 76 was given back: serve keeps the 1024 most recent");
  EXPECT_EQ(a[1102]["ok"], true) << a[1102].dump();
  EXPECT_EQ(a[1103]["ok"], true) << a[1103].dump();
  EXPECT_EQ(a[1104]["error"], "no such acee");
}

TEST_F(Scripted, PasstokenFromStandardInput) {
  const std::string token = "QV-1:++++++++:alice..................." "00000001:";
  Outcome r = qvhost({"signon", "alice", "--passtoken-stdin"}, token + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verification: 0/0/0 (success)\n");
  r = qvhost({"signon", "bob", "--passtoken-stdin", "--any"}, token + "\n");
  EXPECT_EQ(r.status, 6) << r.err;
  r = qvhost({"signon", "alice", "--passtoken-stdin"}, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "no passtoken on standard input")) << r.err;
}

// The module fetches each text into a buffer of fixed size; a text that would
// arrive cut short must not be sent at all.
TEST_F(Scripted, TextsThatDoNotFitAreRefusedNeverCut) {
  const struct {
    std::string input;
    int status;
    const char* message;  // null: it reached the module
  } signons[] = {
      {std::string(63, 'p') + "\nnew\n", 6, nullptr},
      {std::string(64, 'p') + "\nnew\n", 2, "the password is 64 bytes long; at most 63"},
      {std::string("good\0evil\nnew\n", 14), 2, "the password holds a NUL character"},
      {"good\n" + std::string(64, 'n') + "\n", 2, "the new password is 64 bytes long"},
      {std::string("good\nne\0w\n", 11), 2, "the new password holds a NUL"},
  };
  for (const auto& c : signons) {
    const Outcome r = qvhost({"signon", "alice", "--password-stdin", "--new-password-stdin"}, c.input);
    EXPECT_EQ(r.status, c.status) << c.input << "\n" << r.err;
    if (c.message != nullptr) {
      EXPECT_TRUE(has(r.err, c.message)) << r.err;
      EXPECT_EQ(r.out, "") << "a refused text must not reach the module";
    } else {
      EXPECT_EQ(r.out, "verification: 8/8/0 (logon refused)\n");
    }
  }

  const std::string long_user(64, 'u'), long_password(64, 'p');
  const std::string input =
      "{\"op\":\"verify\",\"user\":\"alice\\u0000evil\",\"password\":\"good\"}\n"
      "{\"op\":\"verify\",\"user\":\"" + long_user + "\",\"password\":\"good\"}\n"
      "{\"op\":\"verify\",\"user\":\"alice\",\"password\":\"" + long_password + "\"}\n"
      "{\"op\":\"verify\",\"user\":\"alice\",\"password\":\"good\\u0000x\"}\n"
      "{\"op\":\"verify\",\"user\":\"alice\",\"password\":\"good\",\"group\":\"ninechars\"}\n"
      "{\"op\":\"generate\",\"user\":\"" + long_user + "\"}\n"
      "{\"op\":\"verify\",\"user\":\"alice\",\"password\":\"good\",\"build_acee\":\"yes\"}\n"
      "{\"op\":\"verify\",\"user\":\"alice\",\"password\":\"good\",\"any\":1}\n"
      "{\"op\":7}\n"
      "{\"op\":\"verify\",\"user\":\"alice\",\"password\":\"good\"}\n";
  const Outcome r = qvhost({"serve"}, input);
  const auto a = answers(r);
  ASSERT_EQ(a.size(), 10u) << r.out;
  const char* errors[] = {"the user name holds a NUL character",
                          "the user name is 64 bytes long",
                          "the password is 64 bytes long",
                          "the password holds a NUL character",
                          "the group is 9 bytes long",
                          "the user name is 64 bytes long",
                          "\"build_acee\" is true or false",
                          "\"any\" is true or false",
                          "\"op\" is a text"};
  for (std::size_t i = 0; i < std::size(errors); ++i) {
    EXPECT_EQ(a[i]["ok"], false) << a[i].dump();
    EXPECT_TRUE(has(a[i].value("error", ""), errors[i])) << a[i].dump();
    EXPECT_FALSE(a[i].contains("codes")) << "sent to the module: " << a[i].dump();
  }
  EXPECT_EQ(a[9]["codes"], "0/0/0");
}

TEST_F(Scripted, ServeCapsTheLineAndGoesOn) {
  const std::string version = "{\"op\":\"version\"}\n";
  const struct {
    std::vector<std::string> options;
    std::size_t cap;
  } cases[] = {{{"--max-line", "100"}, 100}, {{"--max-line=1K"}, 1024}, {{}, std::size_t{1} << 20}};
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // A line just at the cap is read; one byte more is refused whole.
    const std::string at_cap = "{\"op\":\"version\",\"pad\":\"" + std::string(c.cap - 25, 'x') + "\"}";
    ASSERT_EQ(at_cap.size(), c.cap);
    const std::string over = "{\"op\":\"version\",\"pad\":\"" + std::string(c.cap - 24, 'x') + "\"}";
    const Outcome r = qvhost(args, at_cap + "\n" + over + "\n" + version);
    const auto a = answers(r);
    ASSERT_EQ(a.size(), 3u) << r.err;
    EXPECT_EQ(a[0]["ok"], true) << a[0].dump();
    EXPECT_EQ(a[1]["ok"], false);
    EXPECT_EQ(a[1]["error"], "the request line is longer than " + std::to_string(c.cap) +
                                 " bytes (qvhost serve --max-line)");
    EXPECT_EQ(a[2]["version"], "scripted module");
  }
}

// ---- no password left behind --------------------------------------------------------

// qvhost serve as a child with a pipe at each end, so the test can look into
// its memory while it waits for the next line.
// The names the instance has in /dev/shm.
std::vector<std::string> objects_of_instance(const std::string& name) {
  std::vector<std::string> found;
  const std::string prefix = "qvhost." + name + ".";
  for (const auto& entry : fs::directory_iterator("/dev/shm"))
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(entry.path().filename().string());
  return found;
}

struct Serving {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Serving start_serving(const std::vector<std::string>& args) {
  int to_child[2], from_child[2];
  Serving s;
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return s;
  std::vector<std::string> argv_text{QVHOST_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  s.pid = fork();
  if (s.pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    execv(argv[0], argv.data());
    _exit(121);
  }
  close(to_child[0]);
  close(from_child[1]);
  s.in = to_child[1];
  s.out = from_child[0];
  return s;
}

std::string answer_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Whether any readable mapping of the process holds the bytes.
bool memory_holds(pid_t pid, const std::string& bytes) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (mem < 0) return false;
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    // Regions larger than this are a sanitizer's shadow, never the program's data.
    if (to - from > (std::size_t{256} << 20)) continue;
    // In pieces that overlap by the needle's length, so none is missed at a seam.
    std::string piece(std::size_t{1} << 20, '\0');
    for (unsigned long at = from; !found && at < to;) {
      const std::size_t want = std::min<std::size_t>(piece.size(), to - at);
      const ssize_t n = pread(mem, piece.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      found = std::string_view(piece.data(), static_cast<std::size_t>(n)).find(bytes) != std::string_view::npos;
      if (static_cast<std::size_t>(n) < want || at + want >= to) break;
      at += want - bytes.size();
    }
  }
  close(mem);
  return found;
}

TEST_F(Scripted, ServeKeepsNoPasswordPastTheAnswer) {
  // Built here, so the bytes exist nowhere in qvhost's files.
  const std::string tag = std::to_string(std::random_device{}());
  const std::string password = "pw-" + tag + "-only-in-the-request";
  const std::string new_password = "np-" + tag + "-only-in-the-request";
  const std::string id = "id-" + tag + "-echoed-in-the-answer";
  Serving s = start_serving({"--instance", instance, "--module", QVHOST_SCRIPTED_MODULE, "serve"});
  ASSERT_GT(s.pid, 0);
  const std::string request = "{\"op\":\"verify\",\"id\":\"" + id + "\",\"user\":\"alice\",\"password\":\"" +
                              password + "\",\"new_password\":\"" + new_password + "\"}\n";
  ASSERT_EQ(write(s.in, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string answer = answer_line(s.out);
  EXPECT_TRUE(has(answer, "\"codes\":\"8/8/0\"")) << answer;
  // The answer's own text is still in the output buffer: the search finds
  // what is there.
  EXPECT_TRUE(memory_holds(s.pid, id));
  EXPECT_FALSE(memory_holds(s.pid, password)) << "the password is still in qvhost's memory";
  EXPECT_FALSE(memory_holds(s.pid, new_password)) << "the new password is still in qvhost's memory";
  close(s.in);
  close(s.out);
  int status = 0;
  EXPECT_EQ(waitpid(s.pid, &status, 0), s.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

namespace {

// The instances of this user can be seen and removed: a kept used-token
// record shows, an instance a process is counted in is not removed, and one
// no process holds goes whole, the record with it.
TEST_F(Cli, InstancesAreListedAndOneNoProcessHoldsIsRemoved) {
  const std::string ini =
      config("permit", "[Passtoken]\nEnable = self\nSecret = instances key\nOneTime = yes\n");
  Outcome r = qvhost({"--config", ini, "init"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = qvhost({"instances"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex row("(^|\n)" + instance + " +([0-9]+) +([0-9]+) +([-0-9]+) +kept\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, row)) << r.out;
  EXPECT_EQ(m[2], "1") << "only the record stays when the last process leaves";
  EXPECT_GT(std::stoull(m[3]), 6000000u) << "the record's 6 MiB";
  EXPECT_EQ(m[4], "-") << "no registry is left";

  // A process counted in the instance keeps it.
  Serving s = start_serving({"--instance", instance, "--module", QVHOST_SCRIPTED_MODULE, "serve"});
  ASSERT_GT(s.pid, 0);
  const std::string version = "{\"op\":\"version\"}\n";
  ASSERT_EQ(write(s.in, version.data(), version.size()), static_cast<ssize_t>(version.size()));
  ASSERT_FALSE(answer_line(s.out).empty());
  r = qvhost({"remove"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "instance \"" + instance + "\" is in use: 1 process is counted")) << r.err;
  EXPECT_FALSE(objects_of_instance(instance).empty());
  close(s.in);
  close(s.out);
  int status = 0;
  ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);

  // Once it has ended, the instance goes whole, and then there is none.
  r = qvhost({"remove"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed instance \"" + instance + "\"\n");
  EXPECT_TRUE(objects_of_instance(instance).empty());
  r = qvhost({"remove"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "has no shared objects of this user")) << r.err;
}

}  // namespace
