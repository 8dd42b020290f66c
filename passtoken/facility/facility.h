// SPDX-License-Identifier: Apache-2.0
// The passtoken facility: one object that owns everything a front end (the
// sign-on module, pam_qvesm) verifies and issues passtokens with: the
// settings, the keys, the host's services, the ticket table and used-token
// record mappings, and the host's lock that guards them.
//
// Ownership: the facility owns its key bytes (wiped and freed when replaced,
// cleared or when the facility goes) except the built-in key, which is the
// build's. The shared blocks (ticket table, used record) are the host's; the
// facility only maps them and never releases them.
//
// Locking. "The facility lock" is the host's named lock "#SPT"/"Ticket"
// (services 4/5), shared by every process of the instance. Each function below
// says whether it TAKES that lock itself or whether its CALLER HOLDS it; none
// nests it. Threads: the settings, prefix, services and mappings are written
// only by start-up (pt_take_services, pt_start), before any request runs, and
// read without the lock afterwards; the key slots are written and read only
// under the facility lock; key_in_force and the deferred keys are safe from
// any thread.
#pragma once
#include "passtoken/codes.h"
#include "passtoken/config/key_source.h"
#include "passtoken/config/settings.h"

#include "codec/hmac.h"
#include "platform/wiped.h"

#include <qvesm/host_abi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#if !defined(_WIN32)
#include "sharedstore/used_store.h"
#endif

// Entries of the used-token record: 98304 buckets of a cache line, seven
// 8-byte slots each (21 slots for every 8 entries), so the block is 6 MiB
// (and 256 KiB of per-user counters); a check reads one bucket, or three
// while its bucket has overflowed, and costs the same however full it is.
// At the default 60-second life it refuses only past 262144 live tokens
// (4369 sign-ons a second sustained); a longer Duration divides that rate.
inline constexpr std::uint32_t PT_USED_TABLE_ENTRIES = 262144;

// What a key slot is for. The current key issues and verifies; the previous
// one verifies while its `until` has not come; the next one (a key the fleet
// is about to switch to) only verifies, and only version-2 tokens, which say
// which key made them.
enum class PtKeyRole : std::uint8_t { none = 0, current = 1, previous = 2, next = 3 };

// One key: its bytes, its own HMAC-SHA-256 context keyed once for version-2
// digests, its role, its id (what a version-2 token made with it carries in
// block byte 6) and, for a key being rotated out, the first second it is no
// longer tried.
struct PtKeySlot {
  PtKeyRole role = PtKeyRole::none;
  const std::uint8_t* bytes = nullptr;  // owned unless builtin
  std::uint32_t length = 0;
  bool builtin = false;                 // the build's key (pt_builtin_key), never freed
  std::uint8_t id = 0;                  // the key id, 0-255
  HmacSha256Context v2{};               // ready == 1 once keyed
  std::int64_t until = 0;               // previous: seconds since 1970; otherwise unused
};

// The slots, by place: also the order in which slots sharing an id are tried.
inline constexpr int PT_SLOT_CURRENT = 0;
inline constexpr int PT_SLOT_PREVIOUS = 1;
inline constexpr int PT_SLOT_NEXT = 2;
inline constexpr int PT_KEY_SLOTS = 3;
inline constexpr int PT_KEY_IDS = 256;

// A key read at start that the host's lock kept out, waiting in wiped storage
// for the first request that can take the lock.
struct PtDeferredKey {
  WipedBlock bytes;
  std::uint32_t count = 0;
  std::int64_t until = 0;
  std::uint8_t id = 0;
};

// Where one-time use is claimed (set by pt_start). local: the instance's
// shared-memory record (or nowhere, while none is open); shared: the used-token
// store several machines share (UsedStore, Linux); refused: UsedStore is set
// but cannot be used (its settings, or a build without the store), and every
// one-time token is refused, never claimed in the local record instead.
enum class PtClaimPlace : std::uint8_t { local = 0, shared = 1, refused = 2 };

