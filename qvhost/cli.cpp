// SPDX-License-Identifier: Apache-2.0
#include "qvhost/cli.h"
#include "store/store.h"

#include <getopt.h>
#include <qvesm/version.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qvhost::cli {

namespace {

// Turns the command line into one run of a command from the table. read_command_line scans argv in
// two passes, up to the command and after it, then checks options and arguments against
// option_rows and the command's row. After that, run sets things up in a fixed order:
// configuration, log, module, host, esm_init, the command, terminate. Parsing errors travel as
// strings, with empty meaning good, and a setup step that fails ends the run with its own exit
// code.
enum OptionId : int {
  OPT_HELP = 'h',
  // Ids without a short letter start above any character value, which lets scan tell "-x" from a
  // long option by testing optopt < 256.
  OPT_MODULE = 256,
  OPT_CONFIG,
  OPT_INSTANCE,
  OPT_LOG,
  OPT_KEEP_SHARED,
  OPT_VERSION,
  OPT_PASSWORD_STDIN,
  OPT_NEW_PASSWORD_STDIN,
  OPT_NEW_PASSWORD,
  OPT_GROUP,
  OPT_PASSTOKEN,
  OPT_WITH_PASSTOKEN,
  OPT_PASSTOKEN_STDIN,
  OPT_ANY,
  OPT_MAX_LINE,
};

// One row per option: getopt_long's entry, the one command it belongs to
// (null: any), and what to say when its value is missing.
struct OptionRow {
  option entry;
  const char* command;
  // Null for options that take no value, since getopt_long never reports one missing for them.
  const char* needs;
};

// A new option needs an id, a row here and a case in scan; without the case scan answers "unknown
// option". The help text above the command list is written by hand and has to be extended too.
const OptionRow option_rows[] = {
    {{"help", no_argument, nullptr, OPT_HELP}, nullptr, nullptr},
    {{"version", no_argument, nullptr, OPT_VERSION}, nullptr, nullptr},
    {{"module", required_argument, nullptr, OPT_MODULE}, nullptr, "--module needs a path"},
    {{"config", required_argument, nullptr, OPT_CONFIG}, nullptr, "--config needs a file"},
    {{"instance", required_argument, nullptr, OPT_INSTANCE}, nullptr, "--instance needs a name"},
    {{"log", required_argument, nullptr, OPT_LOG}, nullptr, "--log needs a file"},
    {{"keep-shared", no_argument, nullptr, OPT_KEEP_SHARED}, nullptr, nullptr},
    {{"password-stdin", no_argument, nullptr, OPT_PASSWORD_STDIN}, "signon", nullptr},
    {{"new-password-stdin", no_argument, nullptr, OPT_NEW_PASSWORD_STDIN}, "signon", nullptr},
    {{"new-password", no_argument, nullptr, OPT_NEW_PASSWORD}, "signon", nullptr},
    {{"group", required_argument, nullptr, OPT_GROUP}, "signon", "--group needs a group name"},
    {{"passtoken", no_argument, nullptr, OPT_PASSTOKEN}, "signon", nullptr},
    {{"with-passtoken", required_argument, nullptr, OPT_WITH_PASSTOKEN}, "signon",
     "--with-passtoken needs a passtoken"},
    {{"passtoken-stdin", no_argument, nullptr, OPT_PASSTOKEN_STDIN}, "signon", nullptr},
    {{"any", no_argument, nullptr, OPT_ANY}, "signon", nullptr},
    {{"max-line", required_argument, nullptr, OPT_MAX_LINE}, "serve", "--max-line needs a size"},
};

const OptionRow* row_of(int id) {
  for (const auto& r : option_rows)
    if (r.entry.val == id) return &r;
  return nullptr;
}

void print_help(std::FILE* out) {
  // The two %s are filled by the #ifdef at the end of the call: the default module name, then an
  // extra --log line that is empty on Windows. Both branches must supply both values.
  std::fprintf(out,
               "usage: qvhost [OPTIONS] COMMAND [ARGS...] [OPTIONS]\n"
               "\n"
               "Loads a QV ESM module, hands it this host's services and drives it.\n"
               "Options may stand before or after the command; \"--opt VALUE\" and\n"
               "\"--opt=VALUE\" are alike, and \"--\" ends the options (for a user name that\n"
               "begins with \"-\"). Every argument is checked before the module is loaded.\n"
               "\n"
               "options:\n"
               "  --module PATH    the module to load (default: %s beside qvhost)\n"
               "  --config FILE    the INI configuration handed to the module (a regular file)\n"
               "  --instance NAME  prefix of this host's shared-memory and lock names\n"
               "                   (default qvhost); hosts with other names never meet\n"
               "  --log FILE       append the module's messages to FILE, each line with the\n"
               "                   time and process id (default: stderr)%s\n"
               "  --keep-shared    keep the instance's named shared memory (ticket table,\n"
               "                   lock) even when the last qvhost of the instance ends\n"
               "                   (Linux; on Windows it lasts while any process holds it)\n"
               "  -h, --help       this text\n"
               "  --version        qvhost's own version (the module's: the version command)\n"
               "\n"
               "commands:\n",
#ifdef _WIN32
               "qvesm.dll", ""
#else
               "libqvesm.so", "\n  --log syslog     send them to the system log (facility auth)"
#endif
  );
  for (const auto& c : commands()) {
    // The separating space appears only with a non-empty synopsis. The first character is read
    // unchecked, so a row must use "" and not null.
    std::string head = std::string(c.name) + (c.synopsis[0] ? " " : "") + c.synopsis;
    std::fprintf(out, "  %s%s\n    %s\n", head.c_str(), c.needs_config ? "  (needs --config)" : "",
                 c.help);
  }
  std::fprintf(out,
               "\n"
               "exit codes:\n"
               "  0  success\n"
               "  1  the module refused initialisation, or the command failed (a write to\n"
               "     standard output among them)\n"
               "  2  bad command line (or a text that does not fit the request)\n"
               "  3  module missing, not loadable, without the qvesm export, or bad descriptor\n"
               "  4  configuration file missing, unreadable, not a regular file or not well formed\n"
               "  5  the host could not be set up, or a host service failed during the request\n"
               "  6  the module refused the request, or made no decision\n");
}

// Held against the encoded length, not the typed one: 42 underscores count as 126 and pass, 43
// count as 129 and are refused.
constexpr std::size_t INSTANCE_NAME_MAX = 128;

// Returns the exit code so that a caller can report and leave in one statement.
int usage(const std::string& why) {
  std::fprintf(stderr, "qvhost: %s (see qvhost --help)\n", why.c_str());
  return EXIT_USAGE;
}

// A size in bytes: digits, optionally followed by K or M (1024s).
bool parse_size(const char* text, std::size_t* size) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
  // first character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // Overflow shows only in errno, and strtoull does not clear an older value.
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  unsigned long long scale = 1;
  // Steps past one suffix letter at most, so "64KB" still has its B left and fails the end-of-text
  // test.
  if (*end == 'K' || *end == 'k') scale = 1024, ++end;
  else if (*end == 'M' || *end == 'm') scale = 1024 * 1024, ++end;
  // Dividing the limit of 2^40 instead of multiplying n keeps the test itself from overflowing.
  // With M the scale is 2^20, so "1048576M" just passes and "1048577M" fails. Zero is refused, and
  // *size is written only on success.
  if (*end != '\0' || n == 0 || n > (1ull << 40) / scale) return false;
  *size = static_cast<std::size_t>(n * scale);
  return true;
}

