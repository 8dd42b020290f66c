/*
 * Supplies the command rows that run() searches; each handler prints its result and returns an
 * exit code, leaving the module's set-up and termination to run().
 */
#include "host/cli.h"

#include <cstdio>

namespace qvhost::cli {

namespace {

int run_version(Context& context, std::span<const std::string>) {
  std::string text;
  int level = 0;
  if (!context.module.version(&text, &level)) {
    std::fprintf(stderr, "qvhost: the module has no version entry\n");
    return EXIT_FAILED;
  }
  std::printf("%s\n", text.c_str());
  return EXIT_OK;
}

int run_init(Context&, std::span<const std::string>) {
  // esm_init already ran (needs_init) and logged its own outcome.
  std::printf("esm_init returned 0\n");
  return EXIT_OK;
}

// Static storage keeps the span from commands(), and pointers to its rows, valid throughout the
// run.
const Command table[] = {
    {"version", "", "print the module's version text", false, false, run_version},
    {"init", "", "initialise the module from --config, then terminate it", true, true, run_init},
};

}  // namespace

std::span<const Command> commands() { return table; }

}  // namespace qvhost::cli
