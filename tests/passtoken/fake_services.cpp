// SPDX-License-Identifier: Apache-2.0
#include "fake_services.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace fake {
namespace {

// Answers the service calls of the code under test from process memory and records them for the
// test to inspect. A test sets switches in g_state through state(), and the functions reached
// through the slots of services() read them to grant, refuse or withhold. Blocks and ACEEs belong
// to the containers here, so pointers handed out last only until reset(). Nothing here
// synchronizes threads.
State g_state;

struct Block {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};
std::map<std::string, Block> g_blocks;
std::vector<std::unique_ptr<std::uint8_t[]>> g_acees;

qv_word log_service(qv_word number, qv_word severity, const char* text, qv_word length, qv_word) {
  // Copies exactly length characters, so the text needs no terminating NUL.
  g_state.log.push_back({static_cast<long>(number), static_cast<long>(severity),
                         std::string(text, static_cast<std::size_t>(length))});
  return 0;
}

qv_word acee_service(const char* user, const char* group, void** acee, qv_word, qv_word) {
  // Recorded before the refusal check, so refused requests are listed too; on refusal *acee is
  // left unwritten.
  g_state.acee_users.emplace_back(user);
  g_state.acee_groups.emplace_back(group);
  if (g_state.acee_error != 0) return g_state.acee_error;
  *acee = make_acee(user, group);
  return 0;
}

qv_word shared_service(const char* name, qv_word* size, void** address, qv_word) {
  g_state.shared_requests.emplace_back(name);
  g_state.shared_sizes.push_back(static_cast<long>(*size));
  if (g_state.shared_refuse) return 1;
  // The prefix test applies only when non-empty, since strncmp over 0 characters matches every
  // name.
  if (g_state.shared_null ||
      (!g_state.shared_null_from.empty() &&
       std::strncmp(name, g_state.shared_null_from.c_str(), g_state.shared_null_from.size()) == 0)) {
    *address = nullptr;
    return 0;
  }
  // The first request fixes the size: asking for 64 bytes and later 128 under one name returns the
  // same 64-byte block.
  auto& block = g_blocks[name];
  if (!block.bytes) {
    block.size = static_cast<std::size_t>(*size);
    block.bytes = std::make_unique<std::uint8_t[]>(block.size);  // zeroed
  }
  *address = block.bytes.get();
  return 0;
}

bool lock_arguments(const char* queue, const char* resource, qv_word length) {
  return std::strcmp(queue, "#SPT") == 0 && std::strncmp(resource, "Ticket", 6) == 0 && length == 6;
}

qv_word lock_service(const char* queue, const char* resource, qv_word length, qv_word, qv_word) {
  // Wrong arguments only clear the flag, which stays false until reset(); the call still goes on.
  if (!lock_arguments(queue, resource, length)) g_state.lock_arguments_ok = false;
  // A refusal leaves lock_calls and depth alone, so lock and unlock counts still balance when the
  // caller rightly skips the unlock.
  if (g_state.lock_refuse != 0) {
    ++g_state.lock_refused;
    return static_cast<qv_word>(g_state.lock_refuse);
  }
  ++g_state.lock_calls;
  // Nothing blocks here: taking the lock again while it is held shows as max_depth 2.
  if (++g_state.depth > g_state.max_depth) g_state.max_depth = g_state.depth;
  return 0;
}

qv_word unlock_service(const char* queue, const char* resource, qv_word length, qv_word, qv_word) {
  if (!lock_arguments(queue, resource, length)) g_state.lock_arguments_ok = false;
  ++g_state.unlock_calls;
  --g_state.depth;
  return 0;
}

qv_word host_defined_service(qv_word code, void* buffer, qv_word size, qv_word) {
  // A call with other arguments also gets 0 but isn't counted.
  if (code == 1 && buffer != nullptr && size == 4) ++g_state.host_defined_calls;
  return 0;
}

}  // namespace

State& state() { return g_state; }

void reset() {
  g_state = State{};
  g_blocks.clear();
  g_acees.clear();
}

ManagerServices services() {
  // Slots not assigned below stay zero.
  ManagerServices s{};
  s.slot[QV_SVC_LEVEL] = QV_SERVICES_LEVEL;
  s.slot[QV_SVC_LOG] = reinterpret_cast<qv_word>(&log_service);
  s.slot[QV_SVC_CREATE_ACEE] = reinterpret_cast<qv_word>(&acee_service);
  s.slot[QV_SVC_SHARED_MEMORY] = reinterpret_cast<qv_word>(&shared_service);
  s.slot[QV_SVC_LOCK] = reinterpret_cast<qv_word>(&lock_service);
  s.slot[QV_SVC_UNLOCK] = reinterpret_cast<qv_word>(&unlock_service);
  s.slot[QV_SVC_HOST_DEFINED] = reinterpret_cast<qv_word>(&host_defined_service);
  return s;
}

std::uint8_t* shared_block(const std::string& name) {
  auto it = g_blocks.find(name);
  return it == g_blocks.end() ? nullptr : it->second.bytes.get();
}

std::size_t shared_size(const std::string& name) {
  auto it = g_blocks.find(name);
  return it == g_blocks.end() ? 0 : it->second.size;
}

void* make_acee_raw(unsigned user_length, const std::string& user, unsigned group_length,
                    const std::string& group) {
  auto bytes = std::make_unique<std::uint8_t[]>(QV_ACEE_MIN_SIZE + 8);
  // Stored as given, even if it disagrees with the text: length 9 is kept while at most 8 bytes
  // are copied.
  bytes[QV_ACEE_USER_LENGTH_OFFSET] = static_cast<std::uint8_t>(user_length);
  std::memcpy(&bytes[QV_ACEE_USER_OFFSET], user.data(), std::min<std::size_t>(user.size(), 8));
  bytes[QV_ACEE_GROUP_LENGTH_OFFSET] = static_cast<std::uint8_t>(group_length);
  std::memcpy(&bytes[QV_ACEE_GROUP_OFFSET], group.data(), std::min<std::size_t>(group.size(), 8));
  g_acees.push_back(std::move(bytes));
  // Growing the vector moves only the owning pointers, so earlier ACEE addresses stay valid.
  return g_acees.back().get();
}

void* make_acee(const std::string& user, const std::string& group) {
  return make_acee_raw(static_cast<unsigned>(std::min<std::size_t>(user.size(), 8)), user,
                       static_cast<unsigned>(std::min<std::size_t>(group.size(), 8)), group);
}

}  // namespace fake
