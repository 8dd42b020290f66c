// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: esm_init on any configuration file, through the reference
// host's own INI reading and services.
//
// Input: the bytes of the INI file. Whatever it holds, init gives one of its
// documented results, and what it leaves in force is within the documented
// bounds: a mode of the three, a duration of 1..86400 seconds, and while
// passtokens are on a ticket table and either no key or a key of some bytes.
#include "module/state.h"
#include "tests/passtoken/test_facility.h"
#include "fuzz_check.h"
#include "host/host.h"
#include "module/module.h"
#include "passtoken/facility/facility.h"
#include "module/state.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

std::string config_path() {
  static const std::string path = "/tmp/qvesm-fuzz-init-" + std::to_string(getpid()) + ".ini";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = config_path();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }

  qvhost::CaptureSink log;
  qvhost::HostOptions options;
  options.instance = "qvfuzz" + std::to_string(getpid());
  options.config_path = path;
  options.log = &log;
  std::string error;
  auto host = qvhost::Host::create(options, &error);
  FUZZ_CHECK(host != nullptr);

  module_state().settings = RequestSettings{};
  pt_test_set_builtin_key(nullptr);
  pt_test_reset();
  const int result = esm_init(nullptr, host->init_block(), const_cast<ManagerServices*>(host->services()));
  FUZZ_CHECK(result == QV_INIT_OK || result == QV_INIT_NO_RESOURCE || result == QV_INIT_BAD_LOGON_TYPE);
  FUZZ_CHECK(test_pt().settings.mode == PT_MODE_DISABLED || test_pt().settings.mode == PT_MODE_SELF || test_pt().settings.mode == PT_MODE_ANY);
  FUZZ_CHECK(test_pt().settings.duration >= 1 && test_pt().settings.duration <= 86400);
  if (result == QV_INIT_OK && test_pt().settings.mode != PT_MODE_DISABLED) {
    FUZZ_CHECK(test_pt().table != nullptr);
    FUZZ_CHECK((test_pt().keys[PT_SLOT_CURRENT].bytes == nullptr) == (test_pt().keys[PT_SLOT_CURRENT].length == 0));
  }
  FUZZ_CHECK(log.contains(1000, 0, "QV ESM initialized") == (result == QV_INIT_OK));
  for (const auto& entry : log.entries()) {
    FUZZ_CHECK(entry.severity == 0 || entry.severity == 4 || entry.severity == 8);
  }

  pt_test_reset();
  module_state().settings = RequestSettings{};
  host.reset();
  std::remove(path.c_str());
  return 0;
}

// The facility the module starts and serves with.
PtFacility& test_pt() { return module_state().facility; }
