// SPDX-License-Identifier: Apache-2.0
// esm_init: take the host's services, read the settings from the host's
// configuration, and start the passtoken facility when passtokens are enabled.
#include "module/module.h"
#include "passtoken/settings.h"
#include "passtoken/state.h"
#include "platform/wiped.h"
#include "request/settings.h"
#include "request/text.h"

#include <qvesm/config_keys.h>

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

void log_init_error(const char* text) { module_log(QV_MSG_INIT_ERROR, QV_SEV_ERROR, text); }
// "<what>: <why>", one line.
void log_init_error_with(const char* what, const char* why) {
  char line[256];
  bounded_format(line, sizeof line, "%s: %s", what, why);
  log_init_error(line);
}
void log_init_warning(const char* text) { module_log(QV_MSG_INIT_WARNING, QV_SEV_WARNING, text); }

#ifndef _WIN32
// One line for a setting that was read and not taken (PamService, the one
// such setting left here; the passtoken settings have their own reader): its
// key, its value and what is used instead. Values are quoted so an empty or blank one shows.
void log_not_taken(const char* key, const char* value, const char* why, const char* instead) {
  char line[256];
  bounded_format(line, sizeof line, "%s = \"%s\" not taken (%s): %s", key, value, why, instead);
  log_init_warning(line);
}
#endif

// The passtoken settings, read by the reader every front end shares, from
// the host's configuration; their lines go to the host's log.
const char* passtoken_value(void* context, const char* key) {
  return static_cast<const Configuration*>(context)->get(qv_config::passtoken, key);
}

void passtoken_log(void*, bool error, const char* line) {
  if (error) {
    log_init_error(line);
  } else {
    log_init_warning(line);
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

  PtSettingsKeys keys;
  const Configuration config(g_settings.services, init_block);
  if (config.is_open()) {
    if (const char* domain = config.get(qv_config::operation, qv_config::domain)) g_settings.default_domain = domain;

    if (const char* type = config.get(qv_config::operation, qv_config::type)) {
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
    if (const char* pam = config.get(qv_config::operation, qv_config::pam_service)) {
      if (pam[0] != '\0') {
        g_settings.pam_service = pam;
      } else {
        log_not_taken(qv_config::pam_service, pam, "empty", "the PAM service qvesm is used");
      }
    }
#endif

    const PtSettingsSource source{passtoken_value, passtoken_log,
                                  const_cast<Configuration*>(&config)};
    if (!pt_read_settings(source, &keys)) {
      log_init_error("Could not allocate storage");
      return QV_INIT_NO_RESOURCE;
    }
  }

  if (g_pt.mode != PT_MODE_DISABLED) {
    char why[200];
    const int started = pt_init(&g_settings.services, "QV-");
    if (started != PT_INIT_OK) {
      if (started == PT_INIT_NO_TABLE) {
        pt_block_refusal_text(why, sizeof why);
        log_init_error_with("Could not allocate shared memory", why);
      }
      return init_result_from_facility(started);
    }
    if (g_pt.one_time) {
      const int opened = pt_open_used_table();
      if (opened != PT_INIT_OK) {
        if (opened == PT_INIT_NO_LOCK) {
          pt_lock_refusal_text(why, sizeof why);
          log_init_error_with("Could not open the used-passtoken record", why);
        } else if (opened == PT_INIT_NO_TABLE) {
          pt_block_refusal_text(why, sizeof why);
          log_init_error_with("Could not allocate shared memory for the used-passtoken record", why);
        } else {
          pt_record_refusal_text(why, sizeof why);
          log_init_error_with("Could not open the used-passtoken record", why);
        }
        return QV_INIT_NO_RESOURCE;
      }
    }
    if (keys.outcome == PtKeyOutcome::installed) {
      const int set = keys.length > UINT32_MAX
                          ? PT_KEY_NO_MEMORY
                          : pt_set_key(keys.key.data(), static_cast<std::uint32_t>(keys.length));
      if (set == PT_KEY_NO_LOCK) {
        // The key is kept and installed by the first request that can take
        // the lock: a lock held for a moment at start must not cost this
        // process its passtokens for life.
        pt_lock_refusal_text(why, sizeof why);
        char line[256];
        if (pt_defer_key(keys.key.data(), static_cast<std::uint32_t>(keys.length))) {
          bounded_format(line, sizeof line,
                         "Passtoken key not installed yet: %s; the first request that can take "
                         "the lock installs it", why);
        } else {
          bounded_format(line, sizeof line,
                         "Passtoken key not installed: %s; passtoken requests are refused", why);
          pt_clear_key();
        }
        log_init_error(line);
      } else if (set != PT_KEY_OK) {
        log_init_error("Passtoken key not installed: no memory; passtoken requests are refused");
        pt_clear_key();
      }
    } else if (keys.outcome == PtKeyOutcome::refused) {
      // A key source that is configured but broken never leaves the built-in
      // key in its place: modules would then disagree about the key in silence.
      pt_clear_key();
    }
    if (keys.previous_length != 0) {
      const int set = keys.previous_length > UINT32_MAX
                          ? PT_KEY_NO_MEMORY
                          : pt_set_previous_key(keys.previous.data(),
                                                static_cast<std::uint32_t>(keys.previous_length),
                                                keys.previous_until);
      if (set == PT_KEY_NO_LOCK) {
        pt_lock_refusal_text(why, sizeof why);
        char line[256];
        if (pt_defer_previous_key(keys.previous.data(),
                                  static_cast<std::uint32_t>(keys.previous_length),
                                  keys.previous_until)) {
          bounded_format(line, sizeof line,
                         "Previous passtoken key not installed yet: %s; the first request that "
                         "can take the lock installs it", why);
        } else {
          bounded_format(line, sizeof line,
                         "Previous passtoken key not installed: %s; only the current key verifies",
                         why);
        }
        log_init_error(line);
      } else if (set != PT_KEY_OK) {
        log_init_error("Previous passtoken key not installed: no memory; only the current key "
                       "verifies");
      }
    }
  }

  module_log(QV_MSG_INITIALIZED, QV_SEV_INFO, "QV ESM initialized");
  return QV_INIT_OK;
}
