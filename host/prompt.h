// Reading secrets for qvhost: from the terminal without echo, or one line of
// standard input. One source per OS.
#pragma once
#include <cstdio>
#include <string>

namespace qvhost::cli {

// Whether standard input is a terminal.
bool stdin_is_terminal();

// Writes prompt to the terminal, reads one line with echo off and restores
// the terminal's mode. False (and *error) when there is no terminal or reading
// failed.
bool read_hidden(const char* prompt, std::string* line, std::string* error);

// One line of the stream without its line end ("\n" or "\r\n"); false at end
// of input before any byte.
bool read_line(std::FILE* in, std::string* line);

// Overwrites a secret's bytes before it is dropped.
void wipe(std::string& secret);

}  // namespace qvhost::cli
