// SPDX-License-Identifier: Apache-2.0
// The request entry: guards, the request's texts, dispatch on kind and flags,
// the success path and the closing log line.
#include "request/request.h"

#include "passtoken/facility/facility.h"
#include "platform/memory.h"
#include "request/passtoken_requests.h"
#include <qvesm/records.h>
#include "request/settings.h"
#include "request/steps.h"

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

void serve(void* request, RequestLocal& local) {
  if (request == nullptr) {
    say(local, "Null request passed by manager");
    local.status = REQ_STATUS_UNSERVED;
    return;
  }
  const auto fetch = service_fn<qv_fetch_fields_fn>(g_settings.services, QV_SVC_FETCH_FIELDS);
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
      req_generate_passtoken(request, local);
      return;
    case REQ_KIND_RELEASE:
      req_release_passtoken(request, local);
      return;
    default:
      break;
  }
  if ((flags & (REQF_PASSTOKEN | REQF_PASSTOKEN_ANY)) != 0) {
    if (req_verify_passtoken(request, local)) req_succeed(request, local);
    return;
  }
  req_verify_by_os(request, local);
}

void log_message(const RequestLocal& local) {
  if (local.message[0] == '\0') return;
  const auto log = service_fn<qv_log_fn>(g_settings.services, QV_SVC_LOG);
  if (log == nullptr) return;
  const bool failed = local.status != REQ_STATUS_OK;
  log(failed ? QV_MSG_REQUEST_ERROR : QV_MSG_REQUEST_INFO, failed ? QV_SEV_ERROR : QV_SEV_INFO,
      local.message, static_cast<qv_word>(std::strlen(local.message)), 0);
}

}  // namespace

void req_succeed(void* request, RequestLocal& local) {
  qv_req_set_codes(request, QV_RC_OK, QV_ESM_OK, QV_REASON_NONE);
  if (local.new_password[0] != '\0' && !req_change_password(request, local)) return;
  req_after_success(request, local);
}

void req_after_success(void* request, RequestLocal& local) {
  // Without a key the ticket would serve no generation: as with passtokens off.
  if ((qv_req_flags(request) & REQF_BUILD_ACEE) != 0 && g_pt.mode != PT_MODE_DISABLED &&
      req_key_in_force())
    req_build_acee(request, local);
}

void req_test_set_exit_hook(void (*hook)(const RequestLocal& local)) { exit_hook = hook; }

extern "C" int esm_request(void* request) {
  RequestLocal local(g_settings.pam_service);
  serve(request, local);
  log_message(local);
  plat_secure_zero(local.password, sizeof local.password);
  plat_secure_zero(local.new_password, sizeof local.new_password);
  acct_session_close(&local.session);
  if (exit_hook != nullptr) exit_hook(local);
  return 0;
}
