// SPDX-License-Identifier: Apache-2.0
// qvhost asking for passwords at a terminal: a pseudo-terminal stands in for
// the user, answers the prompts and records what the terminal showed.
#include <gtest/gtest.h>
#include "tests/pam_sandbox_limit.h"
#include "tests/proc_state.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <termios.h>
#include <csignal>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Session {
  int status = -1;
  int signal = 0;      // the signal that ended the program, if one did
  bool echo = false;   // whether the terminal echoed again once it ended
  std::string screen;  // everything the terminal showed
};

// Reads from the terminal until `until` appears (or the program ends).
bool read_until(int fd, std::string* screen, const std::string& until) {
  for (;;) {
    if (!until.empty() && screen->find(until) != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return until.empty();
    screen->append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs qvhost on a new terminal; for each prompt, types its answer.
// An answer typed without "\n" when it starts with "!" followed by a signal
// name: "!INT" sends SIGINT, "!TERM", "!HUP" likewise, "!^C" types Ctrl-C.
Session on_terminal(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& dialogue,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    const char* program = QVHOST_PROGRAM) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(121);
  }
  Session s;
  if (pid < 0) return s;
  for (const auto& [prompt, answer] : dialogue) {
    if (!read_until(master, &s.screen, prompt)) break;
    if (answer == "!^C") {
      if (write(master, "\x03", 1) != 1) break;
      continue;
    }
    if (answer.size() > 1 && answer[0] == '!') {
      const int sig = answer == "!INT"    ? SIGINT
                      : answer == "!TERM" ? SIGTERM
                      : answer == "!TSTP" ? SIGTSTP
                      : answer == "!CONT" ? SIGCONT
                                          : SIGHUP;
      kill(pid, sig);
      // Handled before anything more is typed: delivered, and the program
      // stopped or back asleep in its read of the terminal (or ended by it).
      std::string seen;
      const bool handled = proc_state::wait_for(pid, [&](const std::vector<proc_state::Thread>& ts) {
        return !proc_state::pending(pid, sig) &&
               (ts[0].state == 'T' || (ts[0].state == 'S' && ts[0].syscall == SYS_read));
      }, &seen);
      const std::vector<proc_state::Thread> after = proc_state::threads(pid);
      const bool ended = after.empty() || after[0].state == 'Z';
      if (!handled && !ended) ADD_FAILURE() << answer << " was not handled: " << seen;
      continue;
    }
    const std::string line = answer.back() == '\x04' ? answer : answer + "\n";
    if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
  int status = 0;
  pid_t waited = 0;
  // The program's end, then the terminal's mode as it left it (the master
  // side reads the same settings as the program's side).
  for (int i = 0; i < 2000 && waited == 0; ++i) {
    std::string more;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char buffer[256];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) s.screen.append(buffer, static_cast<std::size_t>(n));
    }
    waited = waitpid(pid, &status, WNOHANG);
  }
  if (waited == 0) {
    kill(pid, SIGKILL);
    waited = waitpid(pid, &status, 0);
  }
  termios mode{};
  if (tcgetattr(master, &mode) == 0) s.echo = (mode.c_lflag & ECHO) != 0;
  read_until(master, &s.screen, "");
  close(master);
  if (waited == pid) {
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    s.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return s;
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    NEEDS_PAM_SANDBOX();
    dir = fs::temp_directory_path() / ("qvhost-tty-" + std::to_string(getpid()));
    fs::create_directories(dir / "pam");
    std::ofstream stack(dir / "pam" / "qvtest-permit");
    for (const char* type : {"auth", "account", "password"})
      stack << type << " required " << QVESM_PAM_MODULE_DIR << "/pam_permit.so\n";
    std::ofstream(dir / "q.ini") << "[Operation]\nPamService = qvtest-permit\n";
    if (const passwd* pw = getpwuid(getuid())) me = pw->pw_name;
    env = {{"PAM_WRAPPER", "1"},
           {"PAM_WRAPPER_SERVICE_DIR", (dir / "pam").string()},
           {"LD_PRELOAD", QVESM_PAM_WRAPPER_LIBRARY}};
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    // A qvhost stopped by a signal stays counted in the instance's registry,
    // which no later process then removes: the test takes it away.
    const std::string prefix = "qvhost.tty" + std::to_string(getpid()) + ".";
    for (const auto& entry : fs::directory_iterator("/dev/shm", ignored))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path(), ignored);
  }
  std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{"--instance", "tty" + std::to_string(getpid()), "--log",
                               (dir / "log").string(), "--config", (dir / "q.ini").string(),
                               "signon", me};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  fs::path dir;
  std::string me;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(Terminal, PasswordIsAskedForWithoutEcho) {
  const Session s = on_terminal(args({}), {{"Password for " + me + ": ", "hunter2-secret"}}, env);
  EXPECT_EQ(s.status, 0) << s.screen;
  EXPECT_NE(s.screen.find("verification: 0/0/0 (success)"), std::string::npos) << s.screen;
  EXPECT_EQ(s.screen.find("hunter2-secret"), std::string::npos) << s.screen;
}

