// SPDX-License-Identifier: Apache-2.0
// pam_qvesm: a PAM authentication module that accepts a QV ESM passtoken in
// place of a password, so any PAM service (sshd, sudo, login, ...) takes the
// tokens the sign-on module hands out.
//
//   auth sufficient pam_qvesm.so [config=FILE] [instance=NAME]
//                                [use_first_pass|try_first_pass] [debug]
//   auth required   pam_unix.so try_first_pass
//
// A text with a passtoken's shape is verified for the PAM user with the same
// passtoken code, and the same [Passtoken] settings read by the same reader,
// as the module: the keys (current and previous), Enable, Duration, OneTime,
// MaxAhead and AcceptVersions. With OneTime the used-token record is the
// instance's own, so a token used here is refused by the host and the
// reverse. Anything else is left to the next module (PAM_IGNORE).
// docs/pam.md has the results table.
#include "host/store.h"
#include "pam_qvesm/instance_services.h"
#include "passtoken/settings.h"
#include "passtoken/state.h"
#include "passtoken/token.h"
#include "platform/alloc.h"
#include "platform/memory.h"
#include "platform/wiped.h"

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* DEFAULT_CONFIG = "/etc/qvesm/qvesm.ini";
constexpr const char* TOKEN_PREFIX = "QV-";  // the module's facility prefix
constexpr std::size_t VERSION_AT = 3;        // the version digit, then ":"

struct Options {
  const char* config = DEFAULT_CONFIG;
  // The host instance whose shared memory and lock the passtoken facility
  // uses: qvhost's own default.
  const char* instance = "qvhost";
  bool use_first_pass = false;
  bool try_first_pass = false;
  bool debug = false;
};

Options parse_options(pam_handle_t* pamh, int argc, const char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "config=", 7) == 0) {
      o.config = a + 7;
    } else if (std::strncmp(a, "instance=", 9) == 0) {
      o.instance = a + 9;
    } else if (std::strcmp(a, "use_first_pass") == 0) {
      o.use_first_pass = true;
    } else if (std::strcmp(a, "try_first_pass") == 0) {
      o.try_first_pass = true;
    } else if (std::strcmp(a, "debug") == 0) {
      o.debug = true;
    } else {
      pam_syslog(pamh, LOG_ERR, "unknown option: %s", a);
    }
  }
  return o;
}

// The configuration as the host's configuration service reads it (the
// same INI dialect, the same store): names match without regard to case, a
// name given twice counts the first time, quotes around a value go. A fresh
// store for each verification, so an edited file counts at the next sign-on.
struct Settings {
  qvhost::ConfigStore store;
  void* handle = nullptr;
};

// What the settings reader is given: the configuration, and the handle its
// lines are logged for.
struct ReaderContext {
  Settings* settings;
  pam_handle_t* pamh;
};

const char* settings_value(void* context, const char* key) {
  Settings* s = static_cast<const ReaderContext*>(context)->settings;
  const char* value = nullptr;
  if (s->store.value(s->handle, "Passtoken", key, &value) != 0) return nullptr;
  return value;
}

void settings_log(void* context, bool error, const char* line) {
  pam_syslog(static_cast<const ReaderContext*>(context)->pamh, error ? LOG_ERR : LOG_WARNING,
             "%s", line);
}

// Worth reading the configuration for: 47 characters, the facility's
// prefix and a version digit with its ":". Whether the version is one this
// service accepts is known once the settings are read.
bool may_be_token(const char* text) {
  return std::strlen(text) == static_cast<std::size_t>(PT_TOKEN_LENGTH) &&
         std::strncmp(text, TOKEN_PREFIX, VERSION_AT) == 0 &&
         (text[VERSION_AT] == '1' || text[VERSION_AT] == '2') && text[VERSION_AT + 1] == ':';
}

bool version_accepted(const char* text) {
  const unsigned bit = text[VERSION_AT] == '1' ? PT_ACCEPT_V1 : PT_ACCEPT_V2;
  return (g_pt.accept_versions & bit) != 0;
}