using Parsed = CommandLine;

// One getopt_long pass over argv[0..argc). In_command: the command has been
// read, so options and arguments may mix freely; before it, parsing stops at
// the first word that is not an option (the command). Empty when good.
std::string scan(int argc, char** argv, bool in_command, Parsed* p, int* next) {
  // getopt_long wants a plain array of option ended by an all-zero entry, so the entries are
  // copied out of the wider rows.
  std::vector<option> longs;
  for (const auto& r : option_rows) longs.push_back(r.entry);
  longs.push_back({nullptr, 0, nullptr, 0});
  // "+": stop at the command; ":": a missing value is reported, not printed.
  const char* shorts = in_command ? ":h" : "+:h";
  // Zero instead of 1 also has getopt_long read the leading "+" or ":" anew, which matters because
  // the two passes use different ones.
  optind = 0;  // a fresh scan every time (run may be called more than once)
  // Silences getopt_long's own messages; the returned text is printed once, by usage.
  opterr = 0;
  const std::string where = in_command ? p->command + " " : "";
  for (;;) {
    const int id = getopt_long(argc, argv, shorts, longs.data(), nullptr);
    if (id == -1) break;
    if (id == '?') {
      // For an unknown letter optopt holds that letter. For an unknown long option it is 0, and
      // for a known one given a value it does not take it is that option's id, so the word just
      // consumed is quoted: "signon --any=1" yields "unknown signon option --any=1".
      const std::string arg = optopt != 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                         : std::string(argv[optind - 1]);
      return "unknown " + where + "option " + arg;
    }
    if (id == ':') {
      // Here optopt is the id of the option whose value is missing, which leads to its row and its
      // wording.
      const OptionRow* r = row_of(optopt);
      return r != nullptr && r->needs != nullptr ? r->needs : "an option needs a value";
    }
    // Only noted here, because in the first pass the command is not known yet; read_command_line
    // checks later that each option belongs to it.
    p->given.push_back(id);
    Options& o = p->options;
    switch (id) {
      case OPT_HELP: p->help = true; break;
      case OPT_VERSION: p->version = true; break;
      case OPT_MODULE: o.module_path = optarg; break;
      case OPT_CONFIG: o.config_path = optarg; break;
      case OPT_INSTANCE:
        o.instance = optarg;
        // "--instance=" is a valid option with an empty value for getopt_long, so emptiness needs
        // its own test. An empty --module or --config is let through and counts as not given.
        if (o.instance.empty()) return "--instance needs a name";
        break;
      case OPT_LOG:
        o.log_path = optarg;
        if (o.log_path.empty()) return "--log needs a file";
#ifdef _WIN32
        if (o.log_path == "syslog") return "--log syslog is for Linux; name a file";
#endif
        break;
      case OPT_KEEP_SHARED: o.keep_shared = true; break;
      case OPT_PASSWORD_STDIN: o.password_stdin = true; break;
      case OPT_NEW_PASSWORD_STDIN: o.new_password_stdin = true; break;
      case OPT_NEW_PASSWORD: o.new_password_prompt = true; break;
      case OPT_GROUP: o.group = optarg; break;
      case OPT_PASSTOKEN: o.generate = true; break;
      case OPT_WITH_PASSTOKEN:
        o.with_token = true;
        o.token = optarg;
        break;
      case OPT_PASSTOKEN_STDIN: o.token_stdin = true; break;
      case OPT_ANY: o.any = true; break;
      case OPT_MAX_LINE:
        if (!parse_size(optarg, &o.max_line))
          return "--max-line needs a size in bytes (such as 65536, 64K or 1M)";
        break;
      default: return "unknown option";
    }
  }
  *next = optind;
  return {};
}

