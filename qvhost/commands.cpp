// SPDX-License-Identifier: Apache-2.0
#include "qvhost/commands.h"
#include "store/store.h"

#include <cstdio>

namespace qvhost::cli {

namespace {

// Defines qvhost's commands in one constant table, with the short handlers beside it; the signon
// and serve rows point to handlers defined elsewhere. A row names either a handler that takes the
// Context, and with it the module, or one that takes only the Options, as instances and remove do.
// Handlers print results on stdout and errors on stderr, and what they return is the exit status.
int run_version(Context& context, std::span<const std::string>) {
  std::string text;
  int level = 0;
  // The level is fetched because the call takes both outputs; only the text is printed.
  if (!context.module.version(&text, &level)) {
    std::fprintf(stderr, "qvhost: the module has no version entry\n");
    return EXIT_FAILED;
  }
  std::printf("%s\n", text.c_str());
  return EXIT_OK;
}

// The 0 in the text is a constant, so the caller must not come here after a failed initialisation.
int run_init(Context&, std::span<const std::string>) {
  // esm_init already ran (needs_init) and logged its own outcome.
  std::printf("esm_init returned 0\n");
  return EXIT_OK;
}

int run_instances(const Options&, std::span<const std::string> args) {
  if (!args.empty()) {
    std::fprintf(stderr, "qvhost: instances takes no arguments (see qvhost --help)\n");
    return EXIT_USAGE;
  }
  const std::vector<InstanceObjects> found = list_instances();
  // These widths repeat those of the row format below, so change both together. A name longer than
  // 24 characters is not cut but pushes its row to the right. With no instances the header still
  // appears and the exit status is EXIT_OK.
  std::printf("%-24s %8s %12s %10s %s\n", "INSTANCE", "OBJECTS", "BYTES", "PROCESSES", "RECORD");
  for (const InstanceObjects& i : found) {
    // A negative count prints as a dash, which keeps it apart from a real zero: -1 gives "-", 0
    // gives "0".
    const std::string processes = i.processes < 0 ? "-" : std::to_string(i.processes);
    std::printf("%-24s %8zu %12llu %10s %s\n", i.instance.c_str(), i.objects,
                static_cast<unsigned long long>(i.bytes), processes.c_str(),
                i.record ? "kept" : "-");
  }
  return EXIT_OK;
}

int run_remove(const Options& options, std::span<const std::string> args) {
  // Ignoring an argument would be dangerous here: "remove foo" would act on the instance in the
  // options, not on foo.
  if (!args.empty()) {
    std::fprintf(stderr, "qvhost: remove takes no arguments; name the instance with --instance\n");
    return EXIT_USAGE;
  }
  std::string why;
  // Results 1 and above, or below 0, all exit with EXIT_FAILED, so a script can tell "nothing
  // there" from a refusal only by the message. Only the default case prints why.
  switch (remove_instance_objects(options.instance, &why)) {
    case 0:
      std::printf("removed instance \"%s\"\n", options.instance.c_str());
      return EXIT_OK;
    case 1:
      std::fprintf(stderr, "qvhost: instance \"%s\" has no shared objects of this user\n",
                   options.instance.c_str());
      return EXIT_FAILED;
    default:
      std::fprintf(stderr, "qvhost: %s\n", why.c_str());
      return EXIT_FAILED;
  }
}

// Fields go by position: instances and remove put nullptr in the seventh so that their handler
// lands in the eighth. The check in signon's row has to pass before its handler runs, because
// run_signon reads its first argument without testing for one.
const Command table[] = {
    {"version", "", "print the module's version text", false, false, nullptr, run_version},
    {"init", "", "initialise the module from --config, then terminate it", true, true, nullptr,
     run_init},
    {"signon", "USER [OPTIONS]",
     "send one verification request and print its codes; options:\n"
     "      --password-stdin      read the password from the first line of standard input\n"
     "                            (default: ask at the terminal, without echo)\n"
     "      --new-password-stdin  read a new password from the next line of standard input\n"
     "      --new-password        ask for a new password at the terminal\n"
     "      --group GROUP         the group to sign on to\n"
     "      --passtoken           also build an ACEE and ticket, generate a passtoken and\n"
     "                            print it on a line of its own\n"
     "      --passtoken-stdin     verify with a passtoken read from the first line of\n"
     "                            standard input instead of a password\n"
     "      --with-passtoken TOKEN  the same with the passtoken given here; prefer\n"
     "                            --passtoken-stdin: a command line is visible to every\n"
     "                            local user (ps, /proc) while qvhost runs\n"
     "      --any                 accept a passtoken made by another user (with\n"
     "                            --passtoken-stdin or --with-passtoken)\n"
     "    a new password asked at the terminal is asked twice; a user name of at most\n"
     "    63 bytes, passwords of at most 63 and a group of at most 8 (none holding NUL)\n"
     "    reach the module whole, anything longer is refused (exit 2)\n"
     "    exit 0 when the module signed the user on, 6 when it refused",
     false, true, check_signon, run_signon},
    {"serve", "",
     "read JSON-lines requests on standard input and answer each with one JSON line;\n"
     "    ops: verify, generate, release, version (see docs/configuration.md); options:\n"
     "      --max-line SIZE       the longest request line taken (default 1M); a longer\n"
     "                            one is answered with an error and skipped",
     false, true, nullptr, run_serve},
    {"instances", "",
     "list the instances that have shared objects of this user: how many objects,\n"
     "    their bytes, the processes counted in the instance and whether a used-token\n"
     "    record is kept (Linux; on Windows they end with their processes)",
     false, false, nullptr, nullptr, run_instances},
    {"remove", "",
     "remove every shared object of --instance NAME, its kept used-token record\n"
     "    among them, when no process of it is counted; refused (exit 1) otherwise",
     false, false, nullptr, nullptr, run_remove},
};

}  // namespace

// The span views the static table, so it stays valid after the call.
std::span<const Command> commands() { return table; }

}  // namespace qvhost::cli
