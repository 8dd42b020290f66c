// SPDX-License-Identifier: Apache-2.0
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "fake_services.h"
#include "fixture.h"
#include "passtoken/facility/facility.h"
#include "passtoken/tables/ticket_layout.h"
#include "passtoken/facility/ticket_table.h"
#include <qvesm/records.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::int32_t int_at(const std::uint8_t* p, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

void* pointer_at(const std::uint8_t* p, std::size_t offset) {
  void* v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

class TicketTable : public fake::Facility {
 protected:
  const std::uint8_t* slot(int i) const { return test_pt().table + TICKET_LAYOUT.slot_size * static_cast<std::size_t>(i); }

  // Creates a ticket for acee at the current fake time; returns its block.
  void* create(const void* acee, std::int32_t delegation = 0) {
    fake::Request request;
    EXPECT_EQ(pt_create_ticket(test_pt(), request.get(), acee, delegation), 0);
    return qv_req_data(request.get());
  }

  int slot_of(const void* block) const {
    return int_at(static_cast<const std::uint8_t*>(block), TICKET_BLOCK_SLOT);
  }

  // Fills all 64 slots, slot i at time base + step * i; returns the blocks and ACEEs.
  void fill(std::int64_t base, std::int64_t step) {
    for (int i = 0; i < TICKET_SLOTS; ++i) {
      fake::g_clock = base + step * i;
      acees_.push_back(fake::make_acee("U" + std::to_string(i), "G"));
      blocks_.push_back(create(acees_.back()));
      ASSERT_EQ(slot_of(blocks_.back()), i);
    }
  }

  std::vector<void*> acees_, blocks_;
};

TEST_F(TicketTable, FirstTicketFillsSlotAndBlock) {
  void* acee = fake::make_acee("ALICE", "STAFF");
  fake::Request request;
  ASSERT_EQ(pt_create_ticket(test_pt(), request.get(), acee, 7), 0);
  auto* block = static_cast<std::uint8_t*>(qv_req_data(request.get()));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block, fake::shared_block("#QV--Ticket-0"));
  EXPECT_EQ(fake::state().shared_sizes.back(), static_cast<long>(TICKET_BLOCK_SIZE));

  EXPECT_EQ(int_at(block, TICKET_BLOCK_SLOT), 0);
  EXPECT_EQ(std::memcmp(block + TICKET_BLOCK_NONCE, slot(0) + TICKET_LAYOUT.nonce, 4), 0);
  EXPECT_EQ(pointer_at(slot(0), TICKET_LAYOUT.block), block);
  EXPECT_EQ(pointer_at(slot(0), TICKET_LAYOUT.acee), acee);
  EXPECT_EQ(int_at(slot(0), TICKET_LAYOUT.delegation), 7);
  EXPECT_EQ(int_at(slot(0), TICKET_LAYOUT.last_use), static_cast<std::int32_t>(fake::g_clock));
  EXPECT_EQ(fake::state().lock_calls, 1);
}

TEST_F(TicketTable, SuccessiveTicketsTakeFreeSlotsInOrder) {
  fill(1000, 1);
  std::set<std::string> names(fake::state().shared_requests.begin() + 1,
                              fake::state().shared_requests.end());
  EXPECT_EQ(names.size(), 64u);
  EXPECT_TRUE(names.count("#QV--Ticket-63"));
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    EXPECT_EQ(pt_check_ticket(test_pt(), blocks_[i], acees_[i], nullptr), 1);
  }
}

TEST_F(TicketTable, FullTableReusesTheLeastRecentlyUsedSlotButNeverSlotZero) {
  fill(1000, 1);  // slot 0 is the oldest, slot 1 the oldest candidate
  fake::g_clock = 5000;
  void* newcomer_acee = fake::make_acee("NEW", "G");
  void* newcomer = create(newcomer_acee);
  EXPECT_EQ(slot_of(newcomer), 1);
  // A reused slot gets the same named block as its earlier holder.
  EXPECT_EQ(newcomer, blocks_[1]);
  EXPECT_EQ(pt_check_ticket(test_pt(), newcomer, newcomer_acee, nullptr), 1);
  EXPECT_EQ(pt_check_ticket(test_pt(), blocks_[1], acees_[1], nullptr), 0);
  EXPECT_EQ(pt_check_ticket(test_pt(), blocks_[0], acees_[0], nullptr), 1);
  EXPECT_EQ(slot_of(create(fake::make_acee("NEXT", "G"))), 2);
}

