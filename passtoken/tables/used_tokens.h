// SPDX-License-Identifier: Apache-2.0
// The record of passtokens already used: a table over a caller-given block of
// memory (the instance's named shared block, so every process sees it), keyed
// by a token's 16-byte digest, each entry holding the token's expiry. A token
// is accepted once within its life; after it expires its entry is reused,
// since the expiry check refuses the token from then on.
//
// The record remembers when it was made: a token made before that moment may
// have been used in a record that is gone (removed, lost with a reboot,
// rebuilt), so it is refused rather than taken as new. And it counts, per
// user name, the live entries each user holds, so that no one user can fill
// it and lock everyone else out: a user past his share has his own new tokens
// refused.
//
// Entries sit in buckets of one cache line, seven slots each. A digest has
// a home bucket and two overflow buckets: a token goes into its home while
// that has a free or expired slot, and only then into the emptier of its
// overflow buckets, which raises the home's overflow stamp to the token's
// expiry. A check reads the home, and reads the overflow buckets only while
// that stamp is live: every live token whose home it is lies in the home or
// in one of them, so one line is read unless a home has overflowed in the
// last token life, which at a full record is a few checks in a hundred. The
// buckets hold 21 slots for every 8 tokens of the record's capacity, so that
// a home and both its overflow buckets all full of live entries, rare with
// at most 38 % of the slots live (about 3 tokens in a million at a full
// record), is not what fills the record: the capacity is a count of live
// entries, kept by expiry in a ring of windows, and a record at its capacity
// refuses from that count, at the cost of a check.
//
// The block is bytes at fixed offsets, the same in 32- and 64-bit builds;
// every word is in the machine's byte order:
//   header  0-3   magic "QVUT"
//   (128 B) 4-7   layout version, 3
//           8-11  capacity: the most live entries the record takes; there
//                 are PT_USED_BUCKETS_PER buckets for each
//                 PT_USED_ENTRIES_PER of it
//           12-15 share: the most live entries one user may hold, 1/16 of
//                 the capacity (at least 1)
//           16-23 created: the second (since 1970, signed 64-bit) the record
//                 was made; a token stamped at or before it is refused
//           24-39 salt: 16 random bytes made with the record, the key of the
//                 hash that places a user name among the counters
//           40-43 window: seconds each per-user counting window spans
//           44-47 buckets: the number of buckets
//           48-51 tick: seconds each window of the live ring spans
//           52-55 slots: slots a bucket holds, 7; a record of buckets in
//                 another shape (an earlier build of this version wrote 0
//                 here) is another layout
//           56-63 reserved, 0
//           These bytes are written once, when the record is made; the next
//           ones change with every insert, and sit in a cache line of their
//           own, so that the fixed ones stay in every processor's cache.
//           64-67 live: entries counted in the ring's windows
//           68-71 settled: the ring's first window still counting; the
//                 windows before it have left the live count
//           72-127 reserved, 0
//   ring    PT_USED_RING_CELLS cells after the header; cell 0-3 the window's
//   (2 KiB) number (seconds since the record was made, over the tick), 4-7
//           entries that stop being live in it. An entry counts in the window
//           that holds its last live second, or the ring's last when it lives
//           longer than the ring reaches; the tick makes the longest life the
//           record was made for fit, so with lives up to 254 seconds (the
//           default Duration's 61) the windows are seconds and the live
//           count is exact.
//   counters PT_USED_COUNTERS counters of PT_USED_WINDOWS cells each, after
//   (256 KiB) the ring; cell 0-3 the window's number (expiry / window, low
//           32 bits), 4-7 entries counted in it. A user name is hashed
//           (SipHash-2-4 under the salt, ASCII case folded, as account
//           names compare) to two counters. An entry counts in the window of
//           its expiry, or the last window the ring reaches when it lives
//           longer; a window counts while it has not wholly passed, so an
//           expired entry stops counting at most one window after its expiry
//           without anything being swept. A user holds a share while either
//           of his two counters is below it: a collision with a heavy user
//           on one counter never touches him, only one on both.
//   bucket  0-3   overflow: the latest expiry (in seconds after the
//   (64 B)        record's creation) of a token that went into an overflow
//                 bucket because this one, its home, was full; 0 for none.
//                 While it is after now, a check of a token whose home this
//                 is reads the overflow buckets too.
//           4-7   reserved, 0
//           8-35  seven expiries: the first second at which the token is no
//                 longer accepted, in seconds after the record's creation
//                 (at least 1); 0 marks a free slot. A slot is live while it
//                 is not free and now is before its expiry.
//           36-63 seven tags: bytes 8-11 of each slot's digest
// Buckets follow the counters. A digest's home is its first word modulo the
// number of buckets, its overflow buckets its second and fourth words so
// (the next bucket on where one would be a bucket already picked); the
// digests are MAC outputs, so buckets are evenly used without further
// hashing. A digest is told by the buckets it was looked for in and its tag:
// a new token whose tag matches a live slot of a bucket read for it is
// refused as used, about one in 1.6 billion at a full record, and a token
// used before is never taken again, since it lies in a bucket that is read.
// An expired slot is reused there and then, and nothing is ever swept.
//
// Nothing here locks: every call must be made under the lock that guards the
// block (pt_used_prefetch excepted). The table never forgets a live entry:
// when it holds its capacity, or all three of a token's buckets are live, an
// insert fails closed with its own result.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t PT_USED_DIGEST_BYTES = 16;
inline constexpr std::size_t PT_USED_HEADER_BYTES = 128;
inline constexpr std::size_t PT_USED_MAGIC = 0;
inline constexpr std::size_t PT_USED_VERSION = 4;
inline constexpr std::uint32_t PT_USED_LAYOUT = 3;
inline constexpr std::size_t PT_USED_CAPACITY = 8;
inline constexpr std::size_t PT_USED_SHARE = 12;
inline constexpr std::size_t PT_USED_CREATED = 16;
inline constexpr std::size_t PT_USED_SALT = 24;
inline constexpr std::size_t PT_USED_SALT_BYTES = 16;
inline constexpr std::size_t PT_USED_WINDOW = 40;
inline constexpr std::size_t PT_USED_BUCKET_COUNT = 44;
inline constexpr std::size_t PT_USED_TICK = 48;
inline constexpr std::size_t PT_USED_BUCKET_SLOTS = 52;
inline constexpr std::size_t PT_USED_COUNTS = 64;  // the line that changes
inline constexpr std::size_t PT_USED_LIVE = 64;
inline constexpr std::size_t PT_USED_SETTLED = 68;
inline constexpr std::uint32_t PT_USED_RING_CELLS = 256;
inline constexpr std::size_t PT_USED_RING_AT = PT_USED_HEADER_BYTES;
inline constexpr std::uint32_t PT_USED_COUNTERS = 4096;  // a power of two
inline constexpr std::uint32_t PT_USED_WINDOWS = 8;
inline constexpr std::size_t PT_USED_CELL_BYTES = 8;
inline constexpr std::size_t PT_USED_COUNTERS_AT =
    PT_USED_RING_AT + std::size_t{PT_USED_RING_CELLS} * PT_USED_CELL_BYTES;
