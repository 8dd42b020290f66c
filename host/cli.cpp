/*
 * Turns a command line into the exit code of one command. run() reads the options, finds the
 * command in the table from commands(), then checks the configuration, loads the module, opens the
 * log and creates the host, in that order; a step that fails prints its reason to standard error
 * and returns before the next begins. The Context given to the command refers to locals of run(),
 * so a command must not keep it.
 */
#include "host/cli.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace qvhost::cli {

namespace {

void print_help(std::FILE* out) {
  std::fprintf(out,
               "usage: qvhost [--module PATH] [--config FILE] [--instance NAME] [--log FILE]\n"
               "              [--keep-shared] COMMAND [ARGS...]\n"
               "\n"
               "Loads a QV ESM module, hands it this host's services and drives it.\n"
               "\n"
               "options:\n"
               "  --module PATH    the module to load (default: %s beside qvhost)\n"
               "  --config FILE    the INI configuration handed to the module\n"
               "  --instance NAME  prefix of this host's shared-memory and lock names\n"
               "                   (default qvhost); hosts with other names never meet\n"
               "  --log FILE       append the module's messages to FILE (default: stderr)\n"
               "  --keep-shared    keep the instance's named shared memory (ticket table,\n"
               "                   lock) even when the last qvhost of the instance ends\n"
               "                   (Linux; on Windows it lasts while any process holds it)\n"
               "  --help           this text\n"
               "\n"
               "commands:\n",
#ifdef _WIN32
               "qvesm.dll"
#else
               "libqvesm.so"
#endif
  );
  for (const auto& c : commands()) {
    // The space is added only before a non-empty synopsis, so "init" prints with no trailing
    // blank. The synopsis is read without a null check: a row without arguments needs "".
    std::string head = std::string(c.name) + (c.synopsis[0] ? " " : "") + c.synopsis;
    std::fprintf(out, "  %s%s\n    %s\n", head.c_str(), c.needs_config ? "  (needs --config)" : "",
                 c.help);
  }
  std::fprintf(out,
               "\n"
               "exit codes:\n"
               "  0  success\n"
               "  1  the module refused initialisation, or the command failed\n"
               "  2  bad command line\n"
               "  3  module missing, not loadable, without the qvesm export, or bad descriptor\n"
               "  4  configuration file missing, unreadable or not well formed\n"
               "  5  the host could not be set up\n"
               "  6  the module refused the request, or made no decision\n");
}

// Returns the exit code so that a caller can report and leave in one statement.
int usage(const char* why) {
  std::fprintf(stderr, "qvhost: %s (see qvhost --help)\n", why);
  return EXIT_USAGE;
}

}  // namespace

int run(int argc, char** argv) {
  Options options;
  std::vector<std::string> rest;
  int i = 1;
  // Stops at the first word that is not an option; what follows the command belongs to it. "--log
  // a init --log b" sets log_path to "a" and hands init the arguments "--log" and "b". A lone "-"
  // counts as a command name.
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference and steps it past the value taken. The next word is accepted
    // whatever it looks like: "--module --log" makes "--log" the module path.
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      print_help(stdout);
      return EXIT_OK;
    } else if (arg == "--module") {
      if (!value(&options.module_path)) return usage("--module needs a path");
    } else if (arg == "--config") {
      if (!value(&options.config_path)) return usage("--config needs a file");
    } else if (arg == "--instance") {
      if (!value(&options.instance) || options.instance.empty())
        return usage("--instance needs a name");
    } else if (arg == "--log") {
      if (!value(&options.log_path)) return usage("--log needs a file");
    } else if (arg == "--keep-shared") {
      options.keep_shared = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage(("unknown option " + arg).c_str());
    } else {
      break;
    }
  }
  if (i >= argc) return usage("no command given");
  const std::string name = argv[i++];
  for (; i < argc; ++i) rest.emplace_back(argv[i]);

  const Command* command = nullptr;
  // The loop variable must stay a reference, since command keeps the address of the table's own
  // row after the loop.
  for (const auto& c : commands())
    if (name == c.name) command = &c;
  if (command == nullptr) return usage(("unknown command " + name).c_str());

  std::string error;
  if (command->needs_config && options.config_path.empty())
    return usage((name + " needs --config FILE").c_str());
  // A file that was given is checked even for a command that does not need one, so a malformed
  // file stops "version" too.
  if (!options.config_path.empty() && !Host::check_config(options.config_path, &error)) {
    std::fprintf(stderr, "qvhost: %s\n", error.c_str());
    return EXIT_BAD_CONFIG;
  }

  const std::string path = options.module_path.empty() ? default_module_path() : options.module_path;
  auto module = Module::load(path, &error);
  if (!module) {
    std::fprintf(stderr, "qvhost: %s\n", error.c_str());
    return EXIT_NO_MODULE;
  }

  // The sinks are declared before host, and so is the module; locals are destroyed in reverse
  // order, so both outlast the host that uses them.
  std::unique_ptr<FileSink> file_log;
  if (!options.log_path.empty()) {
    file_log = std::make_unique<FileSink>(options.log_path);
    if (!file_log->ok()) {
      std::fprintf(stderr, "qvhost: cannot open log file %s\n", options.log_path.c_str());
      return EXIT_HOST;
    }
  }
  StderrSink stderr_log;
  // The cast gives both branches of the conditional one pointer type.
  TeeSink log(file_log ? static_cast<LogSink*>(file_log.get()) : &stderr_log);
  HostOptions host_options;
  host_options.instance = options.instance;
  host_options.config_path = options.config_path;
  host_options.log = &log;
  host_options.remove_shared_on_close = !options.keep_shared;
  auto host = Host::create(host_options, &error);
  if (!host) {
    std::fprintf(stderr, "qvhost: %s\n", error.c_str());
    return EXIT_HOST;
  }

  bool initialised = false;
  if (command->needs_init) {
    const int rc = module->init(*host);
    if (rc != 0) {
      // Buffered output goes out first, so that it comes before the error text when both streams
      // share a terminal.
      std::fflush(stdout);
      std::fprintf(stderr, "qvhost: esm_init returned %d\n", rc);
      if (const std::string why = host->take_service_error(); !why.empty())
        std::fprintf(stderr, "qvhost: %s\n", why.c_str());
      return EXIT_FAILED;
    }
    initialised = true;
  }
  Context context{options, *host, *module, initialised, log.capture()};
  const int result = command->run(context, rest);
  // Flushed before terminate(), so the command's output precedes anything the module logs while
  // ending. terminate() is paired only with an esm_init that returned 0.
  std::fflush(stdout);
  if (initialised) module->terminate();
  return result;
}

}  // namespace qvhost::cli
