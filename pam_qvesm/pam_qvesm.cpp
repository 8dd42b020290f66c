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
// reverse; with UsedStore too, it is the store the servers of a fleet share,
// reached on one connection per authentication. Anything else is left to the
// next module (PAM_IGNORE).
//
// Every text with a passtoken's shape leaves one line, debug or not: accepted
// at LOG_NOTICE, refused at LOG_WARNING, with the user, service, remote host,
// version, key and why; never the token. An option the module does not
// understand refuses every passtoken (a misspelt instance= or config= would
// otherwise check tokens against settings nobody meant). docs/pam.md has the
// results table.
#include "store/store.h"
#include "pam_qvesm/instance_services.h"
#include "passtoken/words/outcome_words.h"
#include "passtoken/config/settings.h"
#include "passtoken/facility/claim.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/shape.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include "platform/memory.h"
#include "platform/wiped.h"

#include <qvesm/config_keys.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* DEFAULT_CONFIG = "/etc/qvesm/qvesm.ini";

// The options this module understands, one a line between the markers: the
// parser below takes its names from here, and the test of the manual page
// reads the same lines, so a new option cannot go undocumented. A name ending
// in "=" takes a value.
// options-table-begin
constexpr char OPT_CONFIG[] = "config=";
constexpr char OPT_INSTANCE[] = "instance=";
constexpr char OPT_USE_FIRST_PASS[] = "use_first_pass";
constexpr char OPT_TRY_FIRST_PASS[] = "try_first_pass";
constexpr char OPT_DEBUG[] = "debug";
// options-table-end

struct Options {
  const char* config = DEFAULT_CONFIG;
  // The host instance whose shared memory and lock the passtoken facility
  // uses: qvhost's own default.
  const char* instance = "qvhost";
  bool use_first_pass = false;
  bool try_first_pass = false;
  bool debug = false;
  // Set when an option was not understood: no passtoken is checked then.
  bool broken = false;
};

// A value option: name=VALUE, VALUE not empty, and the same each time given.
bool take_value(pam_handle_t* pamh, const char* arg, std::size_t name_length, const char** value,
                bool* given) {
  const char* v = arg + name_length;
  if (*v == '\0') {
    pam_syslog(pamh, LOG_ERR, "option \"%s\" has no value; passtokens are refused", arg);
    return false;
  }
  if (*given && std::strcmp(*value, v) != 0) {
    pam_syslog(pamh, LOG_ERR,
               "option \"%s\" contradicts \"%.*s%s\" given before; passtokens are refused", arg,
               static_cast<int>(name_length), arg, *value);
    return false;
  }
  *value = v;
  *given = true;
  return true;
}

Options parse_options(pam_handle_t* pamh, int argc, const char** argv) {
  Options o;
  bool config_given = false, instance_given = false;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    bool good = true;
    if (std::strncmp(a, OPT_CONFIG, sizeof OPT_CONFIG - 1) == 0) {
      good = take_value(pamh, a, sizeof OPT_CONFIG - 1, &o.config, &config_given);
    } else if (std::strncmp(a, OPT_INSTANCE, sizeof OPT_INSTANCE - 1) == 0) {
      good = take_value(pamh, a, sizeof OPT_INSTANCE - 1, &o.instance, &instance_given);
    } else if (std::strcmp(a, OPT_USE_FIRST_PASS) == 0) {
      o.use_first_pass = true;
    } else if (std::strcmp(a, OPT_TRY_FIRST_PASS) == 0) {
      o.try_first_pass = true;
    } else if (std::strcmp(a, OPT_DEBUG) == 0) {
      o.debug = true;
    } else {
      pam_syslog(pamh, LOG_ERR, "unknown option \"%s\"; passtokens are refused", a);
      good = false;
    }
    if (!good) o.broken = true;
  }
  return o;
}

// The configuration as the host's configuration service reads it (the
// same INI dialect, the same store): names match without regard to case, a
// name given twice counts the first time, quotes around a value go. A fresh
// store for each verification, so an edited file counts at the next sign-on.
struct Settings {
  // The store's own lines (a refused key, an unknown name) go to syslog too.
  explicit Settings(pam_handle_t* pamh)
      : store([pamh](long, long severity, std::string_view text) {
          pam_syslog(pamh, severity >= QV_SEV_ERROR ? LOG_ERR : LOG_WARNING, "%.*s",
                     static_cast<int>(text.size()), text.data());
        }) {}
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
  if (s->store.value(s->handle, qv_config::passtoken, key, &value) != 0) return nullptr;
  return value;
}