// The text to check, copied into text (which the caller wipes): the password
// an earlier module took (use_first_pass, try_first_pass), or one asked for
// now and kept as PAM_AUTHTOK for the modules below.
int get_text(pam_handle_t* pamh, const Options& o, std::string& text) {
  const void* item = nullptr;
  if (o.use_first_pass || o.try_first_pass) {
    if (pam_get_item(pamh, PAM_AUTHTOK, &item) == PAM_SUCCESS && item != nullptr) {
      text = static_cast<const char*>(item);
      return PAM_SUCCESS;
    }
    if (o.use_first_pass) return PAM_AUTHTOK_RECOVERY_ERR;
  }
  char* answer = nullptr;
  const int r = pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &answer, "Password: ");
  if (r != PAM_SUCCESS) return r == PAM_CONV_AGAIN ? PAM_INCOMPLETE : r;
  if (answer == nullptr) return PAM_CONV_ERR;
  text = answer;
  // Only modules may set it, which this is inside a stack; a caller that
  // runs the module by hand still has its answer checked.
  (void)pam_set_item(pamh, PAM_AUTHTOK, answer);
  plat_secure_zero(answer, std::strlen(answer));
  std::free(answer);
  return PAM_SUCCESS;
}

// The passtoken facility is process-wide state, and so are the settings it
// verifies with: one verification at a time.
std::mutex facility;

// Wipes and releases the facility's copies of the keys once a check is done:
// a key lives only for one verification, and nothing is left behind when PAM
// unloads the module. The facility is left with no key at all (length 0),
// never with the built-in one.
void drop_facility_keys() {
  pt_clear_key();
  pt_clear_previous_key();
}

// Each verification takes the settings from the configuration alone, not
// from what an earlier one (perhaps of another configuration) left in place.
void reset_settings() {
  g_pt.mode = PT_MODE_DISABLED;
  g_pt.duration = DEFAULT_PASSTOKEN_DURATION;
  // The record is the instance's, taken again below when OneTime asks for it.
  g_pt.used = nullptr;
  g_pt.used_size = 0;
}