// The whole command line into *p; empty when it is good.
std::string parse(int argc, char** argv, Parsed* p) {
  int next = 1;
  // Stops at the command and leaves its index in next. With --help or --version seen here, the
  // words after that point are not looked at, so a wrong command there goes unreported.
  if (std::string why = scan(argc, argv, false, p, &next); !why.empty()) return why;
  if (p->help || p->version) return {};
  if (next >= argc) return "no command given";
  p->command = argv[next];
  // The rest again, the command standing in for the program name.
  std::vector<char*> rest(argv + next, argv + argc);
  // Keeps the argv convention of a null after the last word; the null is why the count passed to
  // scan is one less than the size.
  rest.push_back(nullptr);
  int after = 1;
  if (std::string why = scan(static_cast<int>(rest.size()) - 1, rest.data(), true, p, &after);
      !why.empty())
    return why;
  // getopt_long has moved the plain words behind the options. For "signon bob --any" rest becomes
  // signon, --any, bob, null and after is 2, so args gets bob, and i + 1 < 4 stops before the
  // null.
  for (int i = after; i + 1 < static_cast<int>(rest.size()); ++i) p->args.emplace_back(rest[static_cast<std::size_t>(i)]);
  return {};
}

}  // namespace

std::string read_command_line(int argc, char** argv, CommandLine* line) {
  CommandLine& parsed = *line;
  if (std::string why = parse(argc, argv, &parsed); !why.empty()) return why;
  // Good, but with chosen still null: a caller must deal with help and version before using the
  // command's row.
  if (parsed.help || parsed.version) return {};
  const Options& options = parsed.options;
  const std::string& name = parsed.command;
  // Every shared-memory and lock name carries the instance; past this the
  // names no longer fit the system's limit and every service would fail.
  if (encode_name(options.instance).size() > INSTANCE_NAME_MAX)
    return "--instance is too long: at most " + std::to_string(INSTANCE_NAME_MAX) +
           " bytes, counting each byte other than A-Z, a-z, 0-9 and - as three";

  const Command* command = nullptr;
  for (const auto& c : commands())
    if (name == c.name) command = &c;
  if (command == nullptr) return "unknown command " + name;
  // Options from both passes are checked, so "--any serve" is refused just as "serve --any" is:
  // "--any is an option of signon".
  for (const int id : parsed.given) {
    const OptionRow* r = row_of(id);
    if (r != nullptr && r->command != nullptr && name != r->command)
      return std::string("--") + r->entry.name + " is an option of " + r->command;
  }
  if (command->check != nullptr) {
    if (std::string why = command->check(options, parsed.args); !why.empty()) return why;
  } else if (!parsed.args.empty()) {
    return name + " takes no arguments";
  }
  if (command->needs_config && options.config_path.empty()) return name + " needs --config FILE";
  // Set only after every check has passed, so a non-null chosen also vouches for the options and
  // arguments.
  parsed.chosen = command;
  return {};
}

