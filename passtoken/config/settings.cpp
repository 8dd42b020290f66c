// SPDX-License-Identifier: Apache-2.0
// Reading and checking the passtoken settings (see settings.h). The log lines
// are the operator's only view of a value that was not taken, so each names
// the key, the value and what is used instead.
#include "passtoken/config/settings.h"

#include "passtoken/config/key_source.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/text.h"

#include <qvesm/config_keys.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

bool same(const char* a, const char* b) { return plat_ci_compare(a, b) == 0; }

// Enable: "self", "any" and its old spelling "yes" turn passtokens on; "no"
// and "off" leave them off. False for any other text.
bool parse_mode(const char* text, PasstokenMode* mode) {
  if (same(text, "self")) {
    *mode = PT_MODE_SELF;
  } else if (same(text, "any") || same(text, "yes")) {
    *mode = PT_MODE_ANY;
  } else if (same(text, "no") || same(text, "off")) {
    *mode = PT_MODE_DISABLED;
  } else {
    return false;
  }
  return true;
}

constexpr int MAX_DURATION = 86400;  // a day; a token that lives longer is a password
constexpr std::int64_t MAX_ROTATION_AHEAD = 30 * 86400;  // PreviousUntil beyond this is told

// MaxAhead: plain decimal seconds in 0..MAX_DURATION: digits only, no sign, no unit.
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

// Key ids: plain decimal 0..255: digits only, no sign, at most three of them.
bool parse_key_id(const char* text, std::uint8_t* id) {
  unsigned value = 0;
  std::size_t n = 0;
  for (; text[n] != '\0'; ++n) {
    if (text[n] < '0' || text[n] > '9' || n == 3) return false;
    value = value * 10 + static_cast<unsigned>(text[n] - '0');
  }
  if (n == 0 || value > 255) return false;
  *id = static_cast<std::uint8_t>(value);
  return true;
}

// Durations: the same, from 1 up.
bool parse_duration(const char* text, int* seconds) {
  int value = 0;
  if (!parse_seconds(text, &value) || value < 1) return false;
  *seconds = value;
  return true;
}

