// SPDX-License-Identifier: Apache-2.0
// esm_init: take the host's services, read the settings from the host's
// configuration, and start the passtoken facility when passtokens are enabled.
#include "module/module.h"
#include "module/state.h"
#include "passtoken/config/settings.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/shape.h"
#include "platform/text.h"
#include "request/text.h"

#include <qvesm/config_keys.h>
#include <qvesm/records.h>

#include <cstring>
#include <utility>

namespace {

// The host's configuration, opened through service 16 and read through 17.
class Configuration {
 public:
  // Leaves the object closed when service 16 is absent, the init block or the name is null, the
  // name is empty, or the open call returns nonzero. esm_init then skips its reads and keeps the
  // default settings.
  Configuration(const ManagerServices& services, const void* init_block) {
    auto open = service_fn<qv_config_open_fn>(services, QV_SVC_CONFIG_OPEN);
    value_ = service_fn<qv_config_value_fn>(services, QV_SVC_CONFIG_VALUE);
    if (open == nullptr || init_block == nullptr) return;
    const char* name = nullptr;
    // The init block is untyped here, so the name pointer is copied out as bytes from its offset;
    // that needs neither a struct type nor an aligned address.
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
    // A host may give service 16 without 17; the configuration then counts as open and every key
    // reads as absent.
    if (value_ == nullptr) return nullptr;
    const char* text = nullptr;
    if (value_(handle_, section, key, &text, 0) != 0) return nullptr;
    return text;
  }

 private:
  qv_config_value_fn value_ = nullptr;
  void* handle_ = nullptr;
  // Set from the open call's result, not from handle_, so a null handle with result 0 still counts
  // as open. get does not test it; esm_init asks is_open first.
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
  // The context is the Configuration whose address esm_init put into the source; the cast restores
  // the const taken off there.
  return static_cast<const Configuration*>(context)->get(qv_config::passtoken, key);
}

// The context goes unused because the log functions reach the host through the module state, whose
// services esm_init has taken before the settings are read.
void passtoken_log(void*, bool error, const char* line) {
  if (error) {
    log_init_error(line);
  } else {
    log_init_warning(line);
  }
}

// The lines for the keys as start-up installed them; none stops esm_init.
void log_key_lines(const PtStartReport& report) {
  char line[256];
  // Current, previous and next key are judged separately, so one start can log up to three lines.
  // Outcomes not named in a switch log nothing.
  switch (report.current) {
    case PT_INSTALL_DEFERRED:
      bounded_format(line, sizeof line,
                     "Passtoken key not installed yet: %s; the first request that can take "
                     "the lock installs it", report.why);
      log_init_error(line);
      break;
    case PT_INSTALL_NO_LOCK:
      bounded_format(line, sizeof line,
                     "Passtoken key not installed: %s; passtoken requests are refused", report.why);
      log_init_error(line);
      break;
    case PT_INSTALL_NO_MEMORY:
      log_init_error("Passtoken key not installed: no memory; passtoken requests are refused");
      break;
    default:
      break;
  }
  switch (report.previous) {
    case PT_INSTALL_DEFERRED:
      bounded_format(line, sizeof line,
                     "Previous passtoken key not installed yet: %s; the first request that "
                     "can take the lock installs it", report.previous_why);
      log_init_error(line);
      break;
    case PT_INSTALL_NO_LOCK:
      bounded_format(line, sizeof line,
                     "Previous passtoken key not installed: %s; only the current key verifies",
                     report.previous_why);
      log_init_error(line);
      break;
    case PT_INSTALL_NO_MEMORY:
      log_init_error("Previous passtoken key not installed: no memory; only the current key "
                     "verifies");
      break;
    default:
      break;
  }
  switch (report.next) {
    case PT_INSTALL_DEFERRED:
      bounded_format(line, sizeof line,
                     "Next passtoken key not installed yet: %s; the first request that can take "
                     "the lock installs it", report.next_why);
      log_init_error(line);
      break;
    case PT_INSTALL_NO_LOCK:
      bounded_format(line, sizeof line,
                     "Next passtoken key not installed: %s; no next key verifies", report.next_why);
      log_init_error(line);
      break;
    case PT_INSTALL_NO_MEMORY:
      log_init_error("Next passtoken key not installed: no memory; no next key verifies");
      break;
    default:
      break;
  }
}

// The line for the used-token store as start-up took it.
void log_store_line(const PtStartReport& report, const PtStoreSettings& store) {
  char line[400];
  if (report.store == PT_STORE_OPENED) {
    // The address is cut to 200 characters so the timeout and closing words still fit: 113 fixed
    // characters, 200 of address and at most 11 for the int make 324, below 400.
    bounded_format(line, sizeof line,
                   "One-time passtokens are claimed in the used-passtoken store %.200s "
                   "(timeout %d ms); the instance's own record is not used",
                   store.address.c_str(), store.timeout_ms);
    module_log(QV_MSG_REQUEST_INFO, QV_SEV_INFO, line);
  } else if (report.store == PT_STORE_REFUSED) {
    bounded_format(line, sizeof line,
                   "Used-passtoken store not usable: %s; one-time passtokens are refused",
                   report.store_why);
    log_init_error(line);
  }
}

}  // namespace

