// SPDX-License-Identifier: Apache-2.0
// Running the built qvhost as a separate process: arguments, standard input
// and environment in, exit status and both output streams out. The child has
// no controlling terminal, as under a service manager.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// With file_size_limit not negative, the child runs under that RLIMIT_FSIZE
// with SIGXFSZ ignored, so a write past it fails with EFBIG as on a full disk.
Outcome run_qvhost(const std::vector<std::string>& args, const std::string& input = "",
               const std::vector<std::pair<std::string, std::string>>& env = {},
               long file_size_limit = -1);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
