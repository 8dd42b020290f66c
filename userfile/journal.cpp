// SPDX-License-Identifier: Apache-2.0
#include "userfile/journal.h"

#include <cstring>

#include "platform/filelock.h"

namespace {

// The trailer of a journal that runs to the file's end (the only kind the
// release before this one wrote), and that of one saved from the middle.
constexpr char kMagicToEnd[8] = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr char kMagicInPlace[8] = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '2'};
constexpr std::size_t kTrailerToEnd = 32;
constexpr std::size_t kTrailerInPlace = 40;

void put64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint64_t get64(const unsigned char* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

constexpr std::uint64_t kPrime = 0x100000001b3ULL;

// One step of the checksum: sixteen bytes, eight into each lane.
inline void step(std::uint64_t& a, std::uint64_t& b, const void* bytes) {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::memcpy(&x, bytes, 8);
  std::memcpy(&y, static_cast<const char*>(bytes) + 8, 8);
  a = (a ^ x) * kPrime;
  b = (b ^ y) * kPrime;
  a ^= a >> 29;
  b ^= b >> 31;
}

std::uint64_t checksum(const char* bytes, std::size_t count, std::uint64_t offset,
                       std::uint64_t old_size) {
  UfJournalSum sum(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(old_size));
  sum.add(bytes, count);
  return sum.value();
}

}  // namespace

// A checksum that tells a journal cut short or holding blocks never written
// from a complete one; not a defence against someone who can write the
// journal (its owner is checked for that). Sixteen bytes a step in two lanes,
// so that saving a large file costs little beside the write.
UfJournalSum::UfJournalSum(std::int64_t offset, std::int64_t old_size)
    : a_(0xcbf29ce484222325ULL ^ static_cast<std::uint64_t>(offset)),
      b_(0x84222325cbf29ce4ULL ^ static_cast<std::uint64_t>(old_size)) {}

void UfJournalSum::add(const char* bytes, std::size_t count) {
  count_ += count;
  if (pending_size_ > 0) {
    const std::size_t take = count < 16 - pending_size_ ? count : 16 - pending_size_;
    std::memcpy(pending_ + pending_size_, bytes, take);
    pending_size_ += take;
    bytes += take;
    count -= take;
    if (pending_size_ < 16) return;
    step(a_, b_, pending_);
    pending_size_ = 0;
  }
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) step(a_, b_, bytes + i);
  std::memcpy(pending_, bytes + i, count - i);
  pending_size_ = count - i;
}

std::uint64_t UfJournalSum::value() const {
  // The last bytes short of a step go into the first lane one at a time.
  std::uint64_t a = a_;
  for (std::size_t i = 0; i < pending_size_; ++i) a = (a ^ pending_[i]) * kPrime;
  return a ^ (b_ * 0x9e3779b97f4a7c15ULL) ^ count_;
}

std::size_t uf_journal_trailer(const UfJournalSum& sum, std::int64_t offset,
                               std::int64_t old_size, unsigned char (&out)[kJournalTrailer]) {
  const auto from = static_cast<std::uint64_t>(offset);
  const auto length = static_cast<std::uint64_t>(old_size);
  put64(out + 8, from);
  put64(out + 16, length);
  if (from + sum.count() == length) {
    std::memcpy(out, kMagicToEnd, sizeof kMagicToEnd);
    put64(out + 24, sum.value());
    return kTrailerToEnd;
  }
  std::memcpy(out, kMagicInPlace, sizeof kMagicInPlace);
  put64(out + 24, sum.count());
  put64(out + 32, sum.value());
  return kTrailerInPlace;
}

std::size_t uf_journal_trailer(const char* bytes, std::size_t count, std::int64_t offset,
                               std::int64_t old_size, unsigned char (&out)[kJournalTrailer]) {
  UfJournalSum sum(offset, old_size);
  sum.add(bytes, count);
  return uf_journal_trailer(sum, offset, old_size, out);
}

bool uf_journal_parse(const char* text, std::size_t size, UfJournal* journal) {
  const unsigned char* trailer = nullptr;
  std::size_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t old_size = 0;
  std::uint64_t sum = 0;
  const auto* end = reinterpret_cast<const unsigned char*>(text + size);
  if (size >= kTrailerToEnd &&
      std::memcmp(end - kTrailerToEnd, kMagicToEnd, sizeof kMagicToEnd) == 0) {
    trailer = end - kTrailerToEnd;
    count = size - kTrailerToEnd;
    offset = get64(trailer + 8);
    old_size = get64(trailer + 16);
    sum = get64(trailer + 24);
    if (offset > old_size || old_size - offset != count) return false;
  } else if (size >= kTrailerInPlace &&
             std::memcmp(end - kTrailerInPlace, kMagicInPlace, sizeof kMagicInPlace) == 0) {
    trailer = end - kTrailerInPlace;
    count = size - kTrailerInPlace;
    offset = get64(trailer + 8);
    old_size = get64(trailer + 16);
    sum = get64(trailer + 32);
    // The bytes lie inside the old file, which the rewrite left its length.
    if (get64(trailer + 24) != count || offset > old_size || old_size - offset < count) {
      return false;
    }
  } else {
    return false;
  }
  if (old_size > INT64_MAX || sum != checksum(text, count, offset, old_size)) return false;
  journal->bytes = text;
  journal->count = count;
  journal->offset = static_cast<std::int64_t>(offset);
  journal->old_size = static_cast<std::int64_t>(old_size);
  return true;
}

int uf_journal_apply(std::FILE* stream, const UfJournal& journal) {
  if (plat_file_write_raw(stream, journal.offset, journal.bytes, journal.count) != 0) return -1;
  if (plat_file_truncate(stream, journal.old_size) != 0) return -1;
  return plat_file_sync(stream);
}
