// SPDX-License-Identifier: Apache-2.0
// pam_qvesm against real PAM (pam_wrapper): its results called directly, and
// whole stacks ("auth sufficient pam_qvesm.so" over pam_matrix) driven by
// pamtester, with passtokens from qvhost and from an independent maker
// (OpenSSL's SHA-1 and base64 over the documented token layout).
#include "../pam/sandbox.h"
#include "redis_server.h"
#include "host/host.h"
#include "passtoken/tables/ticket_layout.h"
#include "tests/proc_state.h"
#include "token_maker.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <security/pam_appl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <fstream>
#include <sstream>
#include <chrono>
#include <string>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

constexpr const char* KEY = "pam-test-key-0123456789-abcdefghijklmnopq";

std::string make_token(const std::string& user, const std::string& group, std::int64_t when,
                       int other_user = 0, const std::string& key = KEY) {
  return token_maker::make(user, group, when, other_user, key);
}

std::string make_token_v2(const std::string& user, const std::string& group, std::int64_t when,
                          int other_user = 0, const std::string& key = KEY) {
  return token_maker::make_v2(user, group, when, other_user, key);
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The host instance of this test program, so it never meets another
// program's blocks, and its shared-memory objects as the host's store names
// them ("/qvhost.<instance>."), removed when the program is done.
const std::string& test_instance() {
  static const std::string name = "pamqvesm-" + std::to_string(getpid());
  return name;
}

void remove_instance_objects(const std::string& instance = test_instance()) {
  const std::string prefix = "qvhost." + instance + ".";
  if (DIR* dir = opendir("/dev/shm")) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) shm_unlink(("/" + name).c_str());
    }
    closedir(dir);
  }
}

// The ticket table's block as the module names it ("#" prefix "-Stubs").
constexpr const char* TICKET_TABLE = "#QV--Stubs";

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


// ---- The system log as pam_wrapper passes it on -----------------------------
//
// pam_wrapper stands in for pam_syslog too: with PAM_WRAPPER_DEBUGLEVEL at 2 or
// more it writes every line a module logs to standard error, as
// "PWRAP_<LEVEL>[<program> (<pid>)] - SYSLOG(<priority>): <text>".

struct SyslogLine {
  int priority;
  std::string text;
};

std::vector<SyslogLine> syslog_lines(const std::string& output) {
  static const std::regex line(R"(SYSLOG\((\d+)\): (.*))");
  std::vector<SyslogLine> out;
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) out.push_back({std::stoi(m[1]), m[2]});
  }
  return out;
}

// The lines one verification leaves about the passtoken offered: the ones
// that say it was accepted or refused.
std::vector<SyslogLine> outcome_lines(const std::vector<SyslogLine>& lines) {
  std::vector<SyslogLine> out;
  for (const SyslogLine& l : lines)
    if (l.text.rfind("passtoken accepted for ", 0) == 0 ||
        l.text.rfind("passtoken refused for ", 0) == 0)
      out.push_back(l);
  return out;
}

std::string shown(const std::vector<SyslogLine>& lines) {
  std::string out;
  for (const SyslogLine& l : lines) out += "  <" + std::to_string(l.priority) + "> " + l.text + "\n";
  return out;
}

