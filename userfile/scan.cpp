// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "platform/memory.h"
#include "userfile/internal.h"

namespace {

// The last line feed in [begin, end), or null.
const char* last_feed(const char* begin, const char* end) {
  while (end > begin) {
    if (*--end == '\n') return end;
  }
  return nullptr;
}

}  // namespace

UfHeaderScan::~UfHeaderScan() { plat_secure_zero(block_, sizeof block_); }

// Keeps the piece being looked at (at most kLineBuffer - 1 bytes) and reads on
// after it. False at the end of the file or on a read error.
bool UfHeaderScan::fill() {
  if (ended_) return false;
  const std::size_t kept = valid_ - piece_;
  std::memmove(block_, block_ + piece_, kept);
  block_offset_ += static_cast<std::int64_t>(piece_);
  at_ -= piece_;
  piece_ = 0;
  valid_ = kept;
  // Read through the stream from where the last read ended, to the end as
  // the reads find it (files whose size says nothing, such as those of
  // /proc, are read like any other).
  const std::size_t count = std::fread(block_ + valid_, 1, capacity_ - valid_, stream_);
  if (count == 0) {
    ended_ = true;
    failed_ = std::ferror(stream_) != 0;
    return false;
  }
  valid_ += count;
  return true;
}

// Pieces begin after every line feed and every kLineBuffer - 1 bytes of a
// line; moves piece_ to the one that holds target, and the scan to target.
// piece_ may lag behind the scan (a search passes over a "[" without it), so
// the line feed is looked for back to piece_; from a header's "[" the one
// before it is the first byte back.
void UfHeaderScan::reach(std::size_t target) {
  const char* feed = last_feed(block_ + piece_, block_ + target);
  if (feed != nullptr) piece_ = static_cast<std::size_t>(feed - block_) + 1;
  piece_ += (target - piece_) / (kLineBuffer - 1) * (kLineBuffer - 1);
  at_ = target;
}

bool UfHeaderScan::next(const char** piece, std::size_t* length, std::int64_t* offset) {
  return next_named(nullptr, 0, piece, length, offset);
}

bool UfHeaderScan::next_named(const char* name, std::size_t name_length, const char** piece,
                              std::size_t* length, std::int64_t* offset) {
  for (;;) {
    const char* open = static_cast<const char*>(std::memchr(block_ + at_, '[', valid_ - at_));
    const std::size_t target = open != nullptr ? static_cast<std::size_t>(open - block_) : valid_;
    // A "[" not followed by the name and "]" cannot open the header of that
    // name: the scan goes on after it at the cost of a compare. Where the
    // block ends too soon to tell, the piece is looked at whole below.
    // The "]" and the name's last byte first: in a file of names of one
    // length and one pattern they tell most headers apart without a call.
    if (open != nullptr && name != nullptr && valid_ - target > name_length + 1 &&
        (open[1 + name_length] != ']' ||
         (name_length > 0 && (open[name_length] != name[name_length - 1] ||
                              std::memcmp(open + 1, name, name_length - 1) != 0)))) {
      at_ = target + 1;
      continue;
    }
    reach(target);
    if (open == nullptr) {
      if (!fill()) return false;
      continue;
    }
    const Take took = take(piece, length, offset);
    if (took == Take::more) continue;
    return took == Take::taken;
  }
}

// Hands out the piece the scan has reached, once the whole of it is in the
// block (up to kLineBuffer - 1 bytes); more when the block had to be filled
// first, failed when that read failed.
UfHeaderScan::Take UfHeaderScan::take(const char** piece, std::size_t* length,
                                      std::int64_t* offset) {
  if (valid_ - piece_ < kLineBuffer - 1 && !ended_) {
    fill();
    return failed_ ? Take::failed : Take::more;
  }
  *length = uf_piece_length(block_ + piece_, valid_ - piece_);
  *piece = block_ + piece_;
  *offset = block_offset_ + static_cast<std::int64_t>(piece_);
  piece_ += *length;
  at_ = piece_;
  return Take::taken;
}
