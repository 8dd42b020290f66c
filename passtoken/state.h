// The passtoken facility's module-wide state, its start-up, its key and its lock.
#pragma once
#include "passtoken/codes.h"

#include <qvesm/host_abi.h>

#include <cstdint>

enum PasstokenMode : int { PT_MODE_DISABLED = 0, PT_MODE_SELF = 1, PT_MODE_ANY = 2 };

inline constexpr int DEFAULT_PASSTOKEN_DURATION = 60;

struct PasstokenState {
  PasstokenMode mode = PT_MODE_DISABLED;
  int duration = DEFAULT_PASSTOKEN_DURATION;  // seconds
  const char* prefix;                         // exactly 3 characters; "SPT" until pt_init
  const std::uint8_t* key;                    // the built-in key, if any, until pt_set_key; else null
  std::uint32_t key_length;
  std::uint8_t* table = nullptr;              // the shared ticket table, null until pt_init
  ManagerServices services{};                 // the facility's own copy
};

// The one module-wide instance (defined in passtoken/state.cpp).
extern PasstokenState g_pt;

// PT_INIT_OK; PT_INIT_BAD_SERVICES services null or not level 1;
// PT_INIT_NO_TABLE the ticket table was not available.
int pt_init(const ManagerServices* services, const char* prefix);
// PT_KEY_OK installed; PT_KEY_EMPTY null key or count 0; PT_KEY_NO_MEMORY.
// Under the lock.
int pt_set_key(const void* key, std::uint32_t count);
// The host's named lock "#SPT"/"Ticket"; nothing when the slot is null. Never nested.
void pt_lock();
void pt_unlock();

// Holds the facility lock for one scope.
class LockGuard {
 public:
  LockGuard() { pt_lock(); }
  ~LockGuard() { pt_unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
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

// Test hook: releases an installed key and prefix and restores the initial state.
void pt_test_reset();
// Test hook: acts as if the build carried this 41-byte built-in key (null: as
// if it carried none), from the next pt_test_reset on. Drops the key in force.
void pt_test_set_builtin_key(const std::uint8_t* key);
