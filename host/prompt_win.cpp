// The console is CONIN$/CONOUT$, so a prompt still reaches the user when the
// standard handles are redirected.
#include "host/prompt.h"

#include "platform/wiped.h"

#include <windows.h>

#include <io.h>

#include <cstring>

namespace qvprompt {

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

SecretRead read_hidden(const char* prompt, std::string& secret) {
  secret.clear();
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return SecretRead::no_terminal;
  DWORD mode = 0;
  // This both proves the handle is a console and saves the mode that is put back at the end.
  if (!GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    return SecretRead::no_terminal;
  }
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  auto say = [out](const char* text) {
    // Without an output console the prompt is skipped and reading still goes on.
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteConsoleA(out, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  };
  // Echo goes off before the prompt is shown. Line input is forced on, so that reads wait for
  // Enter and the user can still edit the line.
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  say(prompt);
  // Stays "ended" unless a whole line arrives, so a failed or empty read leaves the loop as a
  // failure.
  SecretRead result = SecretRead::ended;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadConsoleA(in, &c, 1, &got, nullptr) || got == 0) break;
    if (c == '\n') {
      // Enter arrives as "\r\n": "ab" is held as "ab\r" when the '\n' comes, and the '\r' is
      // dropped here.
      if (!secret.empty() && secret.back() == '\r') secret.pop_back();
      result = SecretRead::ok;
      break;
    }
    secret.push_back(c);
  }
  SetConsoleMode(in, mode);
  // With echo off the user's Enter did not move the cursor.
  say("\r\n");
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  CloseHandle(in);
  // A partly typed secret is not handed back.
  if (result != SecretRead::ok) plat_wipe(secret);
  return result;
}

}  // namespace qvprompt
