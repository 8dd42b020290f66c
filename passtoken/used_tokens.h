// SPDX-License-Identifier: Apache-2.0
// The record of passtokens already used: a table over a caller-given block of
// memory (later a named shared block of the instance, so every process sees
// it), keyed by a token's 16-byte digest, each entry holding the token's
// expiry. A token is accepted once within its life; after it expires its
// entry is reclaimed, since the expiry check refuses the token from then on.
//
// The block is bytes at fixed offsets, the same in 32- and 64-bit builds:
//   header  0-3  magic "QVUT"
//           4-7  layout version, 1
//           8-11 capacity: number of entries
//          12-15 reserved, 0
//   entry   0-15 digest
//   (24 B) 16-23 expiry: the first second (since 1970) at which the token is
//                no longer accepted, a signed 64-bit word in the machine's
//                byte order; 0 marks a free entry. An entry is live while
//                now < expiry.
// Entries follow the header. An entry lives in the slot its digest's first
// four bytes select, or the next free one after it (linear probing); the
// digests are MAC outputs, so slots are evenly used without further hashing.
// Expired entries are removed when an insert walks over them, which keeps
// them from piling up: the more there are, the more each walk meets. Like
// any linear probing table it is fast while at most about half its entries
// are live: size it at twice the tokens that can be verified within one
// token life.
//
// Nothing here locks: every call must be made under the lock that guards the
// block. The table never forgets a live entry: when every entry is live, an
// insert fails closed with its own result.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t PT_USED_DIGEST_BYTES = 16;
inline constexpr std::size_t PT_USED_HEADER_BYTES = 16;
inline constexpr std::size_t PT_USED_ENTRY_BYTES = 24;
inline constexpr std::size_t PT_USED_MAGIC = 0;
inline constexpr std::size_t PT_USED_VERSION = 4;
inline constexpr std::size_t PT_USED_CAPACITY = 8;
inline constexpr std::size_t PT_USED_ENTRY_DIGEST = 0;
inline constexpr std::size_t PT_USED_ENTRY_EXPIRY = 16;

// The block size that holds `capacity` entries.
constexpr std::size_t pt_used_block_size(std::uint32_t capacity) {
  return PT_USED_HEADER_BYTES + std::size_t{capacity} * PT_USED_ENTRY_BYTES;
}

// Result codes of this file.
inline constexpr int PT_USED_OK = 0;
inline constexpr int PT_USED_ALREADY = 1;       // a live entry has this digest: "already used"
inline constexpr int PT_USED_FULL = 2;          // every entry is live: refuse, forget none
inline constexpr int PT_USED_BAD_ARGUMENT = 3;  // null pointer, or an expiry not after now
inline constexpr int PT_USED_BAD_BLOCK = 4;     // too small, or a header this code did not write

// Makes the block an empty table of as many entries as fit (at least one).
// 0; 3 null block; 4 too small for one entry.
int pt_used_format(void* block, std::size_t size);

// Readies a block for use: a block of zeros (a shared block just created) is
// formatted; a block this code formatted for this size is kept as it is.
// 0; 3 null block; 4 anything else (another layout, a damaged header).
int pt_used_attach(void* block, std::size_t size);

// Records that the token with this digest, good until `expiry`, was used now.
// 0 recorded; 1 already used (a live entry has the digest); 2 full of live
// entries; 3 null argument or expiry <= now; 4 the block is not an attached
// table. On 1 and 2 no live entry changes; expired entries met on the way are
// reclaimed on every result but 3 and 4.
int pt_used_insert(void* block, std::size_t size, const std::uint8_t digest[PT_USED_DIGEST_BYTES],
                   std::int64_t expiry, std::int64_t now);

// Asks the processor to fetch the slot where the digest's walk starts, for
// writing, so that an insert made soon after finds it at hand. Safe without
// the lock: it reads only the header, which never changes once formatted, and
// changes nothing. Does nothing for a block that is not an attached table.
void pt_used_prefetch(const void* block, std::size_t size,
                      const std::uint8_t digest[PT_USED_DIGEST_BYTES]);

// The number of live entries (expiry after now) in *live. 0; 3 null
// argument; 4 not an attached table.
int pt_used_live_count(const void* block, std::size_t size, std::int64_t now,
                       std::uint32_t* live);
