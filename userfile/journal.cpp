// SPDX-License-Identifier: Apache-2.0
#include "userfile/journal.h"

#include <cstring>

#include "platform/filelock.h"

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'};

void put64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint64_t get64(const unsigned char* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

// A checksum that tells a journal cut short or holding blocks never written
// from a complete one; not a defence against someone who can write the
// journal (its owner is checked for that). Eight bytes a step, so that saving
// a large file costs little beside the write.
std::uint64_t checksum(const char* bytes, std::size_t count, std::uint64_t offset,
                       std::uint64_t old_size) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t a = 0xcbf29ce484222325ULL ^ offset;
  std::uint64_t b = 0x84222325cbf29ce4ULL ^ old_size;
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, bytes + i, 8);
    std::memcpy(&y, bytes + i + 8, 8);
    a = (a ^ x) * kPrime;
    b = (b ^ y) * kPrime;
    a ^= a >> 29;
    b ^= b >> 31;
  }
  for (; i < count; ++i) a = (a ^ static_cast<unsigned char>(bytes[i])) * kPrime;
  return a ^ (b * 0x9e3779b97f4a7c15ULL) ^ count;
}

}  // namespace

void uf_journal_trailer(const char* bytes, std::size_t count, std::int64_t offset,
                        std::int64_t old_size, unsigned char (&out)[kJournalTrailer]) {
  std::memcpy(out, kMagic, sizeof kMagic);
  put64(out + 8, static_cast<std::uint64_t>(offset));
  put64(out + 16, static_cast<std::uint64_t>(old_size));
  put64(out + 24, checksum(bytes, count, static_cast<std::uint64_t>(offset),
                           static_cast<std::uint64_t>(old_size)));
}

bool uf_journal_parse(const char* text, std::size_t size, UfJournal* journal) {
  if (size < kJournalTrailer) return false;
  const auto* trailer = reinterpret_cast<const unsigned char*>(text + size - kJournalTrailer);
  if (std::memcmp(trailer, kMagic, sizeof kMagic) != 0) return false;
  const std::uint64_t offset = get64(trailer + 8);
  const std::uint64_t old_size = get64(trailer + 16);
  const std::size_t count = size - kJournalTrailer;
  if (offset > old_size || old_size - offset != count || old_size > INT64_MAX) return false;
  if (get64(trailer + 24) != checksum(text, count, offset, old_size)) return false;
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
