// SPDX-License-Identifier: Apache-2.0
#include "program_runner.h"
#include "tests/platform/private_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace fs = std::filesystem;

namespace {

// Runs the host program as a child process and hands back its exit status and both output streams
// as text without carriage returns. The constructor makes a scratch directory and an instance
// name, config writes INI files into that directory, and the destructor removes it. Input and
// output pass through files of fixed names there, so each run overwrites the last one's and two
// runs of one runner must not overlap. The free functions at the end pick lines and codes out of
// the captured text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string plain;
  for (char c : text)
    if (c != '\r') plain += c;
  return plain;
}

unsigned long this_process() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

#ifdef _WIN32
// Each argument quoted; none of the arguments here holds a quote.
std::string command_line(const std::vector<std::string>& args) {
  std::string line;
  // The first argument gets no leading blank, as line is still empty then: a and b c become "a" "b
  // c".
  for (const std::string& a : args) line += (line.empty() ? "\"" : " \"") + a + "\"";
  return line;
}
#endif

}  // namespace

ProgramRunner::ProgramRunner() {
  // The process id tells apart test processes alive at once. The random part tells apart runners
  // within one process, such as the two hosts of the rotation test.
  const unsigned long serial = std::random_device{}();
  instance_ = "prog" + std::to_string(this_process()) + "-" + std::to_string(serial % 100000);
  dir_ = (fs::temp_directory_path() / ("qvhost-program-" + instance_)).string();
  fs::create_directories(fs::path(dir_) / "pam");
#ifndef _WIN32
  // Each pass opens the file anew, so it must append; otherwise only the password line would be
  // left.
  for (const char* type : {"auth", "account", "password"}) {
    std::ofstream(fs::path(dir_) / "pam" / "qvtest-permit", std::ios::app)
        << type << " required " << QVESM_PAM_MODULE_DIR << "/pam_permit.so\n";
  }
#endif
}

ProgramRunner::~ProgramRunner() {
  // The error_code overloads report a failed removal here instead of throwing, which would end the
  // process from inside a destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
#ifndef _WIN32
  // The host keeps an instance's used-token record past its last process;
  // a test's instance goes whole with the test.
  const std::string prefix = "qvhost." + instance_ + ".";
  // The prefix ends in a dot, so prog12-3 does not also match the files of prog12-34.
  for (const auto& entry : fs::directory_iterator("/dev/shm", ignored))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path(), ignored);
#endif
}

// The same name overwrites the earlier file, so a test can change a host's settings between runs
// while the path stays the same. An empty string means the file could not be made private.
std::string ProgramRunner::config(const std::string& name, const std::string& extra) {
  const fs::path path = fs::path(dir_) / (name + ".ini");
#ifdef _WIN32
  std::ofstream(path, std::ios::binary) << extra;  // Wine takes every logon
#else
  // Keys in extra that come before a section header of its own would land in [Operation].
  std::ofstream(path, std::ios::binary) << "[Operation]\nPamService = qvtest-permit\n" << extra;
#endif
  // It holds a key: the host takes one only from a file for its owner alone.
  if (!test_files::make_private(path.string())) return {};
  return path.string();
}

ProgramRun ProgramRunner::qvhost(std::int64_t at, const std::vector<std::string>& args,
                          const std::string& input) {
  const fs::path in_path = fs::path(dir_) / "in", out_path = fs::path(dir_) / "out",
                 err_path = fs::path(dir_) / "err";
  // The temporary stream closes at the end of the statement, so the input is on disk before the
  // child opens it.
  std::ofstream(in_path, std::ios::binary) << input;
  std::vector<std::string> argv{QVHOST_PROGRAM};
#ifdef _WIN32
  // The stand-in module in front of the real one moves its clock.
  argv.insert(argv.end(), {"--module", QVESM_CLOCK_SHIM});
#endif
  argv.insert(argv.end(), {"--instance", instance_});
  argv.insert(argv.end(), args.begin(), args.end());
  // An empty string stands for the real clock: below it removes the variable rather than setting
  // it to 0.
  const std::string clock = at == 0 ? "" : std::to_string(at);
  ProgramRun run;
#ifdef _WIN32
  // The child can use the three handles only if they are inheritable and CreateProcessA is told to
  // inherit.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = CreateFileA(in_path.string().c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileA(out_path.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileA(err_path.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  std::string line = command_line(argv);
  // The child gets a copy of this process's environment, so the variables are set here just for
  // the start and removed right after. A null value deletes a variable.
  SetEnvironmentVariableA("QVESM_TEST_CLOCK_AT", clock.empty() ? nullptr : clock.c_str());
  SetEnvironmentVariableA("QVESM_TEST_CLOCK_RUNS", clock_runs_ ? "1" : nullptr);
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &si, &pi);
  SetEnvironmentVariableA("QVESM_TEST_CLOCK_AT", nullptr);
  SetEnvironmentVariableA("QVESM_TEST_CLOCK_RUNS", nullptr);
  for (HANDLE h : {in, out, err}) CloseHandle(h);
  if (!started) {
    run.err = "CreateProcess failed (error " + std::to_string(GetLastError()) + ")";
    return run;
  }
  // There is no time limit: a child that hangs holds up the test.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  run.status = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
#else
  // The pointers lead into the strings of argv, which must stay unchanged until execv; the null
  // entry ends the list.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 120 means a stream file did not open, 121 that the program did not start. _exit
    // leaves the buffers copied from the parent unflushed, so test output is not printed twice.
    if (in < 0 || out < 0 || err < 0) _exit(120);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("PAM_WRAPPER", "1", 1);
    setenv("PAM_WRAPPER_SERVICE_DIR", (fs::path(dir_) / "pam").c_str(), 1);
    // Set after the fork, the preload acts on the started program and not on the test process.
    setenv("LD_PRELOAD", QVESM_PAM_WRAPPER_LIBRARY ":" QVESM_CLOCK_SHIM, 1);
    if (clock.empty()) {
      unsetenv("QVESM_TEST_CLOCK_AT");
    } else {
      setenv("QVESM_TEST_CLOCK_AT", clock.c_str(), 1);
    }
    if (clock_runs_) {
      setenv("QVESM_TEST_CLOCK_RUNS", "1", 1);
    } else {
      unsetenv("QVESM_TEST_CLOCK_RUNS");
    }
    execv(raw[0], raw.data());
    _exit(121);
  }
  int status = 0;
  // A death by signal shows as 128 plus its number, so signal 9 gives 137.
  if (waitpid(pid, &status, 0) == pid)
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line end adds no empty line: "a\nb\n" gives two lines, while blank lines in between
  // are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string codes_of(const ProgramRun& r, const std::string& step) {
  for (const std::string& line : lines_of(r.out)) {
    if (line.rfind(step + ": ", 0) != 0) continue;
    const std::size_t from = step.size() + 2;
    // For "verification: 8/104/8 (expired)" from is 14 and the blank is at 21, so seven characters
    // are taken. With no blank the count is huge and substr stops at the line's end.
    return line.substr(from, line.find(' ', from) - from);
  }
  return "(no " + step + " line) out: " + r.out + " err: " + r.err;
}
