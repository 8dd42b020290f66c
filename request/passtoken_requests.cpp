// SPDX-License-Identifier: Apache-2.0
// The passtoken branches of the request entry. None of them holds the
// facility lock across steps: the ticket check and the token building each
// take it by themselves, so a ticket may change between the two.
#include "request/passtoken_requests.h"

#include "passtoken/words/outcome_words.h"
#include "passtoken/facility/claim.h"
#include "passtoken/facility/ticket_table.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include "platform/sleep.h"
#include "platform/text.h"
#include "request/log.h"
#include "request/text.h"
#include <qvesm/records.h>

#include <cstdint>
#include <cstring>

namespace {

// A caller presenting a ticket that does not check waits before it hears so,
// which slows down anyone guessing tickets.
constexpr unsigned BAD_TICKET_PAUSE_MS = 2000;


// The ACEE's group as the request's group. A host length above 8 is set to 8
// in the ACEE first: the field holds no more.
void take_acee_group(void* acee, RequestLocal& local) {
  unsigned length = qv_acee_group_length(acee);
  if (length > QV_ACEE_FIELD_SIZE) {
    length = QV_ACEE_FIELD_SIZE;
    qv_acee_set_group_length(acee, length);
  }
  std::memcpy(local.group, qv_acee_group(acee), length);
  local.group[length] = '\0';
}

// The user id field holds at most 8 bytes; a longer length cannot name the
// requested user, and reading past the field would read the group.
bool is_acee_user(const void* acee, const char* user) {
  const unsigned length = qv_acee_user_length(acee);
  return length <= QV_ACEE_FIELD_SIZE && std::strlen(user) == length &&
         std::memcmp(qv_acee_user(acee), user, length) == 0;
}

// Why no token was made, as the request's status.
int status_from_create(int result) {
  switch (result) {
    case PT_TOKEN_NO_MEMORY: return REQ_STATUS_TOKEN_NO_MEMORY;
    case PT_TOKEN_BAD_GROUP: return REQ_STATUS_TOKEN_BAD_GROUP;
    default: return REQ_STATUS_TOKEN_NO_DIGEST;
  }
}

// Whether passtoken requests are served. While passtokens are off they are
// left alone in silence; while they are on but no key is in force (none
// configured in a build without a built-in key, or a configured one that
// failed at start) they are left alone the same way, and the log says why.
bool served(RequestLocal& local, PtFacility& f) {
  if (f.settings.mode == PT_MODE_DISABLED) return false;
  if (req_key_in_force(f)) return true;
  bounded_format(local.message, sizeof local.message,
                 "Passtoken request refused: no passtoken key is in force");
  local.status = REQ_STATUS_UNSERVED;
  return false;
}

// A refused token's code is the reason the request reports with 8/104.
unsigned reason_from_check(int result) {
  switch (result) {
    case PT_TOKEN_MALFORMED: return QV_REASON_PT_MALFORMED;
    case PT_TOKEN_EXPIRED: return QV_REASON_PT_EXPIRED;
    case PT_TOKEN_MISMATCH: return QV_REASON_PT_MISMATCH;
    case PT_TOKEN_USED: return QV_REASON_PT_ALREADY_USED;
    case PT_TOKEN_AHEAD: return QV_REASON_PT_AHEAD;
    case PT_TOKEN_USED_FULL: return QV_REASON_PT_RECORD_FULL;
    case PT_TOKEN_BEFORE_RECORD: return QV_REASON_PT_BEFORE_RECORD;
    case PT_TOKEN_SHARE_FULL: return QV_REASON_PT_SHARE_FULL;
    case PT_TOKEN_UNKNOWN_KEY: return QV_REASON_PT_UNKNOWN_KEY;
    case PT_TOKEN_STORE_UNAVAILABLE: return QV_REASON_PT_STORE_UNAVAILABLE;
    default: return QV_REASON_PT_NO_DIGEST;
  }
}

}  // namespace

bool req_key_in_force(PtFacility& f) {
  // A key that waited for the host's lock since start is installed by the
  // first request that can take it; the log says so once.
  if (pt_has_deferred(f) && pt_install_deferred(f) == PT_DEFERRED_INSTALLED) {
    req_log(f.services, QV_MSG_REQUEST_INFO, QV_SEV_INFO,
            "Passtoken key installed: the host's lock could be taken at last");
  }
  return pt_has_key(f);
}

