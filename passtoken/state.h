// SPDX-License-Identifier: Apache-2.0
// The passtoken facility's module-wide state, its start-up, its key and its lock.
#pragma once
#include "passtoken/codes.h"

#include "codec/hmac.h"

#include <qvesm/host_abi.h>

#include <cstddef>
#include <cstdint>

enum PasstokenMode : int { PT_MODE_DISABLED = 0, PT_MODE_SELF = 1, PT_MODE_ANY = 2 };

inline constexpr int DEFAULT_PASSTOKEN_DURATION = 60;

// Which token versions a verifier takes, as bits: PT_ACCEPT_V1 | PT_ACCEPT_V2.
inline constexpr unsigned PT_ACCEPT_V1 = 1u;
inline constexpr unsigned PT_ACCEPT_V2 = 2u;
// MaxAhead unset: a token stamped ahead of this clock is not refused for it.
inline constexpr int PT_NO_MAX_AHEAD = -1;

// Entries of the used-token record: three 8-byte slots each, in 98304
// buckets of a cache line, so the block is 6 MiB (and 256 KiB of per-user
// counters); a check costs the same however full it is.
// At the default 60-second life it refuses only past 262144 live tokens
// (4369 sign-ons a second sustained); a longer Duration divides that rate.
inline constexpr std::uint32_t PT_USED_TABLE_ENTRIES = 262144;

struct PasstokenState {
  PasstokenMode mode = PT_MODE_DISABLED;
  int duration = DEFAULT_PASSTOKEN_DURATION;  // seconds
  const char* prefix;                         // exactly 3 characters; "SPT" until pt_init
  const std::uint8_t* key;                    // the built-in key, if any, until pt_set_key; else null
  std::uint32_t key_length;
  std::uint8_t* table = nullptr;              // the shared ticket table, null until pt_init
  ManagerServices services{};                 // the facility's own copy

  // Settings that tighten or extend verification; their defaults keep the
  // tokens and results a host saw before they existed.
  int token_version = 1;                      // what pt_create_token makes: 1 or 2
  unsigned accept_versions = PT_ACCEPT_V1 | PT_ACCEPT_V2;
  int max_ahead = PT_NO_MAX_AHEAD;            // seconds a token may be stamped ahead of now
  bool one_time = false;                      // a token verifies once within its life

  // The current key keyed once for version-2 digests (ready when a key is set).
  HmacSha256Context key_v2{};
  // The key being rotated out: tried after the current one until previous_until.
  const std::uint8_t* previous_key = nullptr;
  std::uint32_t previous_length = 0;
  std::int64_t previous_until = 0;            // seconds since 1970: first second it is not tried
  HmacSha256Context previous_v2{};

  // The used-token record: the instance's shared block, null until opened.
  std::uint8_t* used = nullptr;
  std::size_t used_size = 0;
};

// The one module-wide instance (defined in passtoken/state.cpp).
extern PasstokenState g_pt;

// PT_INIT_OK; PT_INIT_BAD_SERVICES services null or not level 1;
// PT_INIT_NO_TABLE the ticket table was not available.
int pt_init(const ManagerServices* services, const char* prefix);
// PT_KEY_OK installed; PT_KEY_EMPTY null key or count 0; PT_KEY_NO_MEMORY;
// PT_KEY_NO_LOCK the host's lock could not be had.
// Under the lock.
int pt_set_key(const void* key, std::uint32_t count);
// The host's named lock "#SPT"/"Ticket"; nothing when the slot is null. Never nested.
// pt_lock is true when the lock is held (or the host has no lock service), false
// when the host could not give it: the caller must then touch nothing the lock
// guards, and must not call pt_unlock.
bool pt_lock();
void pt_unlock();

// The cause of this thread's last refused lock, for a log line: the lock's
// name, the lock service's result and what it means ("the host's lock
// "#SPT"/"Ticket" could not be taken (lock service result 1: ...)").
void pt_lock_refusal_text(char* out, std::size_t size);
// The same for the last shared block the host did not give (pt_init,
// pt_open_used_table): its name, the service's result and what it means.
void pt_block_refusal_text(char* out, std::size_t size);

// Installs the previous key, tried by verification before `until` (seconds
// since 1970). PT_KEY_OK; PT_KEY_EMPTY null key or count 0; PT_KEY_NO_MEMORY.
// Under the lock.
int pt_set_previous_key(const void* key, std::uint32_t count, std::int64_t until);

// A key that could not be installed at start because the host's lock could
// not be had waits, copied into wiped storage, for the first request that can
// take the lock: pt_defer_key (which also puts the key in force out of force,
// so nothing is served meanwhile) and pt_defer_previous_key keep it; false
// when there is no memory for the copy. pt_install_deferred, called by a
// request that found no key in force (and cheap when nothing waits, see
// pt_has_deferred), installs what waits, under the lock as pt_set_key does:
// PT_DEFERRED_NONE nothing waited; PT_DEFERRED_INSTALLED installed now (the
// caller tells the log, once); PT_DEFERRED_WAITING the lock could still not
// be had; PT_DEFERRED_NO_MEMORY. Thread-safe.
inline constexpr int PT_DEFERRED_NONE = 0;
inline constexpr int PT_DEFERRED_INSTALLED = 1;
inline constexpr int PT_DEFERRED_WAITING = 2;
inline constexpr int PT_DEFERRED_NO_MEMORY = 3;
bool pt_defer_key(const void* key, std::uint32_t count);
bool pt_defer_previous_key(const void* key, std::uint32_t count, std::int64_t until);
bool pt_has_deferred();
int pt_install_deferred();

// Drops the previous key (wiping it), so that it is tried no more.
void pt_clear_previous_key();

// Obtains the used-token record, the instance's shared block "#<prefix>-Used"
// (after pt_init), made now when the instance had none. PT_INIT_OK;
// PT_INIT_NO_TABLE the host gave no block; PT_INIT_NO_LOCK the lock could not
// be had; PT_INIT_BAD_RECORD the block holds another layout.
int pt_open_used_table();
// After PT_INIT_BAD_RECORD on this thread: the block's name and what it
// holds, for the log line ("the block \"#QV--Used\" holds a record of layout
// version 2, not the version 3 this module reads").
void pt_record_refusal_text(char* out, std::size_t size);

// Holds the facility lock for one scope.
// Holders check held() before touching anything the lock guards.
class LockGuard {
 public:
  LockGuard() : held_(pt_lock()) {}
  ~LockGuard() {
    if (held_) pt_unlock();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Whether k is the build-time default key (41 ASCII characters). Always false
// in a build without one, and for null.
bool pt_is_default_key(const std::uint8_t* k);
// Whether this build carries a built-in key.
bool pt_has_builtin_key();
// Whether a key is in force: without one no passtoken request is served.
// Safe without the lock while another thread installs a key (the answer is
// kept apart from the key itself, which only the lock's holder reads).
bool pt_has_key();
// Drops the key in force (wiping one that was installed): a configured key
// source that failed must not leave the built-in key in its place.
void pt_clear_key();

// Test hook: the used-token record pt_open_used_table asks for holds this many
// entries from now on (0 restores PT_USED_TABLE_ENTRIES).
void pt_test_set_used_entries(std::uint32_t entries);

// Test hook: releases an installed key and prefix and restores the initial state.
void pt_test_reset();
// Test hook: acts as if the build carried this 41-byte built-in key (null: as
// if it carried none), from the next pt_test_reset on. Drops the key in force.
void pt_test_set_builtin_key(const std::uint8_t* key);
