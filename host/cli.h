// qvhost's command table. A command is one row: its name, its synopsis and
// help, what it needs set up before it runs, and the function that runs it.
// New commands are added to the table in commands.cpp.
#pragma once
#include "host/host.h"

#include <span>
#include <string>
#include <vector>

namespace qvhost::cli {

// Exit codes of qvhost.
enum Exit : int {
  EXIT_OK = 0,
  EXIT_FAILED = 1,        // the module refused initialisation, or the command failed
  EXIT_USAGE = 2,         // bad command line
  EXIT_NO_MODULE = 3,     // module file missing, not loadable, no qvesm export, bad descriptor
  EXIT_BAD_CONFIG = 4,    // configuration file missing, unreadable or not well formed
  EXIT_HOST = 5           // the host could not be set up
};

struct Options {
  std::string module_path;  // empty: the module beside qvhost
  std::string config_path;
  std::string instance = "qvhost";
  std::string log_path;     // empty: standard error
  bool keep_shared = false;
};

// What a command finds ready when it runs.
struct Context {
  const Options& options;
  Host& host;
  Module& module;
  bool initialised;  // esm_init returned 0 (only for commands that ask for it)
};

struct Command {
  const char* name;
  const char* synopsis;  // arguments after the name, for --help
  const char* help;
  bool needs_config;     // --config is required and checked before anything runs
  bool needs_init;       // esm_init runs first; a non-zero result ends qvhost with EXIT_FAILED
  int (*run)(Context& context, std::span<const std::string> args);
};

std::span<const Command> commands();

// The whole program, for main and for tests.
int run(int argc, char** argv);

}  // namespace qvhost::cli
