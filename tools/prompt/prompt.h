// SPDX-License-Identifier: Apache-2.0
// Reading a secret (a password) for qvhost and vrbusers alike: from the
// terminal with echo off, or as one line of a stream. One source per OS
// (prompt_posix.cpp, prompt_win.cpp) and the stream reader they share
// (prompt_common.cpp), built as the qvhost_prompt library both programs link.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

namespace qvprompt {

enum class SecretRead {
  ok,
  no_terminal,  // no terminal (console) to ask on
  ended,        // the input ended before a line, or the user cancelled (Ctrl-D, Ctrl-C)
  too_long,     // the line was longer than SECRET_MAX bytes (and was wiped)
};

// The longest secret either reader takes. The text is read into room of this
// size reserved up front, so it never grows and leaves no copy behind.
inline constexpr std::size_t SECRET_MAX = 1023;

// Whether standard input is a terminal.
bool stdin_is_terminal();

// Writes prompt to the terminal, reads one line with echo turned off, and
// puts the terminal back as it was. The line end is not part of the secret;
// a line not ended by Enter is no secret (the secret is then wiped).
SecretRead read_hidden(const char* prompt, std::string& secret);

// Reads the next line of the stream; a line feed, or a carriage return and a
// line feed, ends it and is not part of the secret. A last line without a
// line end still counts; nothing at all does not. The stream's descriptor is
// read a byte at a time, past its stdio buffer, so no copy of the secret
// stays there and nothing after the line is consumed.
SecretRead read_line(std::FILE* in, std::string& secret);

// Reads up to size bytes of the stream's descriptor, unbuffered: the count,
// 0 at its end, negative on an error.
long read_raw(std::FILE* in, void* buffer, std::size_t size);

// At exit, what is left of standard output is written and the stream closed;
// if that, or any earlier write to it, failed (a full disk, /dev/full, a
// closed pipe's reader gone), the program says so on standard error as
// "PROGRAM: write error on standard output: CAUSE" and exits with code
// instead of the status it was ending with: output that was asked for and
// lost is a failure. Call once, early in main.
void close_stdout_at_exit(const char* program, int code);

}  // namespace qvprompt