void settings_log(void* context, bool error, const char* line) {
  pam_syslog(static_cast<const ReaderContext*>(context)->pamh, error ? LOG_ERR : LOG_WARNING,
             "%s", line);
}

bool version_accepted(const PtSettings& settings, const char* text) {
  const unsigned bit = text[PT_VERSION_AT] == '1' ? PT_ACCEPT_V1 : PT_ACCEPT_V2;
  return (settings.accept_versions & bit) != 0;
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

// What the instance's store saw of the service that failed, as ": <cause>";
// empty when it said nothing.
std::string store_cause() {
  const std::string why = pam_qvesm::take_instance_error();
  return why.empty() ? std::string() : ": " + why;
}

// What the check of an offered passtoken came to, for its line: why it was
// refused (null: accepted) and which key verified it, where one did.
struct Verdict {
  const char* refused = nullptr;
  const char* key = "-";
};

Verdict refused(const char* why) { return Verdict{why, "-"}; }

// The check proper, on a facility of this verification's own: the settings
// read, the instance's blocks, the keys, one verification. The facility goes
// with the call, and its keys are wiped with it, so a key lives for one
// verification only, nothing is left behind when PAM unloads the module, and
// threads verifying at once share nothing but the instance's blocks and its
// lock (which the facility takes as the module's does).
int verify_with(pam_handle_t* pamh, const Options& o, Settings& s, const char* user,
                const char* token, Verdict* verdict) {
  ReaderContext context{&s, pamh};
  const PtSettingsSource source{settings_value, settings_log, &context};
  const PtSettingsRead read = pt_read_settings(source);
  if (!read.ok) {
    pam_syslog(pamh, LOG_ERR, "no memory for the passtoken key");
    *verdict = refused("no memory");
    return PAM_AUTHINFO_UNAVAIL;
  }
  if (read.settings.mode == PT_MODE_DISABLED) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtokens are not enabled in %s", o.config);
    *verdict = refused(PT_WORDS_OFF);
    return PAM_IGNORE;
  }
  // A version this service does not accept makes no passtoken of the text:
  // it is left to the next module, as any other text is.
  if (!version_accepted(read.settings, token)) {
    *verdict = refused(PT_WORDS_VERSION);
    return PAM_IGNORE;
  }
  // The reader has said why; a key the host would take from no source is
  // none here either (this module never falls back to a built-in key).
  if (read.keys.outcome != PtKeyOutcome::installed) {
    pam_syslog(pamh, LOG_ERR, "no passtoken key: %s",
               read.keys.outcome == PtKeyOutcome::none ? "no key configured (Secret or SecretFile)"
                                                       : "the configured key cannot be used");
    *verdict = refused(PT_WORDS_NO_KEY);
    return PAM_AUTHINFO_UNAVAIL;
  }

  ManagerServices services;
  std::string problem;
  if (!pam_qvesm::attach_instance(o.instance, &services, &problem)) {
    pam_syslog(pamh, LOG_ERR, "shared memory of instance \"%s\" unavailable: %s", o.instance,
               problem.c_str());
    *verdict = refused("shared memory unavailable");
    return PAM_AUTHINFO_UNAVAIL;
  }
  pam_qvesm::take_instance_error();  // an earlier verification's failure is no news here
  // With UsedStore, one connection to the store for this authentication,
  // closed when it ends: nothing of it stays in the service's process.
  SsConnection store_connection;
  PtFacility facility;
  facility.store_connection = &store_connection;
  pt_take_services(facility, &services, PT_FACILITY_PREFIX);
  const PtStartReport started = pt_start(facility, read, PtStartPolicy{});
  if (started.step == PT_START_OK && started.store == PT_STORE_REFUSED) {
    pam_syslog(pamh, LOG_ERR, "used-passtoken store not usable: %s; one-time passtokens are "
               "refused", started.store_why);
    *verdict = refused(pt_result_words(PT_TOKEN_STORE_UNAVAILABLE));
    return PAM_AUTHINFO_UNAVAIL;
  }
  switch (started.step) {
    case PT_START_OK:
      break;
    case PT_START_NO_TABLE:
      pam_syslog(pamh, LOG_ERR, "shared memory of instance \"%s\" unavailable: %s%s", o.instance,
                 started.why, store_cause().c_str());
      *verdict = refused("shared memory unavailable");
      return PAM_AUTHINFO_UNAVAIL;
    case PT_START_RECORD_NO_LOCK:
    case PT_START_RECORD_NO_BLOCK:
    case PT_START_RECORD_BAD:
      pam_syslog(pamh, LOG_ERR, "used-passtoken record of instance \"%s\" unavailable: %s%s",
                 o.instance, started.why, store_cause().c_str());
      *verdict = refused("record unavailable");
      return PAM_AUTHINFO_UNAVAIL;
    default: {
      // The lock's cause was taken before the keys were dropped, which waits
      // on the same lock again.
      const bool locked = started.current == PT_INSTALL_NO_LOCK ||
                          started.previous == PT_INSTALL_NO_LOCK ||
                          started.next == PT_INSTALL_NO_LOCK;
      std::string cause = "no memory";
      if (locked) {
        cause = std::string(started.current == PT_INSTALL_NO_LOCK    ? started.why
                            : started.previous == PT_INSTALL_NO_LOCK ? started.previous_why
                                                                     : started.next_why) +
                store_cause();
      }
      pam_syslog(pamh, LOG_ERR, "passtoken key not installed: %s", cause.c_str());
      *verdict = refused(locked ? "lock unavailable" : "no memory");
      return PAM_AUTHINFO_UNAVAIL;
    }
  }
  char why[256];

  // The caller vouches for nothing here: copy the 47 characters and their NUL.
  char text[PT_TOKEN_LENGTH + 1];
  std::memcpy(text, token, sizeof text);
  char group[9] = {};
  int other_user = 0;
  PtCheckDetail detail;
  // Only a token that is accepted is used up, claimed in the same hold of
  // the facility lock as its check: one refused here stays good elsewhere.
  detail.other_user_ok = facility.settings.mode == PT_MODE_ANY;
  const int result = pt_check_token_detail(facility, text, user, group, &other_user, &detail);
  plat_secure_zero(text, sizeof text);

  // Past the digest (accepted, or refused for what the record says) the key
  // that verified it is known.
  const char* key = detail.previous_key ? "previous" : detail.next_key ? "next" : "current";
  switch (result) {
    case PT_TOKEN_OK:
      break;
    case PT_TOKEN_NO_DIGEST:
    case PT_DIGEST_NO_MEMORY:
      // Nothing was decided about the token: the service could not check it.
      pam_syslog(pamh, LOG_ERR, "passtoken for %s not checked: %s", user, pt_result_words(result));
      *verdict = refused(pt_result_words(result));
      return PAM_AUTHINFO_UNAVAIL;
    case PT_TOKEN_NO_LOCK:
      // Nor here, and the store says who holds the lock.
      pt_lock_refusal_text(facility, why, sizeof why);
      pam_syslog(pamh, LOG_ERR, "passtoken for %s not checked: %s%s", user, why,
                 store_cause().c_str());
      *verdict = refused(pt_result_words(result));
      return PAM_AUTHINFO_UNAVAIL;
    case PT_TOKEN_USED:
      *verdict = Verdict{pt_result_words(result), key};
      return PAM_AUTH_ERR;
    case PT_TOKEN_USED_FULL:
      // The token may be good; this service cannot record it, and a token it
      // cannot record it does not take.
      pam_syslog(pamh, LOG_ERR, "the used-passtoken record of instance \"%s\" is full of live "
                 "passtokens", o.instance);
      *verdict = Verdict{pt_result_words(result), key};
      return PAM_AUTHINFO_UNAVAIL;
    case PT_TOKEN_STORE_UNAVAILABLE: {
      // Nothing was decided about the token's use: refused, never taken, and
      // the cause told at most once a second (a store that is down would
      // otherwise write a line per sign-on).
      std::uint32_t held = 0;
      if (pt_claim_refusal_due(&held)) {
        pt_claim_refusal_text(facility, why, sizeof why);
        if (held != 0) {
          pam_syslog(pamh, LOG_ERR, "passtoken for %s refused: the used-passtoken store cannot "
                     "answer: %s (%u more since the last line)", user, why,
                     static_cast<unsigned>(held));
        } else {
          pam_syslog(pamh, LOG_ERR, "passtoken for %s refused: the used-passtoken store cannot "
                     "answer: %s", user, why);
        }
      }
      *verdict = Verdict{pt_result_words(result), key};
      return PAM_AUTHINFO_UNAVAIL;
    }
    case PT_TOKEN_BEFORE_RECORD:
    case PT_TOKEN_SHARE_FULL:
      // Refused for what the record says, past the digest: the key is known.
      *verdict = Verdict{pt_result_words(result), key};
      return PAM_AUTH_ERR;
    default:
      *verdict = refused(pt_result_words(result));
      return PAM_AUTH_ERR;
  }
  // A token one user made for another counts only where the configuration
  // lets tokens of other users in.
  if (other_user != 0 && facility.settings.mode != PT_MODE_ANY) {
    *verdict = Verdict{PT_WORDS_OTHER_USER, key};
    return PAM_AUTH_ERR;
  }
  *verdict = Verdict{nullptr, key};
  const std::string variable = std::string("QVESM_GROUP=") + group;
  if (pam_putenv(pamh, variable.c_str()) != PAM_SUCCESS) {
    *verdict = Verdict{"no memory", key};
    return PAM_BUF_ERR;
  }
  return PAM_SUCCESS;
}

