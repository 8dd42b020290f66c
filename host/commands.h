// The commands of qvhost that live in files of their own; the table in
// commands.cpp names them.
#pragma once
#include "host/cli.h"

namespace qvhost::cli {

// signon.cpp
std::string check_signon(const Options& options, std::span<const std::string> args);
int run_signon(Context& context, std::span<const std::string> args);
// serve.cpp
int run_serve(Context& context, std::span<const std::string> args);

}  // namespace qvhost::cli
