// SPDX-License-Identifier: Apache-2.0
// Internal to the host: the part of the shared store that is the same on
// every OS. Each OS source's SharedStore::Impl extends StoreState with its
// own handles.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qvhost {

struct StoreState {
  std::string prefix;  // every OS name of the instance starts with it
  std::mutex mutex;    // over the maps and the error
  std::string error;   // the last failure's cause, until taken

  // The OS name of an object: the prefix, its kind ('m' shared memory, 'l'
  // lock), a dot, and the caller's name encoded.
  std::string os_name(char kind, std::string_view name) const;
  // Records a failure's cause, under the mutex.
  void fail(std::string why);
  // The cause of the last failure, emptied as it is taken.
  std::string take_error();
};

// The same name gives the same address in this process as long as it fits:
// true, with *address the newest mapping, when that one holds size bytes.
template <typename Mapping>
bool reuse_mapping(const std::vector<Mapping>& maps, std::size_t size, void** address) {
  if (maps.empty() || maps.back().size < size) return false;
  *address = maps.back().address;
  return true;
}

}  // namespace qvhost
