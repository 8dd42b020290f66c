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
// passtoken code and key settings as the module ([Passtoken] Enable, Secret,
// SecretFile, Duration of the module's configuration). Anything else is left
// to the next module (PAM_IGNORE). docs/pam.md has the results table.
#include "pam_qvesm/instance_services.h"
#include "passtoken/key_source.h"
#include "passtoken/state.h"
#include "passtoken/token.h"
#include "platform/alloc.h"
#include "platform/memory.h"
#include "platform/wiped.h"

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <ini.h>
#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* DEFAULT_CONFIG = "/etc/qvesm/qvesm.ini";
constexpr const char* TOKEN_PREFIX = "QV-";   // the module's facility prefix
constexpr const char* TOKEN_START = "QV-1:";  // prefix and the one version there is
constexpr int MAX_DURATION = 86400;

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

// What the configuration says about passtokens. The inline key text is wiped
// when the settings go.
struct Settings {
  std::string enable;
  std::string secret;
  bool has_secret = false;
  std::string secret_file;
  std::string duration;
  ~Settings() { plat_wipe(secret); }
};

int on_ini_value(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<Settings*>(user);
  if (strcasecmp(section, "Passtoken") != 0) return 1;
  if (strcasecmp(name, "Enable") == 0) {
    s->enable = value;
  } else if (strcasecmp(name, "Secret") == 0) {
    plat_wipe(s->secret);
    s->secret = value;
    s->has_secret = true;
  } else if (strcasecmp(name, "SecretFile") == 0) {
    s->secret_file = value;
  } else if (strcasecmp(name, "Duration") == 0) {
    s->duration = value;
  }
  return 1;
}

// The key, from the same settings and by the same rules as the sign-on
// module: a configured source that gives no key is an error, never a reason
// to fall back to another.
bool read_passtoken_key(const Settings& s, PtKeySource& source, std::string& why) {
  source = pt_read_key_source(s.secret_file.c_str(), s.has_secret ? s.secret.c_str() : nullptr);
  if (source.result == PT_KEY_SOURCE_OK) return true;
  if (source.setting == nullptr) {
    why = "no key configured (Secret or SecretFile)";
  } else if (std::strcmp(source.setting, "SecretFile") == 0) {
    why = "SecretFile " + s.secret_file + ": " + pt_key_source_text(source.result);
  } else {
    why = std::string(source.setting) + ": " + pt_key_source_text(source.result);
  }
  return false;
}

// Plain decimal seconds in 1..86400; anything else keeps the default.
int duration_of(pam_handle_t* pamh, const std::string& text) {
  if (text.empty()) return DEFAULT_PASSTOKEN_DURATION;
  int value = 0;
  bool ok = text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') ok = false;
    if (ok) value = value * 10 + (c - '0');
  }
  if (ok && value >= 1 && value <= MAX_DURATION) return value;
  pam_syslog(pamh, LOG_WARNING, "Passtoken Duration \"%s\" is not 1..86400 seconds; using %d",
             text.c_str(), DEFAULT_PASSTOKEN_DURATION);
  return DEFAULT_PASSTOKEN_DURATION;
}

bool enabled(const std::string& text, bool* any) {
  *any = strcasecmp(text.c_str(), "any") == 0 || strcasecmp(text.c_str(), "yes") == 0;
  return *any || strcasecmp(text.c_str(), "self") == 0;
}

bool has_token_shape(const char* text) {
  return std::strlen(text) == static_cast<std::size_t>(PT_TOKEN_LENGTH) &&
         std::strncmp(text, TOKEN_START, std::strlen(TOKEN_START)) == 0;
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

// The passtoken facility is process-wide state; one verification at a time.
std::mutex facility;

// Wipes and releases the facility's copy of the key once a check is done: the
// key lives only for one verification, and nothing is left behind when PAM
// unloads the module. The facility is left with no key at all (length 0),
// never with the built-in one.
void drop_facility_key() { pt_clear_key(); }

int verify(pam_handle_t* pamh, const Options& o, const char* user, const char* token) {
  Settings s;
  const int parsed = ini_parse(o.config, on_ini_value, &s);
  if (parsed != 0) {
    if (parsed < 0) {
      pam_syslog(pamh, LOG_ERR, "cannot read configuration %s", o.config);
    } else {
      pam_syslog(pamh, LOG_ERR, "configuration %s: error on line %d", o.config, parsed);
    }
    return PAM_AUTHINFO_UNAVAIL;
  }
  bool any = false;
  if (!enabled(s.enable, &any)) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtokens are not enabled in %s", o.config);
    return PAM_IGNORE;
  }
  PtKeySource key;
  std::string why;
  if (!read_passtoken_key(s, key, why)) {
    pam_syslog(pamh, LOG_ERR, "no passtoken key: %s", why.c_str());
    return PAM_AUTHINFO_UNAVAIL;
  }
  const int duration = duration_of(pamh, s.duration);

  // The host vouches for nothing here: copy the 47 characters and their NUL.
  char text[PT_TOKEN_LENGTH + 1];
  std::memcpy(text, token, sizeof text);
  char group[9] = {};
  int other_user = 0;
  int result;
  {
    std::lock_guard<std::mutex> hold(facility);
    ManagerServices services;
    std::string problem;
    if (!pam_qvesm::attach_instance(o.instance, &services, &problem) ||
        pt_init(&services, TOKEN_PREFIX) != PT_INIT_OK) {
      plat_secure_zero(text, sizeof text);
      pam_syslog(pamh, LOG_ERR, "shared memory of instance \"%s\" unavailable%s%s", o.instance,
                 problem.empty() ? "" : ": ", problem.c_str());
      return PAM_AUTHINFO_UNAVAIL;
    }
    if (pt_set_key(key.key.data(), static_cast<std::uint32_t>(key.length)) != 0) {
      drop_facility_key();
      plat_secure_zero(text, sizeof text);
      pam_syslog(pamh, LOG_ERR, "no memory for the passtoken key");
      return PAM_AUTHINFO_UNAVAIL;
    }
    result = pt_check_token(text, user, group, &other_user, duration);
    drop_facility_key();
  }
  plat_secure_zero(text, sizeof text);

  if (result == PT_TOKEN_NO_DIGEST || result == PT_DIGEST_NO_MEMORY) {
    pam_syslog(pamh, LOG_ERR, "passtoken digest could not be computed (%d)", result);
    return PAM_AUTHINFO_UNAVAIL;
  }
  if (result != PT_TOKEN_OK) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtoken refused for %s (%d)", user, result);
    return PAM_AUTH_ERR;
  }
  // A token one user made for another counts only where the configuration
  // lets tokens of other users in.
  if (other_user != 0 && !any) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtoken for %s made by another user", user);
    return PAM_AUTH_ERR;
  }
  const std::string variable = std::string("QVESM_GROUP=") + group;
  if (pam_putenv(pamh, variable.c_str()) != PAM_SUCCESS) return PAM_BUF_ERR;
  if (o.debug) pam_syslog(pamh, LOG_DEBUG, "passtoken accepted for %s", user);
  return PAM_SUCCESS;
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
  if (r == PAM_SUCCESS && !has_token_shape(text.c_str())) {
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
