// SPDX-License-Identifier: Apache-2.0
// qvhost signon: one verification request from the command line, and with
// --passtoken the generation of a passtoken from the ACEE and ticket it got.
#include "qvhost/commands.h"
#include "tools/prompt/prompt.h"
#include "platform/wiped.h"

#include <cstdio>
#include <utility>

namespace qvhost::cli {

namespace {

// Asks at the terminal; false (and a message) when there is none or the user
// cancelled.
bool ask(const std::string& prompt, std::string* secret) {
  const qvprompt::SecretRead r = qvprompt::read_hidden(prompt.c_str(), *secret);
  if (r == qvprompt::SecretRead::ok) return true;
  std::fprintf(stderr, "qvhost: %s\n",
               r == qvprompt::SecretRead::no_terminal
                   ? "no terminal to read the password from (use --password-stdin)"
                   : "no password read from the terminal");
  return false;
}

bool read_secrets(const Options& args, const std::string& user, std::string* password,
                  std::string* new_password) {
  if (args.password_stdin) {
    if (qvprompt::read_line(stdin, *password) != qvprompt::SecretRead::ok) {
      std::fprintf(stderr, "qvhost: no password on standard input\n");
      return false;
    }
  } else if (!args.with_token && !args.token_stdin) {
    if (!ask("Password for " + user + ": ", password)) return false;
  }
  if (args.new_password_stdin) {
    if (qvprompt::read_line(stdin, *new_password) != qvprompt::SecretRead::ok) {
      std::fprintf(stderr, "qvhost: no new password on standard input\n");
      return false;
    }
  } else if (args.new_password_prompt) {
    if (!ask("New password: ", new_password)) return false;
    // Asked twice, as a mistyped new password would lock its owner out.
    std::string again;
    const bool same = ask("Retype new password: ", &again) && again == *new_password;
    plat_wipe(again);
    if (!same) {
      std::fprintf(stderr, "qvhost: the new passwords differ; nothing was sent\n");
      return false;
    }
  }
  for (auto [what, text] : {std::pair{"the password", password}, std::pair{"the new password", new_password}}) {
    if (const std::string why = check_text(what, *text, PASSWORD_TEXT_MAX); !why.empty()) {
      std::fprintf(stderr, "qvhost: %s\n", why.c_str());
      return false;
    }
  }
  return true;
}

// A request the host could not serve as it must (no lock) is refused, codes
// or not.
bool host_failed(const Answer& answer) {
  if (answer.host_error.empty()) return false;
  std::fprintf(stderr, "qvhost: %s; the request is refused\n", answer.host_error.c_str());
  return true;
}

void report(const char* step, const Codes& codes) {
  const std::string text = to_string(codes);
  const std::string_view why = meaning(codes);
  std::printf("%s: %s (%.*s)\n", step, text.c_str(), static_cast<int>(why.size()), why.data());
}

}  // namespace

std::string check_signon(const Options& args, std::span<const std::string> in) {
  if (in.empty()) return "signon needs a user name";
  if (in.size() > 1) return "signon takes one user name";
  if (args.any && !args.with_token && !args.token_stdin)
    return "--any goes with --with-passtoken or --passtoken-stdin";
  if (args.with_token && args.token_stdin) return "give the passtoken either as an argument or on standard input";
  if ((args.with_token || args.token_stdin) && args.password_stdin)
    return std::string(args.with_token ? "--with-passtoken" : "--passtoken-stdin") +
           " replaces the password; drop --password-stdin";
  if (args.token_stdin && args.new_password_stdin)
    return "--passtoken-stdin takes standard input; give the new password at the terminal";
  if (args.new_password_stdin && args.new_password_prompt)
    return "give the new password either on standard input or at the terminal";
  if (std::string why = check_text("the user name", in[0], USER_TEXT_MAX); !why.empty()) return why;
  if (std::string why = check_text("the group", args.group, GROUP_TEXT_MAX); !why.empty()) return why;
  if (args.token.size() > 0xFFFF) return "the passtoken is too long";
  return {};
}

int run_signon(Context& context, std::span<const std::string> in) {
  const Options& args = context.options;
  RequestSetup setup;
  setup.kind = 1;
  setup.user = in[0];
  setup.group = args.group;
  // The presented passtoken stays in this buffer for the length of the request.
  std::string token = args.token;
  if (args.token_stdin) {
    if (qvprompt::read_line(stdin, token) != qvprompt::SecretRead::ok || token.empty()) {
      std::fprintf(stderr, "qvhost: no passtoken on standard input\n");
      return EXIT_USAGE;
    }
    if (token.size() > 0xFFFF) {
      plat_wipe(token);
      std::fprintf(stderr, "qvhost: the passtoken is too long\n");
      return EXIT_USAGE;
    }
  }
  const bool with_token = args.with_token || args.token_stdin;
  if (!read_secrets(args, setup.user, &setup.password, &setup.new_password)) {
    plat_wipe(setup.password);
    plat_wipe(setup.new_password);
    plat_wipe(token);
    return EXIT_USAGE;
  }

  if (with_token) {
    setup.flags |= args.any ? REQF_PASSTOKEN | REQF_PASSTOKEN_ANY : REQF_PASSTOKEN;
    setup.data = token.data();
    setup.data_length = static_cast<unsigned>(token.size());
  }
  if (args.generate) setup.flags |= REQF_BUILD_ACEE;

  const Answer verified = send(context, setup);
  if (with_token) note_checked(context, setup.user, token, verified);
  plat_wipe(setup.password);
  plat_wipe(setup.new_password);
  plat_wipe(token);
  if (host_failed(verified)) return EXIT_HOST;
  report("verification", verified.codes);
  if (!verified.codes.succeeded()) return EXIT_REFUSED;
  if (!args.generate) return EXIT_OK;

  if (verified.acee == nullptr || verified.data == nullptr) {
    // What came back, and where the module says why: it logs a failure to
    // build either; with passtokens off it builds neither, by design.
    const char* seen = verified.acee != nullptr ? "an ACEE but no ticket"
                       : verified.data != nullptr ? "no ACEE but a ticket"
                                                  : "no ACEE and no ticket";
    std::fprintf(stderr,
                 "qvhost: the verification succeeded and the module built %s: the cause is in "
                 "the module's log lines above, or, where it logged none, passtokens are off "
                 "(\"Passtoken\"/\"Enable\" in the configuration)\n",
                 seen);
    return EXIT_FAILED;
  }
  RequestSetup generation;
  generation.kind = REQ_KIND_GENERATE;
  generation.user = setup.user;
  generation.group = args.group;
  generation.acee = verified.acee;
  generation.data = verified.data;  // the ticket block
  const Answer generated = send(context, generation);
  if (host_failed(generated)) return EXIT_HOST;
  report("generation", generated.codes);
  const std::string passtoken = passtoken_of(generated);
  if (passtoken.empty()) {
    if (generated.codes.succeeded())
      std::fprintf(stderr, "qvhost: the module reported success but handed out no passtoken\n");
    return generated.codes.succeeded() ? EXIT_FAILED : EXIT_REFUSED;
  }
  note_issued(context, setup.user, passtoken);
  std::printf("%s\n", passtoken.c_str());
  // The text is the module's; it gets it back before this process ends. The
  // passtoken itself stays valid for its duration.
  release_text(context, generated.data);
  return EXIT_OK;
}

}  // namespace qvhost::cli
