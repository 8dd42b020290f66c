// SPDX-License-Identifier: Apache-2.0
#include "concurrent_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace chost {
namespace {

// Plays the host for tests that call the module from several threads. start loads the
// configuration and empties the earlier state; init_block and services then give the module its
// way in, and the service functions work on the file-wide state from whichever thread calls them.
// One mutex serves as the module's lock, while a second covers the shared blocks, ACEEs and log
// count.
const char config_name[] = "concurrent";
// Read without a lock, and config_value hands out pointers into it, so it may change only in
// start, while no service is running.
Config g_config;

std::mutex facility;  // the named lock "#SPT"/"Ticket"
// One flag per thread, so lock_service can tell its caller's own hold from another thread's.
thread_local bool holding = false;
std::atomic<long> locks{0}, unlocks{0}, nested{0}, stray{0};

std::mutex guard;  // everything below
std::map<std::string, std::unique_ptr<std::uint8_t[]>> blocks;
std::vector<std::unique_ptr<std::uint8_t[]>> acees;
std::size_t lines = 0;

std::vector<unsigned char> g_init_block(QV_INIT_BLOCK_MIN_SIZE);

qv_word log_service(qv_word, qv_word, const char*, qv_word, qv_word) {
  std::lock_guard<std::mutex> hold(guard);
  ++lines;
  return 0;
}

// Longer text is cut to QV_ACEE_FIELD_SIZE bytes and no terminator is written; the length byte
// says how much counts.
void put_field(std::uint8_t* acee, std::size_t length_at, std::size_t text_at, const char* text) {
  const std::size_t n = std::min<std::size_t>(std::strlen(text), QV_ACEE_FIELD_SIZE);
  acee[length_at] = static_cast<std::uint8_t>(n);
  std::memcpy(acee + text_at, text, n);
}

qv_word acee_service(const char* user, const char* group, void** acee, qv_word, qv_word) {
  auto bytes = std::make_unique<std::uint8_t[]>(QV_ACEE_MIN_SIZE);
  put_field(bytes.get(), QV_ACEE_USER_LENGTH_OFFSET, QV_ACEE_USER_OFFSET, user);
  put_field(bytes.get(), QV_ACEE_GROUP_LENGTH_OFFSET, QV_ACEE_GROUP_OFFSET, group);
  std::lock_guard<std::mutex> hold(guard);
  *acee = bytes.get();
  // Moving the owner leaves the array in place, so the address handed out stays good until start
  // clears the list.
  acees.push_back(std::move(bytes));
  return 0;
}

// The first request for a name fixes the block's size; later ones get the same address, whatever
// size they give.
qv_word shared_service(const char* name, qv_word* size, void** address, qv_word) {
  std::lock_guard<std::mutex> hold(guard);
  auto& block = blocks[name];
  if (!block) block = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(*size));  // zeroed
  *address = block.get();
  return 0;
}

qv_word lock_service(const char*, const char*, qv_word, qv_word, qv_word) {
  // Locking a std::mutex twice from one thread is undefined, so a repeat is only counted and
  // answered with 0. No depth is kept: lock, lock, unlock, unlock ends with one each of locks,
  // nested, unlocks and stray.
  if (holding) {
    ++nested;
    return 0;
  }
  facility.lock();
  holding = true;
  ++locks;
  return 0;
}

qv_word unlock_service(const char*, const char*, qv_word, qv_word, qv_word) {
  if (!holding) {
    ++stray;
    return 0;
  }
  // Flag and count are settled before the mutex is released, so the next holder already sees this
  // unlock counted.
  holding = false;
  ++unlocks;
  facility.unlock();
  return 0;
}

void copy_text(const std::string& from, char* to, qv_word size) {
  // size includes the terminator and must be at least 1, as 0 would wrap; a 9-byte field takes 8
  // characters.
  const std::size_t n = std::min(from.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

qv_word fetch_service(void* request, char* user, qv_word user_size, char* password,
                      qv_word password_size, char* new_password, qv_word new_password_size,
                      char* group, qv_word group_size, qv_word) {
  // The block is the first member of the host's request record.
  const auto* r = reinterpret_cast<const Request*>(request);
  copy_text(r->user, user, user_size);
  copy_text(r->password, password, password_size);
  copy_text(r->new_password, new_password, new_password_size);
  copy_text(r->group, group, group_size);
  return 0;
}

qv_word host_defined_service(qv_word, void*, qv_word, qv_word) { return 0; }

qv_word config_open(const char* name, void** handle, qv_word) {
  if (std::strcmp(name, config_name) != 0) return 1;
  *handle = &g_config;
  return 0;
}

qv_word config_value(void* handle, const char* section, const char* key, const char** text,
                     qv_word) {
  if (handle != &g_config) return 1;
  auto it = g_config.find({section, key});
  if (it == g_config.end()) return 1;
  *text = it->second.c_str();
  return 0;
}

}  // namespace

void start(Config config) {
  g_config = std::move(config);
  locks = unlocks = nested = stray = 0;
  std::lock_guard<std::mutex> hold(guard);
  blocks.clear();
  acees.clear();
  lines = 0;
  const char* name = config_name;
  // The block receives the address of the name, not its text, which is why config_name has to
  // outlive this call.
  std::memcpy(g_init_block.data() + QV_INIT_CONFIG_NAME_OFFSET, &name, sizeof name);
}

ManagerServices services() {
  ManagerServices s{};
  s.slot[QV_SVC_LEVEL] = QV_SERVICES_LEVEL;
  s.slot[QV_SVC_LOG] = reinterpret_cast<qv_word>(&log_service);
  s.slot[QV_SVC_CREATE_ACEE] = reinterpret_cast<qv_word>(&acee_service);
  s.slot[QV_SVC_SHARED_MEMORY] = reinterpret_cast<qv_word>(&shared_service);
  s.slot[QV_SVC_LOCK] = reinterpret_cast<qv_word>(&lock_service);
  s.slot[QV_SVC_UNLOCK] = reinterpret_cast<qv_word>(&unlock_service);
  s.slot[QV_SVC_FETCH_FIELDS] = reinterpret_cast<qv_word>(&fetch_service);
  s.slot[QV_SVC_HOST_DEFINED] = reinterpret_cast<qv_word>(&host_defined_service);
  s.slot[QV_SVC_CONFIG_OPEN] = reinterpret_cast<qv_word>(&config_open);
  s.slot[QV_SVC_CONFIG_VALUE] = reinterpret_cast<qv_word>(&config_value);
  return s;
}

void* init_block() { return g_init_block.data(); }

// Four separate loads, so the counts fit together only once the calling threads have finished.
LockCounts lock_counts() { return {locks.load(), unlocks.load(), nested.load(), stray.load()}; }

std::size_t log_lines() {
  std::lock_guard<std::mutex> hold(guard);
  return lines;
}

}  // namespace chost
