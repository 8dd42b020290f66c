// pam_qvesm against real PAM (pam_wrapper): its results called directly, and
// whole stacks ("auth sufficient pam_qvesm.so" over pam_matrix) driven by
// pamtester, with passtokens from qvhost and from an independent maker
// (OpenSSL's SHA-1 and base64 over the documented token layout).
#include "../pam/sandbox.h"
#include "token_maker.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* KEY = "pam-test-key-0123456789-abcdefghijklmnopq";

std::string make_token(const std::string& user, const std::string& group, std::int64_t when,
                       int other_user = 0, const std::string& key = KEY) {
  return token_maker::make(user, group, when, other_user, key);
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The conversation of the direct calls: every prompt gets the one answer.
int answer_all(int count, const struct pam_message** messages, struct pam_response** responses,
               void* data) {
  auto* replies = static_cast<pam_response*>(calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
      replies[i].resp = strdup(static_cast<const char*>(data));
  }
  *responses = replies;
  return PAM_SUCCESS;
}

using SmFn = int (*)(pam_handle_t*, int, int, const char**);

class PamQvesm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = dlopen(QV_PAM_QVESM_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    authenticate_ = reinterpret_cast<SmFn>(dlsym(module_, "pam_sm_authenticate"));
    setcred_ = reinterpret_cast<SmFn>(dlsym(module_, "pam_sm_setcred"));
    ASSERT_NE(authenticate_, nullptr);
    ASSERT_NE(setcred_, nullptr);
  }

  void SetUp() override {
    pam_sandbox::reset();
    config_ = write_config("qvesm.ini", "Enable = self\nSecret = " + std::string(KEY) + "\n");
  }

  static std::string write_config(const std::string& name, const std::string& passtoken_section) {
    return pam_sandbox::write_file(name, "[Operation]\nPamService = qvesm\n\n[Passtoken]\n" +
                                             passtoken_section);
  }

  // One pam_sm_authenticate for user with text as the answer to the prompt.
  // The group the module put into the PAM environment lands in *group.
  int authenticate(const std::string& user, const std::string& text,
                   std::vector<std::string> args, std::string* group = nullptr) {
    const struct pam_conv conversation = {answer_all, const_cast<char*>(text.c_str())};
    pam_handle_t* h = nullptr;
    EXPECT_EQ(pam_start("qvesm-direct", user.c_str(), &conversation, &h), PAM_SUCCESS);
    if (h == nullptr) return -1;
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    const int r = authenticate_(h, 0, static_cast<int>(argv.size()), argv.data());
    if (group != nullptr) {
      const char* value = pam_getenv(h, "QVESM_GROUP");
      *group = value != nullptr ? value : "(unset)";
    }
    pam_end(h, r);
    return r;
  }

  std::string config_arg() const { return "config=" + config_; }

  static inline void* module_ = nullptr;
  static inline SmFn authenticate_ = nullptr;
  static inline SmFn setcred_ = nullptr;
  std::string config_;
};

TEST_F(PamQvesm, ResultsForTheTextsAUserMayType) {
  const std::string good = make_token("alice", "ops", now());
  std::string altered = good;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  std::string wrong_fill = good;
  wrong_fill[8] = '-';  // "ops-+++++" is no group a token is made with
  struct Case {
    const char* name;
    std::string user;
    std::string text;
    int result;
  } cases[] = {
      {"fresh token", "alice", good, PAM_SUCCESS},
      {"another user's token", "bob", good, PAM_AUTH_ERR},
      {"altered code", "alice", altered, PAM_AUTH_ERR},
      {"altered fill", "alice", wrong_fill, PAM_AUTH_ERR},
      {"expired", "alice", make_token("alice", "ops", now() - 3600), PAM_AUTH_ERR},
      {"another key", "alice", make_token("alice", "ops", now(), 0, "other-key"), PAM_AUTH_ERR},
      {"made by another user", "alice", make_token("alice", "ops", now(), 1), PAM_AUTH_ERR},
      // Not a passtoken: the next module decides.
      {"plain password", "alice", "alice-secret", PAM_IGNORE},
      {"empty", "alice", "", PAM_IGNORE},
      {"one short", "alice", good.substr(0, 46), PAM_IGNORE},
      {"one long", "alice", good + "x", PAM_IGNORE},
      {"another version", "alice", "QV-2" + good.substr(4), PAM_IGNORE},
      {"another prefix", "alice", "XY-" + good.substr(3), PAM_IGNORE},
  };
  for (const Case& c : cases) {
    std::string group;
    EXPECT_EQ(authenticate(c.user, c.text, {config_arg()}, &group), c.result) << c.name;
    EXPECT_EQ(group, c.result == PAM_SUCCESS ? "ops" : "(unset)") << c.name;
  }
}