// Last-use stamps are the low 32 bits of the second. Across their wraps, in
// 2038 for the signed reading and in 2106 for the unsigned one, a slot used
// just before is still older than one used just after, a fresh ticket is
// still fresh, and the second whose low bits are 0 does not free its slot.
TEST_F(TicketTable, TheLeastRecentlyUsedSlotIsFoundAcrossTheWrapOfTheStamps) {
  for (const std::int64_t wrap : {std::int64_t{1} << 31, std::int64_t{1} << 32}) {
    SCOPED_TRACE(wrap);
    TearDown();
    SetUp();
    acees_.clear();
    blocks_.clear();
    // Slots 0..63 used from 40 seconds before the wrap on, one a second: slot 1
    // is the oldest candidate, and the later ones lie past the wrap.
    fill(wrap - 40, 1);
    fake::g_clock = wrap + 100;
    EXPECT_EQ(slot_of(create(fake::make_acee("NEW", "G"))), 1);
    EXPECT_EQ(slot_of(create(fake::make_acee("NEXT", "G"))), 2);
  }
  // The wrap second itself: the ticket made then holds its slot.
  TearDown();
  SetUp();
  fake::g_clock = std::int64_t{1} << 32;
  void* acee = fake::make_acee("EDGE", "G");
  void* block = create(acee);
  EXPECT_NE(int_at(slot(0), TICKET_LAYOUT.last_use), 0);
  EXPECT_EQ(pt_check_ticket(test_pt(), block, acee, nullptr), 1);
  EXPECT_EQ(slot_of(create(fake::make_acee("OTHER", "G"))), 1);
}

// Every slot a fresh ticket of the same second, waiting for its check: the
// rule still gives a slot, the lowest candidate, and never leaves the table
// without one.
TEST_F(TicketTable, EqualTimesGiveTheLowestCandidateIndex) {
  fill(1000, 0);
  fake::g_clock = 1000;
  EXPECT_EQ(slot_of(create(fake::make_acee("NEW", "G"))), 1);
}

// Tickets made faster than the clock ticks: each new one takes the oldest
// slot, never one just handed out, so a fresh ticket survives until 62 newer
// ones have been made.
TEST_F(TicketTable, WithinOneSecondNoFreshTicketIsDisplaced) {
  fill(1000, 0);
  fake::g_clock = 1000;
  std::set<int> taken;
  for (int i = 0; i < TICKET_SLOTS - 2; ++i) {
    void* acee = fake::make_acee("N" + std::to_string(i), "G");
    void* block = create(acee);
    EXPECT_TRUE(taken.insert(slot_of(block)).second) << "slot " << slot_of(block) << " taken twice";
    EXPECT_EQ(slot_of(block), i + 1);
  }
}

// A ticket made a moment ago whose holder has not yet presented it (its
// request may be waiting behind many others for the lock) outlasts tickets
// that have already served, even when it is the least recently used. The
// 64-bit layout marks a ticket that has checked; the 32-bit layout cannot, and
// takes the slots of one second in turn.
TEST_F(TicketTable, ATicketWaitingForItsFirstCheckOutlastsUsedOnes) {
  fill(1000, 0);
  fake::g_clock = 1000;
  for (std::size_t i = 2; i < TICKET_SLOTS; ++i) ASSERT_EQ(pt_check_ticket(test_pt(), blocks_[i], acees_[i], nullptr), 1);
  const bool marks = TICKET_LAYOUT.order != TICKET_NO_FIELD;
  EXPECT_EQ(slot_of(create(fake::make_acee("NEW", "G"))), marks ? 2 : 1);
  // Still waiting the next second; past that it is just the oldest.
  fake::g_clock = 1001;
  EXPECT_EQ(slot_of(create(fake::make_acee("NEXT", "G"))), marks ? 3 : 2);
  fake::g_clock = 1002;
  EXPECT_EQ(slot_of(create(fake::make_acee("LATE", "G"))), marks ? 1 : 3);
}

TEST_F(TicketTable, TheOrderOfUseWordCountsUsesOn64BitLayouts) {
  fill(1000, 0);
  if (TICKET_LAYOUT.order == TICKET_NO_FIELD) {
    // 32-bit: the historical 20-byte slots, nothing added.
    EXPECT_EQ(TICKET_LAYOUT.slot_size, 20u);
    return;
  }
  const auto word = [&](int i) { return static_cast<std::uint32_t>(int_at(slot(i), TICKET_LAYOUT.order)); };
  for (int i = 0; i < TICKET_SLOTS; ++i) {
    EXPECT_EQ(word(i), static_cast<std::uint32_t>(i + 1)) << "slot " << i;  // made, not yet checked
  }
  ASSERT_EQ(pt_check_ticket(test_pt(), blocks_[7], acees_[7], nullptr), 1);
  EXPECT_EQ(word(7), (TICKET_SLOTS + 1) | 0x80000000u);  // the next in order, and checked

  // The count wraps at 31 bits. Slots 0..31 hold the last orders before the
  // wrap, 32..63 the first after it, all used in one second: the oldest is
  // slot 1, the newest slot 63, and the next use counts on from there.
  const auto set_word = [&](int i, std::uint32_t value) {
    std::memcpy(test_pt().table + TICKET_LAYOUT.slot_size * static_cast<std::size_t>(i) + TICKET_LAYOUT.order,
                &value, sizeof value);
  };
  for (int i = 0; i < TICKET_SLOTS; ++i) set_word(i, (0x7FFFFFE0u + static_cast<std::uint32_t>(i)) & 0x7FFFFFFFu);
  fake::g_clock = 1000;
  EXPECT_EQ(slot_of(create(fake::make_acee("WRAP1", "G"))), 1);
  EXPECT_EQ(word(1), 32u);
  EXPECT_EQ(slot_of(create(fake::make_acee("WRAP2", "G"))), 2);
  EXPECT_EQ(word(2), 33u);
  ASSERT_EQ(pt_check_ticket(test_pt(), blocks_[40], acees_[40], nullptr), 1);
  EXPECT_EQ(word(40), 34u | 0x80000000u);
}

