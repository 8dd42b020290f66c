// SPDX-License-Identifier: Apache-2.0
// A host whose services may be called from several threads at once: its lock
// is a real mutex (and notices a thread taking it twice instead of hanging),
// its shared memory, ACEEs and log are guarded, and service 9 answers from the
// texts kept beside each request block. The configuration it offers is fixed
// when it starts.
#pragma once
#include <qvesm/host_abi.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace chost {

// A request as this host keeps it: the block the module sees, and the texts
// service 9 hands out for it.
struct Request {
  std::uint8_t block[64] = {};
  std::string user, password, new_password, group;
};

struct LockCounts {
  long locks, unlocks;
  long nested;  // lock asked for by a thread that already held it
  long stray;   // unlock by a thread that did not hold it
};

using Config = std::map<std::pair<std::string, std::string>, std::string>;

// Starts afresh (no shared blocks, ACEEs, log or counts) with this configuration.
void start(Config config);
ManagerServices services();
// An init block whose configuration name this host opens.
void* init_block();

LockCounts lock_counts();
std::size_t log_lines();

}  // namespace chost