struct PtFacility {
  PtFacility();
  ~PtFacility();
  PtFacility(const PtFacility&) = delete;
  PtFacility& operator=(const PtFacility&) = delete;

  PtSettings settings;                   // written by start-up only
  char prefix[4] = {'S', 'P', 'T', '\0'};  // exactly 3 characters; the facility's after pt_take_services
  ManagerServices services{};            // the one copy of the host's vector
  std::uint8_t* table = nullptr;         // the shared ticket table, null until mapped
  std::uint8_t* used = nullptr;          // the used-token record, null until opened
  std::size_t used_size = 0;
  std::uint32_t used_entries = PT_USED_TABLE_ENTRIES;  // what pt_open_used_table asks for

  PtKeySlot keys[PT_KEY_SLOTS];          // under the facility lock
  // Which slots hold a key of each id, as bits (1 << place), kept with the
  // slots under the facility lock: a version-2 token's id finds its key in
  // one look, whatever the number of keys configured. The next key's bit is
  // left out while another slot holds its id, so it never shadows a key that
  // issues or is being rotated out.
  std::uint8_t slots_by_id[PT_KEY_IDS] = {};
  // Whether the current slot holds a key: for readers that do not take the lock.
  std::atomic<bool> key_in_force{false};

  // Keys waiting for the lock (pt_defer_key), under deferred_mutex.
  std::mutex deferred_mutex;
  PtDeferredKey deferred[PT_KEY_SLOTS];
  std::atomic<bool> deferred_waiting{false};

  // The ticket table's memory of where this process last took a slot, and
  // the record creation second that token making stopped waiting for.
  // Caller holds the facility lock for the first; the second is atomic.
  int last_taken_slot = 0;
  std::atomic<std::int64_t> record_wait_given_up;

  // The used-token store, set by start-up only (pt_start) and read without
  // the lock afterwards. store_refused says why while claim_place is refused.
  PtClaimPlace claim_place = PtClaimPlace::local;
  char store_refused[256] = "";
#if !defined(_WIN32)
  SsStore store;  // opened while claim_place is shared
  // The connection claims go through, for a front end that owns one per unit
  // of work (pam_qvesm: one per authentication); null: each thread's own.
  SsConnection* store_connection = nullptr;
#endif
};

// Takes the host's services: checks the level, copies the vector into the
// facility (the one copy every request reads) and the prefix (3 characters,
// "-" filled; null keeps "SPT"). PT_INIT_OK; PT_INIT_BAD_SERVICES services null
// or not level 1. Maps nothing. Start-up only; takes no lock.
int pt_take_services(PtFacility& f, const ManagerServices* services, const char* prefix);

// pt_take_services, then tells the host (service 14) and maps the ticket
// table "#<prefix>-Stubs". PT_INIT_OK; PT_INIT_BAD_SERVICES; PT_INIT_NO_TABLE
// the host gave no block (pt_block_refusal_text says why). Takes no lock.
int pt_init(PtFacility& f, const ManagerServices* services, const char* prefix);

// Obtains the used-token record, the instance's shared block "#<prefix>-Used"
// (after pt_init), made now when the instance had none. PT_INIT_OK;
// PT_INIT_NO_TABLE the host gave no block; PT_INIT_NO_LOCK the lock could not
// be had; PT_INIT_BAD_RECORD the block holds another layout. TAKES the lock.
// On PT_INIT_BAD_RECORD, why (when not null) holds the block's name and what
// it was seen to hold, for the log line.
int pt_open_used_table(PtFacility& f, char* why = nullptr, std::size_t why_size = 0);

