// SPDX-License-Identifier: Apache-2.0
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "fake_services.h"
#include "fixture.h"
#include "passtoken/facility/facility.h"
#include "passtoken/tables/ticket_layout.h"
#include "platform/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Checks pt_init and pt_set_key against fake services that record the shared blocks asked for and
// count the lock calls. PtInit hands its tests a reset facility and a service table they may alter
// before calling pt_init themselves, while PtSetKey is the shared fake::Facility fixture under
// another name. Both work on the one object behind test_pt(), so whatever a test changes there
// stays until the next reset.
class PtInit : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_with_test_builtin_key();
    fake::reset();
    plat_test_fail_alloc(0);
    services_ = fake::services();
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended the test early, so a planned allocation failure
    // does not reach the next test.
    plat_test_fail_alloc(0);
    reset_with_test_builtin_key();
  }
  ManagerServices services_{};
};

struct PrefixCase {
  const char* given;
  const char* kept;
};

TEST_F(PtInit, PrefixIsCutOrFilledToThreeCharacters) {
  // "ABCDE" loses what follows its third character, "X" gets two dashes, and an empty prefix
  // becomes three.
  const PrefixCase cases[] = {{"QV-", "QV-"}, {"AB", "AB-"}, {"ABCDE", "ABC"}, {"X", "X--"},
                              {"", "---"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Each row starts from a reset facility and an empty record, so the last request seen below
    // belongs to this row.
    reset_with_test_builtin_key();
    fake::reset();
    ASSERT_EQ(pt_init(test_pt(), &services_, c.given), 0);
    EXPECT_STREQ(test_pt().prefix, c.kept);
    ASSERT_FALSE(fake::state().shared_requests.empty());
    EXPECT_EQ(fake::state().shared_requests.back(), "#" + std::string(c.kept) + "-Stubs");
  }
}

TEST_F(PtInit, NullPrefixKeepsTheInitialOne) {
  // Null is not the same as empty: an empty prefix becomes "---", while null leaves the "SPT" of a
  // reset facility.
  ASSERT_EQ(pt_init(test_pt(), &services_, nullptr), 0);
  EXPECT_STREQ(test_pt().prefix, "SPT");
  EXPECT_EQ(fake::state().shared_requests.back(), "#SPT-Stubs");
}

TEST_F(PtInit, ThePrefixIsTakenWithoutAnAllocation) {
  // The facility holds the prefix itself: no allocation can keep it out.
  plat_test_fail_alloc(1);
  ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
  EXPECT_STREQ(test_pt().prefix, "QV-");
}

TEST_F(PtInit, AttachesTheStubTableByNameAndSize) {
  ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
  ASSERT_EQ(fake::state().shared_requests.size(), 1u);
  EXPECT_EQ(fake::state().shared_requests[0], "#QV--Stubs");
  EXPECT_EQ(fake::state().shared_sizes[0], static_cast<long>(TICKET_TABLE_SIZE));
  // The table must be the very block the fake holds under that name, not a copy of it.
  EXPECT_EQ(test_pt().table, fake::shared_block("#QV--Stubs"));
  EXPECT_EQ(fake::state().host_defined_calls, 1);
  EXPECT_EQ(std::memcmp(&test_pt().services, &services_, sizeof services_), 0);
}

TEST_F(PtInit, RefusesMissingServicesOrAnotherLevel) {
  EXPECT_EQ(pt_init(test_pt(), nullptr, "QV-"), 2);
  services_.slot[QV_SVC_LEVEL] = 2;
  EXPECT_EQ(pt_init(test_pt(), &services_, "QV-"), 2);
  EXPECT_EQ(test_pt().table, nullptr);
  // Both refusals come before any shared memory is requested.
  EXPECT_TRUE(fake::state().shared_requests.empty());
}

TEST_F(PtInit, SharedMemoryNotAvailableGivesThree) {
  fake::state().shared_refuse = true;
  EXPECT_EQ(pt_init(test_pt(), &services_, "QV-"), 3);
  EXPECT_EQ(test_pt().table, nullptr);

  // Clears shared_refuse, so the next 3 comes from the null block.
  fake::reset();
  fake::state().shared_null = true;
  EXPECT_EQ(pt_init(test_pt(), &services_, "QV-"), 3);
  EXPECT_EQ(test_pt().table, nullptr);

  services_.slot[QV_SVC_SHARED_MEMORY] = 0;
  EXPECT_EQ(pt_init(test_pt(), &services_, "QV-"), 3);
}

using PtSetKey = fake::Facility;

TEST_F(PtSetKey, EmptyOrNullKeyIsRefusedAndTheLockLeftFree) {
  const std::uint8_t bytes[] = {1, 2, 3};
  // Drops the calls counted during the fixture's set-up, so the counts below are those of
  // pt_set_key alone.
  fake::state() = fake::State{};
  EXPECT_EQ(pt_set_key(test_pt(), bytes, 0), 1);
  EXPECT_EQ(pt_set_key(test_pt(), nullptr, 3), 1);
  EXPECT_TRUE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
  // Even a refused key takes the lock: two refusals make two lock and two unlock calls. A return
  // path without the unlock would leave depth above 0.
  EXPECT_EQ(fake::state().lock_calls, 2);
  EXPECT_EQ(fake::state().unlock_calls, 2);
  EXPECT_EQ(fake::state().depth, 0);
}

TEST_F(PtSetKey, InstallsACopyUnderTheLock) {
  std::uint8_t bytes[] = {'s', 'e', 'c', 'r', 'e', 't'};
  fake::state() = fake::State{};
  ASSERT_EQ(pt_set_key(test_pt(), bytes, sizeof bytes), 0);
  // Changes the caller's buffer after the call; a facility that kept the pointer would now hold
  // "Xecret".
  bytes[0] = 'X';
  ASSERT_EQ(test_pt().keys[PT_SLOT_CURRENT].length, 6u);
  EXPECT_EQ(std::memcmp(test_pt().keys[PT_SLOT_CURRENT].bytes, "secret", 6), 0);
  EXPECT_FALSE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
  EXPECT_EQ(fake::state().lock_calls, 1);
  EXPECT_EQ(fake::state().unlock_calls, 1);
}

TEST_F(PtSetKey, NoMemoryKeepsTheDefaultKey) {
  // A failed allocation gives 2, where a refused key gives 1. The old key stays with its length,
  // so the slot must not change before the copy exists.
  plat_test_fail_alloc(1);
  EXPECT_EQ(pt_set_key(test_pt(), "abc", 3), 2);
  EXPECT_TRUE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
  EXPECT_EQ(test_pt().keys[PT_SLOT_CURRENT].length, 41u);
}

TEST_F(PtSetKey, DefaultKeyIsFortyOnePrintableCharactersAndSurvivesReplacement) {
  // Right after a reset the facility holds the default key.
  ASSERT_EQ(test_pt().keys[PT_SLOT_CURRENT].length, 41u);
  // This pointer outlives the slot's use of it: after the replacement the slot holds another key,
  // and the bytes here are compared with the copy in the vector.
  const std::uint8_t* const default_key = test_pt().keys[PT_SLOT_CURRENT].bytes;
  std::vector<std::uint8_t> before(default_key, default_key + 41);
  for (auto b : before) {
    // 0x20 to 0x7e is printable ASCII, from space to tilde.
    EXPECT_GE(b, 0x20);
    EXPECT_LE(b, 0x7e);
  }
  ASSERT_EQ(pt_set_key(test_pt(), "first", 5), 0);
  // The default key is static storage: releasing it would corrupt the heap, and
  // its bytes must stay for the next start.
  EXPECT_EQ(std::memcmp(default_key, before.data(), 41), 0);
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
TEST_F(PtSetKey, SecondKeyReleasesTheFirst) {
  std::vector<std::uint8_t> key(4000, 'k');
  ASSERT_EQ(pt_set_key(test_pt(), key.data(), 4000), 0);
  // uordblks is the number of heap bytes in use. Both keys have 4000 bytes and assign reuses the
  // vector's storage, so the two readings match only if the first key was freed; a leak would add
  // at least 4000.
  const auto with_one = mallinfo2().uordblks;
  key.assign(4000, 'm');
  ASSERT_EQ(pt_set_key(test_pt(), key.data(), 4000), 0);
  const auto with_second = mallinfo2().uordblks;
  EXPECT_EQ(with_second, with_one);
  EXPECT_EQ(test_pt().keys[PT_SLOT_CURRENT].bytes[0], 'm');
}
#endif

}  // namespace
