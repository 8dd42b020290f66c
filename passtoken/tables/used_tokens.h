// SPDX-License-Identifier: Apache-2.0
// The record of passtokens already used: a table over a caller-given block of
// memory (the instance's named shared block, so every process sees it), keyed
// by a token's 16-byte digest, each entry holding the token's expiry. A token
// is accepted once within its life; after it expires its entry is reclaimed,
// since the expiry check refuses the token from then on.
//
// The record remembers when it was made: a token made before that moment may
// have been used in a record that is gone (removed, lost with a reboot,
// rebuilt), so it is refused rather than taken as new. And it counts, per
// user name, the live entries each user holds, so that no one user can fill
// it and lock everyone else out: a user past his share has his own new tokens
// refused.
//
// The block is bytes at fixed offsets, the same in 32- and 64-bit builds;
// every word is in the machine's byte order:
//   header  0-3   magic "QVUT"
//   (128 B) 4-7   layout version, 2
//           8-11  capacity: number of entries
//           12-15 share: the most live entries one user may hold, 1/16 of
//                 the capacity (at least 1)
//           16-23 created: the second (since 1970, signed 64-bit) the record
//                 was made; a token stamped at or before it is refused
//           24-39 salt: 16 random bytes made with the record, the key of the
//                 hash that places a user name among the counters
//           40-43 window: seconds each counting window spans
//           44-63 reserved, 0
//           These bytes are written once, when the record is made; the next
//           ones change with every insert, and sit in a cache line of their
//           own, so that the fixed ones stay in every processor's cache.
//           64-67 occupied: entries in use, live or expired but not yet
//                 reclaimed
//           68-71 longest walk: no entry lies further than this many slots
//                 past its home (a bound that only shrinks when the record
//                 empties), so a lookup in a full record stops there
//           72-75 sweep cursor: where the next reclaiming sweep starts
//           76-127 reserved, 0
//   counters PT_USED_COUNTERS counters of PT_USED_WINDOWS cells each, after
//   (256 KiB) the header; cell 0-3 the window's number (expiry / window,
//           low 32 bits), 4-7 entries counted in it. A user name is hashed
//           (SipHash-2-4 under the salt, ASCII case folded, as account
//           names compare) to two counters. An entry counts in the window of
//           its expiry, or the last window the ring reaches when it lives
//           longer; a window counts while it has not wholly passed, so an
//           expired entry stops counting at most one window after its expiry
//           without anything being swept. A user holds a share while either
//           of his two counters is below it: a collision with a heavy user
//           on one counter never touches him, only one on both.
//   entry   0-15  digest
//   (24 B)  16-23 expiry: the first second (since 1970) at which the token is
//                 no longer accepted, signed 64-bit; 0 marks a free entry.
//                 An entry is live while now < expiry.
// Entries follow the counters. An entry lives in the slot its digest's first
// four bytes select, or the next free one after it (linear probing); the
// digests are MAC outputs, so slots are evenly used without further hashing.
// Expired entries are removed when an insert walks over them, which keeps
// them from piling up: the more there are, the more each walk meets. Like
// any linear probing table it is fast while at most about half its entries
// are live: size it at twice the tokens that can be verified within one
// token life. When every slot is occupied an insert first sweeps at most
// PT_USED_SWEEP slots from the cursor for an expired entry to reclaim; so
// refusing a full record costs a bounded sweep and lookup, never a walk of
// the whole record.
//
// Nothing here locks: every call must be made under the lock that guards the
// block (pt_used_prefetch excepted). The table never forgets a live entry:
// when every entry is live, an insert fails closed with its own result.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t PT_USED_DIGEST_BYTES = 16;
inline constexpr std::size_t PT_USED_HEADER_BYTES = 128;
inline constexpr std::size_t PT_USED_ENTRY_BYTES = 24;
inline constexpr std::size_t PT_USED_MAGIC = 0;
inline constexpr std::size_t PT_USED_VERSION = 4;
inline constexpr std::size_t PT_USED_CAPACITY = 8;
inline constexpr std::size_t PT_USED_SHARE = 12;
inline constexpr std::size_t PT_USED_CREATED = 16;
inline constexpr std::size_t PT_USED_SALT = 24;
inline constexpr std::size_t PT_USED_SALT_BYTES = 16;
inline constexpr std::size_t PT_USED_WINDOW = 40;
inline constexpr std::size_t PT_USED_COUNTS = 64;  // the line that changes
inline constexpr std::size_t PT_USED_OCCUPIED = 64;
inline constexpr std::size_t PT_USED_LONGEST = 68;
inline constexpr std::size_t PT_USED_CURSOR = 72;
inline constexpr std::uint32_t PT_USED_COUNTERS = 4096;  // a power of two
inline constexpr std::uint32_t PT_USED_WINDOWS = 8;
inline constexpr std::size_t PT_USED_CELL_BYTES = 8;
inline constexpr std::size_t PT_USED_COUNTERS_AT = PT_USED_HEADER_BYTES;
inline constexpr std::size_t PT_USED_COUNTER_BYTES =
    std::size_t{PT_USED_COUNTERS} * PT_USED_WINDOWS * PT_USED_CELL_BYTES;