TEST_F(TicketTable, CheckingRefreshesTheSlot) {
  fill(1000, 1);
  fake::g_clock = 4000;
  ASSERT_EQ(pt_check_ticket(test_pt(), blocks_[1], acees_[1], nullptr), 1);
  EXPECT_EQ(int_at(slot(1), TICKET_LAYOUT.last_use), 4000);
  fake::g_clock = 4001;
  EXPECT_EQ(slot_of(create(fake::make_acee("NEW", "G"))), 2);
  EXPECT_EQ(pt_check_ticket(test_pt(), blocks_[1], acees_[1], nullptr), 1);
}

TEST_F(TicketTable, CheckRefusesAnotherAceeAndForeignBlocks) {
  void* acee = fake::make_acee("ALICE", "STAFF");
  auto* block = static_cast<std::uint8_t*>(create(acee));
  EXPECT_EQ(pt_check_ticket(test_pt(), block, fake::make_acee("ALICE", "STAFF"), nullptr), 0);
  EXPECT_EQ(pt_check_ticket(test_pt(), nullptr, acee, nullptr), 0);
  EXPECT_EQ(pt_check_ticket(test_pt(), block, nullptr, nullptr), 0);

  // A copy of the block elsewhere has the right contents but is not the slot's block.
  std::uint8_t copy[TICKET_BLOCK_SIZE];
  std::memcpy(copy, block, sizeof copy);
  EXPECT_EQ(pt_check_ticket(test_pt(), copy, acee, nullptr), 0);

  const std::int32_t indexes[] = {-1, 64, 1000, INT32_MIN};
  for (auto index : indexes) {
    SCOPED_TRACE(index);
    std::memcpy(block + TICKET_BLOCK_SLOT, &index, 4);
    EXPECT_EQ(pt_check_ticket(test_pt(), block, acee, nullptr), 0);
  }
  const std::int32_t zero = 0;
  std::memcpy(block + TICKET_BLOCK_SLOT, &zero, 4);
  ASSERT_EQ(pt_check_ticket(test_pt(), block, acee, nullptr), 1);
  block[TICKET_BLOCK_NONCE] ^= 0x01;
  EXPECT_EQ(pt_check_ticket(test_pt(), block, acee, nullptr), 0);
}

TEST_F(TicketTable, CheckReportsTheDelegationValue) {
  void* acee = fake::make_acee("ALICE", "STAFF");
  void* block = create(acee, 5);
  std::int32_t delegation = -1;
  ASSERT_EQ(pt_check_ticket(test_pt(), block, acee, &delegation), 1);
  EXPECT_EQ(delegation, 5);
  delegation = -1;
  EXPECT_EQ(pt_check_ticket(test_pt(), block, fake::make_acee("BOB", "G"), &delegation), 0);
  EXPECT_EQ(delegation, -1);
}

TEST_F(TicketTable, NullArgumentsGiveOne) {
  fake::Request request;
  EXPECT_EQ(pt_create_ticket(test_pt(), nullptr, fake::make_acee("A", "G"), 0), 1);
  EXPECT_EQ(pt_create_ticket(test_pt(), request.get(), nullptr, 0), 1);
  EXPECT_EQ(qv_req_data(request.get()), nullptr);
}

TEST_F(TicketTable, NoFacilityGivesTwoAndLeavesTheDataField) {
  reset_with_test_builtin_key();
  fake::Request request;
  int marker = 0;
  qv_req_set_data(request.get(), &marker);
  EXPECT_EQ(pt_create_ticket(test_pt(), request.get(), fake::make_acee("A", "G"), 0), 2);
  EXPECT_EQ(qv_req_data(request.get()), &marker);
  EXPECT_EQ(pt_check_ticket(test_pt(), &marker, fake::make_acee("A", "G"), nullptr), 0);
}

TEST_F(TicketTable, NoTicketBlockGivesThreeAndReleasesTheLock) {
  fake::state().shared_null_from = "#QV--Ticket-";
  fake::Request request;
  int marker = 0;
  qv_req_set_data(request.get(), &marker);
  EXPECT_EQ(pt_create_ticket(test_pt(), request.get(), fake::make_acee("A", "G"), 0), 3);
  EXPECT_EQ(qv_req_data(request.get()), &marker);
  EXPECT_EQ(fake::state().depth, 0);
  EXPECT_EQ(int_at(slot(0), TICKET_LAYOUT.last_use), 0);  // the slot stays free
}

}  // namespace
