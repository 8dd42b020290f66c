// Reading a password for vrbusers: from the terminal without echo, or as the
// first line of standard input.
#pragma once
#include <string>

namespace vrbusers {

enum class SecretRead {
  ok,
  no_terminal,  // no terminal to ask on
  ended,        // the input ended before a line (or was interrupted)
};

// Writes prompt to the terminal, reads one line with echo turned off, and
// puts echo back. The line end is not part of the secret.
SecretRead read_secret_from_terminal(const char* prompt, std::string& secret);

// Reads the first line of standard input; a line feed, or a carriage return
// and a line feed, ends it and is not part of the secret.
SecretRead read_secret_from_stdin(std::string& secret);

// Overwrites the characters of a string that held a secret, in a way the
// optimiser does not remove, and empties it.
void wipe(std::string& secret);

}  // namespace vrbusers