// OneTime: yes/on turn it on, no/off leave it off.
bool parse_switch(const char* text, bool* on) {
  if (same(text, "yes") || same(text, "on")) {
    *on = true;
  } else if (same(text, "no") || same(text, "off")) {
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

// The source and its log, for the readers below.
class Reader {
 public:
  explicit Reader(const PtSettingsSource& source) : source_(source) {}
  const char* get(const char* key) const {
    return source_.get == nullptr ? nullptr : source_.get(source_.context, key);
  }
  void error(const char* line) const { say(true, line); }
  void warning(const char* line) const { say(false, line); }

  // One line for a setting that was read and not taken: its key, its value
  // and what is used instead. Values are quoted so an empty or blank one shows.
  void not_taken(const char* key, const char* value, const char* why, const char* instead) const {
    char line[256];
    std::snprintf(line, sizeof line, "%s = \"%s\" not taken (%s): %s", key, value, why, instead);
    warning(line);
  }
  // One line for a setting that was taken but deserves a second look.
  void warning_about(const char* key, const char* value, const char* what) const {
    char line[256];
    std::snprintf(line, sizeof line, "%s = \"%s\" %s", key, value, what);
    warning(line);
  }

 private:
  void say(bool is_error, const char* line) const {
    if (source_.log != nullptr) source_.log(source_.context, is_error, line);
  }
  const PtSettingsSource& source_;
};

// Reads a key from its file and text settings (SecretFile and Secret, or
// their Previous forms); what is named but not taken is logged, the key text
// itself never.
PtKeySource read_key_settings(const Reader& config, const char* file_setting,
                              const char* text_setting, const char* what, const char** file) {
  *file = config.get(file_setting);
  const char* secret = config.get(text_setting);
  char line[160];
  if (*file != nullptr && (*file)[0] == '\0') {
    std::snprintf(line, sizeof line, "%s is used", text_setting);
    char instead[64];
    std::snprintf(instead, sizeof instead, "no %s file is read", what);
    config.not_taken(file_setting, *file, "an empty path", secret != nullptr ? line : instead);
  }
  PtKeySource source = pt_read_key_source(*file, secret);
  if (source.secret_ignored) {
    std::snprintf(line, sizeof line, "%s not taken (%s is given): the %s is read from %s",
                  text_setting, file_setting, what, file_setting);
    config.warning(line);
  }
  return source;
}

// A key's id setting (KeyId, PreviousKeyId, NextKeyId): absent is 0. One
// that is not a number in 0..255 is named with what becomes of its key, and
// the key is kept out: a token stamped with a guessed id would be refused
// on every host that read the id as meant.
bool read_key_id(const Reader& config, const char* setting, const char* instead,
                 std::uint8_t* id) {
  *id = 0;
  const char* text = config.get(setting);
  if (text == nullptr || parse_key_id(text, id)) return true;
  *id = 0;
  char line[256];
  std::snprintf(line, sizeof line, "%s = \"%s\" not taken (not a whole number in 0..255): %s",
                setting, text, instead);
  config.error(line);
  return false;
}
// The line for a configured key source that gave no key: "<whose> not read
// from <file setting> <path>: <why>; <then>", or from its text setting.
void log_key_not_read(const Reader& config, const PtKeySource& source, const char* whose,
                      const char* file_setting, const char* text_setting, const char* file,
                      const char* then) {
  char line[320];
  if (std::strcmp(source.setting, "SecretFile") == 0) {
    std::snprintf(line, sizeof line, "%s not read from %s %s: %s; %s", whose, file_setting,
                  file != nullptr ? file : "", pt_key_source_text(source.result), then);
  } else {
    std::snprintf(line, sizeof line, "%s not read from %s: %s; %s", whose, text_setting,
                  pt_key_source_text(source.result), then);
  }
  config.error(line);
}


PtKeyOutcome read_key(const Reader& config, WipedBlock* key, std::size_t* length,
                      std::uint8_t* id) {
  const char* file = nullptr;
  PtKeySource source =
      read_key_settings(config, qv_config::secret_file, qv_config::secret, "key", &file);
  if (source.result != PT_KEY_SOURCE_NO_MEMORY &&
      !read_key_id(config, qv_config::key_id,
                   "the passtoken key is not used; passtoken requests are refused", id)) {
    return PtKeyOutcome::refused;
  }
  switch (source.result) {
    case PT_KEY_SOURCE_OK:
      *key = std::move(source.key);
      *length = source.length;
      return PtKeyOutcome::installed;
    case PT_KEY_SOURCE_NONE:
      // The built-in key is the build's, with the id it always had.
      if (const char* text = config.get(qv_config::key_id); text != nullptr && *id != 0) {
        config.not_taken("KeyId", text, "no Secret or SecretFile",
                         "a built-in key makes tokens with id 0");
        *id = 0;
      }
      if (pt_has_builtin_key()) {
        config.warning("No passtoken key configured (Secret or SecretFile): the built-in key is in force");
      } else {
        config.warning("No passtoken key configured (Secret or SecretFile): passtoken requests are refused");
      }
      return PtKeyOutcome::none;
    default:
      log_key_not_read(config, source, "Passtoken key", "SecretFile", "Secret", file,
                       "passtoken requests are refused");
      return source.result == PT_KEY_SOURCE_NO_MEMORY ? PtKeyOutcome::no_memory : PtKeyOutcome::refused;
  }
}

// The key being rotated out, from PreviousSecretFile or PreviousSecret, by the
// same rules as the current key; tried only when PreviousUntil is a valid time.
// false only when there was no memory.
bool read_previous_key(const Reader& config, WipedBlock* key, std::size_t* length,
                       std::int64_t* until, std::uint8_t* id) {
  const char* until_text = config.get(qv_config::previous_until);
  const char* file = nullptr;
  PtKeySource source =
      read_key_settings(config, qv_config::previous_secret_file, qv_config::previous_secret,
                        "previous key", &file);
  if (source.result == PT_KEY_SOURCE_OK &&
      !read_key_id(config, qv_config::previous_key_id,
                   "the previous passtoken key is not used; only the current key verifies", id)) {
    return true;
  }
  if (source.result == PT_KEY_SOURCE_NONE) {
    if (until_text != nullptr) {
      config.not_taken("PreviousUntil", until_text, "no PreviousSecret or PreviousSecretFile",
                    "only the current key verifies");
    }
    return true;
  }
  if (source.result != PT_KEY_SOURCE_OK) {
    log_key_not_read(config, source, "Previous passtoken key", "PreviousSecretFile",
                     "PreviousSecret", file, "only the current key verifies");
    return source.result != PT_KEY_SOURCE_NO_MEMORY;
  }
  if (until_text == nullptr) {
    config.warning("Previous passtoken key not used: PreviousUntil is not given; only the "
                     "current key verifies");
    return true;
  }
  if (!parse_utc_time(until_text, until)) {
    config.not_taken("PreviousUntil", until_text, "not a UTC time such as 2027-01-31T00:00:00Z",
                  "only the current key verifies");
    return true;
  }
  // Taken, but told: a rotation is a window of weeks at most, so a moment
  // far ahead usually means the old key was never meant to be dropped, and
  // one already past means it is tried no more.
  const std::int64_t now = plat_now();
  if (*until > now + MAX_ROTATION_AHEAD) {
    config.warning_about("PreviousUntil", until_text,
                         "is more than 30 days ahead: the previous key verifies until then");
  } else if (*until <= now) {
    config.warning_about("PreviousUntil", until_text,
                         "is past: the previous key verifies no more");
  }
  *key = std::move(source.key);
  *length = source.length;
  return true;
}

// The next key, from NextSecretFile or NextSecret, by the same rules as the
// current key, with its id NextKeyId: it verifies version-2 tokens carrying
// that id and never issues. An id another key has would make it either
// shadowed or a second key for one id: it is not used. false only when
// there was no memory.
bool read_next_key(const Reader& config, PtSettingsKeys* keys) {
  const char* file = nullptr;
  PtKeySource source = read_key_settings(config, qv_config::next_secret_file,
                                         qv_config::next_secret, "next key", &file);
  if (source.result == PT_KEY_SOURCE_NONE) {
    if (const char* id = config.get(qv_config::next_key_id)) {
      config.not_taken("NextKeyId", id, "no NextSecret or NextSecretFile", "no next key verifies");
    }
    return true;
  }
  char line[256];
  if (source.result != PT_KEY_SOURCE_OK) {
    log_key_not_read(config, source, "Next passtoken key", "NextSecretFile", "NextSecret", file,
                     "no next key verifies");
    return source.result != PT_KEY_SOURCE_NO_MEMORY;
  }
  std::uint8_t id = 0;
  if (!read_key_id(config, qv_config::next_key_id,
                   "the next passtoken key is not used; no next key verifies", &id)) {
    return true;
  }
  // The built-in key, in force without a configured one, has id 0.
  const bool current_held = keys->outcome == PtKeyOutcome::installed ||
                            (keys->outcome == PtKeyOutcome::none && pt_has_builtin_key());
  const bool current_has_id = current_held && keys->key_id == id;
  const bool previous_has_id = keys->previous_length != 0 && keys->previous_id == id;
  if (current_has_id || previous_has_id) {
    std::snprintf(line, sizeof line,
                  "Next passtoken key not used: NextKeyId %u is also %s; give the next key an id "
                  "no other key has",
                  static_cast<unsigned>(id), current_has_id ? "KeyId" : "PreviousKeyId");
    config.warning(line);
    return true;
  }
  keys->next = std::move(source.key);
  keys->next_length = source.length;
  keys->next_id = id;
  return true;
}

// The settings that tighten or extend verification, and the version made.
// A value that cannot be read takes the strict choice, never the permissive
// default: an operator who wrote OneTime or MaxAhead meant to tighten, and a
// typo must not quietly undo that.
void read_token_settings(const Reader& config, PtSettings& s) {
  // Each start takes these from its own configuration alone.
  s.one_time = false;
  s.max_ahead = PT_NO_MAX_AHEAD;
  s.token_version = 1;
  s.accept_versions = PT_ACCEPT_V1 | PT_ACCEPT_V2;
  if (const char* text = config.get(qv_config::one_time)) {
    if (!parse_switch(text, &s.one_time)) {
      s.one_time = true;
      config.not_taken("OneTime", text, "not yes, on, no or off",
                    "a passtoken verifies once within its life");
    }
  }
  if (const char* text = config.get(qv_config::max_ahead)) {
    if (!parse_seconds(text, &s.max_ahead)) {
      s.max_ahead = 0;
      config.not_taken("MaxAhead", text, "not whole seconds in 0..86400",
                    "a passtoken stamped ahead of the clock is refused (MaxAhead 0)");
    }
  }
  if (const char* text = config.get(qv_config::token_version)) {
    if (std::strcmp(text, "1") == 0 || std::strcmp(text, "2") == 0) {
      s.token_version = text[0] - '0';
    } else {
      s.token_version = 2;
      config.not_taken("TokenVersion", text, "not 1 or 2",
                    "version 2 passtokens, the stronger digest, are made");
    }
  }
  if (const char* text = config.get(qv_config::accept_versions)) {
    if (!parse_versions(text, &s.accept_versions)) {
      s.accept_versions = s.token_version == 2 ? PT_ACCEPT_V2 : PT_ACCEPT_V1;
      char instead[64];
      std::snprintf(instead, sizeof instead, "only version %d passtokens are accepted",
                    s.token_version);
      config.not_taken("AcceptVersions", text, "not 1, 2 or 1,2", instead);
    }
  }
}

// UsedStore and the keys beside it. The store replaces the instance's record
// of one-time use, so it means something only with OneTime on; a value that
// cannot be used refuses one-time tokens (never the local record in its
// place: a fleet that counts on the store must not get one use per machine).
// The address, prefix, user and password file are checked where the store
// is opened; the timeout, a number, here.
void read_store_settings(const Reader& config, const PtSettings& s, PtStoreSettings& store) {
  store = PtStoreSettings{};
  static const char* const beside[] = {qv_config::used_store_prefix, qv_config::used_store_timeout,
                                       qv_config::used_store_password_file,
                                       qv_config::used_store_user};
  const char* address = config.get(qv_config::used_store);
  if (address == nullptr || !s.one_time) {
    const char* why = address == nullptr ? "no UsedStore is given" : "OneTime is off";
    const char* key_given = address != nullptr ? qv_config::used_store : nullptr;
    const char* value_given = address;
    for (const char* key : beside) {
      if (key_given != nullptr) break;
      if (const char* value = config.get(key)) {
        key_given = key;
        value_given = value;
      }
    }
    if (key_given != nullptr) {
      char line[320];
      std::snprintf(line, sizeof line, "%s = \"%.200s\" not used (%s): no used-token store is "
                    "reached", key_given, value_given, why);
      config.warning(line);
    }
    return;
  }
  store.given = true;
  store.address = address;
  if (const char* prefix = config.get(qv_config::used_store_prefix)) store.prefix = prefix;
  if (const char* file = config.get(qv_config::used_store_password_file)) store.password_file = file;
  if (const char* user = config.get(qv_config::used_store_user)) store.user = user;
  if (const char* text = config.get(qv_config::used_store_timeout)) {
    long value = 0;
    std::size_t n = 0;
    for (; text[n] >= '0' && text[n] <= '9' && value <= PT_STORE_TIMEOUT_MAX_MS; ++n)
      value = value * 10 + (text[n] - '0');
    if (n == 0 || text[n] != '\0' || value < 1 || value > PT_STORE_TIMEOUT_MAX_MS) {
      char line[256];
      std::snprintf(line, sizeof line, "UsedStoreTimeout = \"%.64s\" is not whole milliseconds "
                    "in 1..%d", text, PT_STORE_TIMEOUT_MAX_MS);
      store.refused = line;
      char told[300];
      std::snprintf(told, sizeof told, "%s: one-time passtokens are refused", line);
      config.error(told);
    } else {
      store.timeout_ms = static_cast<int>(value);
    }
  }
}

}  // namespace

PtSettingsRead pt_read_settings(const PtSettingsSource& source) {
  PtSettingsRead read;
  PtSettings& s = read.settings;
  PtSettingsKeys* keys = &read.keys;
  const Reader config(source);
  if (const char* enable = config.get(qv_config::enable)) {
    PasstokenMode mode = PT_MODE_DISABLED;
    if (parse_mode(enable, &mode)) {
      s.mode = mode;
    } else {
      s.mode = PT_MODE_DISABLED;
      config.not_taken("Enable", enable, "not self, any, yes, no or off", "passtokens are off");
    }
  }

  if (s.mode != PT_MODE_DISABLED) {
    keys->outcome = read_key(config, &keys->key, &keys->length, &keys->key_id);
    if (keys->outcome == PtKeyOutcome::refused) {
      keys->key = WipedBlock{};
      keys->length = 0;
    }
    if (keys->outcome == PtKeyOutcome::no_memory ||
        !read_previous_key(config, &keys->previous, &keys->previous_length,
                           &keys->previous_until, &keys->previous_id) ||
        !read_next_key(config, keys)) {
      read.ok = false;
      return read;
    }
    if (keys->previous_length != 0 && keys->previous_length == keys->length &&
        plat_ct_equal(keys->previous.data(), keys->key.data(), keys->length)) {
      config.warning("The previous passtoken key is the current key: it adds nothing; rotate "
                     "by giving the new key as Secret or SecretFile and the old one as "
                     "PreviousSecret or PreviousSecretFile");
    }
  }
  read_token_settings(config, s);
  if (s.mode != PT_MODE_DISABLED) read_store_settings(config, s, read.store);

  if (const char* duration = config.get(qv_config::duration)) {
    if (!parse_duration(duration, &s.duration)) {
      char instead[48];
      std::snprintf(instead, sizeof instead, "%d seconds are used", s.duration);
      config.not_taken("Duration", duration, "not whole seconds in 1..86400", instead);
    }
  }
  return read;
}
