// SPDX-License-Identifier: Apache-2.0
// qvhost's command table. A command is one row: its name, its synopsis and
// help, what it needs set up before it runs, and the function that runs it.
// New commands are added to the table in commands.cpp.
#pragma once
#include "host/loader.h"

#include <cstddef>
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
  EXIT_HOST = 5,          // the host could not be set up
  EXIT_REFUSED = 6        // the module refused the request, or made no decision
};

// Every option of qvhost, of all commands: one table, so each is spelt and
// parsed alike wherever it stands on the command line.
struct Options {
  std::string module_path;  // empty: the module beside qvhost
  std::string config_path;
  std::string instance = "qvhost";
  std::string log_path;     // empty: standard error; "syslog": the system log (Linux)
  bool keep_shared = false;

  // signon
  std::string group, token;
  bool password_stdin = false, new_password_stdin = false, new_password_prompt = false;
  bool generate = false, with_token = false, token_stdin = false, any = false;

  // serve: the longest request line taken, in bytes
  std::size_t max_line = std::size_t{1} << 20;
};

// What a command finds ready when it runs.
struct Context {
  const Options& options;
  Host& host;
  Module& module;
  bool initialised;  // esm_init returned 0 (only for commands that ask for it)
  CaptureSink& log;  // everything the module logged, also passed on to --log or stderr
  // Where qvhost's own lines go (--log, the system log or stderr, without
  // the capture above, which is the module's alone); null: nowhere.
  LogSink* host_log = nullptr;
};

// One request through the module, and the fields it left in the block.
struct Answer {
  Codes codes;
  // Set when a host service failed during the request (a lock that could not
  // be had): the codes are then "no decision", whatever the module wrote.
  std::string host_error;
  void* acee = nullptr;
  void* data = nullptr;
  unsigned data_length = 0;
};
Answer send(Context& context, const RequestSetup& setup);
// The passtoken text a generation answer carries; empty when there is none.
std::string passtoken_of(const Answer& answer);
// Gives a passtoken text the module made back to it (a release request), so
// the module frees its own memory.
Answer release_text(Context& context, void* text);

// qvhost's own line for each passtoken it handled (passtoken_lines.cpp),
// besides whatever the module logged: one for a passtoken a generation
// handed out, and one for a request that presented a text with a
// passtoken's shape, with its outcome in words. Never the token itself.
inline constexpr long QVHOST_MSG_PASSTOKEN = 2000;
void note_issued(Context& context, const std::string& user, const std::string& passtoken);
void note_checked(Context& context, const std::string& user, const std::string& presented,
                  const Answer& answer);

struct Command {
  const char* name;
  const char* synopsis;  // arguments after the name, for --help
  const char* help;
  bool needs_config;     // --config is required and checked before anything runs
  bool needs_init;       // esm_init runs first; a non-zero result ends qvhost with EXIT_FAILED
  // Checks the command's arguments and options before the module is loaded:
  // empty when they are good, else why not. Null: the command takes none.
  std::string (*check)(const Options& options, std::span<const std::string> args);
  int (*run)(Context& context, std::span<const std::string> args);
  // A command about the instances themselves: it runs instead of run, with no
  // module loaded and no host made (which would join the instance it looks at).
  int (*run_alone)(const Options& options, std::span<const std::string> args) = nullptr;
};

std::span<const Command> commands();

// The command line as qvhost reads it.
struct CommandLine {
  Options options;
  std::string command;
  std::vector<std::string> args;  // the command's arguments, without the options
  std::vector<int> given;         // every option seen, to check that it fits the command
  bool help = false, version = false;
  const Command* chosen = nullptr;  // the command's row, once the line is good
};
// Reads and checks the whole command line without running anything: empty
// when it is good (or asks for --help or --version), else what is wrong.
// Nothing outside argv is looked at, so every usage error is found before a
// module is loaded.
std::string read_command_line(int argc, char** argv, CommandLine* line);

// The whole program, for main and for tests.
int run(int argc, char** argv);

}  // namespace qvhost::cli
