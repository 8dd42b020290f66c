// SPDX-License-Identifier: Apache-2.0
// The terminal is /dev/tty, so a prompt still reaches the user when standard
// input or output go elsewhere.
#include "tools/prompt/prompt.h"

#include "platform/memory.h"
#include "platform/wiped.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace qvprompt {

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

long read_raw(std::FILE* in, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = read(fileno(in), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

namespace {

void say(int fd, const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// While a prompt has echo off, the terminal it changed and both its modes,
// for the signal handlers: whatever ends or stops the program at the prompt
// must not leave the user typing blind.
int g_fd = -1;
termios g_saved{}, g_quiet{};
volatile sig_atomic_t g_cancelled = 0;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int stopping_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction g_old[64];

bool in(const int (&list)[4], int sig) {
  for (int s : list)
    if (s == sig) return true;
  return false;
}

void on_signal(int sig) {
  const int saved_errno = errno;
  if (sig == SIGCONT) {
    // Back from a stop (also one by SIGSTOP, which cannot be caught): echo
    // off again before the user goes on typing.
    tcsetattr(g_fd, TCSANOW, &g_quiet);
  } else if (in(ending_signals, sig)) {
    // Echo back on, then let the signal do what it did before the prompt
    // (usually end the program); the prompt itself gives up.
    tcsetattr(g_fd, TCSANOW, &g_saved);
    g_cancelled = 1;
    sigaction(sig, &g_old[sig], nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  } else {
    // A stop: echo on while stopped, off again once continued.
    tcsetattr(g_fd, TCSANOW, &g_saved);
    struct sigaction ours{};
    sigaction(sig, &g_old[sig], &ours);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigaction(sig, &ours, nullptr);
    tcsetattr(g_fd, TCSANOW, &g_quiet);
  }
  errno = saved_errno;
}

// Installs on_signal for every signal that could end or stop the program at
// the prompt and is not ignored; take_back restores what was there.
class Guard {
 public:
  Guard() {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signal interrupts the read
    auto install = [&](int sig) {
      struct sigaction old{};
      if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
      g_old[sig] = old;
      if (sigaction(sig, &action, nullptr) == 0) installed_[count_++] = sig;
    };
    for (int sig : ending_signals) install(sig);
    for (int sig : stopping_signals) install(sig);
    install(SIGCONT);
  }
  ~Guard() {
    for (int i = 0; i < count_; ++i) sigaction(installed_[i], &g_old[installed_[i]], nullptr);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  int installed_[8] = {};
  int count_ = 0;
};

}  // namespace

SecretRead read_hidden(const char* prompt, std::string& secret) {
  plat_wipe(secret);
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SecretRead::no_terminal;
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return SecretRead::no_terminal;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= static_cast<tcflag_t>(ECHONL | ICANON);
  g_fd = fd;
  g_saved = saved;
  g_quiet = quiet;
  g_cancelled = 0;
  SecretRead result = SecretRead::ended;
  // Room for the longest secret, its line end and one byte more, so a
  // longer line shows as a full buffer without a line end.
  char line[SECRET_MAX + 2];
  std::size_t length = 0;
  {
    Guard guard;
    // Echo goes off before the prompt appears, so nothing typed after the
    // prompt is ever shown; what was typed ahead of it is discarded.
    tcsetattr(fd, TCSAFLUSH, &quiet);
    say(fd, prompt);
    for (;;) {
      if (g_cancelled) break;
      const ssize_t n = read(fd, line + length, sizeof line - length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // Ctrl-D on an empty line, or the terminal went away
      length += static_cast<std::size_t>(n);
      if (line[length - 1] == '\n') {
        result = length - 1 > SECRET_MAX ? SecretRead::too_long : SecretRead::ok;
        break;
      }
      if (length < sizeof line) break;  // Ctrl-D after some characters: cancelled
      // Longer than any secret: the rest of the line goes unread.
      result = SecretRead::too_long;
      plat_secure_zero(line, sizeof line);
      length = 0;
      for (;;) {
        const ssize_t m = read(fd, line, sizeof line);
        if (m < 0 && errno == EINTR && !g_cancelled) continue;
        if (m <= 0 || line[m - 1] == '\n') break;
      }
      length = 0;
      break;
    }
    tcsetattr(fd, TCSAFLUSH, &saved);
  }
  g_fd = -1;
  if (result == SecretRead::ok) {
    std::size_t n = length - 1;
    if (n > 0 && line[n - 1] == '\r') --n;
    secret.reserve(SECRET_MAX + 1);
    secret.assign(line, n);
  } else {
    say(fd, "\n");
  }
  plat_secure_zero(line, sizeof line);
  close(fd);
  return result;
}

}  // namespace qvprompt