inline constexpr std::size_t PT_USED_COUNTER_BYTES =
    std::size_t{PT_USED_COUNTERS} * PT_USED_WINDOWS * PT_USED_CELL_BYTES;
inline constexpr std::size_t PT_USED_BUCKETS_AT = PT_USED_COUNTERS_AT + PT_USED_COUNTER_BYTES;
inline constexpr std::size_t PT_USED_BUCKET_BYTES = 64;
inline constexpr std::uint32_t PT_USED_SLOTS = 7;  // per bucket
inline constexpr std::size_t PT_USED_BUCKET_OVERFLOW = 0;
inline constexpr std::size_t PT_USED_BUCKET_UNTILS = 8;
inline constexpr std::size_t PT_USED_BUCKET_TAGS = 36;
inline constexpr std::size_t PT_USED_TAG_AT = 8;   // the digest's bytes a slot keeps
inline constexpr std::uint32_t PT_USED_BUCKETS_PER = 3;  // buckets for each
inline constexpr std::uint32_t PT_USED_ENTRIES_PER = 8;  // entries of the capacity
inline constexpr std::uint32_t PT_USED_SHARE_PART = 16;  // a user may hold 1/16 of the record

// The buckets for `capacity` entries: three for every eight, 21 slots.
constexpr std::uint32_t pt_used_buckets(std::uint32_t capacity) {
  const std::uint64_t buckets =
      (std::uint64_t{capacity} * PT_USED_BUCKETS_PER + PT_USED_ENTRIES_PER - 1) /
      PT_USED_ENTRIES_PER;
  return buckets > 0 ? static_cast<std::uint32_t>(buckets) : 1u;
}

// The block size that holds at least `capacity` entries (a little more where
// the buckets round up).
constexpr std::size_t pt_used_block_size(std::uint32_t capacity) {
  return PT_USED_BUCKETS_AT + std::size_t{pt_used_buckets(capacity)} * PT_USED_BUCKET_BYTES;
}

// Result codes of this file.
inline constexpr int PT_USED_OK = 0;
inline constexpr int PT_USED_ALREADY = 1;       // a live entry has this digest: "already used"
inline constexpr int PT_USED_FULL = 2;          // no room for a live entry: refuse, forget none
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
// 0; 3 null block; 4 anything else (another layout, a damaged header):
// pt_used_describe says what it holds.
int pt_used_attach(void* block, std::size_t size, std::int64_t now, std::int32_t life);

// What the block holds, as a phrase for a log line ("a record of layout
// version 2, not the version 3 this module reads", "no record: its first
// bytes are ..."), cut to fit `out`. Reads only the header.
void pt_used_describe(const void* block, std::size_t size, char* out, std::size_t out_size);

// Records that the token was used now. 0 recorded; 6 made at or before the
// record's creation second (nothing looked up); 1 already used (a live entry
// has the digest's tag in a bucket read for it); 2 the record holds its
// capacity of live entries, or all three of the token's buckets are live,
// or its expiry lies past what the record can hold (136 years after it was
// made); 5 the token's user holds his share
// of live entries already; 3 null argument or expiry <= now; 4 the block is
// not an attached table. On every result but 0 no entry changes.
int pt_used_insert(void* block, std::size_t size, const PtUsedToken& token, std::int64_t now);

// The record's creation second in *created. 0; 3 null argument; 4 not an
// attached table.
int pt_used_created(const void* block, std::size_t size, std::int64_t* created);

// Asks the processor to fetch the header's counts, the token's home bucket
// and its user's counters, for writing, so that an insert made soon after
// finds them at hand, and notes the user's counters in the token, so that
// the name is hashed outside the lock. Safe without the lock: it reads only
// the header's fixed part (written once, at format) and changes nothing in
// the block. Does nothing for a block that is not an attached table.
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
