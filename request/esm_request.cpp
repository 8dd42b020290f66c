// SPDX-License-Identifier: Apache-2.0
// The request path in one place: guards, the request's texts, dispatch on
// kind and flags, then verify -> change -> ACEE -> ticket, and the closing
// log line. Each step returns what it came to; none calls on to the next.
#include "request/request.h"

#include "platform/memory.h"
#include "request/log.h"
#include "request/passtoken_requests.h"
#include "request/password_change.h"
#include "request/verify.h"
#include <qvesm/records.h>

#include <cstring>

namespace {

void (*exit_hook)(const RequestLocal&) = nullptr;

void say(RequestLocal& local, const char* text) {
  std::strncpy(local.message, text, sizeof local.message - 1);
  local.message[sizeof local.message - 1] = '\0';
}

template <std::size_t N>
void terminate_text(char (&text)[N]) {
  text[N - 1] = '\0';
}

// Verification, by passtoken or by the operating system, and the password
// change that may come with it: true when the user is verified (and the
// password changed, where asked) and the request goes on to the ACEE step.
bool verify_and_change(void* request, RequestLocal& local, const RequestSettings& settings,
                       PtFacility& f) {
  const unsigned flags = qv_req_flags(request);
  if ((flags & (REQF_PASSTOKEN | REQF_PASSTOKEN_ANY)) != 0) {
    if (!req_verify_passtoken(request, local, f)) return false;
  } else {
    switch (req_verify_by_os(request, local, settings)) {
      case OsVerdict::ended:
        return false;
      case OsVerdict::must_change:
        // The expired password is changed in place of a success.
        return req_change_password(request, local);
      case OsVerdict::verified:
        break;
    }
  }
  qv_req_set_codes(request, QV_RC_OK, QV_ESM_OK, QV_REASON_NONE);
  return local.new_password[0] == '\0' || req_change_password(request, local);
}

void serve(void* request, RequestLocal& local, const RequestSettings& settings, PtFacility& f) {
  if (request == nullptr) {
    say(local, "Null request passed by manager");
    local.status = REQ_STATUS_UNSERVED;
    return;
  }
  const auto fetch = service_fn<qv_fetch_fields_fn>(f.services, QV_SVC_FETCH_FIELDS);
  if (fetch == nullptr) {
    say(local, "Required Tessel Manager service not available");
    local.status = REQ_STATUS_UNSERVED;
    return;
  }
  const unsigned flags = qv_req_flags(request);
  if ((flags & REQF_NOCHECK) != 0) {
    qv_req_set_codes(request, QV_RC_OK, QV_ESM_OK, QV_REASON_NONE);
    return;
  }

  fetch(request, local.user, static_cast<qv_word>(sizeof local.user), local.password,
        static_cast<qv_word>(sizeof local.password), local.new_password,
        static_cast<qv_word>(sizeof local.new_password), local.group,
        static_cast<qv_word>(sizeof local.group), 0);
  // A host that fills a buffer to the brim still leaves a terminated text.
  terminate_text(local.user);
  terminate_text(local.password);
  terminate_text(local.new_password);
  terminate_text(local.group);

  switch (qv_req_kind(request)) {
    case REQ_KIND_GENERATE:
      req_generate_passtoken(request, local, f);
      return;
    case REQ_KIND_RELEASE:
      req_release_passtoken(request, local, f);
      return;
    default:
      break;
  }
  if (!verify_and_change(request, local, settings, f)) return;
  // Without a key the ticket would serve no generation: as with passtokens off.
  if ((flags & REQF_BUILD_ACEE) != 0 && f.settings.mode != PT_MODE_DISABLED &&
      req_key_in_force(f))
    req_build_acee(request, local, f);
}

void log_message(const RequestLocal& local, const PtFacility& f) {
  if (local.message[0] == '\0') return;
  const bool failed = local.status != REQ_STATUS_OK;
  req_log(f.services, failed ? QV_MSG_REQUEST_ERROR : QV_MSG_REQUEST_INFO,
          failed ? QV_SEV_ERROR : QV_SEV_INFO, local.message);
}

}  // namespace

void req_test_set_exit_hook(void (*hook)(const RequestLocal& local)) { exit_hook = hook; }

void req_serve(void* request, const RequestSettings& settings, PtFacility& f) {
  RequestLocal local(settings.pam_service);
  serve(request, local, settings, f);
  log_message(local, f);
  plat_secure_zero(local.password, sizeof local.password);
  plat_secure_zero(local.new_password, sizeof local.new_password);
  acct_session_close(&local.session);
  if (exit_hook != nullptr) exit_hook(local);
}