// What this process writes to standard error while it lives, pam_wrapper's
// syslog lines among it; standard error is given back when it ends.
class StderrCapture {
 public:
  StderrCapture() : path_(pam_sandbox::dir() + "/stderr.txt") {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    setenv("PAM_WRAPPER_DEBUGLEVEL", "2", 1);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    unsetenv("PAM_WRAPPER_DEBUGLEVEL");
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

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

  static void TearDownTestSuite() { remove_instance_objects(); }

  void SetUp() override {
    pam_sandbox::reset();
    config_ = write_config("qvesm.ini", "Enable = self\nSecret = " + std::string(KEY) + "\n");
  }

  // Private to this user, as a file with a key in it must be.
  static std::string write_config(const std::string& name, const std::string& passtoken_section) {
    const std::string path = pam_sandbox::write_file(
        name, "[Operation]\nPamService = qvesm\n\n[Passtoken]\n" + passtoken_section);
    chmod(path.c_str(), 0600);
    return path;
  }

  // One pam_sm_authenticate for user with text as the answer to the prompt.
  // The group the module put into the PAM environment lands in *group.
  // With rhost, PAM_RHOST is set to it first.
  int authenticate(const std::string& user, const std::string& text,
                   std::vector<std::string> args, std::string* group = nullptr,
                   const char* rhost = nullptr) {
    const struct pam_conv conversation = {answer_all, const_cast<char*>(text.c_str())};
    pam_handle_t* h = nullptr;
    EXPECT_EQ(pam_start("qvesm-direct", user.c_str(), &conversation, &h), PAM_SUCCESS);
    if (h == nullptr) return -1;
    if (rhost != nullptr) {
      EXPECT_EQ(pam_set_item(h, PAM_RHOST, rhost), PAM_SUCCESS);
    }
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

  // One authentication with pam_wrapper's syslog lines taken: its result,
  // everything written to standard error meanwhile and the lines in it.
  struct Logged {
    int result;
    std::string output;
    std::vector<SyslogLine> lines;
  };
  Logged authenticate_logged(const std::string& user, const std::string& text,
                             std::vector<std::string> args, const char* rhost = nullptr) {
    StderrCapture capture;
    const int result = authenticate(user, text, std::move(args), nullptr, rhost);
    std::string output = capture.text();
    std::vector<SyslogLine> lines = syslog_lines(output);
    return {result, std::move(output), std::move(lines)};
  }

  std::string config_arg() const { return "config=" + config_; }
  static std::string instance_arg() { return "instance=" + test_instance(); }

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
      // Version 2 is accepted by default: a version-1 code under its label
      // is a token that does not verify.
      {"version-1 code labelled 2", "alice", "QV-2" + good.substr(4), PAM_AUTH_ERR},
      {"a version there is not", "alice", "QV-3" + good.substr(4), PAM_IGNORE},
      {"another prefix", "alice", "XY-" + good.substr(3), PAM_IGNORE},
  };
  for (const Case& c : cases) {
    std::string group;
    EXPECT_EQ(authenticate(c.user, c.text, {config_arg(), instance_arg()}, &group), c.result)
        << c.name;
    EXPECT_EQ(group, c.result == PAM_SUCCESS ? "ops" : "(unset)") << c.name;
  }
}

TEST_F(PamQvesm, TokensOfOtherUsersOnlyWhereTheConfigurationLetsThemIn) {
  const std::string delegated = make_token("alice", "", now(), 1);
  for (const char* enable : {"any", "yes"}) {
    config_ = write_config("any.ini", std::string("Enable = ") + enable + "\nSecret = " + KEY + "\n");
    std::string group;
    EXPECT_EQ(authenticate("alice", delegated, {config_arg(), instance_arg()}, &group), PAM_SUCCESS)
        << enable;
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
    EXPECT_EQ(authenticate("alice", token, {config_arg(), instance_arg()}), c.result) << c.name;
  }
  EXPECT_EQ(authenticate("alice", token, {"config=" + dir + "/no-such.ini", instance_arg()}),
            PAM_AUTHINFO_UNAVAIL);
  pam_sandbox::write_file("broken.ini", "[Passtoken\nEnable = self\n");
  EXPECT_EQ(authenticate("alice", token, {"config=" + dir + "/broken.ini", instance_arg()}),
            PAM_AUTHINFO_UNAVAIL);
}

TEST_F(PamQvesm, AnInstanceWithoutSharedMemoryIsUnavailable) {
  const std::string token = make_token("alice", "ops", now());
  struct Case {
    const char* name;
    std::string instance_arg;
    std::string text;
    int result;
  } cases[] = {
      {"the test's instance", instance_arg(), token, PAM_SUCCESS},
      // No shared-memory object can have a name that long.
      {"a name too long for a shared-memory object", "instance=" + std::string(300, 'i'), token,
       PAM_AUTHINFO_UNAVAIL},
      {"an empty name", "instance=", token, PAM_AUTHINFO_UNAVAIL},
      // What is no passtoken never needs the instance.
      {"a password with a name too long", "instance=" + std::string(300, 'i'), "alice-secret",
       PAM_IGNORE},
      // Back on a good instance after a bad one.
      {"the test's instance again", instance_arg(), token, PAM_SUCCESS},
  };
  for (const Case& c : cases) {
    std::string group;
    EXPECT_EQ(authenticate("alice", c.text, {config_arg(), c.instance_arg}, &group), c.result)
        << c.name;
    EXPECT_EQ(group, c.result == PAM_SUCCESS ? "ops" : "(unset)") << c.name;
  }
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
    EXPECT_EQ(authenticate("alice", ten_minutes_old, {config_arg(), instance_arg()}), c.result)
        << c.duration;
  }
}