inline constexpr std::size_t PT_USED_ENTRIES_AT = PT_USED_COUNTERS_AT + PT_USED_COUNTER_BYTES;
inline constexpr std::size_t PT_USED_ENTRY_DIGEST = 0;
inline constexpr std::size_t PT_USED_ENTRY_EXPIRY = 16;
inline constexpr std::uint32_t PT_USED_SHARE_PART = 16;  // a user may hold 1/16 of the record
inline constexpr std::uint32_t PT_USED_SWEEP = 256;

// The block size that holds `capacity` entries.
constexpr std::size_t pt_used_block_size(std::uint32_t capacity) {
  return PT_USED_ENTRIES_AT + std::size_t{capacity} * PT_USED_ENTRY_BYTES;
}

// Result codes of this file.
inline constexpr int PT_USED_OK = 0;
inline constexpr int PT_USED_ALREADY = 1;       // a live entry has this digest: "already used"
inline constexpr int PT_USED_FULL = 2;          // every entry is live: refuse, forget none
inline constexpr int PT_USED_BAD_ARGUMENT = 3;  // null pointer, or an expiry not after now
inline constexpr int PT_USED_BAD_BLOCK = 4;     // too small, or a header this code did not write
inline constexpr int PT_USED_SHARE_FULL = 5;    // the user already holds his share of the record
inline constexpr int PT_USED_BEFORE = 6;        // the token was made before the record

// What a token brings to the record.
struct PtUsedToken {
  const std::uint8_t* digest;  // PT_USED_DIGEST_BYTES
  std::int64_t made;           // its creation stamp, seconds since 1970
  std::int64_t expiry;         // the first second it is no longer accepted
  const char* user;            // the name it verified for (null: the empty name)
  // The user's two counters, as pt_used_prefetch found them before the lock
  // (counters_known); else the insert hashes the name itself.
  std::uint32_t counters[2] = {0, 0};
  bool counters_known = false;
};

// Makes the block an empty table of as many entries as fit (at least one),
// made at `created`, its counting windows sized so that `life` seconds (the
// longest a token lives) span all but one of them. The salt comes from the
// random source. 0; 3 null block; 4 too small for one entry.
int pt_used_format(void* block, std::size_t size, std::int64_t created, std::int32_t life);

// Readies a block for use: a block of zeros (a shared block just created) is
// formatted as pt_used_format does; a block this code formatted for this size
// is kept as it is, with its creation time and counters.
// 0; 3 null block; 4 anything else (another layout, a damaged header).
int pt_used_attach(void* block, std::size_t size, std::int64_t now, std::int32_t life);

// Records that the token was used now. 0 recorded; 6 made at or before the
// record's creation second (nothing looked up); 1 already used (a live entry
// has the digest); 2 full of live entries; 5 the token's user holds his share
// of live entries already; 3 null argument or expiry <= now; 4 the block is
// not an attached table. On 1, 2, 5 and 6 no live entry changes; expired
// entries met on the way are reclaimed on every result but 3, 4 and 6.
int pt_used_insert(void* block, std::size_t size, const PtUsedToken& token, std::int64_t now);

// The record's creation second in *created. 0; 3 null argument; 4 not an
// attached table.
int pt_used_created(const void* block, std::size_t size, std::int64_t* created);

// Asks the processor to fetch the header, the slot where the token's walk
// starts and its user's counters, for writing, so that an insert made soon
// after finds them at hand, and notes the user's counters in the token, so
// that the name is hashed outside the lock. Safe without the lock: it reads
// only the header's fixed part (written once, at format) and changes
// nothing in the block. Does nothing for a block that is not an attached
// table.
void pt_used_prefetch(const void* block, std::size_t size, PtUsedToken* token);

// The number of live entries (expiry after now) in *live. 0; 3 null
// argument; 4 not an attached table. Walks the record: for tests and tools,
// never for a check.
int pt_used_live_count(const void* block, std::size_t size, std::int64_t now,
                       std::uint32_t* live);

// What the counters say a user holds at now: the smaller of his two counters
// in *held. 0; 3 null argument; 4 not an attached table.
int pt_used_user_count(const void* block, std::size_t size, const char* user, std::int64_t now,
                       std::uint32_t* held);
