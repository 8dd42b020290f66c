// SPDX-License-Identifier: Apache-2.0
// The numbers the account services speak in: logon types, logon providers and
// the Windows error numbers every account source reports on every OS.
//
// They carry a PLAT_ prefix so that this header and <windows.h> can be
// included in either order; the Windows source checks each value against the
// system's own headers at compile time.
#pragma once

// How a logon is made (LogonUserA's logon type).
inline constexpr int PLAT_LOGON_INTERACTIVE = 2;
inline constexpr int PLAT_LOGON_NETWORK = 3;

// Who makes it (LogonUserA's logon provider).
inline constexpr int PLAT_LOGON_PROVIDER_DEFAULT = 0;
inline constexpr int PLAT_LOGON_PROVIDER_WINNT50 = 3;

// Windows system error numbers. Success is PLAT_ERR_NONE (ERROR_SUCCESS and
// NERR_Success alike).
inline constexpr int PLAT_ERR_NONE = 0;
inline constexpr int PLAT_ERR_ACCESS_DENIED = 5;
inline constexpr int PLAT_ERR_NOT_ENOUGH_MEMORY = 8;
inline constexpr int PLAT_ERR_INVALID_PASSWORD = 86;
inline constexpr int PLAT_ERR_INVALID_PARAMETER = 87;
inline constexpr int PLAT_ERR_NO_LOGON_SERVERS = 1311;
inline constexpr int PLAT_ERR_INVALID_ACCOUNT_NAME = 1315;
inline constexpr int PLAT_ERR_NO_SUCH_USER = 1317;
inline constexpr int PLAT_ERR_WRONG_PASSWORD = 1323;
inline constexpr int PLAT_ERR_ILL_FORMED_PASSWORD = 1324;
inline constexpr int PLAT_ERR_PASSWORD_RESTRICTION = 1325;
inline constexpr int PLAT_ERR_LOGON_FAILURE = 1326;
inline constexpr int PLAT_ERR_ACCOUNT_RESTRICTION = 1327;
inline constexpr int PLAT_ERR_INVALID_LOGON_HOURS = 1328;
inline constexpr int PLAT_ERR_INVALID_WORKSTATION = 1329;
inline constexpr int PLAT_ERR_PASSWORD_EXPIRED = 1330;
inline constexpr int PLAT_ERR_ACCOUNT_DISABLED = 1331;
inline constexpr int PLAT_ERR_NONE_MAPPED = 1332;
inline constexpr int PLAT_ERR_CANT_ACCESS_DOMAIN_INFO = 1351;
inline constexpr int PLAT_ERR_INTERNAL_ERROR = 1359;
inline constexpr int PLAT_ERR_ACCOUNT_EXPIRED = 1793;
inline constexpr int PLAT_ERR_PASSWORD_MUST_CHANGE = 1907;
inline constexpr int PLAT_ERR_ACCOUNT_LOCKED_OUT = 1909;

// Windows network (NERR_) error numbers, which the password change reports.
inline constexpr int PLAT_NERR_USER_NOT_FOUND = 2221;
inline constexpr int PLAT_NERR_NOT_PRIMARY = 2226;
inline constexpr int PLAT_NERR_PASSWORD_CANT_CHANGE = 2243;
inline constexpr int PLAT_NERR_PASSWORD_HIST_CONFLICT = 2244;
inline constexpr int PLAT_NERR_PASSWORD_TOO_SHORT = 2245;
inline constexpr int PLAT_NERR_PASSWORD_TOO_RECENT = 2246;
inline constexpr int PLAT_NERR_INVALID_COMPUTER = 2351;
inline constexpr int PLAT_NERR_PASSWORD_TOO_LONG = 2703;
inline constexpr int PLAT_NERR_PASSWORD_NOT_COMPLEX_ENOUGH = 2704;
inline constexpr int PLAT_NERR_PASSWORD_FILTER_ERROR = 2705;
