// SPDX-License-Identifier: Apache-2.0
// An in-process stand-in for the host's services: named shared memory kept in
// a map by name (a new block reads as zeros, one block per name), a lock that
// counts its calls and its depth, ACEEs built from user and group, and a log
// capture. One instance at a time; reset() before each test.
#pragma once
#include <qvesm/host_abi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fake {

struct LogLine {
  long number, severity;
  std::string text;
};

struct State {
  // Lock accounting.
  int lock_calls = 0, unlock_calls = 0, depth = 0, max_depth = 0;
  bool lock_arguments_ok = true;  // every call named "#SPT"/"Ticket"/6
  long lock_refuse = 0;           // non-zero: the lock service answers this and gives no lock
  int lock_refused = 0;           // how many times it did
  // Shared memory.
  bool shared_refuse = false;     // return 1 and no address
  bool shared_null = false;       // return 0 but no address
  std::string shared_null_from;   // names starting with this get no address
  std::vector<std::string> shared_requests;
  std::vector<long> shared_sizes;
  // Service 15.
  int host_defined_calls = 0;
  // ACEE building.
  long acee_error = 0;  // non-zero: refuse with this number
  std::vector<std::string> acee_users, acee_groups;
  // Log.
  std::vector<LogLine> log;
};

State& state();
void reset();
// A level-1 vector with log, ACEE, shared memory, lock, unlock and service 15.
ManagerServices services();

// The block of that name, or null when nobody asked for it yet.
std::uint8_t* shared_block(const std::string& name);
std::size_t shared_size(const std::string& name);

// An ACEE owned by the fake (released by reset) for user and group, both cut
// to 8 bytes as a host stores them. The raw form sets the length bytes freely.
void* make_acee(const std::string& user, const std::string& group);
void* make_acee_raw(unsigned user_length, const std::string& user, unsigned group_length,
                    const std::string& group);

// A zeroed request block owned by the fake.
struct Request {
  std::uint8_t bytes[QV_REQ_MIN_SIZE + 16] = {};
  void* get() { return bytes; }
};

}  // namespace fake
