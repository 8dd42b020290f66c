// SPDX-License-Identifier: Apache-2.0
// qvhost's command line: any list of arguments (the input split at NUL
// bytes) read and checked without running anything. A line that is taken
// names a command of the table and gives it arguments it accepts; one that is
// refused says why; either way the same line reads the same a second time
// (the parser starts afresh each call).
#include "fuzz_check.h"
#include "qvhost/cli.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string read_once(std::vector<std::string> words, qvhost::cli::CommandLine* line) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return qvhost::cli::read_command_line(static_cast<int>(words.size()), argv.data(), line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"qvhost"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);

  qvhost::cli::CommandLine first, second;
  const std::string why = read_once(words, &first);
  const std::string again = read_once(words, &second);
  FUZZ_CHECK(why == again);
  if (!why.empty()) return 0;
  FUZZ_CHECK(first.help == second.help && first.version == second.version);
  if (first.help || first.version) return 0;
  FUZZ_CHECK(first.chosen != nullptr && first.command == first.chosen->name);
  FUZZ_CHECK(first.args == second.args && first.command == second.command);
  if (first.chosen->check == nullptr) FUZZ_CHECK(first.args.empty());
  if (first.command == "signon") {
    FUZZ_CHECK(first.args.size() == 1);
    FUZZ_CHECK(first.args[0].size() <= qvhost::USER_TEXT_MAX);
    FUZZ_CHECK(first.options.group.size() <= qvhost::GROUP_TEXT_MAX);
  }
  if (first.chosen->needs_config) FUZZ_CHECK(!first.options.config_path.empty());
  FUZZ_CHECK(!first.options.instance.empty());
  FUZZ_CHECK(first.options.max_line > 0);
  return 0;
}
