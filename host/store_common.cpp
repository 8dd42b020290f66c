// SPDX-License-Identifier: Apache-2.0
#include "host/store_common.h"

#include "host/store.h"

#include <utility>

namespace qvhost {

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
