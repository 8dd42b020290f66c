// SPDX-License-Identifier: Apache-2.0
#include "cli_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkstemp replaces the XXXXXX in place and creates the file; the descriptor is closed because the
// file is reopened by path later.
std::string temp_file(const char* what) {
  std::string name = "/tmp/qvhost-cli-" + std::string(what) + "-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd >= 0) close(fd);
  return name;
}

}  // namespace

Outcome run_qvhost(const std::vector<std::string>& args, const std::string& input,
               const std::vector<std::pair<std::string, std::string>>& env,
               long file_size_limit) {
  // With files instead of pipes, the child can write any amount while the parent only waits, and
  // neither blocks on the other.
  const std::string in_path = temp_file("in"), out_path = temp_file("out"),
                    err_path = temp_file("err");
  // The temporary stream is closed at the end of this statement, so the input is on file before
  // the fork.
  std::ofstream(in_path, std::ios::binary) << input;
  std::vector<std::string> argv_text{QVHOST_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into argv_text, which must not change before execv.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    // _exit skips the exit handlers and stdio buffers copied from the test process; 120, 121 and
    // 122 mark failures before qvhost runs.
    if (in < 0 || out < 0 || err < 0) _exit(120);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (file_size_limit >= 0) {
      // An ignored signal stays ignored across execv.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      limit.rlim_cur = static_cast<rlim_t>(file_size_limit);
      limit.rlim_max = RLIM_INFINITY;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
    }
    execv(argv[0], argv.data());
    _exit(121);
  }
  Outcome run;
  int status = 0;
  // A child killed by signal 9 gives 137; if waitpid fails, status stays -1.
  if (waitpid(pid, &status, 0) == pid)
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  for (const auto& p : {in_path, out_path, err_path}) std::remove(p.c_str());
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line end adds no empty line: "a\nb\n" gives two lines, empty text none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