// The check proper, under the facility mutex: the settings into the
// facility, the instance's blocks, the keys, one verification, the keys gone.
int verify_locked(pam_handle_t* pamh, const Options& o, Settings& s, const char* user,
                  const char* token) {
  reset_settings();
  ReaderContext context{&s, pamh};
  const PtSettingsSource source{settings_value, settings_log, &context};
  PtSettingsKeys keys;
  if (!pt_read_settings(source, &keys)) {
    pam_syslog(pamh, LOG_ERR, "no memory for the passtoken key");
    return PAM_AUTHINFO_UNAVAIL;
  }
  if (g_pt.mode == PT_MODE_DISABLED) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtokens are not enabled in %s", o.config);
    return PAM_IGNORE;
  }
  // A version this service does not accept makes no passtoken of the text:
  // it is left to the next module, as any other text is.
  if (!version_accepted(token)) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtoken version not accepted; left to the next module");
    return PAM_IGNORE;
  }
  // The reader has said why; a key the host would take from no source is
  // none here either (this module never falls back to a built-in key).
  if (keys.outcome != PtKeyOutcome::installed) {
    pam_syslog(pamh, LOG_ERR, "no passtoken key: %s",
               keys.outcome == PtKeyOutcome::none ? "no key configured (Secret or SecretFile)"
                                                  : "the configured key cannot be used");
    return PAM_AUTHINFO_UNAVAIL;
  }

  ManagerServices services;
  std::string problem;
  if (!pam_qvesm::attach_instance(o.instance, &services, &problem) ||
      pt_init(&services, TOKEN_PREFIX) != PT_INIT_OK) {
    pam_syslog(pamh, LOG_ERR, "shared memory of instance \"%s\" unavailable%s%s", o.instance,
               problem.empty() ? "" : ": ", problem.c_str());
    return PAM_AUTHINFO_UNAVAIL;
  }
  if (g_pt.one_time && pt_open_used_table() != PT_INIT_OK) {
    pam_syslog(pamh, LOG_ERR, "used-passtoken record of instance \"%s\" unavailable",
               o.instance);
    return PAM_AUTHINFO_UNAVAIL;
  }
  if (keys.length > UINT32_MAX ||
      pt_set_key(keys.key.data(), static_cast<std::uint32_t>(keys.length)) != PT_KEY_OK ||
      (keys.previous_length != 0 &&
       (keys.previous_length > UINT32_MAX ||
        pt_set_previous_key(keys.previous.data(), static_cast<std::uint32_t>(keys.previous_length),
                            keys.previous_until) != PT_KEY_OK))) {
    drop_facility_keys();
    pam_syslog(pamh, LOG_ERR, "no memory for the passtoken key");
    return PAM_AUTHINFO_UNAVAIL;
  }

  // The caller vouches for nothing here: copy the 47 characters and their NUL.
  char text[PT_TOKEN_LENGTH + 1];
  std::memcpy(text, token, sizeof text);
  char group[9] = {};
  int other_user = 0;
  PtCheckDetail detail;
  // Only a token that is accepted is used up, recorded in the same hold of
  // the facility lock as its check: one refused here stays good elsewhere.
  detail.record = g_pt.one_time;
  detail.other_user_ok = g_pt.mode == PT_MODE_ANY;
  const int result = pt_check_token_detail(text, user, group, &other_user, g_pt.duration, &detail);
  drop_facility_keys();
  plat_secure_zero(text, sizeof text);

  switch (result) {
    case PT_TOKEN_OK:
      break;
    case PT_TOKEN_NO_DIGEST:
    case PT_DIGEST_NO_MEMORY:
      pam_syslog(pamh, LOG_ERR, "passtoken digest could not be computed (%d)", result);
      return PAM_AUTHINFO_UNAVAIL;
    case PT_TOKEN_USED:
      pam_syslog(pamh, LOG_NOTICE, "passtoken refused for %s: passtoken already used", user);
      return PAM_AUTH_ERR;
    case PT_TOKEN_USED_FULL:
      // The token may be good; this service cannot record it, and a token it
      // cannot record it does not take.
      pam_syslog(pamh, LOG_ERR,
                 "passtoken refused for %s: the used-passtoken record is full of live passtokens",
                 user);
      return PAM_AUTHINFO_UNAVAIL;
    case PT_TOKEN_BEFORE_RECORD:
      pam_syslog(pamh, LOG_NOTICE,
                 "passtoken refused for %s: made before the used-passtoken record", user);
      return PAM_AUTH_ERR;
    case PT_TOKEN_SHARE_FULL:
      pam_syslog(pamh, LOG_WARNING,
                 "passtoken refused for %s: the user's share of the used-passtoken record is full",
                 user);
      return PAM_AUTH_ERR;
    default:
      if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtoken refused for %s (%d)", user, result);
      return PAM_AUTH_ERR;
  }
  // A token one user made for another counts only where the configuration
  // lets tokens of other users in.
  if (other_user != 0 && g_pt.mode != PT_MODE_ANY) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtoken for %s made by another user", user);
    return PAM_AUTH_ERR;
  }
  if (detail.previous_key) {
    pam_syslog(pamh, LOG_INFO, "passtoken for %s verified with the previous key", user);
  }
  const std::string variable = std::string("QVESM_GROUP=") + group;
  if (pam_putenv(pamh, variable.c_str()) != PAM_SUCCESS) return PAM_BUF_ERR;
  if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtoken accepted for %s", user);
  return PAM_SUCCESS;
}

int verify(pam_handle_t* pamh, const Options& o, const char* user, const char* token) {
  Settings s;
  if (s.store.open(o.config, &s.handle) != 0) {
    // The store's own words for why: unreadable, not a regular file, or the
    // first line that is not well formed.
    std::string why;
    qvhost::ConfigStore::check(o.config, &why);
    pam_syslog(pamh, LOG_ERR, "%s", why.empty() ? "configuration cannot be read" : why.c_str());
    return PAM_AUTHINFO_UNAVAIL;
  }
  std::lock_guard<std::mutex> hold(facility);
  return verify_locked(pamh, o, s, user, token);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh,
                                                                           int /*flags*/, int argc,
                                                                           const char** argv) {
  const Options o = parse_options(pamh, argc, argv);
  const char* user = nullptr;
  int r = pam_get_user(pamh, &user, nullptr);
  if (r != PAM_SUCCESS) return r == PAM_CONV_AGAIN ? PAM_INCOMPLETE : r;
  if (user == nullptr || user[0] == '\0') return PAM_USER_UNKNOWN;

  std::string text;
  r = get_text(pamh, o, text);
  if (r == PAM_SUCCESS && !may_be_token(text.c_str())) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "not a passtoken; left to the next module");
    r = PAM_IGNORE;
  } else if (r == PAM_SUCCESS) {
    r = verify(pamh, o, user, text.c_str());
  }
  plat_wipe(text);
  return r;
}

extern "C" __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int,
                                                                      const char**) {
  return PAM_SUCCESS;
}