void req_generate_passtoken(void* request, RequestLocal& local, PtFacility& f) {
  if (!served(local, f)) return;

  // The ticket never stays in the request, whatever becomes of the generation.
  void* ticket = qv_req_data(request);
  qv_req_set_data(request, nullptr);
  if (ticket == nullptr) {
    qv_req_set_codes(request, QV_RC_TICKET, QV_ESM_TICKET, QV_REASON_NO_TICKET);
    return;
  }

  void* acee = qv_req_acee(request);
  std::int32_t delegation = 0;
  if (pt_check_ticket(f, ticket, acee, &delegation) == 0) {
    qv_req_set_codes(request, QV_RC_TICKET, QV_ESM_TICKET, QV_REASON_BAD_TICKET);
    plat_sleep_ms(BAD_TICKET_PAUSE_MS);
    return;
  }

  // The group is a name when its first byte is above a blank; bytes from 0x80
  // up count as below, as they do for a signed character.
  if (static_cast<signed char>(local.group[0]) <= 0x20) take_acee_group(acee, local);

  const bool own = is_acee_user(acee, local.user);
  if (own) take_acee_group(acee, local);

  if (plat_ci_compare(local.group, "*ALL") == 0) local.group[0] = '\0';

  if (!own && delegation == 0) {
    qv_req_set_codes(request, QV_RC_REFUSED, QV_ESM_PASSTOKEN, QV_REASON_NONE);
    return;
  }

  const int result = pt_create_token(f, request, local.user, local.group, own ? 0 : 1);
  if (result == PT_TOKEN_OK) {
    qv_req_set_codes(request, QV_RC_OK, QV_ESM_OK, QV_REASON_NONE);
    return;
  }
  // No token: the host's codes stand, so nobody takes the request for a success.
  local.status = status_from_create(result);
  if (result == PT_TOKEN_NO_LOCK) {
    char why[200];
    pt_lock_refusal_text(f, why, sizeof why);
    bounded_format(local.message, sizeof local.message, "Passtoken not made: %s", why);
  }
  if (result == PT_TOKEN_BAD_GROUP) {
    bounded_format(local.message, sizeof local.message,
                   "Passtoken not made: group \"%.8s\" holds \"+\", a blank or a character "
                   "outside printable ASCII", local.group);
  }
}

void req_release_passtoken(void* request, RequestLocal& local, PtFacility& f) {
  if (!served(local, f) || qv_req_data_length(request) != QV_PASSTOKEN_LENGTH) return;
  plat_free(qv_req_data(request));
  // The text is gone; the request no longer points at it, so a second release
  // of the same request frees nothing twice.
  qv_req_set_data(request, nullptr);
  qv_req_set_data_length(request, 0);
  qv_req_set_codes(request, QV_RC_OK, QV_ESM_OK, QV_REASON_NONE);
}

