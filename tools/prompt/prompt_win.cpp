// SPDX-License-Identifier: Apache-2.0
// The console is CONIN$/CONOUT$, so a prompt still reaches the user when the
// standard handles are redirected.
#include "tools/prompt/prompt.h"

#include "platform/memory.h"
#include "platform/wiped.h"

#include <windows.h>

#include <io.h>

#include <cstring>

namespace qvprompt {

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

long read_raw(std::FILE* in, void* buffer, std::size_t size) {
  const unsigned chunk = size > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<unsigned>(size);
  return _read(_fileno(in), buffer, chunk);
}

namespace {

// While a prompt has echo off, the console and its mode before, for the
// control handler: Ctrl-C, Ctrl-Break or closing the window at the prompt
// must not leave the console without echo.
HANDLE volatile g_in = INVALID_HANDLE_VALUE;
DWORD volatile g_mode = 0;

BOOL WINAPI on_control(DWORD) {
  if (g_in != INVALID_HANDLE_VALUE) SetConsoleMode(g_in, g_mode);
  return FALSE;  // and on to the default handling, which ends the program
}

}  // namespace

SecretRead read_hidden(const char* prompt, std::string& secret) {
  plat_wipe(secret);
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
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteConsoleA(out, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  };
  g_mode = mode;
  g_in = in;
  SetConsoleCtrlHandler(on_control, TRUE);
  // Echo goes off before the prompt appears, so nothing typed after it shows.
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                         ENABLE_PROCESSED_INPUT);
  say(prompt);
  char line[SECRET_MAX + 3];  // the secret, "\r\n" and one byte more
  DWORD length = 0;
  SecretRead result = SecretRead::ended;
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleA(in, line + length, static_cast<DWORD>(sizeof line) - length, &got, nullptr) ||
        got == 0)
      break;
    length += got;
    if (std::memchr(line, 0x1A, length) != nullptr) break;  // Ctrl-Z: cancelled
    if (line[length - 1] == '\n') {
      result = SecretRead::ok;
      break;
    }
    if (length == sizeof line) {
      result = SecretRead::too_long;
      break;
    }
  }
  SetConsoleMode(in, mode);
  SetConsoleCtrlHandler(on_control, FALSE);
  g_in = INVALID_HANDLE_VALUE;
  say("\r\n");
  if (result == SecretRead::ok) {
    std::size_t n = length - 1;
    if (n > 0 && line[n - 1] == '\r') --n;
    if (n > SECRET_MAX) {
      result = SecretRead::too_long;
    } else {
      secret.reserve(SECRET_MAX + 1);
      secret.assign(line, n);
    }
  }
  plat_secure_zero(line, sizeof line);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  CloseHandle(in);
  return result;
}

}  // namespace qvprompt