TEST_F(PamQvesm, TokensOfOtherUsersOnlyWhereTheConfigurationLetsThemIn) {
  const std::string delegated = make_token("alice", "", now(), 1);
  for (const char* enable : {"any", "yes"}) {
    config_ = write_config("any.ini", std::string("Enable = ") + enable + "\nSecret = " + KEY + "\n");
    std::string group;
    EXPECT_EQ(authenticate("alice", delegated, {config_arg()}, &group), PAM_SUCCESS) << enable;
    EXPECT_EQ(group, "") << enable;
  }
}

TEST_F(PamQvesm, ConfigurationAndKeyProblemsAreUnavailableNeverOpen) {
  const std::string token = make_token("alice", "ops", now());
  const std::string dir = pam_sandbox::dir();
  const std::string good_file = pam_sandbox::write_file("key.bin", KEY);
  chmod(good_file.c_str(), 0600);
  const std::string open_file = pam_sandbox::write_file("open.key", KEY);
  chmod(open_file.c_str(), 0644);
  const std::string empty_file = pam_sandbox::write_file("empty.key", "");
  chmod(empty_file.c_str(), 0600);
  const std::string big_file = pam_sandbox::write_file("big.key", std::string(64 * 1024 + 1, 'k'));
  chmod(big_file.c_str(), 0600);
  mkdir((dir + "/keydir").c_str(), 0700);
  struct Case {
    const char* name;
    std::string section;  // null text: no configuration file at all
    int result;
  } cases[] = {
      {"key file 0600", "Enable = self\nSecretFile = " + good_file + "\n", PAM_SUCCESS},
      {"no key at all", "Enable = self\n", PAM_AUTHINFO_UNAVAIL},
      {"empty Secret", "Enable = self\nSecret =\n", PAM_AUTHINFO_UNAVAIL},
      {"missing key file", "Enable = self\nSecretFile = " + dir + "/none.key\n",
       PAM_AUTHINFO_UNAVAIL},
      // A key file that fails is not replaced by the inline key.
      {"key file others can read",
       "Enable = self\nSecretFile = " + open_file + "\nSecret = " + KEY + "\n",
       PAM_AUTHINFO_UNAVAIL},
      {"empty key file", "Enable = self\nSecretFile = " + empty_file + "\n", PAM_AUTHINFO_UNAVAIL},
      {"key file over 64 KiB", "Enable = self\nSecretFile = " + big_file + "\n",
       PAM_AUTHINFO_UNAVAIL},
      {"key file a directory", "Enable = self\nSecretFile = " + dir + "/keydir\n",
       PAM_AUTHINFO_UNAVAIL},
      {"passtokens off", "Enable = no\nSecret = " + std::string(KEY) + "\n", PAM_IGNORE},
      {"no Enable", "Secret = " + std::string(KEY) + "\n", PAM_IGNORE},
  };
  for (const Case& c : cases) {
    config_ = write_config("case.ini", c.section);
    EXPECT_EQ(authenticate("alice", token, {config_arg()}), c.result) << c.name;
  }
  EXPECT_EQ(authenticate("alice", token, {"config=" + dir + "/no-such.ini"}),
            PAM_AUTHINFO_UNAVAIL);
  pam_sandbox::write_file("broken.ini", "[Passtoken\nEnable = self\n");
  EXPECT_EQ(authenticate("alice", token, {"config=" + dir + "/broken.ini"}),
            PAM_AUTHINFO_UNAVAIL);
}

TEST_F(PamQvesm, DurationBoundsTheTokensAge) {
  const std::string ten_minutes_old = make_token("alice", "ops", now() - 600);
  struct Case {
    const char* duration;
    int result;
  } cases[] = {
      {"3600", PAM_SUCCESS},
      {"86400", PAM_SUCCESS},
      {"300", PAM_AUTH_ERR},
      // Not plain seconds in 1..86400: the default of 60 seconds.
      {"86401", PAM_AUTH_ERR},
      {"1e4", PAM_AUTH_ERR},
      {"-3600", PAM_AUTH_ERR},
  };
  for (const Case& c : cases) {
    config_ = write_config("duration.ini", std::string("Enable = self\nSecret = ") + KEY +
                                               "\nDuration = " + c.duration + "\n");
    EXPECT_EQ(authenticate("alice", ten_minutes_old, {config_arg()}), c.result) << c.duration;
  }
}

