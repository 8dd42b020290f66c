// SPDX-License-Identifier: Apache-2.0
// esm_init: take the host's services, read the settings from the host's
// configuration, and start the passtoken facility when passtokens are enabled.
#include "module/module.h"
#include "passtoken/key_source.h"
#include "passtoken/state.h"
#include "platform/wiped.h"
#include "request/settings.h"
#include "request/text.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// The host's configuration, opened through service 16 and read through 17.
class Configuration {
 public:
  Configuration(const ManagerServices& services, const void* init_block) {
    auto open = service_fn<qv_config_open_fn>(services, QV_SVC_CONFIG_OPEN);
    value_ = service_fn<qv_config_value_fn>(services, QV_SVC_CONFIG_VALUE);
    if (open == nullptr || init_block == nullptr) return;
    const char* name = nullptr;
    std::memcpy(&name, static_cast<const unsigned char*>(init_block) + QV_INIT_CONFIG_NAME_OFFSET,
                sizeof name);
    if (name == nullptr || name[0] == '\0') return;
    void* handle = nullptr;
    if (open(name, &handle, 0) != 0) return;
    handle_ = handle;
    open_ = true;
  }

  bool is_open() const { return open_; }

  // The value text, valid while the host runs; null when the key is absent.
  const char* get(const char* section, const char* key) const {
    if (value_ == nullptr) return nullptr;
    const char* text = nullptr;
    if (value_(handle_, section, key, &text, 0) != 0) return nullptr;
    return text;
  }

 private:
  qv_config_value_fn value_ = nullptr;
  void* handle_ = nullptr;
  bool open_ = false;
};

// Enable: "self", "any" and its old spelling "yes" turn passtokens on; "no"
// and "off" leave them off. False for any other text.
bool parse_mode(const char* text, PasstokenMode* mode) {
  if (ci_compare(text, "self") == 0) {
    *mode = PT_MODE_SELF;
  } else if (ci_compare(text, "any") == 0 || ci_compare(text, "yes") == 0) {
    *mode = PT_MODE_ANY;
  } else if (ci_compare(text, "no") == 0 || ci_compare(text, "off") == 0) {
    *mode = PT_MODE_DISABLED;
  } else {
    return false;
  }
  return true;
}

constexpr int MAX_DURATION = 86400;  // a day; a token that lives longer is a password

// Plain decimal seconds in 1..MAX_DURATION: digits only, no sign, no unit.
bool parse_duration(const char* text, int* seconds) {
  long value = 0;
  std::size_t n = 0;
  for (; text[n] != '\0'; ++n) {
    if (text[n] < '0' || text[n] > '9') return false;
    value = value * 10 + (text[n] - '0');
    if (value > MAX_DURATION) return false;
  }
  if (n == 0 || value < 1) return false;
  *seconds = static_cast<int>(value);
  return true;
}

// MaxAhead: plain decimal seconds in 0..MAX_DURATION.
bool parse_seconds(const char* text, int* seconds) {
  long value = 0;
  std::size_t n = 0;
  for (; text[n] != '\0'; ++n) {
    if (text[n] < '0' || text[n] > '9') return false;
    value = value * 10 + (text[n] - '0');
    if (value > MAX_DURATION) return false;
  }
  if (n == 0) return false;
  *seconds = static_cast<int>(value);
  return true;
}

// OneTime: yes/on turn it on, no/off leave it off.
bool parse_switch(const char* text, bool* on) {
  if (ci_compare(text, "yes") == 0 || ci_compare(text, "on") == 0) {
    *on = true;
  } else if (ci_compare(text, "no") == 0 || ci_compare(text, "off") == 0) {
    *on = false;
  } else {
    return false;
  }
  return true;
}

