// SPDX-License-Identifier: Apache-2.0
// Internal to the host: the operating system's part of loading a module
// (dlopen on POSIX, LoadLibrary on Windows). Module::load (loader.cpp) does the
// rest the same way on both.
#pragma once
#include <string>

namespace qvhost::loader_os {

bool file_exists(const std::string& path);
// Loads the library with every symbol resolved now; null on failure, with
// *why what the system said.
void* open(const std::string& path, std::string* why);
void* symbol(void* library, const char* name);
// Keeps the library mapped for the rest of the process, whatever is closed.
void pin(void* library, void* address);
void close(void* library);

}  // namespace qvhost::loader_os