// The settings beyond the key read by the reader the module uses, each
// deciding here as it does in the host: versions, the skew bound, rotation.
TEST_F(PamQvesm, VersionsSkewAndRotationDecideAsInTheModule) {
  const std::string base = std::string("Enable = self\nSecret = ") + KEY + "\n";
  const std::string old_key = "the-key-being-rotated-out-0123456789abcdef";
  const std::string old_base = std::string("Enable = self\nSecret = ") + KEY +
                               "\nPreviousSecret = " + old_key + "\n";
  const std::int64_t t = now();
  struct Case {
    const char* name;
    std::string section;
    std::string user;
    std::string text;
    int result;
  } cases[] = {
      {"version 2 by default", base, "alice", make_token_v2("alice", "ops", t), PAM_SUCCESS},
      {"version 2 for another user", base, "bob", make_token_v2("alice", "ops", t), PAM_AUTH_ERR},
      {"version 2, non-ASCII user", base, "j\xc3\xb6rg", make_token_v2("j\xc3\xb6rg", "", t),
       PAM_SUCCESS},
      {"version 2 expired", base, "alice", make_token_v2("alice", "ops", t - 3600), PAM_AUTH_ERR},
      {"version 2 under 1,2", base + "AcceptVersions = 1,2\n", "alice",
       make_token_v2("alice", "ops", t), PAM_SUCCESS},
      // A version the service does not take makes no passtoken of the text.
      {"version 2 under 1", base + "AcceptVersions = 1\n", "alice",
       make_token_v2("alice", "ops", t), PAM_IGNORE},
      {"version 1 under 1", base + "AcceptVersions = 1\n", "alice",
       make_token("alice", "ops", t), PAM_SUCCESS},
      {"version 1 under 2", base + "AcceptVersions = 2\n", "alice",
       make_token("alice", "ops", t), PAM_IGNORE},
      // Not taken: only the version made (1 here), as the module logs and does.
      {"version 2 under 3", base + "AcceptVersions = 3\n", "alice",
       make_token_v2("alice", "ops", t), PAM_IGNORE},
      {"version 1 under 3", base + "AcceptVersions = 3\n", "alice",
       make_token("alice", "ops", t), PAM_SUCCESS},
      // MaxAhead bounds how far ahead of the clock a token may be stamped.
      {"5 s inside MaxAhead", base + "MaxAhead = 600\n", "alice",
       make_token("alice", "ops", t + 595), PAM_SUCCESS},
      {"5 s past MaxAhead", base + "MaxAhead = 600\n", "alice",
       make_token("alice", "ops", t + 605), PAM_AUTH_ERR},
      {"version 2 past MaxAhead", base + "MaxAhead = 600\n", "alice",
       make_token_v2("alice", "ops", t + 605), PAM_AUTH_ERR},
      {"MaxAhead 0, stamped ahead", base + "MaxAhead = 0\n", "alice",
       make_token("alice", "ops", t + 30), PAM_AUTH_ERR},
      {"no MaxAhead, stamped ahead", base, "alice", make_token("alice", "ops", t + 3600),
       PAM_SUCCESS},
      // Not taken: the smallest bound, 0.
      {"MaxAhead not taken", base + "MaxAhead = 10m\n", "alice",
       make_token("alice", "ops", t + 3600), PAM_AUTH_ERR},
      {"MaxAhead not taken, stamped now", base + "MaxAhead = 10m\n", "alice",
       make_token("alice", "ops", t), PAM_SUCCESS},
      // The previous key verifies until PreviousUntil, and not from then on.
      {"previous key before PreviousUntil", old_base + "PreviousUntil = 2999-01-01T00:00:00Z\n",
       "alice", make_token("alice", "ops", t, 0, old_key), PAM_SUCCESS},
      {"previous key, version 2", old_base + "PreviousUntil = 2999-01-01T00:00:00Z\n", "alice",
       make_token_v2("alice", "ops", t, 0, old_key), PAM_SUCCESS},
      {"current key while rotating", old_base + "PreviousUntil = 2999-01-01T00:00:00Z\n",
       "alice", make_token("alice", "ops", t), PAM_SUCCESS},
      {"previous key after PreviousUntil", old_base + "PreviousUntil = 2000-01-01T00:00:00Z\n",
       "alice", make_token("alice", "ops", t, 0, old_key), PAM_AUTH_ERR},
      {"previous key, PreviousUntil not a UTC time",
       old_base + "PreviousUntil = 2999-01-01 00:00\n", "alice",
       make_token("alice", "ops", t, 0, old_key), PAM_AUTH_ERR},
      {"previous key without PreviousUntil", old_base, "alice",
       make_token("alice", "ops", t, 0, old_key), PAM_AUTH_ERR},
  };
  for (const Case& c : cases) {
    config_ = write_config("settings.ini", c.section);
    std::string group;
    EXPECT_EQ(authenticate(c.user, c.text, {config_arg(), instance_arg()}, &group), c.result)
        << c.name;
  }
  // A rotation one configuration set up is not left in force for the next.
  config_ = write_config("settings.ini", base);
  EXPECT_EQ(authenticate("alice", make_token("alice", "ops", t, 0, old_key),
                         {config_arg(), instance_arg()}),
            PAM_AUTH_ERR);
}

TEST_F(PamQvesm, UseFirstPassNeedsAnEarlierPassword) {
  // An application cannot set PAM_AUTHTOK; no module ran before this one.
  EXPECT_EQ(authenticate("alice", make_token("alice", "", now()),
                         {config_arg(), instance_arg(), "use_first_pass"}),
            PAM_AUTHTOK_RECOVERY_ERR);
  // try_first_pass asks when there is none.
  EXPECT_EQ(authenticate("alice", make_token("alice", "", now()),
                         {config_arg(), instance_arg(), "try_first_pass"}),
            PAM_SUCCESS);
}

TEST_F(PamQvesm, SetcredSucceeds) {
  const struct pam_conv conversation = {answer_all, const_cast<char*>("")};
  pam_handle_t* h = nullptr;
  ASSERT_EQ(pam_start("qvesm-direct", "alice", &conversation, &h), PAM_SUCCESS);
  EXPECT_EQ(setcred_(h, PAM_ESTABLISH_CRED, 0, nullptr), PAM_SUCCESS);
  pam_end(h, PAM_SUCCESS);
}

