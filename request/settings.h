// SPDX-License-Identifier: Apache-2.0
// Module settings: written by esm_init only, read by every request afterwards.
#pragma once
#include <qvesm/records.h>

#include "platform/account_codes.h"

struct Settings {
  ManagerServices services{};       // the module's own copy of the host's vector
  const char* default_domain = "."; // the host's configuration text, not copied
  int logon_type = PLAT_LOGON_NETWORK;
  const char* pam_service = "qvesm"; // Linux: the PAM service of the account layer
};

// The one module-wide instance (defined in request/settings.cpp).
extern Settings g_settings;