// AcceptVersions: "1", "2", or both separated by a comma, in either order.
bool parse_versions(const char* text, unsigned* versions) {
  unsigned bits = 0;
  std::size_t n = 0;
  for (;;) {
    if (text[n] == '1') {
      bits |= PT_ACCEPT_V1;
    } else if (text[n] == '2') {
      bits |= PT_ACCEPT_V2;
    } else {
      return false;
    }
    ++n;
    if (text[n] == '\0') break;
    if (text[n] != ',') return false;
    ++n;
  }
  *versions = bits;
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// PreviousUntil: exactly YYYY-MM-DDTHH:MM:SSZ, a UTC time from 1970 to 9999.
// Local times and offsets are not taken: a moment every module of an instance
// must agree on is not left to each machine's time zone.
bool parse_utc_time(const char* text, std::int64_t* seconds) {
  static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t i = 0; i < sizeof shape - 1; ++i) {
    const char c = text[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  if (text[sizeof shape - 1] != '\0') return false;
  auto number = [text](std::size_t at, std::size_t digits) {
    unsigned v = 0;
    for (std::size_t i = 0; i < digits; ++i) v = v * 10 + static_cast<unsigned>(text[at + i] - '0');
    return v;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  static const unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned last = month_days[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > last) return false;
  *seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

void log_init_error(const char* text) { module_log(QV_MSG_INIT_ERROR, QV_SEV_ERROR, text); }
void log_init_warning(const char* text) { module_log(QV_MSG_INIT_WARNING, QV_SEV_WARNING, text); }

// One line for a setting that was read and not taken: its key, its value and
// what is used instead. Values are quoted so an empty or blank one shows.
void log_not_taken(const char* key, const char* value, const char* why, const char* instead) {
  char line[256];
  bounded_format(line, sizeof line, "%s = \"%s\" not taken (%s): %s", key, value, why, instead);
  log_init_warning(line);
}

// What the module does about its passtoken key when passtokens are on.
enum class KeyOutcome { installed, none, refused, no_memory };

KeyOutcome read_key(const Configuration& config, WipedBlock* key, std::size_t* length) {
  const char* file = config.get("Passtoken", "SecretFile");
  const char* secret = config.get("Passtoken", "Secret");
  if (file != nullptr && file[0] == '\0') {
    log_not_taken("SecretFile", file, "an empty path",
                  secret != nullptr ? "Secret is used" : "no key file is read");
  }
  PtKeySource source = pt_read_key_source(file, secret);
  if (source.secret_ignored) {
    // The key text itself never goes to the log.
    log_init_warning("Secret not taken (SecretFile is given): the key is read from SecretFile");
  }
  char line[256];
  switch (source.result) {
    case PT_KEY_SOURCE_OK:
      *key = std::move(source.key);
      *length = source.length;
      return KeyOutcome::installed;
    case PT_KEY_SOURCE_NONE:
      if (pt_has_builtin_key()) {
        log_init_warning("No passtoken key configured (Secret or SecretFile): the built-in key is in force");
      } else {
        log_init_warning("No passtoken key configured (Secret or SecretFile): passtoken requests are refused");
      }
      return KeyOutcome::none;
    default:
      if (std::strcmp(source.setting, "SecretFile") == 0) {
        bounded_format(line, sizeof line,
                       "Passtoken key not read from SecretFile %s: %s; passtoken requests are refused",
                       file, pt_key_source_text(source.result));
      } else {
        bounded_format(line, sizeof line,
                       "Passtoken key not read from %s: %s; passtoken requests are refused",
                       source.setting, pt_key_source_text(source.result));
      }
      log_init_error(line);
      return source.result == PT_KEY_SOURCE_NO_MEMORY ? KeyOutcome::no_memory : KeyOutcome::refused;
  }
}

// The key being rotated out, from PreviousSecretFile or PreviousSecret, by the
// same rules as the current key; tried only when PreviousUntil is a valid time.
// false only when there was no memory.
bool read_previous_key(const Configuration& config, WipedBlock* key, std::size_t* length,
                       std::int64_t* until) {
  const char* file = config.get("Passtoken", "PreviousSecretFile");
  const char* secret = config.get("Passtoken", "PreviousSecret");
  const char* until_text = config.get("Passtoken", "PreviousUntil");
  if (file != nullptr && file[0] == '\0') {
    log_not_taken("PreviousSecretFile", file, "an empty path",
                  secret != nullptr ? "PreviousSecret is used" : "no previous key file is read");
  }
  PtKeySource source = pt_read_key_source(file, secret);
  if (source.secret_ignored) {
    log_init_warning(
        "PreviousSecret not taken (PreviousSecretFile is given): the previous key is read from "
        "PreviousSecretFile");
  }
  char line[256];
  if (source.result == PT_KEY_SOURCE_NONE) {
    if (until_text != nullptr) {
      log_not_taken("PreviousUntil", until_text, "no PreviousSecret or PreviousSecretFile",
                    "only the current key verifies");
    }
    return true;
  }
  if (source.result != PT_KEY_SOURCE_OK) {
    const bool from_file = std::strcmp(source.setting, "SecretFile") == 0;
    if (from_file) {
      bounded_format(line, sizeof line,
                     "Previous passtoken key not read from PreviousSecretFile %s: %s; only the "
                     "current key verifies", file, pt_key_source_text(source.result));
    } else {
      bounded_format(line, sizeof line,
                     "Previous passtoken key not read from PreviousSecret: %s; only the current "
                     "key verifies", pt_key_source_text(source.result));
    }
    log_init_error(line);
    return source.result != PT_KEY_SOURCE_NO_MEMORY;
  }
  if (until_text == nullptr) {
    log_init_warning("Previous passtoken key not used: PreviousUntil is not given; only the "
                     "current key verifies");
    return true;
  }
  if (!parse_utc_time(until_text, until)) {
    log_not_taken("PreviousUntil", until_text, "not a UTC time such as 2027-01-31T00:00:00Z",
                  "only the current key verifies");
    return true;
  }
  *key = std::move(source.key);
  *length = source.length;
  return true;
}

// The settings that tighten or extend verification, and the version made.
void read_token_settings(const Configuration& config) {
  // Each start takes these from its own configuration alone.
  g_pt.one_time = false;
  g_pt.max_ahead = PT_NO_MAX_AHEAD;
  g_pt.token_version = 1;
  g_pt.accept_versions = PT_ACCEPT_V1 | PT_ACCEPT_V2;
  if (const char* text = config.get("Passtoken", "OneTime")) {
    if (!parse_switch(text, &g_pt.one_time)) {
      g_pt.one_time = false;
      log_not_taken("OneTime", text, "not yes, on, no or off",
                    "a passtoken may verify more than once within its life");
    }
  }
  if (const char* text = config.get("Passtoken", "MaxAhead")) {
    if (!parse_seconds(text, &g_pt.max_ahead)) {
      g_pt.max_ahead = PT_NO_MAX_AHEAD;
      log_not_taken("MaxAhead", text, "not whole seconds in 0..86400",
                    "a passtoken stamped ahead of the clock is not refused for it");
    }
  }
  if (const char* text = config.get("Passtoken", "TokenVersion")) {
    if (std::strcmp(text, "1") == 0 || std::strcmp(text, "2") == 0) {
      g_pt.token_version = text[0] - '0';
    } else {
      g_pt.token_version = 1;
      log_not_taken("TokenVersion", text, "not 1 or 2", "version 1 passtokens are made");
    }
  }
  if (const char* text = config.get("Passtoken", "AcceptVersions")) {
    if (!parse_versions(text, &g_pt.accept_versions)) {
      g_pt.accept_versions = PT_ACCEPT_V1 | PT_ACCEPT_V2;
      log_not_taken("AcceptVersions", text, "not 1, 2 or 1,2",
                    "passtokens of versions 1 and 2 are accepted");
    }
  }
}

// What a facility that could not start means for esm_init's result.
int init_result_from_facility(int started) {
  return started == PT_INIT_NO_TABLE ? QV_INIT_NO_RESOURCE : QV_INIT_BAD_SERVICES;
}

}  // namespace

extern "C" int esm_init(void* /*instance*/, void* init_block, void* services) {
  const auto* host = static_cast<const ManagerServices*>(services);
  if (host == nullptr || host->slot[QV_SVC_LEVEL] != QV_SERVICES_LEVEL) return QV_INIT_BAD_SERVICES;
  g_settings.services = *host;

  WipedBlock key;
  std::size_t key_length = 0;
  WipedBlock previous;
  std::size_t previous_length = 0;
  std::int64_t previous_until = 0;
  KeyOutcome key_outcome = KeyOutcome::none;
  const Configuration config(g_settings.services, init_block);
  if (config.is_open()) {
    if (const char* domain = config.get("Operation", "Domain")) g_settings.default_domain = domain;

    if (const char* type = config.get("Operation", "Type")) {
      if (ci_compare(type, "network") == 0) {
        g_settings.logon_type = PLAT_LOGON_NETWORK;
      } else if (ci_compare(type, "interactive") == 0) {
        g_settings.logon_type = PLAT_LOGON_INTERACTIVE;
      } else {
        log_init_error("Unrecognized logon type specified in configuration");
        return QV_INIT_BAD_LOGON_TYPE;
      }
    }

#ifndef _WIN32
    if (const char* pam = config.get("Operation", "PamService")) {
      if (pam[0] != '\0') {
        g_settings.pam_service = pam;
      } else {
        log_not_taken("PamService", pam, "empty", "the PAM service qvesm is used");
      }
    }
#endif

    if (const char* enable = config.get("Passtoken", "Enable")) {
      PasstokenMode mode = PT_MODE_DISABLED;
      if (parse_mode(enable, &mode)) {
        g_pt.mode = mode;
      } else {
        g_pt.mode = PT_MODE_DISABLED;
        log_not_taken("Enable", enable, "not self, any, yes, no or off", "passtokens are off");
      }
    }

    if (g_pt.mode != PT_MODE_DISABLED) {
      key_outcome = read_key(config, &key, &key_length);
      if (key_outcome == KeyOutcome::no_memory ||
          !read_previous_key(config, &previous, &previous_length, &previous_until)) {
        log_init_error("Could not allocate storage");
        return QV_INIT_NO_RESOURCE;
      }
    }
    read_token_settings(config);

    if (const char* duration = config.get("Passtoken", "Duration")) {
      if (!parse_duration(duration, &g_pt.duration)) {
        char instead[48];
        bounded_format(instead, sizeof instead, "%d seconds are used", g_pt.duration);
        log_not_taken("Duration", duration, "not whole seconds in 1..86400", instead);
      }
    }
  }

  if (g_pt.mode != PT_MODE_DISABLED) {
    const int started = pt_init(&g_settings.services, "QV-");
    if (started != PT_INIT_OK) {
      if (started == PT_INIT_NO_TABLE) log_init_error("Could not allocate shared memory");
      return init_result_from_facility(started);
    }
    if (g_pt.one_time && pt_open_used_table() != PT_INIT_OK) {
      log_init_error("Could not allocate shared memory for the used-passtoken record");
      return QV_INIT_NO_RESOURCE;
    }
    if (key_outcome == KeyOutcome::installed) {
      const int set = key_length > UINT32_MAX
                          ? PT_KEY_NO_MEMORY
                          : pt_set_key(key.data(), static_cast<std::uint32_t>(key_length));
      if (set == PT_KEY_NO_LOCK) {
        log_init_error("Passtoken key not installed: the host's lock \"#SPT\"/\"Ticket\" could "
                       "not be taken; passtoken requests are refused");
        pt_clear_key();
      } else if (set != PT_KEY_OK) {
        log_init_error("Passtoken key not installed: no memory; passtoken requests are refused");
        pt_clear_key();
      }
    } else if (key_outcome == KeyOutcome::refused) {
      // A key source that is configured but broken never leaves the built-in
      // key in its place: modules would then disagree about the key in silence.
      pt_clear_key();
    }
    if (previous_length != 0 &&
        (previous_length > UINT32_MAX ||
         pt_set_previous_key(previous.data(), static_cast<std::uint32_t>(previous_length),
                             previous_until) != PT_KEY_OK)) {
      log_init_error("Previous passtoken key not installed: no memory; only the current key "
                     "verifies");
    }
  }

  module_log(QV_MSG_INITIALIZED, QV_SEV_INFO, "QV ESM initialized");
  return QV_INIT_OK;
}
