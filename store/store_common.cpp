// SPDX-License-Identifier: Apache-2.0
#include "store/store_common.h"

#include "store/store.h"

#include <atomic>
#include <cstdio>
#include <utility>

namespace qvhost {

namespace {
// The module holds the lock only for a few table updates, so a wait this
// long means a holder that never releases it; the request is then refused
// rather than run unlocked or left hanging.
constexpr std::int64_t default_lock_wait_ms = 10000;
std::atomic<std::int64_t> lock_wait{default_lock_wait_ms};
}  // namespace

void store_test_set_lock_wait(std::int64_t milliseconds) {
  lock_wait.store(milliseconds > 0 ? milliseconds : default_lock_wait_ms, std::memory_order_relaxed);
}

std::int64_t lock_wait_ms() { return lock_wait.load(std::memory_order_relaxed); }

std::string seconds_text(std::int64_t ms) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%lld seconds", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000 / 100));
  return text;
}

std::string holder_text(std::uint32_t pid, std::int64_t held_ms, std::uint32_t self) {
  if (pid == 0) return "no holder is recorded in the lock";
  std::string text = pid == self ? "held by this process (pid " + std::to_string(pid) + ")"
                                 : "held by process " + std::to_string(pid);
  if (held_ms >= 0) text += " for " + seconds_text(held_ms);
  return text;
}

void LockName::build_long(const char* queue, const char* resource, std::size_t resource_length) {
  long_ = queue;
  long_ += '\n';
  long_.append(resource == nullptr ? "" : resource, resource_length);
}

std::string StoreState::os_name(char kind, std::string_view name) const {
  std::string out = prefix;
  out += kind;
  out += '.';
  out += encode_name(name);
  return out;
}

void StoreState::fail(std::string why) {
  std::lock_guard guard(mutex);
  error = std::move(why);
}

std::string StoreState::take_error() {
  std::lock_guard guard(mutex);
  return std::exchange(error, std::string());
}

}  // namespace qvhost