TEST_F(Terminal, NewPasswordIsAskedForWithoutEchoToo) {
  const Session s = on_terminal(args({"--new-password"}),
                                {{"Password for " + me + ": ", "old-secret"},
                                 {"New password: ", "new-secret"},
                                 {"Retype new password: ", "new-secret"}},
                                env);
  EXPECT_EQ(s.status, 0) << s.screen;
  EXPECT_NE(s.screen.find("verification: 0/0/4 (success; the password was changed)"),
            std::string::npos)
      << s.screen;
  EXPECT_EQ(s.screen.find("old-secret"), std::string::npos) << s.screen;
  EXPECT_EQ(s.screen.find("new-secret"), std::string::npos) << s.screen;
}

TEST_F(Terminal, EndOfInputAtThePromptIsNoPassword) {
  // Ctrl-D on an empty line, and Ctrl-D after some characters: both cancel,
  // and nothing half-typed is sent as a password.
  for (const char* typed : {"\x04", "half-typ\x04"}) {
    const Session s = on_terminal(args({}), {{"Password for " + me + ": ", typed}}, env);
    EXPECT_EQ(s.status, 2) << s.screen;
    EXPECT_NE(s.screen.find("no password read from the terminal"), std::string::npos) << s.screen;
    EXPECT_EQ(s.screen.find("verification"), std::string::npos) << s.screen;
    EXPECT_TRUE(s.echo);
  }
}

TEST_F(Terminal, MistypedNewPasswordIsNotSent) {
  const Session s = on_terminal(args({"--new-password"}),
                                {{"Password for " + me + ": ", "old-secret"},
                                 {"New password: ", "new-secret"},
                                 {"Retype new password: ", "new-secreT"}},
                                env);
  EXPECT_EQ(s.status, 2) << s.screen;
  EXPECT_NE(s.screen.find("the new passwords differ"), std::string::npos) << s.screen;
  EXPECT_EQ(s.screen.find("verification"), std::string::npos) << s.screen;
}

TEST_F(Terminal, EchoComesBackWhenASignalEndsThePrompt) {
  const struct {
    const char* how;
    int signal;
  } cases[] = {{"!^C", SIGINT}, {"!INT", SIGINT}, {"!TERM", SIGTERM}, {"!HUP", SIGHUP}};
  for (const auto& c : cases) {
    const Session s = on_terminal(args({}), {{"Password for " + me + ": ", c.how}}, env);
    // The signal still ends the program, as it would have without the prompt.
    EXPECT_EQ(s.signal, c.signal) << c.how << "\n" << s.screen;
    EXPECT_TRUE(s.echo) << c.how << ": the terminal was left without echo";
    EXPECT_EQ(s.screen.find("verification"), std::string::npos) << s.screen;
  }
}

// A stop and a continue at the prompt (a stop that the system discards, as
// for a program that leads its own session, included) leave the prompt
// reading with echo off; the password typed after them works and is not shown.
TEST_F(Terminal, StopAndContinueAtThePromptKeepEchoOff) {
  const std::string prompt = "Password for " + me + ": ";
  const Session s = on_terminal(
      args({}), {{prompt, "!TSTP"}, {prompt, "!CONT"}, {prompt, "after-the-stop"}}, env);
  EXPECT_EQ(s.status, 0) << s.screen;
  EXPECT_NE(s.screen.find("verification: 0/0/0 (success)"), std::string::npos) << s.screen;
  EXPECT_EQ(s.screen.find("after-the-stop"), std::string::npos) << s.screen;
  EXPECT_TRUE(s.echo);
}

// vrbusers asks with the same prompt: the same cancel and the same echo.
TEST_F(Terminal, VrbusersPromptCancelsAndRestoresEchoAlike) {
  const std::string users = (dir / "vrbusers.dat").string();
  std::ofstream(users).flush();
  const std::vector<std::string> add{"--file", users, "add", "alice"};
  Session s = on_terminal(add, {{"New password: ", "half\x04"}}, {}, VRBUSERS_PROGRAM);
  EXPECT_EQ(s.status, 2) << s.screen;
  EXPECT_NE(s.screen.find("no password given"), std::string::npos) << s.screen;
  EXPECT_TRUE(s.echo);
  s = on_terminal(add, {{"New password: ", "!^C"}}, {}, VRBUSERS_PROGRAM);
  EXPECT_EQ(s.signal, SIGINT) << s.screen;
  EXPECT_TRUE(s.echo) << "vrbusers left the terminal without echo";
  // Nothing was added either way.
  EXPECT_EQ(std::filesystem::file_size(users), 0u);
}

}  // namespace
