// SPDX-License-Identifier: Apache-2.0
// qvhost serve's JSON-lines layer: any bytes as standard input, answered
// through a scripted module linked in. Every line that holds something gets
// exactly one answer, each answer is one JSON object with "ok", and a line
// over the cap is refused rather than read.
#include "fuzz_check.h"
#include "qvhost/commands.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <string_view>

extern "C" const ModuleDescriptor* qvesm(void);  // tests/host/scripted_module.cpp

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvhost;
  static std::string error;
  static std::unique_ptr<Module> module = Module::from_descriptor(qvesm(), &error);
  FUZZ_CHECK(module != nullptr);

  CaptureSink log;
  HostOptions host_options;
  host_options.instance = "fuzz-serve";
  host_options.log = &log;
  auto host = Host::create(host_options, &error);
  FUZZ_CHECK(host != nullptr);
  FUZZ_CHECK(module->init(*host) == 0);

  cli::Options options;
  options.max_line = 512;  // small, so the cap is met often
  cli::Context context{options, *host, *module, true, log};
  std::size_t at = 0;
  std::size_t lines_with_text = 0;
  {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view raw = rest.substr(0, end);
      std::string_view line = raw;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (raw.size() > options.max_line || line.find_first_not_of(" \t") != std::string_view::npos)
        ++lines_with_text;
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  std::size_t answers = 0;
  const int rc = cli::serve_lines(
      context,
      [&](void* buffer, std::size_t room) -> long {
        // Small pieces, so lines cross the reader's refills.
        const std::size_t n = std::min<std::size_t>({room, size - at, 7});
        std::memcpy(buffer, data + at, n);
        at += n;
        return static_cast<long>(n);
      },
      [&](std::string_view line) {
        ++answers;
        const auto answer = nlohmann::json::parse(line, nullptr, false);
        FUZZ_CHECK(!answer.is_discarded() && answer.is_object());
        FUZZ_CHECK(answer.contains("ok") && answer["ok"].is_boolean());
      });
  FUZZ_CHECK(rc == cli::EXIT_OK);
  FUZZ_CHECK(answers == lines_with_text);
  module->terminate();
  return 0;
}
