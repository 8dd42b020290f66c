// The console is CONIN$/CONOUT$, so a prompt still reaches the user when the
// standard handles are redirected.
#include "host/prompt.h"

#include <windows.h>

#include <io.h>

namespace qvhost::cli {

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

bool read_hidden(const char* prompt, std::string* line, std::string* error) {
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    *error = "no console to read the password from (use --password-stdin)";
    return false;
  }
  DWORD written = 0;
  WriteConsoleA(out, prompt, static_cast<DWORD>(lstrlenA(prompt)), &written, nullptr);
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  line->clear();
  bool ok = false;
  for (;;) {
    char c;
    DWORD n = 0;
    if (!ReadConsoleA(in, &c, 1, &n, nullptr) || n == 0) break;
    if (c == '\r') continue;
    if (c == '\n') {
      ok = true;
      break;
    }
    line->push_back(c);
  }
  SetConsoleMode(in, mode);
  WriteConsoleA(out, "\r\n", 2, &written, nullptr);
  CloseHandle(in);
  CloseHandle(out);
  if (!ok && line->empty()) {
    *error = "no password read from the console";
    return false;
  }
  return true;
}

}  // namespace qvhost::cli