// "YYYY-MM-DDTHH:MM:SSZ", seconds from now.
std::string utc_in(std::int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(now() + seconds);
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Every text with a passtoken's shape leaves exactly one line, debug or
// not: the outcome, at LOG_NOTICE when accepted and LOG_WARNING when not,
// with user, service, remote host, version, key and the reason in words.
// The token never appears in what the module logs; a password leaves no line.
TEST_F(PamQvesm, EveryOfferedTokenLeavesOneLineInWords) {
  const std::int64_t t = now();
  const std::string old_key = "the-key-being-rotated-out-0123456789abcdef";
  const std::string plain = std::string("Enable = self\nSecret = ") + KEY + "\n";
  const std::string rotating = plain + "PreviousSecret = " + old_key + "\nPreviousUntil = " +
                               utc_in(10 * 86400) + "\n";
  const std::string good = make_token("alice", "logs", t);
  std::string forged = good;
  forged[20] = forged[20] == 'A' ? 'B' : 'A';
  const std::string tail = " rhost=10.0.0.5 version=";
  struct Case {
    const char* name;
    std::string section;
    std::string user;
    std::string text;
    int offers;        // the text is offered this many times; the last is looked at
    int result;
    int priority;      // of the outcome line; 0: there is none
    std::string line;  // the outcome line, service and all
  } cases[] = {
      {"accepted", plain, "alice", good, 1, PAM_SUCCESS, LOG_NOTICE,
       "passtoken accepted for alice: service=qvesm-direct" + tail + "1 key=current"},
      {"accepted, version 2", plain, "alice", make_token_v2("alice", "logs", t), 1, PAM_SUCCESS,
       LOG_NOTICE, "passtoken accepted for alice: service=qvesm-direct" + tail + "2 key=current"},
      {"previous key", rotating, "alice", make_token("alice", "logs", t, 0, old_key), 1,
       PAM_SUCCESS, LOG_NOTICE,
       "passtoken accepted for alice: service=qvesm-direct" + tail + "1 key=previous"},
      {"forged", plain, "alice", forged, 1, PAM_AUTH_ERR, LOG_WARNING,
       "passtoken refused for alice: bad digest; service=qvesm-direct" + tail + "1 key=-"},
      {"another key", plain, "alice", make_token("alice", "logs", t, 0, "not-the-key"), 1,
       PAM_AUTH_ERR, LOG_WARNING,
       "passtoken refused for alice: bad digest; service=qvesm-direct" + tail + "1 key=-"},
      {"expired", plain, "alice", make_token("alice", "logs", t - 3600), 1, PAM_AUTH_ERR,
       LOG_WARNING,
       "passtoken refused for alice: expired; service=qvesm-direct" + tail + "1 key=-"},
      {"another user's token", plain, "bob", good, 1, PAM_AUTH_ERR, LOG_WARNING,
       "passtoken refused for bob: bad digest; service=qvesm-direct" + tail + "1 key=-"},
      {"made by another user", plain, "alice", make_token("alice", "logs", t, 1), 1,
       PAM_AUTH_ERR, LOG_WARNING,
       "passtoken refused for alice: made for another user; service=qvesm-direct" + tail +
           "1 key=current"},
      {"stamped ahead", plain + "MaxAhead = 60\n", "alice", make_token("alice", "logs", t + 600),
       1, PAM_AUTH_ERR, LOG_WARNING,
       "passtoken refused for alice: stamped ahead of the clock; service=qvesm-direct" + tail +
           "1 key=-"},
      {"version not accepted", plain + "AcceptVersions = 1\n", "alice",
       make_token_v2("alice", "logs", t), 1, PAM_IGNORE, LOG_WARNING,
       "passtoken refused for alice: version not accepted; service=qvesm-direct" + tail +
           "2 key=-"},
      // The record this instance makes at the first offer is younger than a
      // token stamped t: the token of these two is stamped after it.
      {"already used", plain + "OneTime = yes\n", "alice", make_token("alice", "twice", t + 5), 2,
       PAM_AUTH_ERR, LOG_WARNING,
       "passtoken refused for alice: already used; service=qvesm-direct" + tail +
           "1 key=current"},
      {"made before the record", plain + "OneTime = yes\n", "alice",
       make_token("alice", "older", t - 5), 1, PAM_AUTH_ERR, LOG_WARNING,
       "passtoken refused for alice: made before the used-passtoken record; "
       "service=qvesm-direct" + tail + "1 key=current"},
      {"no key in force", "Enable = self\n", "alice", good, 1, PAM_AUTHINFO_UNAVAIL, LOG_WARNING,
       "passtoken refused for alice: no key in force; service=qvesm-direct" + tail + "1 key=-"},
      {"passtokens off", "Enable = no\nSecret = x\n", "alice", good, 1, PAM_IGNORE, LOG_WARNING,
       "passtoken refused for alice: passtokens off; service=qvesm-direct" + tail + "1 key=-"},
      {"a password", plain, "alice", "alice-secret", 1, PAM_IGNORE, 0, ""},
  };
  // An instance of its own: the used-token record this process makes here
  // goes with it, and no later test finds this process attached to it.
  const std::string instance = test_instance() + "-logs";
  for (const Case& c : cases) {
    config_ = write_config("logs.ini", c.section);
    Logged logged{};
    for (int i = 0; i < c.offers; ++i)
      logged = authenticate_logged(c.user, c.text, {config_arg(), "instance=" + instance},
                                   "10.0.0.5");
    EXPECT_EQ(logged.result, c.result) << c.name;
    const std::vector<SyslogLine> outcome = outcome_lines(logged.lines);
    if (c.priority == 0) {
      EXPECT_TRUE(logged.lines.empty()) << c.name << ":\n" << shown(logged.lines);
    } else {
      ASSERT_EQ(outcome.size(), 1u) << c.name << ":\n" << shown(logged.lines);
      EXPECT_EQ(outcome[0].priority, c.priority) << c.name;
      EXPECT_EQ(outcome[0].text, c.line) << c.name;
    }
    // Neither the text nor its code part (the block and digest in base64).
    EXPECT_EQ(logged.output.find(c.text), std::string::npos) << c.name << ":\n" << logged.output;
    if (c.text.size() == 47) {
      EXPECT_EQ(logged.output.find(c.text.substr(14, 32)), std::string::npos) << c.name;
    }
  }
  // Back on the suite's instance before this one's names go.
  authenticate("alice", make_token("alice", "back", now()), {config_arg(), instance_arg()});
  remove_instance_objects(instance);
}

// The outcome line's fields come from the PAM items, "-" for one not set;
// a name that holds blanks or control characters cannot fake a field.
TEST_F(PamQvesm, TheOutcomeLineNamesTheRemoteHostOrADash) {
  const std::string sneaky = "alice service=fake";
  struct Case {
    const char* name;
    std::string user;
    const char* rhost;
    std::string line;
  } cases[] = {
      {"no remote host", "alice", nullptr,
       "passtoken accepted for alice: service=qvesm-direct rhost=- version=1 key=current"},
      {"a remote host", "alice", "host.example",
       "passtoken accepted for alice: service=qvesm-direct rhost=host.example version=1 "
       "key=current"},
      {"a blank in the user", sneaky, "10.0.0.5\nforged line",
       "passtoken refused for alice?service=fake: bad digest; service=qvesm-direct "
       "rhost=10.0.0.5?forged?line version=1 key=-"},
  };
  for (const Case& c : cases) {
    const Logged logged = authenticate_logged(c.user, make_token("alice", "field", now()),
                                              {config_arg(), instance_arg()}, c.rhost);
    const std::vector<SyslogLine> outcome = outcome_lines(logged.lines);
    ASSERT_EQ(outcome.size(), 1u) << c.name << ":\n" << shown(logged.lines);
    EXPECT_EQ(outcome[0].text, c.line) << c.name;
  }
}

// With debug the decisions are said in the same words as the outcome line:
// no bare result numbers.
TEST_F(PamQvesm, DebugLinesSayWhyInWords) {
  config_ = write_config("debug.ini", std::string("Enable = self\nSecret = ") + KEY +
                                          "\nAcceptVersions = 1\n");
  const std::regex bare_number(R"(\(\d+\))");
  const std::int64_t t = now();
  for (const std::string& text :
       {make_token("alice", "dbg", t), make_token("alice", "dbg", t - 3600),
        make_token_v2("alice", "dbg", t), std::string("alice-secret")}) {
    const Logged logged =
        authenticate_logged("alice", text, {config_arg(), instance_arg(), "debug"});
    EXPECT_FALSE(logged.lines.empty()) << text.size();
    for (const SyslogLine& l : logged.lines)
      EXPECT_FALSE(std::regex_search(l.text, bare_number)) << l.text;
  }
  const Logged ignored =
      authenticate_logged("alice", make_token_v2("alice", "dbg", t), {config_arg(), instance_arg(), "debug"});
  bool said = false;
  for (const SyslogLine& l : ignored.lines)
    said = said || (l.priority == LOG_DEBUG &&
                    l.text == "passtoken not taken (version not accepted); left to the next module");
  EXPECT_TRUE(said) << shown(ignored.lines);
}

// An option that is not exactly one of the module's refuses every passtoken
// (PAM_AUTHINFO_UNAVAIL) with a LOG_ERR line that names it: a misspelt
// instance= or config= must not check tokens against settings nobody meant.
// A password is still the next module's (PAM_IGNORE).
struct OptionCase {
  const char* name;
  std::vector<std::string> extra;  // after config= and instance=
  std::string named;               // what the LOG_ERR line quotes; empty: the options are good
};

std::vector<OptionCase> option_cases() {
  return {
      {"misspelt instance", {"instnace=foo"}, "\"instnace=foo\""},
      {"misspelt config", {"confg=/etc/qvesm/qvesm.ini"}, "\"confg=/etc/qvesm/qvesm.ini\""},
      {"unknown word", {"nodelay"}, "\"nodelay\""},
      {"a known word in another case", {"DEBUG"}, "\"DEBUG\""},
      {"empty config", {"config="}, "\"config=\""},
      {"empty instance", {"instance="}, "\"instance=\""},
      {"config given twice, differently", {"config=/elsewhere.ini"}, "\"config=/elsewhere.ini\""},
      {"instance given twice, differently", {"instance=other"}, "\"instance=other\""},
      {"the same option twice, alike", {"debug", "debug"}, ""},
  };
}

TEST_F(PamQvesm, OptionsItDoesNotUnderstandRefuseTokensAndNameTheOption) {
  const std::string token = make_token("alice", "opts", now());
  for (const OptionCase& c : option_cases()) {
    std::vector<std::string> args = {config_arg(), instance_arg()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Logged offered = authenticate_logged("alice", token, args);
    int errors = 0;
    for (const SyslogLine& l : offered.lines)
      if (l.priority == LOG_ERR && !c.named.empty() && l.text.find(c.named) != std::string::npos)
        ++errors;
    const std::vector<SyslogLine> outcome = outcome_lines(offered.lines);
    ASSERT_EQ(outcome.size(), 1u) << c.name << ":\n" << shown(offered.lines);
    if (c.named.empty()) {
      EXPECT_EQ(offered.result, PAM_SUCCESS) << c.name;
      EXPECT_EQ(outcome[0].priority, LOG_NOTICE) << c.name;
      continue;
    }
    EXPECT_EQ(offered.result, PAM_AUTHINFO_UNAVAIL) << c.name;
    EXPECT_EQ(errors, 1) << c.name << ":\n" << shown(offered.lines);
    EXPECT_EQ(outcome[0].priority, LOG_WARNING) << c.name;
    EXPECT_EQ(outcome[0].text.find("passtoken refused for alice: module options not understood;"),
              0u)
        << outcome[0].text;

    const Logged password = authenticate_logged("alice", "alice-secret", args);
    EXPECT_EQ(password.result, PAM_IGNORE) << c.name;
    EXPECT_TRUE(outcome_lines(password.lines).empty()) << c.name << ":\n" << shown(password.lines);
  }
}

// ---- Whole stacks through pamtester ---------------------------------------

struct Outcome {
  int status;
  std::string output;
};

// Runs a program with text on its standard input; its exit status and what it
// wrote to standard output and error.
// spawn starts it; finish waits for it.
pid_t spawn(const std::vector<std::string>& command, const std::string& input) {
  const std::string in_path = pam_sandbox::write_file("stdin.txt", input);
  const std::string out_path = pam_sandbox::dir() + "/stdout.txt";
  const pid_t child = fork();
  if (child == 0) {
    if (std::freopen(in_path.c_str(), "r", stdin) == nullptr) _exit(126);
    if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) _exit(126);
    dup2(fileno(stdout), 2);
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

Outcome finish(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  std::ifstream out(pam_sandbox::dir() + "/stdout.txt");
  std::stringstream text;
  text << out.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

Outcome run(const std::vector<std::string>& command, const std::string& input) {
  return finish(spawn(command, input));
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
    matrix_ = pam_matrix_path();
    ASSERT_FALSE(matrix_.empty());
    write_stack(test_instance());
  }

  // The stack of service qvesm-login, with pam_qvesm on that instance and
  // any further options.
  void write_stack(const std::string& instance, const std::string& extra = "") {
    pam_sandbox::write_file("pam.d/qvesm-login",
                            "auth     sufficient " QV_PAM_QVESM_PATH " " + config_arg() +
                                " instance=" + instance + extra + "\n" +
                                "auth     required   " + matrix_ + "\n" +
                                "account  required   pam_permit.so\n");
  }
  std::string matrix_;

  // pam_matrix asks again rather than take the password pam_qvesm got, so
  // the text is typed once for each module that asks.
  pid_t start_pamtester(const std::string& user, const std::string& text) {
    return spawn({QV_PAMTESTER, "-v", "qvesm-login", user, "authenticate"},
                 text + "\n" + text + "\n");
  }
  Outcome pamtester(const std::string& user, const std::string& text) {
    return finish(start_pamtester(user, text));
  }
};

// Under "sufficient" a password still signs on through the next module
// whatever is wrong with pam_qvesm's options; a token does not.
TEST_F(PamQvesmStack, BadOptionsLeavePasswordsToTheNextModule) {
  const std::string token = make_token("alice", "stackopt", now());
  for (const OptionCase& c : option_cases()) {
    std::string extra;
    for (const std::string& word : c.extra) extra += " " + word;
    write_stack(test_instance(), extra);
    const Outcome password = pamtester("alice", "alice-secret");
    EXPECT_EQ(password.status, 0) << c.name << ": " << password.output;
    if (c.named.empty()) continue;
    const Outcome offered = pamtester("alice", token);
    EXPECT_NE(offered.status, 0) << c.name << ": " << offered.output;
  }
}

TEST_F(PamQvesmStack, ATokenFromQvhostSignsOn) {
  const Outcome made = run({QVHOST_PROGRAM, "--module", QV_MODULE_PATH, "--config", config_,
                            "--instance", test_instance(), "signon", "alice", "--password-stdin",
                            "--passtoken"},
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

// The configuration reads as the host reads it, INI dialect and all: the
// host (qvhost with the sign-on module) and pam_qvesm agree on every file.
TEST_F(PamQvesmStack, TheConfigurationReadsAsTheHostReadsIt) {
  const std::string other = "not-the-key-0123456789-abcdefghijklmnopqrs";
  // Each case's token has a group of its own, so no case meets another's.
  struct Case {
    const char* name;
    std::string section;
    bool accepted;
  } cases[] = {
      {"plain", std::string("Enable = self\nSecret = ") + KEY + "\n", true},
      {"a key given twice counts the first time",
       std::string("Enable = self\nSecret = ") + KEY + "\nSecret = " + other + "\n", true},
      {"the later one does not",
       std::string("Enable = self\nSecret = ") + other + "\nSecret = " + KEY + "\n", false},
      {"quotes around a value go", std::string("Enable = \"self\"\nSecret = '") + KEY + "'\n",
       true},
      {"names ignore case", std::string("ENABLE = self\nsecret = ") + KEY + "\n", true},
      {"a repeated section is skipped",
       std::string("Enable = self\nSecret = ") + KEY + "\n[passtoken]\nSecret = " + other + "\n",
       true},
      {"Enable not taken", std::string("Enable = maybe\nSecret = ") + KEY + "\n", false},
      {"MaxAhead refuses", std::string("Enable = self\nSecret = ") + KEY + "\nMaxAhead = 0\n",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    config_ = write_config("dialect.ini", c.section);
    const std::int64_t stamp = std::string(c.name) == "MaxAhead refuses" ? now() + 120 : now();
    const std::string token = make_token("alice", "dial" + std::to_string(n++), stamp);
    const int service = authenticate("alice", token, {config_arg(), instance_arg()});
    EXPECT_EQ(service == PAM_SUCCESS, c.accepted) << c.name << ": " << service;
    const Outcome host = run({QVHOST_PROGRAM, "--module", QV_MODULE_PATH, "--config", config_,
                              "--instance", test_instance(), "signon", "alice",
                              "--passtoken-stdin"},
                             token + "\n");
    EXPECT_EQ(host.status == 0, c.accepted) << c.name << ": " << host.output;
  }
}

qvhost::HostOptions host_options(const std::string& instance, bool remove_on_close) {
  qvhost::HostOptions o;
  o.instance = instance;
  o.remove_shared_on_close = remove_on_close;
  return o;
}

// The passtoken facility's lock is the host's: while a host of the instance
// holds it, a sign-on with a passtoken waits for it.
TEST_F(PamQvesmStack, ATokenCheckWaitsForTheHostsLock) {
  std::string error;
  auto host = qvhost::Host::create(host_options(test_instance(), false), &error);
  ASSERT_NE(host, nullptr) << error;
  ASSERT_EQ(host->lock("#SPT", "Ticket", 6), 0);
  const pid_t child = start_pamtester("alice", make_token("alice", "", now()));
  std::string seen;
  EXPECT_TRUE(proc_state::wait_until_blocked_on_a_lock(child, &seen))
      << "the sign-on did not wait for the lock the host holds: " << seen;
  ASSERT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
  const Outcome r = finish(child);
  EXPECT_EQ(r.status, 0) << r.output;
}

// pam_qvesm uses the instance's ticket table and leaves it to the host: what a
// host put there is still there after a service process came and went.
TEST_F(PamQvesmStack, TheInstancesTicketTableOutlivesAService) {
  // An instance no other process of the test is attached to, so the service
  // process is the last to leave it.
  const std::string instance = test_instance() + "-t";
  write_stack(instance);
  std::string error;
  const std::string mark = "left by the host";
  {
    auto host = qvhost::Host::create(host_options(instance, false), &error);
    ASSERT_NE(host, nullptr) << error;
    void* table = nullptr;
    ASSERT_EQ(host->shared_memory(TICKET_TABLE, TICKET_TABLE_SIZE, &table), 0);
    std::memcpy(static_cast<char*>(table) + TICKET_TABLE_SIZE - mark.size(), mark.data(),
                mark.size());
  }
  const Outcome r = pamtester("alice", make_token("alice", "", now()));
  ASSERT_EQ(r.status, 0) << r.output;
  // This host is the last to leave and takes the instance's names with it.
  auto host = qvhost::Host::create(host_options(instance, true), &error);
  ASSERT_NE(host, nullptr) << error;
  void* table = nullptr;
  ASSERT_EQ(host->shared_memory(TICKET_TABLE, TICKET_TABLE_SIZE, &table), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(table) + TICKET_TABLE_SIZE - mark.size(),
                        mark.size()),
            mark);
}

}  // namespace

namespace {

// One-time use is the instance's: the used-token record is the block the
// host and every pam_qvesm process of the instance share.
class PamQvesmOneTime : public PamQvesmStack {
 protected:
  void SetUp() override {
    PamQvesmStack::SetUp();
    config_ = write_config("once.ini", std::string("Enable = self\nSecret = ") + KEY +
                                           "\nOneTime = yes\n");
    write_stack(test_instance());
    // The record refuses tokens made before it, in its own second too: it is
    // made first (it outlives the host that makes it), and the tokens after.
    const Outcome made = run({QVHOST_PROGRAM, "--module", QV_MODULE_PATH, "--config", config_,
                              "--instance", test_instance(), "init"},
                             "");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::int64_t made_at = now();
    while (now() <= made_at) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // qvhost on the test's instance; the instance's names stay when it ends,
  // as they must while a service is attached to them.
  Outcome qvhost(const std::vector<std::string>& signon, const std::string& input) {
    std::vector<std::string> command = {QVHOST_PROGRAM, "--module", QV_MODULE_PATH, "--config",
                                        config_, "--instance", test_instance(), "--keep-shared",
                                        "signon"};
    command.insert(command.end(), signon.begin(), signon.end());
    return run(command, input);
  }
};

TEST_F(PamQvesmOneTime, ATokenUsedByOneProcessIsRefusedByTheNext) {
  const std::string token = make_token("alice", "once", now());
  const Outcome first = pamtester("alice", token);
  EXPECT_EQ(first.status, 0) << first.output;
  const Outcome second = pamtester("alice", token);
  EXPECT_NE(second.status, 0) << second.output;
  // This process is a third: refused by pam_qvesm itself, not left to the
  // next module.
  EXPECT_EQ(authenticate("alice", token, {config_arg(), instance_arg()}), PAM_AUTH_ERR);
  // A token never used signs on once here too.
  const std::string other = make_token_v2("alice", "once", now());
  EXPECT_EQ(authenticate("alice", other, {config_arg(), instance_arg()}), PAM_SUCCESS);
  EXPECT_EQ(authenticate("alice", other, {config_arg(), instance_arg()}), PAM_AUTH_ERR);
  // Without OneTime the record is not consulted: the same token again.
  config_ = write_config("many.ini", std::string("Enable = self\nSecret = ") + KEY + "\n");
  EXPECT_EQ(authenticate("alice", token, {config_arg(), instance_arg()}), PAM_SUCCESS);
}

TEST_F(PamQvesmOneTime, TheHostAndTheServiceShareTheRecord) {
  // The maker's random bytes are fixed: groups of their own keep these
  // tokens apart from the other tests' of the same second.
  // Used through pam_qvesm first: the host refuses it, by name.
  const std::string token = make_token("alice", "svc1st", now());
  const Outcome service = pamtester("alice", token);
  ASSERT_EQ(service.status, 0) << service.output;
  const Outcome host = qvhost({"alice", "--passtoken-stdin"}, token + "\n");
  EXPECT_NE(host.status, 0) << host.output;
  EXPECT_NE(host.output.find("passtoken already used"), std::string::npos) << host.output;
  const Outcome host_arg = qvhost({"alice", "--with-passtoken", token}, "");
  EXPECT_NE(host_arg.status, 0) << host_arg.output;
  EXPECT_NE(host_arg.output.find("passtoken already used"), std::string::npos)
      << host_arg.output;

  // Used through the host first: pam_qvesm refuses it.
  const std::string second = make_token("alice", "host1st", now());
  const Outcome used = qvhost({"alice", "--passtoken-stdin"}, second + "\n");
  ASSERT_EQ(used.status, 0) << used.output;
  EXPECT_EQ(authenticate("alice", second, {config_arg(), instance_arg()}), PAM_AUTH_ERR);
  const Outcome refused = pamtester("alice", second);
  EXPECT_NE(refused.status, 0) << refused.output;
}

TEST_F(PamQvesmOneTime, ThreadsVerifyingAtOnceShareOnlyTheInstancesLock) {
  // Verifications in one process run side by side, each on a facility of its
  // own: a token every thread offers at the same moment signs on for exactly
  // one of them, and tokens of their own sign on for all.
  constexpr int THREADS = 8;
  const std::string shared = make_token("alice", "race", now());
  std::vector<std::string> own;
  for (int i = 0; i < THREADS; ++i) own.push_back(make_token("alice", "thr" + std::to_string(i), now()));
  std::atomic<int> shared_accepted{0}, shared_refused{0}, own_accepted{0};
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const int r = authenticate("alice", shared, {config_arg(), instance_arg()});
      if (r == PAM_SUCCESS) ++shared_accepted;
      if (r == PAM_AUTH_ERR) ++shared_refused;
      if (authenticate("alice", own[static_cast<std::size_t>(i)], {config_arg(), instance_arg()}) ==
          PAM_SUCCESS)
        ++own_accepted;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared_accepted.load(), 1);
  EXPECT_EQ(shared_refused.load(), THREADS - 1);
  EXPECT_EQ(own_accepted.load(), THREADS);
}

}  // namespace

namespace {

// With UsedStore the record of one-time use is a redis-server of the test's
// own, shared by every instance that names it: the pamtester stack on one
// instance, this process on another, and the host on a third.
class PamQvesmStore : public PamQvesmStack {
 protected:
  void SetUp() override {
    const std::string why = store_.start();
    ASSERT_EQ(why, "") << why;
    // A store in use for a while: its first second lies in the past.
    ASSERT_EQ(store_.command({"SET", "qvesm:epoch", std::to_string(now() - 100)}), "OK");
    PamQvesmStack::SetUp();
    config_ = write_config("store.ini", std::string("Enable = self\nSecret = ") + KEY +
                                            "\nOneTime = yes\nUsedStoreTimeout = 200\n"
                                            "UsedStore = " + store_.tcp_address() + "\n");
    write_stack(test_instance());
  }
  static std::string other_instance() { return "instance=" + test_instance() + "-b"; }
  // Connections the store has open besides the one asking.
  int clients() const {
    const std::string list = store_.command({"CLIENT", "LIST"});
    int lines = 0;
    for (char c : list) lines += c == '\n';
    return lines - 1;  // one line per connection, each ending in '\n', the asker's among them
  }
  RedisServer store_;
};

TEST_F(PamQvesmStore, ATokenIsTakenOnceAcrossInstancesAndTheHost) {
  const std::string token = make_token_v2("alice", "store1", now());
  const Outcome first = pamtester("alice", token);
  EXPECT_EQ(first.status, 0) << first.output;
  // Another instance (another machine's, as far as the store can tell).
  const Logged again = authenticate_logged("alice", token, {config_arg(), other_instance()});
  EXPECT_EQ(again.result, PAM_AUTH_ERR);
  const std::vector<SyslogLine> outcome = outcome_lines(again.lines);
  ASSERT_EQ(outcome.size(), 1u) << shown(again.lines);
  EXPECT_NE(outcome[0].text.find("already used"), std::string::npos) << outcome[0].text;
  // The connection was this authentication's: none is left open after it.
  EXPECT_EQ(clients(), 0) << store_.command({"CLIENT", "LIST"});

  // Used by the host first, on its own instance: refused here.
  const std::string second = make_token_v2("alice", "store2", now());
  const Outcome host = run({QVHOST_PROGRAM, "--module", QV_MODULE_PATH, "--config", config_,
                            "--instance", test_instance() + "-h", "signon", "alice",
                            "--passtoken-stdin"},
                           second + "\n");
  ASSERT_EQ(host.status, 0) << host.output;
  EXPECT_EQ(authenticate("alice", second, {config_arg(), instance_arg()}), PAM_AUTH_ERR);
  remove_instance_objects(test_instance() + "-b");
  remove_instance_objects(test_instance() + "-h");
}

TEST_F(PamQvesmStore, AStoreThatCannotAnswerRefusesTokensAndLeavesPasswords) {
  const std::string token = make_token_v2("alice", "stopped", now());
  store_.pause();
  const auto start = std::chrono::steady_clock::now();
  const Logged refused = authenticate_logged("alice", token, {config_arg(), instance_arg()});
  const auto took = std::chrono::steady_clock::now() - start;
  store_.resume();
  EXPECT_EQ(refused.result, PAM_AUTHINFO_UNAVAIL);
  EXPECT_LT(took, std::chrono::milliseconds(2000));  // the timeout, far from a hang
  bool told = false;
  for (const SyslogLine& l : refused.lines)
    told = told || (l.priority == LOG_ERR &&
                    l.text.find("the used-passtoken store cannot answer") != std::string::npos &&
                    l.text.find("no answer within 200 ms") != std::string::npos);
  EXPECT_TRUE(told) << shown(refused.lines);
  const std::vector<SyslogLine> outcome = outcome_lines(refused.lines);
  ASSERT_EQ(outcome.size(), 1u) << shown(refused.lines);
  EXPECT_NE(outcome[0].text.find("used-passtoken store unavailable"), std::string::npos);
  // The stack goes on to the password module; the token is no password there.
  EXPECT_EQ(pamtester("alice", "alice-secret").status, 0);
  // Back up: the token was never taken, so it signs on now, once.
  EXPECT_EQ(authenticate("alice", token, {config_arg(), instance_arg()}), PAM_SUCCESS);
  EXPECT_EQ(authenticate("alice", token, {config_arg(), instance_arg()}), PAM_AUTH_ERR);

  // Settings that cannot be used refuse every one-time token and say what was seen.
  config_ = write_config("bad-store.ini", std::string("Enable = self\nSecret = ") + KEY +
                                              "\nOneTime = yes\nUsedStore = redis://\n");
  const Logged bad = authenticate_logged("alice", make_token_v2("alice", "badstore", now()),
                                         {config_arg(), instance_arg()});
  EXPECT_EQ(bad.result, PAM_AUTHINFO_UNAVAIL);
  EXPECT_NE(bad.output.find("used-passtoken store not usable: UsedStore \"redis://\""),
            std::string::npos) << bad.output;
}

}  // namespace
