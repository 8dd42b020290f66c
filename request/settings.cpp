// SPDX-License-Identifier: Apache-2.0
#include "request/settings.h"

Settings g_settings;
