// qvhost signon: one verification request from the command line, and with
// --passtoken the generation of a passtoken from the ACEE and ticket it got.
#include "host/commands.h"
#include "host/prompt.h"
#include "platform/wiped.h"

#include <cstdio>

namespace qvhost::cli {

namespace {

// The options as parse() found them. with_token is kept apart from token so that an empty
// passtoken still counts as one presented, and no password is asked for.
struct SignonArgs {
  std::string user, group, token;
  bool password_stdin = false, new_password_stdin = false, new_password_prompt = false;
  bool generate = false, with_token = false, any = false;
};

// Fills *args; an empty result means the arguments are good.
std::string parse(std::span<const std::string> in, SignonArgs* args) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& a = in[i];
    if (a == "--password-stdin") {
      args->password_stdin = true;
    } else if (a == "--new-password-stdin") {
      args->new_password_stdin = true;
    } else if (a == "--new-password") {
      args->new_password_prompt = true;
    } else if (a == "--passtoken") {
      args->generate = true;
    } else if (a == "--with-passtoken") {
      if (i + 1 >= in.size()) return "--with-passtoken needs a passtoken";
      args->with_token = true;
      // The next argument is taken whatever it looks like, so a value that starts with '-' is not
      // mistaken for an option; ++i keeps the loop from seeing it again.
      args->token = in[++i];
    } else if (a == "--any") {
      args->any = true;
    } else if (a == "--group") {
      if (i + 1 >= in.size()) return "--group needs a group name";
      args->group = in[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      // Tested after the known options, so only unknown ones get here. A lone "-" has size 1 and
      // passes on as a user name.
      return "unknown signon option " + a;
    } else if (args->user.empty()) {
      args->user = a;
    } else {
      return "signon takes one user name";
    }
  }
  // The checks across options wait until the whole line is read, so the order in which options
  // were given does not matter.
  if (args->user.empty()) return "signon needs a user name";
  if (args->any && !args->with_token) return "--any goes with --with-passtoken";
  if (args->with_token && args->password_stdin)
    return "--with-passtoken replaces the password; drop --password-stdin";
  if (args->new_password_stdin && args->new_password_prompt)
    return "give the new password either on standard input or at the terminal";
  // A passtoken of 65535 bytes passes, one of 65536 is refused before any request is made.
  if (args->token.size() > 0xFFFF) return "the passtoken is too long";
  return {};
}

// Asks at the terminal; false (and a message) when there is none or the user
// cancelled.
bool ask(const std::string& prompt, std::string* secret) {
  // Only a complete line counts as ok; the other results differ just in the message the user sees.
  const qvprompt::SecretRead r = qvprompt::read_hidden(prompt.c_str(), *secret);
  if (r == qvprompt::SecretRead::ok) return true;
  std::fprintf(stderr, "qvhost: %s\n",
               r == qvprompt::SecretRead::no_terminal
                   ? "no terminal to read the password from (use --password-stdin)"
                   : "no password read from the terminal");
  return false;
}

// Gets the secrets in a fixed order: the password first, then the new one. With both options on
// standard input, the first line is the password and the second the new password, so the two
// blocks must not be swapped.
bool read_secrets(const SignonArgs& args, std::string* password, std::string* new_password) {
  if (args.password_stdin) {
    if (qvprompt::read_line(stdin, *password) != qvprompt::SecretRead::ok) {
      std::fprintf(stderr, "qvhost: no password on standard input\n");
      return false;
    }
  } else if (!args.with_token) {
    // Reached when neither standard input nor a passtoken supplies the password, which makes the
    // terminal the default.
    if (!ask("Password for " + args.user + ": ", password)) return false;
  }
  if (args.new_password_stdin) {
    if (qvprompt::read_line(stdin, *new_password) != qvprompt::SecretRead::ok) {
      std::fprintf(stderr, "qvhost: no new password on standard input\n");
      return false;
    }
  } else if (args.new_password_prompt) {
    if (!ask("New password: ", new_password)) return false;
  }
  return true;
}

// A request the host could not serve as it must (no lock) is refused, codes
// or not.
bool host_failed(const Answer& answer) {
  // Callers test this before they look at the codes, since a host error overrides even codes that
  // say success.
  if (answer.host_error.empty()) return false;
  std::fprintf(stderr, "qvhost: %s; the request is refused\n", answer.host_error.c_str());
  return true;
}

void report(const char* step, const Codes& codes) {
  const std::string text = to_string(codes);
  const std::string_view why = meaning(codes);
  // The meaning is a string_view, which need not end in a NUL, so its length is passed along with
  // it.
  std::printf("%s: %s (%.*s)\n", step, text.c_str(), static_cast<int>(why.size()), why.data());
}

}  // namespace

