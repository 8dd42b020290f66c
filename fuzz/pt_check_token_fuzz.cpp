// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: pt_check_token on any text, for any user name.
//
// Input: the user name, a newline, then the passtoken text (without a newline
// the whole input is the text, checked for "alice"). The facility runs with a
// fixed key and a stopped clock, so the seed tokens in the corpus stay valid
// and the fuzzer can work its way through the digest comparison too.
#include "tests/passtoken/test_facility.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/token.h"
#include "platform/clock.h"

#include <qvesm/host_abi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kNow = 1'700'000'000;
const char kKey[] = "fuzzing key for passtoken checks";

std::int64_t stopped_clock() { return kNow; }

// The one service the facility needs to start: its ticket table.
std::uint8_t table[4096];
qv_word shared_memory(const char*, qv_word* size, void** address, qv_word) {
  if (static_cast<std::size_t>(*size) > sizeof table) return 1;
  *address = table;
  return 0;
}

// The lock must come back balanced after every check.
int depth = 0;
qv_word lock(const char*, const char*, qv_word, qv_word, qv_word) {
  if (++depth != 1) std::abort();
  return 0;
}
qv_word unlock(const char*, const char*, qv_word, qv_word, qv_word) {
  if (--depth != 0) std::abort();
  return 0;
}

bool start() {
  static ManagerServices services{};
  services.slot[QV_SVC_LEVEL] = QV_SERVICES_LEVEL;
  services.slot[QV_SVC_SHARED_MEMORY] = reinterpret_cast<qv_word>(&shared_memory);
  services.slot[QV_SVC_LOCK] = reinterpret_cast<qv_word>(&lock);
  services.slot[QV_SVC_UNLOCK] = reinterpret_cast<qv_word>(&unlock);
  plat_test_set_clock(&stopped_clock);
  if (pt_init(test_pt(), &services, "QV-") != 0) std::abort();
  if (pt_set_key(test_pt(), kKey, sizeof kKey - 1) != 0) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = start();
  (void)started;

  const auto* begin = reinterpret_cast<const char*>(data);
  const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', size));
  const std::string user = newline != nullptr ? std::string(begin, newline) : "alice";
  const char* text_at = newline != nullptr ? newline + 1 : begin;
  // The text in a heap block of exactly its size plus the NUL, so any read
  // past it is caught.
  const std::size_t text_size = size - static_cast<std::size_t>(text_at - begin);
  std::vector<char> text(text_at, text_at + text_size);
  text.push_back('\0');
  auto* group = static_cast<char*>(std::malloc(9));
  if (group == nullptr) return 0;
  std::memset(group, 0x7F, 9);
  int other_user = -1;

  const int result =
      pt_check_token(test_pt(), text.data(), user.c_str(), group, &other_user);

  switch (result) {
    case PT_TOKEN_OK:
      // Only a text of this facility's form can pass.
      if (std::strncmp(text.data(), "QV-1:", 5) != 0) std::abort();
      if (other_user != 0 && other_user != 1) std::abort();
      [[fallthrough]];
    case PT_TOKEN_MISMATCH:
    case PT_TOKEN_NO_DIGEST:
      // The group reached the digest: at most 8 characters, terminated.
      if (std::memchr(group, '\0', 9) == nullptr) std::abort();
      break;
    case PT_TOKEN_MALFORMED:
    case PT_TOKEN_EXPIRED:
      break;
    case PT_TOKEN_UNKNOWN_KEY:
      // Only a version-2 text names a key id; no digest was computed for it.
      if (std::strncmp(text.data(), "QV-2:", 5) != 0) std::abort();
      break;
    default:
      std::abort();  // no other result is documented
  }
  if (depth != 0) std::abort();
  std::free(group);
  return 0;
}

// The facility of this program.
PtFacility& test_pt() {
  static PtFacility facility;
  return facility;
}
