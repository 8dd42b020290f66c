#include "request/settings.h"

Settings g_settings;