int run(int argc, char** argv) {
  CommandLine parsed;
  if (const std::string why = read_command_line(argc, argv, &parsed); !why.empty())
    return usage(why);
  if (parsed.help) {
    print_help(stdout);
    return EXIT_OK;
  }
  if (parsed.version) {
    std::printf("qvhost %s\n", QVESM_VERSION_STRING);
    return EXIT_OK;
  }
  const Options& options = parsed.options;
  const Command* command = parsed.chosen;
  // Leaves before the configuration check, the log and the module; needs_init and run play no part
  // for such a row.
  if (command->run_alone != nullptr) return command->run_alone(options, parsed.args);

  std::string error;
  // A configuration that was given is checked even for a command that does not require one.
  if (!options.config_path.empty() && !Host::check_config(options.config_path, &error)) {
    std::fprintf(stderr, "qvhost: %s\n", error.c_str());
    return EXIT_BAD_CONFIG;
  }

  std::unique_ptr<LogSink> file_log;
  // A view of the sink that file_log owns, kept to ask about lost lines at the end. It stays null
  // for the system log and for stderr, where no such check is made.
  const FileSink* log_file = nullptr;
  if (!options.log_path.empty()) {
    if (options.log_path == "syslog") {
      file_log = make_syslog_sink();
    } else {
      auto sink = std::make_unique<FileSink>(options.log_path);
      if (!sink->ok()) {
        std::fprintf(stderr, "qvhost: cannot open log file %s: %s\n", options.log_path.c_str(),
                     sink->error().c_str());
        return EXIT_HOST;
      }
      // Taken before the move; moving the unique_ptr changes the owner but not the object's
      // address, so log_file stays valid.
      log_file = sink.get();
      file_log = std::move(sink);
    }
  }

  const std::string path = options.module_path.empty() ? default_module_path() : options.module_path;
  auto module = Module::load(path, &error);
  if (!module) {
    std::fprintf(stderr, "qvhost: %s\n", error.c_str());
    return EXIT_NO_MODULE;
  }

  StderrSink stderr_log;
  LogSink* const sink = file_log ? file_log.get() : &stderr_log;
  TeeSink log(sink);
  HostOptions host_options;
  host_options.instance = options.instance;
  host_options.config_path = options.config_path;
  host_options.log = &log;
  host_options.remove_shared_on_close = !options.keep_shared;
  // Created after the module and the sinks, so on return the host is destroyed first, while the
  // log it was given still exists.
  auto host = Host::create(host_options, &error);
  if (!host) {
    std::fprintf(stderr, "qvhost: %s\n", error.c_str());
    return EXIT_HOST;
  }

  // Decides whether terminate is called below: it is paired only with an esm_init that returned 0.
  bool initialised = false;
  if (command->needs_init) {
    const int rc = module->init(*host);
    if (rc != 0) {
      // Puts pending output ahead of the error lines when both streams go to the same place.
      std::fflush(stdout);
      std::fprintf(stderr, "qvhost: esm_init returned %d\n", rc);
      if (const std::string why = host->take_service_error(); !why.empty())
        std::fprintf(stderr, "qvhost: %s\n", why.c_str());
      return EXIT_FAILED;
    }
    // The module may start without a service it asked for (a lock it could
    // not take leaves passtokens off); the host's cause goes beside its log.
    if (const std::string why = host->take_service_error(); !why.empty())
      std::fprintf(stderr, "qvhost: during esm_init: %s\n", why.c_str());
    initialised = true;
  }
  // The command gets the module's captured messages and, separately, the bare sink, so qvhost's
  // own lines do not mix into the capture.
  Context context{options, *host, *module, initialised, log.capture(), sink};
  int result = command->run(context, parsed.args);
  // The command's output goes out before terminate, during which the module can still log.
  std::fflush(stdout);
  if (initialised) module->terminate();
  // Lines the operator asked to keep and that were lost make the run a
  // failure, whatever the command itself found.
  if (log_file != nullptr && log_file->write_failed() && result == EXIT_OK) result = EXIT_HOST;
  // Lost log lines replace only EXIT_OK; a request the module refused still ends with
  // EXIT_REFUSED, 6.
  return result;
}

}  // namespace qvhost::cli
