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
#include "passtoken/state.h"
#include "passtoken/token.h"
#include "platform/alloc.h"
#include "platform/memory.h"
#include "platform/wiped.h"

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <fcntl.h>
#include <ini.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* DEFAULT_CONFIG = "/etc/qvesm/qvesm.ini";
constexpr const char* TOKEN_PREFIX = "QV-";   // the module's facility prefix
constexpr const char* TOKEN_START = "QV-1:";  // prefix and the one version there is
constexpr std::size_t KEY_FILE_LIMIT = 64 * 1024;
constexpr int MAX_DURATION = 86400;

struct Options {
  const char* config = DEFAULT_CONFIG;
  // The host instance whose shared memory one-time use will reach; kept so
  // stacks can name it now.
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

// Reads the passtoken key as the configuration names it: the bytes of
// SecretFile, else the text of Secret. A key source that is configured but
// gives no key is refused, never replaced by another one, and the module has
// no built-in key to fall back on. False with why set when there is no key.
//
// A local adapter: the sign-on module's own key-source reader is to move into
// passtoken/ as a shared function; this one is to be replaced by it.
bool read_passtoken_key_local(const Settings& s, WipedBlock& key, std::string& why) {
  if (!s.secret_file.empty()) {
    const char* path = s.secret_file.c_str();
    // Non-blocking, so a FIFO named as the key cannot hang the sign-on.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      why = std::string("SecretFile ") + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    bool ok = false;
    if (fstat(fd, &st) != 0) {
      why = std::string("SecretFile ") + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      why = std::string("SecretFile ") + path + ": not a regular file";
    } else if ((st.st_mode & 0177) != 0) {
      // As ssh refuses an unprotected private key: whoever may read the key
      // may make passtokens for every user.
      why = std::string("SecretFile ") + path + ": readable or writable by others (mode must be 0600 or 0400)";
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
      why = std::string("SecretFile ") + path + ": not owned by this process's user or root";
    } else if (st.st_size <= 0) {
      why = std::string("SecretFile ") + path + ": empty";
    } else if (static_cast<unsigned long long>(st.st_size) > KEY_FILE_LIMIT) {
      why = std::string("SecretFile ") + path + ": larger than 64 KiB";
    } else if (!key.allocate(static_cast<std::size_t>(st.st_size))) {
      why = "no memory for the key";
    } else {
      std::size_t got = 0;
      while (got < key.size()) {
        const ssize_t n = read(fd, key.data<char>() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == key.size()) {
        ok = true;
      } else {
        why = std::string("SecretFile ") + path + ": read error";
        key.reset();
      }
    }
    close(fd);
    return ok;
  }
  if (s.has_secret) {
    if (s.secret.empty()) {
      why = "Secret is empty";
      return false;
    }
    if (!key.allocate(s.secret.size())) {
      why = "no memory for the key";
      return false;
    }
    std::memcpy(key.data<char>(), s.secret.data(), s.secret.size());
    return true;
  }
  why = "no key configured (Secret or SecretFile)";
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
void drop_facility_key() {
  if (!pt_is_default_key(g_pt.key)) {
    auto* copy = const_cast<std::uint8_t*>(g_pt.key);
    plat_secure_zero(copy, g_pt.key_length);
    plat_free(copy);
  }
  g_pt.key = pt_default_key();
  g_pt.key_length = 0;
}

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
  WipedBlock key;
  std::string why;
  if (!read_passtoken_key_local(s, key, why)) {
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
    g_pt.prefix = TOKEN_PREFIX;
    if (pt_set_key(key.data(), static_cast<std::uint32_t>(key.size())) != 0) {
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
