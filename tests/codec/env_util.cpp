// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>

#include "codec_test_util.h"

namespace codec_test {

#ifdef _WIN32
// Changes this process's environment through the C runtime, with one pair of functions for Windows
// and one for POSIX; both setters overwrite an existing value.
void set_env(const char* name, const char* value) { _putenv_s(name, value); }
void unset_env(const char* name) { _putenv_s(name, ""); }
#else
void set_env(const char* name, const char* value) { setenv(name, value, 1); }
void unset_env(const char* name) { unsetenv(name); }
#endif

}  // namespace codec_test
