// The terminal is /dev/tty, so a prompt still reaches the user when standard
// input or output go elsewhere.
#include "host/prompt.h"

#include "platform/wiped.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace qvprompt {

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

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

}  // namespace

SecretRead read_hidden(const char* prompt, std::string& secret) {
  secret.clear();
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SecretRead::no_terminal;
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return SecretRead::no_terminal;
  }
  // Echo goes off before the prompt appears, so nothing typed after the
  // prompt is ever shown; what was typed ahead of it is discarded.
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= static_cast<tcflag_t>(ECHONL | ICANON);
  tcsetattr(fd, TCSAFLUSH, &quiet);
  say(fd, prompt);
  SecretRead result = SecretRead::ended;
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      if (!secret.empty() && secret.back() == '\r') secret.pop_back();
      result = SecretRead::ok;
      break;
    }
    secret.push_back(c);
  }
  tcsetattr(fd, TCSAFLUSH, &saved);
  if (result != SecretRead::ok) say(fd, "\n");
  close(fd);
  if (result != SecretRead::ok) plat_wipe(secret);
  return result;
}

}  // namespace qvprompt
