// SPDX-License-Identifier: Apache-2.0
// Internal to the host: the part of the shared store that is the same on
// every OS. Each OS source's SharedStore::Impl extends StoreState with its
// own handles.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

// How long a lock is waited for before it is refused, in milliseconds: the
// host's own figure unless a test set another (store_test_set_lock_wait).
std::int64_t lock_wait_ms();

// A span of milliseconds as "10.2 seconds".
std::string seconds_text(std::int64_t ms);

// What a waiter that gave up can say of the lock's holder, as the lock's
// record of it reads: "held by process 4242 for 10.2 seconds". A pid of 0 is
// a record no holder has written (the lock is being handed over, or was taken
// by a process older than the record); a held_ms below 0 is a time not known
// (no waiter has timed the holding), and the text then names no time; self is
// the caller's own pid.
std::string holder_text(std::uint32_t pid, std::int64_t held_ms, std::uint32_t self);

// The locks a store has opened, by name. A facility takes the same lock over
// and over, so the entry found last is kept where a lookup reads it without
// the store's mutex. Entries are added under that mutex and never changed or
// erased while the store lives, so a published entry stays valid.
template <typename Handle>
class LockTable {
 public:
  using Entries = std::map<std::string, Handle, std::less<>>;
  using Entry = typename Entries::value_type;

  // The entry looked up last, when it is name's; null otherwise. No mutex.
  // The names are a dozen bytes, compared here eight at a time: a call to
  // the library's compare, or a loop over single bytes, cost more than the
  // lock they name.
  const Entry* recent(std::string_view name) const {
    const Entry* entry = last_.load(std::memory_order_acquire);
    if (entry == nullptr || entry->first.size() != name.size()) return nullptr;
    return same_bytes(entry->first.data(), name.data(), name.size()) ? entry : nullptr;
  }

  // The same for the name LockName would build of queue and resource, read
  // in place: the service's caller names its lock this way on every call,
  // and building the name first cost as much as the lookup. The known name
  // tells where its queue would end (its size less the resource's and the
  // newline), so the queue is compared over that length with one test a
  // byte: a shorter queue stops at its terminator, which the known queue
  // part never holds. The lookup lies between one lock call and the next, and
  // each nanosecond there is a chance more for another process to take the
  // lock from this one, with the table's lines following it.
  const Entry* recent(const char* queue, const char* resource, std::size_t resource_length) const {
    const Entry* entry = last_.load(std::memory_order_acquire);
    if (entry == nullptr || queue == nullptr || resource == nullptr) return nullptr;
    const char* known = entry->first.data();
    const std::size_t size = entry->first.size();
    if (size <= resource_length) return nullptr;
    const std::size_t queue_length = size - 1 - resource_length;
    if (known[queue_length] != '\n') return nullptr;
    for (std::size_t i = 0; i < queue_length; ++i)
      if (queue[i] != known[i]) return nullptr;
    if (queue[queue_length] != '\0') return nullptr;
    return same_bytes(known + queue_length + 1, resource, resource_length) ? entry : nullptr;
  }

  // Under the store's mutex: the entry for name, or null.
  const Entry* find(std::string_view name) {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : remember(*it);
  }

  // Under the store's mutex: a new entry for a name not yet known.
  const Entry* add(std::string_view name, Handle handle) {
    return remember(*entries_.emplace(std::string(name), handle).first);
  }

  const Entries& entries() const { return entries_; }

 private:
  static bool same_bytes(const char* a, const char* b, std::size_t size) {
    if (size >= 4 && size < 8) {
      // Two words of four that overlap cover it: a resource name is often
      // this short.
      std::uint32_t x0, y0, x1, y1;
      std::memcpy(&x0, a, 4);
      std::memcpy(&y0, b, 4);
      std::memcpy(&x1, a + size - 4, 4);
      std::memcpy(&y1, b + size - 4, 4);
      return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    for (; i < size; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  const Entry* remember(const Entry& entry) {
    last_.store(&entry, std::memory_order_release);
    return &entry;
  }

  Entries entries_;
  std::atomic<const Entry*> last_{nullptr};
};

// The mappings of named blocks, newest last, by name. Looked up by the name
// as given, without a string built for it, in one hash: the ticket table asks
// for a block under the facility's lock with every ticket it makes, and a
// tree of 64 names that share their first dozen bytes cost six compares.
struct BlockNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
template <typename Mapping>
using BlockTable = std::unordered_map<std::string, std::vector<Mapping>, BlockNameHash, std::equal_to<>>;

// The entry for name, made empty when there is none.
template <typename Mapping>
std::vector<Mapping>& block_entry(BlockTable<Mapping>& blocks, std::string_view name) {
  auto it = blocks.find(name);
  if (it == blocks.end()) it = blocks.emplace(std::string(name), std::vector<Mapping>{}).first;
  return it->second;
}

// The same name gives the same address in this process as long as it fits:
// true, with *address the newest mapping, when that one holds size bytes.
template <typename Mapping>
bool reuse_mapping(const std::vector<Mapping>& maps, std::size_t size, void** address) {
  if (maps.empty() || maps.back().size < size) return false;
  *address = maps.back().address;
  return true;
}

}  // namespace qvhost
