/*
 * Reads one password line from standard input or the terminal into the caller's string. Both ways
 * pass characters singly to take, which decides when the line is over. The terminal reader has a
 * Windows and a POSIX form; each saves the terminal mode, turns echo off, prompts, reads, restores
 * the mode and wipes partial text on failure. After ok, wiping the secret is up to the caller.
 */
#include "secret_input.h"

#include "platform/memory.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vrbusers {

void wipe(std::string& secret) {
  // Must come before clear, which sets the size to 0 and would leave nothing to overwrite.
  plat_secure_zero(secret.data(), secret.size());
  secret.clear();
}

namespace {

// Appends c unless it ends the line; true when the line has ended.
bool take(std::string& secret, char c) {
  if (c == '\n') {
    // Only the one carriage return right before the line feed goes: "abc\r\n" gives "abc", while
    // one elsewhere stays in the secret.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return true;
  }
  secret.push_back(c);
  return false;
}

}  // namespace

SecretRead read_secret_from_stdin(std::string& secret) {
  secret.clear();
  // An int, so that the byte 0xFF stays distinct from EOF.
  int c;
  while ((c = std::getchar()) != EOF) {
    if (take(secret, static_cast<char>(c))) return SecretRead::ok;
  }
  // A last line without a line end still counts; nothing at all does not.
  if (std::ferror(stdin) || secret.empty()) {
    wipe(secret);
    return SecretRead::ended;
  }
  return SecretRead::ok;
}

#ifdef _WIN32

SecretRead read_secret_from_terminal(const char* prompt, std::string& secret) {
  secret.clear();
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return SecretRead::no_terminal;
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    return SecretRead::no_terminal;
  }
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  auto say = [out](const char* text) {
    // Without an output console the read still goes on, only with no prompt shown.
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteConsoleA(out, text, static_cast<DWORD>(std::char_traits<char>::length(text)), &written,
                  nullptr);
  };
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  say(prompt);
  SecretRead result = SecretRead::ended;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadConsoleA(in, &c, 1, &got, nullptr) || got == 0) break;
    if (take(secret, c)) {
      result = SecretRead::ok;
      break;
    }
  }
  SetConsoleMode(in, mode);
  // Enter was not echoed, so the cursor is moved to a new line here whatever the result.
  say("\r\n");
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  CloseHandle(in);
  if (result != SecretRead::ok) wipe(secret);
  return result;
}

#else

SecretRead read_secret_from_terminal(const char* prompt, std::string& secret) {
  secret.clear();
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SecretRead::no_terminal;
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return SecretRead::no_terminal;
  }
  auto say = [fd](const char* text) {
    std::size_t length = std::char_traits<char>::length(text);
    while (length > 0) {
      ssize_t n = write(fd, text, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text += n;
      length -= static_cast<std::size_t>(n);
    }
  };
  // Echo goes off before the prompt appears, so nothing typed after the
  // prompt is ever shown; what was typed ahead of it is discarded.
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ICANON leaves line editing to the terminal and holds back the text until the line is complete;
  // ECHONL still shows the Enter.
  quiet.c_lflag |= static_cast<tcflag_t>(ECHONL | ICANON);
  tcsetattr(fd, TCSAFLUSH, &quiet);
  say(prompt);
  SecretRead result = SecretRead::ended;
  for (;;) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Unlike on standard input, text without a line end does not count: Ctrl-D after some
    // characters only delivers them, and a second one gives 0 and ends the read.
    if (n <= 0) break;
    if (take(secret, c)) {
      result = SecretRead::ok;
      break;
    }
  }
  tcsetattr(fd, TCSAFLUSH, &saved);
  // After ok, ECHONL has already moved the cursor to a new line.
  if (result != SecretRead::ok) say("\n");
  close(fd);
  if (result != SecretRead::ok) wipe(secret);
  return result;
}

#endif

}  // namespace vrbusers
