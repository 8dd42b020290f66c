// SPDX-License-Identifier: Apache-2.0
// The two results of the platform calls that either do their whole work or
// fail (the file locks and positioned I/O, removing and syncing names, the
// journal's put-back). Callers test against PLAT_DONE; a failure says
// nothing more, and the caller reports what it was doing.
#pragma once

inline constexpr int PLAT_DONE = 0;
inline constexpr int PLAT_FAILED = -1;
