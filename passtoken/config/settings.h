// SPDX-License-Identifier: Apache-2.0
// The passtoken settings of [Passtoken] (Enable, the current, previous and
// next keys with their ids, OneTime, MaxAhead, TokenVersion, AcceptVersions, Duration), read and
// checked in one place for every front end that verifies passtokens: the
// sign-on module reads them from the host's configuration service, the PAM
// module from its INI file, and both take and refuse the same texts with the
// same log lines.
#pragma once
#include "platform/wiped.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum PasstokenMode : int { PT_MODE_DISABLED = 0, PT_MODE_SELF = 1, PT_MODE_ANY = 2 };

inline constexpr int DEFAULT_PASSTOKEN_DURATION = 60;

// Which token versions a verifier takes, as bits: PT_ACCEPT_V1 | PT_ACCEPT_V2.
inline constexpr unsigned PT_ACCEPT_V1 = 1u;
inline constexpr unsigned PT_ACCEPT_V2 = 2u;
// MaxAhead unset: a token stamped ahead of this clock is not refused for it.
inline constexpr int PT_NO_MAX_AHEAD = -1;

// The settings a facility verifies and issues with. Their defaults keep the
// tokens and results a host saw before the settings that tighten or extend
// verification existed.
struct PtSettings {
  PasstokenMode mode = PT_MODE_DISABLED;
  int duration = DEFAULT_PASSTOKEN_DURATION;  // seconds a token lives
  int token_version = 1;                      // what pt_create_token makes: 1 or 2
  unsigned accept_versions = PT_ACCEPT_V1 | PT_ACCEPT_V2;
  int max_ahead = PT_NO_MAX_AHEAD;            // seconds a token may be stamped ahead of now
  bool one_time = false;                      // a token verifies once within its life
};

// Where the settings come from and where what is not taken is told.
struct PtSettingsSource {
  // The value of a key of [Passtoken], valid until the reading is done; null
  // when the key is absent.
  const char* (*get)(void* context, const char* key);
  // One line for the operator: error (a key that cannot be used) or warning
  // (a value not taken, with what is used instead). Never holds key bytes.
  void (*log)(void* context, bool error, const char* line);
  void* context;
};

// What came of the current key when passtokens are on.
enum class PtKeyOutcome { installed, none, refused, no_memory };

// The keys read, for the caller to install once the facility has started.
struct PtSettingsKeys {
  PtKeyOutcome outcome = PtKeyOutcome::none;
  WipedBlock key;
  std::size_t length = 0;
  std::uint8_t key_id = 0;       // KeyId: what version-2 tokens made with the key carry
  // The key being rotated out; length 0 when none is to be tried.
  WipedBlock previous;
  std::size_t previous_length = 0;
  std::int64_t previous_until = 0;
  std::uint8_t previous_id = 0;  // PreviousKeyId
  // The key the fleet is about to switch to: verifies version-2 tokens of
  // its id, never issues; length 0 when none is to be tried.
  WipedBlock next;
  std::size_t next_length = 0;
  std::uint8_t next_id = 0;      // NextKeyId
};

// The shared used-token store (UsedStore and the keys beside it), as given:
// the facility checks and opens it at start (passtoken/facility). Read only
// while passtokens and OneTime are on; UsedStore given then means one-time
// use is claimed in the store and never in the instance's own record, so a
// store that cannot be used refuses one-time tokens rather than let each
// machine keep its own.
inline constexpr int PT_STORE_TIMEOUT_DEFAULT_MS = 200;
inline constexpr int PT_STORE_TIMEOUT_MAX_MS = 60000;
struct PtStoreSettings {
  bool given = false;          // UsedStore given with OneTime on
  std::string address;         // UsedStore
  std::string prefix;          // UsedStorePrefix; empty: the store's default
  int timeout_ms = PT_STORE_TIMEOUT_DEFAULT_MS;  // UsedStoreTimeout
  std::string password_file;   // UsedStorePasswordFile; empty: no AUTH
  std::string user;            // UsedStoreUser; empty: the default user
  // Not empty: what the reader saw that cannot be used (the key, the value,
  // why); the store is not opened and one-time tokens are refused.
  std::string refused;
};

// What one reading gave: ok false when there was no memory for a key (then
// nothing after the keys was read, and settings holds what was read before).
struct PtSettingsRead {
  bool ok = true;
  PtSettings settings;
  PtSettingsKeys keys;
  PtStoreSettings store;
};

// Reads the settings, starting from the defaults: Enable sets the mode;
// when passtokens are then on, the keys (current, previous, next) and their
// ids go into keys; an id that is not a whole number in 0..255 keeps its key
// out (the current key's: no key in force, not even a built-in one), and a
// next key whose id another key has is not used; OneTime, MaxAhead,
// TokenVersion and AcceptVersions given but not readable take the strict
// choice (one-time use on, MaxAhead 0, version 2 made, and only the version
// made accepted); a Duration that is not valid leaves the default. A
// PreviousUntil more than 30 days ahead or already past, and a previous key
// equal to the current one, are taken and warned of. UsedStore and its keys
// are read with OneTime on (otherwise told as not used); a UsedStoreTimeout
// that is not whole milliseconds in 1..60000 is told and refuses one-time
// tokens (store.refused). Every value not taken leaves one line through
// source.log. Thread-safe (touches no facility).
PtSettingsRead pt_read_settings(const PtSettingsSource& source);