bool req_verify_passtoken(void* request, RequestLocal& local, PtFacility& f) {
  if (!served(local, f)) return false;
  const auto* data = static_cast<const char*>(qv_req_data(request));
  if (data == nullptr || qv_req_data_length(request) != QV_PASSTOKEN_LENGTH) return false;
  // Any version this module makes has the shape, so one it does not accept
  // is refused as malformed rather than tried as a password.
  if (!pt_is_offered_token(data, QV_PASSTOKEN_LENGTH)) return false;

  // The host vouches for 47 bytes, not for a NUL after them.
  char text[QV_PASSTOKEN_LENGTH + 1];
  std::memcpy(text, data, QV_PASSTOKEN_LENGTH);
  text[QV_PASSTOKEN_LENGTH] = '\0';

  int other_user = 0;
  PtCheckDetail detail;
  // Only a token that is accepted is used up: one refused for whose it is
  // stays good for the caller it was made for. With one-time use it is
  // claimed in the same hold of the lock as its check.
  detail.other_user_ok =
      (qv_req_flags(request) & REQF_PASSTOKEN_ANY) != 0 && f.settings.mode == PT_MODE_ANY;
  const int result = pt_check_token_detail(f, text, local.user, local.group, &other_user, &detail);
  if (result != PT_TOKEN_OK) {
    qv_req_set_codes(request, QV_RC_REFUSED, QV_ESM_PASSTOKEN, reason_from_check(result));
    if (result == PT_TOKEN_USED) {
      local.status = REQ_STATUS_TOKEN_USED;
      bounded_format(local.message, sizeof local.message,
                     "Passtoken refused for %.64s: passtoken already used", local.user);
    } else if (result == PT_TOKEN_NO_LOCK) {
      local.status = REQ_STATUS_TOKEN_NO_DIGEST;
      char why[200];
      pt_lock_refusal_text(f, why, sizeof why);
      bounded_format(local.message, sizeof local.message, "Passtoken for %.64s not checked: %s",
                     local.user, why);
    } else if (result == PT_TOKEN_USED_FULL) {
      local.status = REQ_STATUS_TOKEN_RECORD_FULL;
      bounded_format(local.message, sizeof local.message,
                     "Passtoken refused for %.64s: the used-passtoken record is full of live "
                     "passtokens", local.user);
    } else if (result == PT_TOKEN_BEFORE_RECORD) {
      local.status = REQ_STATUS_TOKEN_BEFORE_RECORD;
      bounded_format(local.message, sizeof local.message,
                     "Passtoken refused for %.64s: made before the used-passtoken record",
                     local.user);
    } else if (result == PT_TOKEN_SHARE_FULL) {
      local.status = REQ_STATUS_TOKEN_SHARE_FULL;
      bounded_format(local.message, sizeof local.message,
                     "Passtoken refused for %.64s: the user's share of the used-passtoken "
                     "record is full", local.user);
    } else if (result == PT_TOKEN_UNKNOWN_KEY) {
      bounded_format(local.message, sizeof local.message,
                     "Passtoken refused for %.64s: unknown key id %u (no configured key has it)",
                     local.user, static_cast<unsigned>(detail.key_id));
    } else if (result == PT_TOKEN_STORE_UNAVAILABLE) {
      local.status = REQ_STATUS_TOKEN_STORE_UNAVAILABLE;
      // A store that is down would write a line per sign-on: one a second,
      // with the count of those held back, says the same.
      std::uint32_t held = 0;
      if (pt_claim_refusal_due(&held)) {
        char why[256];
        pt_claim_refusal_text(f, why, sizeof why);
        char line[400];
        char since[64] = "";
        if (held != 0)
          bounded_format(since, sizeof since, " (%u more since the last line)",
                         static_cast<unsigned>(held));
        bounded_format(line, sizeof line,
                       "Passtoken refused for %.64s: the used-passtoken store cannot answer: %s%s",
                       local.user, why, since);
        req_log(f.services, QV_MSG_REQUEST_ERROR, QV_SEV_ERROR, line);
      }
    }
    return false;
  }
  if (other_user != 0) {
    if ((qv_req_flags(request) & REQF_PASSTOKEN_ANY) == 0) {
      qv_req_set_codes(request, QV_RC_REFUSED, QV_ESM_PASSTOKEN, QV_REASON_PT_OTHER_USER);
      return false;
    }
    if (f.settings.mode != PT_MODE_ANY) {
      qv_req_set_codes(request, QV_RC_REFUSED, QV_ESM_PASSTOKEN, QV_REASON_NONE);
      return false;
    }
  }
  if (detail.previous_key || detail.next_key) {
    bounded_format(local.message, sizeof local.message,
                   "Passtoken for %.64s verified with the %s key", local.user,
                   detail.previous_key ? "previous" : "next");
  }
  return true;
}

void req_build_acee(void* request, RequestLocal& local, PtFacility& f) {
  const auto create = service_fn<qv_create_acee_fn>(f.services, QV_SVC_CREATE_ACEE);
  // A host that asks for an ACEE without offering the service gets none: the
  // same outcome, status and log line as an ACEE the host failed to build.
  if (create == nullptr) {
    bounded_format(local.message, sizeof local.message,
                   "Failed to allocate ACEE (the host offers no ACEE service)");
    local.status = REQ_STATUS_NO_ACEE;
    return;
  }

  void* acee = nullptr;
  const auto error = create(local.user, local.group, &acee, 0, 0);
  if (error != 0) {
    // The success codes stand; the log line tells the operator.
    bounded_format(local.message, sizeof local.message, "Failed to allocate ACEE (%d)",
                   static_cast<int>(error));
    local.status = REQ_STATUS_NO_ACEE;
    return;
  }
  // A host that cut or changed the name would have the ticket, and every
  // passtoken made on it, speak for another account: such an ACEE is taken
  // as one not built, and is not handed back in the request.
  if (acee == nullptr) {
    bounded_format(local.message, sizeof local.message,
                   "Failed to allocate ACEE (the host reported success but gave no ACEE)");
    local.status = REQ_STATUS_NO_ACEE;
    return;
  }
  if (!is_acee_user(acee, local.user)) {
    const unsigned length = qv_acee_user_length(acee);
    const int shown = static_cast<int>(length < QV_ACEE_FIELD_SIZE ? length : QV_ACEE_FIELD_SIZE);
    bounded_format(local.message, sizeof local.message,
                   "Failed to allocate ACEE (the host's ACEE names \"%.*s\", length %u, not "
                   "\"%.64s\")",
                   shown, reinterpret_cast<const char*>(qv_acee_user(acee)), length, local.user);
    local.status = REQ_STATUS_NO_ACEE;
    return;
  }
  qv_req_set_acee(request, acee);
  qv_req_set_data(request, nullptr);
  qv_req_set_data_length(request, 0);
  if (pt_create_ticket(f, request, acee, 0) == PT_TICKET_NO_LOCK) {
    local.status = REQ_STATUS_UNSERVED;
    char why[200];
    pt_lock_refusal_text(f, why, sizeof why);
    bounded_format(local.message, sizeof local.message, "No ticket made: %s", why);
  }
}
