// SPDX-License-Identifier: Apache-2.0
// qvhost's own lines about passtokens: the module logs what it decided in its
// own words, and only where it has something to say; these say, for every
// passtoken, who it was for and what became of it, in the words pam_qvesm
// uses, so one grep finds a user's tokens in both logs.
#include "qvhost/cli.h"

#include "passtoken/words/outcome_words.h"

#include <qvesm/host_abi.h>

namespace qvhost::cli {

namespace {

void write(Context& context, long severity, const std::string& text) {
  if (context.host_log != nullptr) context.host_log->write(QVHOST_MSG_PASSTOKEN, severity, text);
}

// Why the module did not take a passtoken, from what it left in the request.
std::string refusal(const Answer& answer) {
  if (!answer.host_error.empty()) return "host service failed";
  const Codes& c = answer.codes;
  if (!c.decided()) return "not checked (passtokens off or no key in force)";
  if (c.rc == QV_RC_REFUSED && c.esm_rc == QV_ESM_PASSTOKEN) return pt_reason_words(c.reason);
  return std::string(meaning(c));
}

}  // namespace

void note_issued(Context& context, const std::string& user, const std::string& passtoken) {
  if (!pt_is_offered_token(passtoken.data(), passtoken.size())) return;
  write(context, QV_SEV_INFO,
        "passtoken issued for " + pt_line_field(user.c_str()) + ": version=" + passtoken[3]);
}

void note_checked(Context& context, const std::string& user, const std::string& presented,
                  const Answer& answer) {
  if (!pt_is_offered_token(presented.data(), presented.size())) return;
  const std::string who = pt_line_field(user.c_str());
  const std::string fields = std::string("version=") + presented[3] + " codes=" +
                             to_string(answer.codes);
  if (answer.host_error.empty() && answer.codes.succeeded()) {
    write(context, QV_SEV_INFO, "passtoken accepted for " + who + ": " + fields);
  } else {
    write(context, QV_SEV_WARNING,
          "passtoken refused for " + who + ": " + refusal(answer) + "; " + fields);
  }
}

}  // namespace qvhost::cli
