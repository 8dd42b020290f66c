// SPDX-License-Identifier: Apache-2.0
// The rollback journal of a rewrite.
//
// Before a rewrite touches the user file it saves every byte it will change
// in a new file beside it, followed by a trailer naming where they were and
// the old length and a checksum over all of it, and forces the journal to
// disk. Only then is the file itself changed. A journal that is incomplete
// (cut short, its checksum wrong) was never followed by a change and is simply
// removed; a complete one is put back: its bytes written at the offset, the
// file cut to the old length and forced to disk.
//
// Two trailers say where the bytes go. A rewrite that changes the file's
// length saves the file from the first changed offset to its end, and its
// 32-byte trailer ("QVJRNL01", offset, old length, checksum) is the one every
// release writes and reads. A section replaced by one of the same length is
// written in place and saves only its own bytes: the 40-byte trailer
// ("QVJRNL02", offset, old length, count, checksum) names how many. Writing
// the older trailer wherever it fits means a journal of a size-changing
// rewrite is still put back by the release before this one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct UfJournal {
  const char* bytes = nullptr;  // the saved bytes, inside the journal's text
  std::size_t count = 0;
  std::int64_t offset = 0;      // where they go back
  std::int64_t old_size = 0;    // the file's length before the rewrite
};

// The longest trailer; the one for a journal is uf_journal_trailer's result.
inline constexpr std::size_t kJournalTrailer = 40;

// The trailer's checksum over the saved bytes, taken piece by piece as they
// are copied into the journal, so that a tail of any length is saved through
// one small block. Pieces may have any length; the result is the one of the
// bytes taken in one piece.
class UfJournalSum {
 public:
  UfJournalSum(std::int64_t offset, std::int64_t old_size);
  void add(const char* bytes, std::size_t count);
  std::uint64_t value() const;
  std::size_t count() const { return count_; }

 private:
  std::uint64_t a_;
  std::uint64_t b_;
  std::size_t count_ = 0;
  unsigned char pending_[16] = {};
  std::size_t pending_size_ = 0;
};

// Writes the trailer for count bytes saved from offset of a file of old_size
// bytes into out and gives its length: 32 when the bytes run to the file's
// end, 40 otherwise.
std::size_t uf_journal_trailer(const char* bytes, std::size_t count, std::int64_t offset,
                               std::int64_t old_size, unsigned char (&out)[kJournalTrailer]);
// The same for bytes whose checksum was taken as they were saved.
std::size_t uf_journal_trailer(const UfJournalSum& sum, std::int64_t offset,
                               std::int64_t old_size, unsigned char (&out)[kJournalTrailer]);
// True, with journal filled, when text is a complete journal.
bool uf_journal_parse(const char* text, std::size_t size, UfJournal* journal);
// Puts the saved bytes back into the file: 0 done and on disk, -1 failed.
int uf_journal_apply(std::FILE* stream, const UfJournal& journal);
