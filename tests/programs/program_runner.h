// SPDX-License-Identifier: Apache-2.0
// The built qvhost run as a separate program, on either target, with the
// module's calendar clock standing at a chosen second: natively through a
// preloaded clock shim (and the PAM sandbox's permitting stack), under Wine
// through a stand-in module that moves the real module's clock import.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ProgramRun {
  int status = -1;
  std::string out, err;  // line ends as "\n"
};

class ProgramRunner {
 public:
  // A scratch directory and an instance name of this runner's own.
  ProgramRunner();
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  // An INI file in the scratch directory: what sign-ons need on this target
  // (natively the permitting PAM stack), then extra.
  std::string config(const std::string& name, const std::string& extra);
  // qvhost --instance <this runner's> args..., with input on standard input;
  // at: the second (since 1970) the module's clock stands at, 0 for the real one.
  ProgramRun qvhost(std::int64_t at, const std::vector<std::string>& args, const std::string& input = "");
  // From now on the clock of each run starts at its second and runs on at
  // the real rate, instead of standing still (for what waits for the clock).
  void run_clock() { clock_runs_ = true; }

 private:
  std::string dir_, instance_;
  bool clock_runs_ = false;
};

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text);
// The codes of r's output line "step: 8/104/8 (meaning)", or the whole
// output when there is no such line.
std::string codes_of(const ProgramRun& r, const std::string& step);