// The one start-up sequence of every front end, after pt_take_services and
// pt_read_settings: takes the settings read and, when passtokens are on, maps
// the ticket table, opens the used-token record when OneTime is on (with
// UsedStore, the shared store instead: the local record is then not opened),
// and installs the keys read (passtokens off: the settings alone, PT_START_OK).
// A store that cannot be used does not stop the start: report.store says so
// and one-time tokens are refused (PT_TOKEN_STORE_UNAVAILABLE).
// What is said about each step is the caller's: the report names every
// outcome. Start-up only: TAKES the lock for the record and each key.
struct PtStartPolicy {
  // A key the host's lock kept out waits for the first request that can
  // take the lock (the module); otherwise start fails on it (pam_qvesm).
  bool defer_locked_keys = false;
};
enum PtStartStep : int {
  PT_START_OK = 0,
  PT_START_NO_TABLE = 1,      // the ticket table was not given: block refusal in why
  PT_START_RECORD_NO_BLOCK,   // the used record's block was not given: block refusal in why
  PT_START_RECORD_NO_LOCK,    // the lock was refused opening the record: lock refusal in why
  PT_START_RECORD_BAD,        // the record's block holds another layout: what it holds in why
  PT_START_KEY_NOT_INSTALLED  // policy without deferral: a key was not installed (see key results)
};
// What came of installing one key.
enum PtKeyInstall : int {
  PT_INSTALL_NONE = 0,       // nothing to install (the built-in key, if any, stands)
  PT_INSTALL_DONE,           // installed
  PT_INSTALL_DEFERRED,       // the lock was refused; the key waits (why: the lock refusal)
  PT_INSTALL_NO_LOCK,        // the lock was refused, not deferred; none in force (why set)
  PT_INSTALL_NO_MEMORY,      // no memory for the key; none in force
  PT_INSTALL_CLEARED         // the configured source failed: no key in force, not even a built-in one
};
// What came of the used-token store (UsedStore).
enum PtStoreStart : int {
  PT_STORE_NONE = 0,     // none set: one-time use, if on, is the instance's record
  PT_STORE_OPENED,       // its settings checked (no connection is made at start)
  PT_STORE_REFUSED,      // set but not usable here: store_why says what was seen
};
struct PtStartReport {
  int step = PT_START_OK;
  int store = PT_STORE_NONE;
  char store_why[256] = {};
  int current = PT_INSTALL_NONE;
  int previous = PT_INSTALL_NONE;
  int next = PT_INSTALL_NONE;
  char why[200] = {};           // the step's cause, or the current key's lock refusal
  char previous_why[200] = {};  // the previous key's lock refusal
  char next_why[200] = {};      // the next key's lock refusal
};
PtStartReport pt_start(PtFacility& f, const PtSettingsRead& read, const PtStartPolicy& policy);

// Installs the current key, with the id its version-2 tokens carry.
// PT_KEY_OK installed; PT_KEY_EMPTY null key or count 0; PT_KEY_NO_MEMORY;
// PT_KEY_NO_LOCK the host's lock could not be had. TAKES the lock.
int pt_set_key(PtFacility& f, const void* key, std::uint32_t count, std::uint8_t id = 0);
// Installs the previous key, tried by verification before `until` (seconds
// since 1970). Results as pt_set_key. TAKES the lock.
int pt_set_previous_key(PtFacility& f, const void* key, std::uint32_t count, std::int64_t until,
                        std::uint8_t id = 0);
// Installs the next key: version-2 tokens carrying its id verify with it; it
// never issues, and while the current or previous key has the same id it is
// not tried at all. Results as pt_set_key. TAKES the lock.
int pt_set_next_key(PtFacility& f, const void* key, std::uint32_t count, std::uint8_t id);
// Drop the previous or the next key (wiping it), so that it is tried no
// more. TAKE the lock; drop it even when the lock is refused.
void pt_clear_previous_key(PtFacility& f);
void pt_clear_next_key(PtFacility& f);
// Drops the key in force (wiping one that was installed): a configured key
// source that failed must not leave the built-in key in its place. TAKES the
// lock; drops it even when the lock is refused.
void pt_clear_key(PtFacility& f);