// The order matters: the services come first because both the configuration and the log go through
// facility.services, and the settings are read before pt_start, which takes them.
extern "C" int esm_init(void* /*instance*/, void* init_block, void* services) {
  ModuleState& state = module_state();
  PtFacility& facility = state.facility;
  RequestSettings& settings = state.settings;
  const auto* host = static_cast<const ManagerServices*>(services);
  // No line is logged on this path, since module_log needs the very services that were not taken.
  if (pt_take_services(facility, host, PT_FACILITY_PREFIX) != PT_INIT_OK) return QV_INIT_BAD_SERVICES;

  // Declared outside the branch below so that pt_start still gets a default-built value when no
  // configuration was opened.
  PtSettingsRead read;
  const Configuration config(facility.services, init_block);
  if (config.is_open()) {
    if (const char* domain = config.get(qv_config::operation, qv_config::domain)) settings.default_domain = domain;

    // An absent key keeps the default logon type, but a value matching neither word stops the
    // start; an empty text fails both comparisons and so stops it too.
    if (const char* type = config.get(qv_config::operation, qv_config::type)) {
      if (plat_ci_compare(type, "network") == 0) {
        settings.logon_type = PLAT_LOGON_NETWORK;
      } else if (plat_ci_compare(type, "interactive") == 0) {
        settings.logon_type = PLAT_LOGON_INTERACTIVE;
      } else {
        log_init_error("Unrecognized logon type specified in configuration");
        return QV_INIT_BAD_LOGON_TYPE;
      }
    }

#ifndef _WIN32
    if (const char* pam = config.get(qv_config::operation, qv_config::pam_service)) {
      if (pam[0] != '\0') {
        settings.pam_service = pam;
      } else {
        // Unlike a bad logon type, an empty PAM service name only warns, and settings.pam_service
        // keeps its earlier value.
        log_not_taken(qv_config::pam_service, pam, "empty", "the PAM service qvesm is used");
      }
    }
#endif

    const PtSettingsSource source{passtoken_value, passtoken_log,
                                  const_cast<Configuration*>(&config)};
    read = pt_read_settings(source);
    if (!read.ok) {
      log_init_error("Could not allocate storage");
      return QV_INIT_NO_RESOURCE;
    }
  }

  {
    PtStartPolicy policy;
    // Lets the start go on when a key's lock cannot be had: the key is reported as
    // PT_INSTALL_DEFERRED and left for a later request to install.
    policy.defer_locked_keys = true;
    const PtStartReport report = pt_start(facility, read, policy);
    // Only PT_START_OK gets past this switch; any other step logs one line with report.why and
    // ends the start with QV_INIT_NO_RESOURCE.
    switch (report.step) {
      case PT_START_OK:
        break;
      case PT_START_NO_TABLE:
        log_init_error_with("Could not allocate shared memory", report.why);
        return QV_INIT_NO_RESOURCE;
      case PT_START_RECORD_NO_LOCK:
        log_init_error_with("Could not open the used-passtoken record", report.why);
        return QV_INIT_NO_RESOURCE;
      case PT_START_RECORD_NO_BLOCK:
        log_init_error_with("Could not allocate shared memory for the used-passtoken record",
                            report.why);
        return QV_INIT_NO_RESOURCE;
      default:
        log_init_error_with("Could not open the used-passtoken record", report.why);
        return QV_INIT_NO_RESOURCE;
    }
    // A key not installed or a refused store is logged here but does not change the result:
    // esm_init still returns QV_INIT_OK.
    log_key_lines(report);
    log_store_line(report, read.store);
  }

  // Comes after the key and store lines, so it marks a finished start, not that passtokens are
  // usable.
  module_log(QV_MSG_INITIALIZED, QV_SEV_INFO, "QV ESM initialized");
  return QV_INIT_OK;
}
