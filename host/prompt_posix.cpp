// The terminal is /dev/tty, so a prompt still reaches the user when standard
// output goes to a file.
#include "host/prompt.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace qvhost::cli {

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool read_hidden(const char* prompt, std::string* line, std::string* error) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = "no terminal to read the password from (use --password-stdin)";
    return false;
  }
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    *error = "cannot set the terminal's mode";
    return false;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo goes off before the prompt shows, so nothing typed after it is echoed.
  if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
    close(fd);
    *error = "cannot set the terminal's mode";
    return false;
  }
  if (write(fd, prompt, std::strlen(prompt)) < 0) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
    *error = "cannot write to the terminal";
    return false;
  }
  line->clear();
  bool ok = false;
  for (;;) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    line->push_back(c);
  }
  tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  if (!ok && line->empty()) {
    *error = "no password read from the terminal";
    return false;
  }
  return true;
}

}  // namespace qvhost::cli