// The slot verification uses for a role, or null when no slot holds one.
// CALLER HOLDS the lock.
const PtKeySlot* pt_key_slot(const PtFacility& f, PtKeyRole role);
// The slots that may have made a version-2 token carrying `id`, as bits
// (1 << PT_SLOT_...), tried in place order; 0 when no key has that id.
// CALLER HOLDS the lock.
inline std::uint8_t pt_slots_for_id(const PtFacility& f, std::uint8_t id) {
  return f.slots_by_id[id];
}

// The host's named lock "#SPT"/"Ticket"; nothing when the slot is null. Never nested.
// pt_lock is true when the lock is held (or the host has no lock service), false
// when the host could not give it: the caller must then touch nothing the lock
// guards, and must not call pt_unlock.
bool pt_lock(PtFacility& f);
void pt_unlock(PtFacility& f);

// The cause of this thread's last refused lock, for a log line: the lock's
// name, the lock service's result and what it means ("the lock
// "#SPT"/"Ticket" could not be taken (result 1: ...)").
void pt_lock_refusal_text(const PtFacility& f, char* out, std::size_t size);
// The same for the last shared block the host did not give on this thread
// (pt_init, pt_open_used_table): its name, the service's result and what it means.
void pt_block_refusal_text(const PtFacility& f, char* out, std::size_t size);

// Asks the host for a named block of `bytes`; true with *address when it gave
// one, else false with the cause kept for pt_block_refusal_text. Takes no lock.
bool pt_shared_block(PtFacility& f, const char* name, std::size_t bytes, void** address);

// A key that could not be installed at start because the host's lock could
// not be had waits, copied into wiped storage, for the first request that can
// take the lock: pt_defer_key (which also puts the key in force out of force,
// so nothing is served meanwhile) and pt_defer_previous_key keep it; false
// when there is no memory for the copy. pt_install_deferred, called by a
// request that found no key in force (and cheap when nothing waits, see
// pt_has_deferred), installs what waits, TAKING the lock as pt_set_key does.
// Thread-safe.
inline constexpr int PT_DEFERRED_NONE = 0;       // nothing waited
inline constexpr int PT_DEFERRED_INSTALLED = 1;  // installed now (the caller tells the log, once)
inline constexpr int PT_DEFERRED_WAITING = 2;    // the lock could still not be had
inline constexpr int PT_DEFERRED_NO_MEMORY = 3;
bool pt_defer_key(PtFacility& f, const void* key, std::uint32_t count, std::uint8_t id = 0);
bool pt_defer_previous_key(PtFacility& f, const void* key, std::uint32_t count, std::int64_t until,
                           std::uint8_t id = 0);
bool pt_defer_next_key(PtFacility& f, const void* key, std::uint32_t count, std::uint8_t id);
bool pt_has_deferred(const PtFacility& f);
int pt_install_deferred(PtFacility& f);

// Holds the facility lock for one scope.
// Holders check held() before touching anything the lock guards.
class LockGuard {
 public:
  explicit LockGuard(PtFacility& f) : f_(f), held_(pt_lock(f)) {}
  ~LockGuard() { release(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  bool held() const { return held_; }
  // Gives the lock back before the scope ends (for work that must not keep
  // the instance waiting, such as a round trip to the used-token store).
  void release() {
    if (held_) pt_unlock(f_);
    held_ = false;
  }

 private:
  PtFacility& f_;
  bool held_;
};

// Whether a key is in force: without one no passtoken request is served.
// Safe without the lock while another thread installs a key.
bool pt_has_key(const PtFacility& f);

// Puts the facility back as constructed (keys wiped, deferred keys dropped,
// settings, prefix, services and mappings at their defaults). Nothing may be
// using it. Tests and front ends that start afresh use it.
void pt_reset(PtFacility& f);