int verify(pam_handle_t* pamh, const Options& o, const char* user, const char* token,
           Verdict* verdict) {
  Settings s(pamh);
  if (s.store.open(o.config, &s.handle) != 0) {
    // The store's own words for why: unreadable, not a regular file, or the
    // first line that is not well formed.
    std::string why;
    qvhost::ConfigStore::check(o.config, &why);
    pam_syslog(pamh, LOG_ERR, "%s", why.empty() ? "configuration cannot be read" : why.c_str());
    *verdict = refused("configuration unreadable");
    return PAM_AUTHINFO_UNAVAIL;
  }
  return verify_with(pamh, o, s, user, token, verdict);
}

// A PAM item as a field of the outcome line.
std::string item(pam_handle_t* pamh, int type) {
  const void* value = nullptr;
  if (pam_get_item(pamh, type, &value) != PAM_SUCCESS) value = nullptr;
  return pt_line_field(static_cast<const char*>(value));
}

// The one line every offered passtoken leaves: who, where from, which
// version and key, and what became of it. Never the token.
void log_outcome(pam_handle_t* pamh, const char* user, const std::string& token,
                 const Verdict& verdict) {
  const std::string who = pt_line_field(user);
  const std::string where = "service=" + item(pamh, PAM_SERVICE) +
                            " rhost=" + item(pamh, PAM_RHOST) + " version=" +
                            token[PT_VERSION_AT] + " key=" + verdict.key;
  if (verdict.refused == nullptr) {
    pam_syslog(pamh, LOG_NOTICE, "passtoken accepted for %s: %s", who.c_str(), where.c_str());
  } else {
    pam_syslog(pamh, LOG_WARNING, "passtoken refused for %s: %s; %s", who.c_str(),
               verdict.refused, where.c_str());
  }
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
  if (r == PAM_SUCCESS && !pt_is_offered_token(text.data(), text.size())) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "not a passtoken; left to the next module");
    r = PAM_IGNORE;
  } else if (r == PAM_SUCCESS) {
    Verdict verdict;
    if (o.broken) {
      // The option lines above named what is wrong; no token is taken
      // under settings nobody meant, and none is left to a password module.
      verdict = refused("module options not understood");
      r = PAM_AUTHINFO_UNAVAIL;
    } else {
      r = verify(pamh, o, user, text.c_str(), &verdict);
    }
    log_outcome(pamh, user, text, verdict);
    if (o.debug && r == PAM_IGNORE)
      pam_syslog(pamh, LOG_DEBUG, "passtoken not taken (%s); left to the next module",
                 verdict.refused);
  }
  plat_wipe(text);
  return r;
}

extern "C" __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int,
                                                                      const char**) {
  return PAM_SUCCESS;
}
