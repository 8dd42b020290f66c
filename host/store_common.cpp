// SPDX-License-Identifier: Apache-2.0
#include "host/store_common.h"

#include "host/store.h"

#include <utility>

namespace qvhost {

// Builds "queue\nresource" in the fixed buffer text_, or in the string long_ when it does not fit:
// "Q" and "AB" give "Q\nAB" with size_ 4. Null names count as empty.
LockName::LockName(const char* queue, const char* resource, std::size_t resource_length) {
  if (queue == nullptr) queue = "";
  if (resource == nullptr) resource_length = 0;
  // Byte by byte: the names are a dozen bytes, shorter than the calls to
  // measure and copy them would be worth.
  std::size_t n = 0;
  for (; queue[n] != '\0'; ++n) {
    if (n == sizeof text_) {
      build_long(queue, resource, resource_length);
      return;
    }
    text_[n] = queue[n];
  }
  // n is at most the buffer's size here, so the subtraction cannot wrap; a queue name that fills
  // the buffer leaves 0 and takes the long way.
  if (sizeof text_ - n < 1 + resource_length) {
    build_long(queue, resource, resource_length);
    return;
  }
  text_[n++] = '\n';
  for (std::size_t i = 0; i < resource_length; ++i) text_[n++] = resource[i];
  size_ = n;
}

void LockName::build_long(const char* queue, const char* resource, std::size_t resource_length) {
  // Starts again from the full names; what was already put in text_ is not used.
  long_ = queue;
  long_ += '\n';
  long_.append(resource == nullptr ? "" : resource, resource_length);
}

// Prefix "p", kind 'l' and name "a.b" give "pl.a_2Eb".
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
  // Read and emptied under one lock, so a cause is handed out once.
  return std::exchange(error, std::string());
}

}  // namespace qvhost
