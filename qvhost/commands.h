// SPDX-License-Identifier: Apache-2.0
// The commands of qvhost that live in files of their own; the table in
// commands.cpp names them.
#pragma once
#include "qvhost/cli.h"

#include <cstddef>
#include <functional>
#include <string_view>

namespace qvhost::cli {

// signon.cpp
std::string check_signon(const Options& options, std::span<const std::string> args);
int run_signon(Context& context, std::span<const std::string> args);
// serve.cpp
int run_serve(Context& context, std::span<const std::string> args);
// serve's loop over any input and output, for run_serve and the fuzz target:
// source reads up to size bytes (0 at the end), sink takes one answer line
// without its line end.
using Source = std::function<long(void* buffer, std::size_t size)>;
using Sink = std::function<void(std::string_view line)>;
int serve_lines(Context& context, const Source& source, const Sink& sink);

}  // namespace qvhost::cli
