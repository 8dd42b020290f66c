// SPDX-License-Identifier: Apache-2.0
// The passtoken settings of [Passtoken] (Enable, the current and previous
// keys, OneTime, MaxAhead, TokenVersion, AcceptVersions, Duration), read and
// checked in one place for every front end that verifies passtokens: the
// sign-on module reads them from the host's configuration service, the PAM
// module from its INI file, and both take and refuse the same texts with the
// same log lines.
#pragma once
#include "passtoken/facility/facility.h"
#include "platform/wiped.h"

#include <cstddef>
#include <cstdint>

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
  // The key being rotated out; length 0 when none is to be tried.
  WipedBlock previous;
  std::size_t previous_length = 0;
  std::int64_t previous_until = 0;
};

// Reads the settings into g_pt: Enable sets g_pt.mode (absent: left as it
// is); when passtokens are then on, both keys go into *keys; OneTime,
// MaxAhead, TokenVersion and AcceptVersions are set from this source alone
// (absent: their defaults; given but not readable: the strict choice, that
// is one-time use on, MaxAhead 0, version 2 made, and only the version made
// accepted); a valid Duration sets g_pt.duration (otherwise left as it is).
// A PreviousUntil more than 30 days ahead or already past, and a previous key
// equal to the current one, are taken and warned of. false when there was no memory for a key: then
// nothing after the keys was read. Not thread-safe: g_pt is the caller's.
bool pt_read_settings(const PtSettingsSource& source, PtSettingsKeys* keys);