// Runs one verification and, with --passtoken, a second request that turns the first one's ACEE
// and ticket into a passtoken. Each step returns as soon as it fails, with an exit code for its
// kind: EXIT_USAGE for bad arguments or unread secrets, EXIT_HOST for a host error, EXIT_REFUSED
// for a refusal by the module, EXIT_FAILED when it reported success but handed out nothing to go
// on with.
int run_signon(Context& context, std::span<const std::string> in) {
  SignonArgs args;
  if (const std::string why = parse(in, &args); !why.empty()) {
    std::fprintf(stderr, "qvhost: %s (see qvhost --help)\n", why.c_str());
    return EXIT_USAGE;
  }
  RequestSetup setup;
  setup.kind = 1;
  setup.user = args.user;
  setup.group = args.group;
  if (!read_secrets(args, &setup.password, &setup.new_password)) return EXIT_USAGE;

  // The presented passtoken stays in this buffer for the length of the request.
  std::string token = args.token;
  if (args.with_token) {
    setup.flags |= args.any ? REQF_PASSTOKEN | REQF_PASSTOKEN_ANY : REQF_PASSTOKEN;
    // The setup holds only a pointer, so token must neither change nor go out of scope before
    // send() returns.
    setup.data = token.data();
    setup.data_length = static_cast<unsigned>(token.size());
  }
  // Asks for the ACEE that the generation request below has to present.
  if (args.generate) setup.flags |= REQF_BUILD_ACEE;

  const Answer verified = send(context, setup);
  // Wiped straight after the request and ahead of every return below, so no outcome skips it.
  plat_wipe(setup.password);
  plat_wipe(setup.new_password);
  if (host_failed(verified)) return EXIT_HOST;
  report("verification", verified.codes);
  // Codes left at the preset 255 are not a success either, so an undecided request ends here as
  // refused.
  if (!verified.codes.succeeded()) return EXIT_REFUSED;
  if (!args.generate) return EXIT_OK;

  // Success alone does not prove that both were built, and the second request needs both.
  if (verified.acee == nullptr || verified.data == nullptr) {
    std::fprintf(stderr,
                 "qvhost: the module built no ACEE and ticket; are passtokens enabled "
                 "(\"Passtoken\"/\"Enable\" in the configuration)?\n");
    return EXIT_FAILED;
  }
  // A fresh setup, so neither the passwords nor the flags of the verification carry over.
  RequestSetup generation;
  generation.kind = REQ_KIND_GENERATE;
  generation.user = args.user;
  generation.group = args.group;
  generation.acee = verified.acee;
  generation.data = verified.data;  // the ticket block
  const Answer generated = send(context, generation);
  if (host_failed(generated)) return EXIT_HOST;
  report("generation", generated.codes);
  const std::string passtoken = passtoken_of(generated);
  // The text decides, not the codes: without one the exit is EXIT_FAILED if the codes claim
  // success and EXIT_REFUSED if not.
  if (passtoken.empty()) {
    if (generated.codes.succeeded())
      std::fprintf(stderr, "qvhost: the module reported success but handed out no passtoken\n");
    return generated.codes.succeeded() ? EXIT_FAILED : EXIT_REFUSED;
  }
  // Printed alone on its line, after the two report lines, so a script can take the last line of
  // standard output.
  std::printf("%s\n", passtoken.c_str());
  // The text is the module's; it gets it back before this process ends. The
  // passtoken itself stays valid for its duration.
  release_text(context, generated.data);
  return EXIT_OK;
}

}  // namespace qvhost::cli