TEST_F(PamQvesm, UseFirstPassNeedsAnEarlierPassword) {
  // An application cannot set PAM_AUTHTOK; no module ran before this one.
  EXPECT_EQ(authenticate("alice", make_token("alice", "", now()), {config_arg(), "use_first_pass"}),
            PAM_AUTHTOK_RECOVERY_ERR);
  // try_first_pass asks when there is none.
  EXPECT_EQ(authenticate("alice", make_token("alice", "", now()), {config_arg(), "try_first_pass"}),
            PAM_SUCCESS);
}

TEST_F(PamQvesm, SetcredSucceeds) {
  const struct pam_conv conversation = {answer_all, const_cast<char*>("")};
  pam_handle_t* h = nullptr;
  ASSERT_EQ(pam_start("qvesm-direct", "alice", &conversation, &h), PAM_SUCCESS);
  EXPECT_EQ(setcred_(h, PAM_ESTABLISH_CRED, 0, nullptr), PAM_SUCCESS);
  pam_end(h, PAM_SUCCESS);
}

// ---- Whole stacks through pamtester ---------------------------------------

struct Outcome {
  int status;
  std::string output;
};

// Runs a program with text on its standard input; its exit status and what it
// wrote to standard output and error.
Outcome run(const std::vector<std::string>& command, const std::string& input) {
  const std::string in_path = pam_sandbox::write_file("stdin.txt", input);
  const std::string out_path = pam_sandbox::dir() + "/stdout.txt";
  const pid_t child = fork();
  if (child == 0) {
    std::freopen(in_path.c_str(), "r", stdin);
    std::freopen(out_path.c_str(), "w", stdout);
    dup2(fileno(stdout), 2);
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::ifstream out(out_path);
  std::stringstream text;
  text << out.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// The pam_matrix path the sandbox put into its own service file.
std::string pam_matrix_path() {
  std::ifstream in(pam_sandbox::dir() + "/pam.d/qvesm");
  for (std::string word; in >> word;)
    if (word.size() > 13 && word.compare(word.size() - 13, 13, "pam_matrix.so") == 0) return word;
  return {};
}

class PamQvesmStack : public PamQvesm {
 protected:
  void SetUp() override {
    PamQvesm::SetUp();
    const std::string matrix = pam_matrix_path();
    ASSERT_FALSE(matrix.empty());
    pam_sandbox::write_file("pam.d/qvesm-login",
                            "auth     sufficient " QV_PAM_QVESM_PATH " " + config_arg() + "\n" +
                                "auth     required   " + matrix + "\n" +
                                "account  required   pam_permit.so\n");
  }

  // pam_matrix asks again rather than take the password pam_qvesm got, so
  // the text is typed once for each module that asks.
  Outcome pamtester(const std::string& user, const std::string& text) {
    return run({QV_PAMTESTER, "-v", "qvesm-login", user, "authenticate"},
               text + "\n" + text + "\n");
  }
};

TEST_F(PamQvesmStack, ATokenFromQvhostSignsOn) {
  const Outcome made = run({QVHOST_PROGRAM, "--module", QV_MODULE_PATH, "--config", config_, "signon",
                        "alice", "--password-stdin", "--passtoken"},
                       "alice-secret\n");
  ASSERT_EQ(made.status, 0) << made.output;
  std::string token;
  std::istringstream lines(made.output);
  for (std::string line; std::getline(lines, line);)
    if (line.size() == 47 && line.compare(0, 5, "QV-1:") == 0) token = line;
  ASSERT_FALSE(token.empty()) << made.output;

  const Outcome accepted = pamtester("alice", token);
  EXPECT_EQ(accepted.status, 0) << accepted.output;
  // The token is alice's alone; for bob it is neither a token nor his password.
  const Outcome refused = pamtester("bob", token);
  EXPECT_NE(refused.status, 0) << refused.output;
}

TEST_F(PamQvesmStack, WhatIsNotAGoodTokenIsLeftToTheNextModule) {
  const std::string good = make_token("alice", "", now());
  std::string altered = good;
  altered[30] = altered[30] == 'z' ? 'y' : 'z';
  struct Case {
    const char* name;
    std::string user;
    std::string text;
    bool signs_on;
  } cases[] = {
      {"independently made token", "alice", good, true},
      {"password, checked by pam_matrix", "alice", "alice-secret", true},
      {"another user's password", "alice", "bob-secret", false},
      {"garbage", "alice", "garbage", false},
      {"altered token", "alice", altered, false},
      {"expired token", "alice", make_token("alice", "", now() - 3600), false},
      {"another user's token", "bob", good, false},
  };
  for (const Case& c : cases) {
    const Outcome r = pamtester(c.user, c.text);
    EXPECT_EQ(r.status == 0, c.signs_on) << c.name << ": " << r.output;
  }
}

}  // namespace
