// SPDX-License-Identifier: Apache-2.0
// The passtoken facility's start-up, key and lock as esm_init uses them, and
// the layout of the shared ticket table, through the reference host.
#include "tests/passtoken/test_facility.h"
#include "module_fixture.h"

#include <ostream>

#include "passtoken/tables/ticket_layout.h"
#include "platform/alloc.h"

#include <cstring>

namespace {

// Starts the passtoken facility in two ways, through init() with a configuration or by pt_init()
// with a prefix and services the test picks, and then inspects the state behind test_pt(). SetUp
// only builds the host, so a test that needs a running facility starts it itself. Key tests also
// ask whether the lock is free afterwards, since set-key must give it back on success and on
// refusal. The layout tests at the end check constants and need no host.
class Facility : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    make_host();
  }
  // The host's block of that name, as any other caller would get it.
  void* block(const char* name) {
    void* address = nullptr;
    // A failed call is reported but does not end the test; address starts as null so that the
    // caller never compares an uninitialised pointer.
    EXPECT_EQ(host->shared_memory(name, TICKET_TABLE_SIZE, &address), 0);
    return address;
  }
};

TEST_F(Facility, EsmInitStartsItWithPrefixQv) {
  configure("[Passtoken]\nEnable = self\n");
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(test_pt().prefix, "QV-");
  ASSERT_NE(test_pt().table, nullptr);
  // Compares addresses, not contents: asking the host for the name again must lead to the very
  // block the facility uses.
  EXPECT_EQ(static_cast<void*>(test_pt().table), block("#QV--Stubs"));
  EXPECT_EQ(host->host_defined_calls(), 1);
  // The module's own copy of the services serves the lock.
  EXPECT_EQ(test_pt().services.slot[QV_SVC_LOCK], host->services()->slot[QV_SVC_LOCK]);
}

TEST_F(Facility, NewTableReadsAsZeros) {
  configure("[Passtoken]\nEnable = self\n");
  ASSERT_EQ(init(), 0);
  // ASSERT ends the test at the first byte that is not zero, instead of reporting up to
  // TICKET_TABLE_SIZE failures.
  for (std::size_t i = 0; i < TICKET_TABLE_SIZE; ++i) ASSERT_EQ(test_pt().table[i], 0) << i;
}

// The block's name is "#", the three-character prefix and "-Stubs", so "AB" becomes "AB-" and
// names "#AB--Stubs".
struct PrefixCase {
  const char* given;
  const char* prefix;
  const char* table;
};
std::ostream& operator<<(std::ostream& out, const PrefixCase& c) {
  return out << "prefix " << (c.given ? c.given : "(null)");
}

// Facility already brings the gtest Test base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class Prefix : public Facility, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(Prefix, IsThreeCharactersNamingTheTable) {
  const PrefixCase c = GetParam();
  // Short prefixes are filled up with dashes and long ones cut, so "A" gives "A--" and "ABCDE"
  // gives "ABC". Null selects "SPT", while an empty text is a prefix of its own, "---".
  ASSERT_EQ(pt_init(test_pt(), host->services(), c.given), 0);
  EXPECT_STREQ(test_pt().prefix, c.prefix);
  EXPECT_EQ(static_cast<void*>(test_pt().table), block(c.table));
}

INSTANTIATE_TEST_SUITE_P(Values, Prefix,
                         ::testing::Values(PrefixCase{"QV-", "QV-", "#QV--Stubs"},
                                           PrefixCase{"AB", "AB-", "#AB--Stubs"},
                                           PrefixCase{"A", "A--", "#A---Stubs"},
                                           PrefixCase{"", "---", "#----Stubs"},
                                           PrefixCase{"ABCDE", "ABC", "#ABC-Stubs"},
                                           PrefixCase{nullptr, "SPT", "#SPT-Stubs"}));

TEST_F(Facility, ThePrefixNeedsNoStorage) {
  // The facility holds the prefix itself: an allocation refused on the way
  // does not keep a new one out.
  ASSERT_EQ(pt_init(test_pt(), host->services(), "AB"), 0);
  plat_test_fail_alloc(1);
  EXPECT_EQ(pt_init(test_pt(), host->services(), "XYZ"), 0);
  plat_test_fail_alloc(0);
  EXPECT_STREQ(test_pt().prefix, "XYZ");
}

TEST_F(Facility, RefusesMissingServices) {
  EXPECT_EQ(pt_init(test_pt(), nullptr, "QV-"), 2);
  ManagerServices services = *host->services();
  // The other slots stay as the host filled them, so the level alone causes the refusal.
  services.slot[QV_SVC_LEVEL] = 2;
  EXPECT_EQ(pt_init(test_pt(), &services, "QV-"), 2);
  EXPECT_EQ(test_pt().table, nullptr);
  // Both refusals come before the facility turns to the host.
  EXPECT_EQ(host->host_defined_calls(), 0);
}

TEST_F(Facility, NoTableGivesThree) {
  ManagerServices services = *host->services();
  // The services themselves are acceptable here, which is why the result is 3 and not the 2 of the
  // test above.
  services.slot[QV_SVC_SHARED_MEMORY] = 0;
  EXPECT_EQ(pt_init(test_pt(), &services, "QV-"), 3);
  EXPECT_EQ(test_pt().table, nullptr);
}

TEST_F(Facility, KeyOfCountZeroOrNullIsRefusedAndLeavesTheLockFree) {
  ASSERT_EQ(pt_init(test_pt(), host->services(), "QV-"), 0);
  // A valid pointer with count 0, then a null pointer with a count: either one alone is enough for
  // refusal. The lock is checked after each call because an early return that kept it would block
  // the next caller.
  EXPECT_EQ(pt_set_key(test_pt(), "abc", 0), 1);
  EXPECT_TRUE(lock_is_free());
  EXPECT_EQ(pt_set_key(test_pt(), nullptr, 3), 1);
  EXPECT_TRUE(lock_is_free());
  EXPECT_TRUE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
  EXPECT_EQ(test_pt().keys[PT_SLOT_CURRENT].length, 41u);
}

TEST_F(Facility, KeyWithoutMemoryIsRefusedAndTheOldOneStays) {
  ASSERT_EQ(pt_init(test_pt(), host->services(), "QV-"), 0);
  ASSERT_EQ(pt_set_key(test_pt(), "first", 5), 0);
  // Makes the copy of the new key fail. The result is 2, apart from the 1 for unusable arguments,
  // and the old key can only survive if the copy is obtained before the old one is given up.
  plat_test_fail_alloc(1);
  EXPECT_EQ(pt_set_key(test_pt(), "second", 6), 2);
  plat_test_fail_alloc(0);
  EXPECT_EQ(installed_key(), "first");
  EXPECT_TRUE(lock_is_free());
}

TEST_F(Facility, SecondKeyReplacesTheFirstAndTheDefaultKeyStaysIntact) {
  ASSERT_EQ(pt_init(test_pt(), host->services(), "QV-"), 0);
  // Taken as a std::string before any key is set, so the later comparison would notice a
  // replacement that wrote over the built-in key's bytes.
  const std::string before = default_key();
  char buffer[] = "first key";
  ASSERT_EQ(pt_set_key(test_pt(), buffer, 9), 0);
  // The facility keeps its own copy, not the caller's bytes.
  std::memset(buffer, 'x', sizeof buffer - 1);
  EXPECT_EQ(installed_key(), "first key");
  ASSERT_EQ(pt_set_key(test_pt(), "second", 6), 0);
  EXPECT_EQ(installed_key(), "second");
  EXPECT_EQ(default_key(), before);
  EXPECT_TRUE(lock_is_free());
}

TEST_F(Facility, DefaultKeyIsFortyOnePrintableCharacters) {
  const std::string key = default_key();
  ASSERT_EQ(key.size(), 41u);
  // The bounds are blank and tilde, the ends of printable ASCII. A failing character is printed as
  // a number, since it may not be visible as text.
  for (const char c : key) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << int{c};
  EXPECT_EQ(test_pt().keys[PT_SLOT_CURRENT].length, 41u);
  EXPECT_TRUE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
}

TEST_F(Facility, LockTakesAndReleasesTheHostLock) {
  ASSERT_EQ(pt_init(test_pt(), host->services(), "QV-"), 0);
  pt_lock(test_pt());
  EXPECT_FALSE(lock_is_free());
  pt_unlock(test_pt());
  EXPECT_TRUE(lock_is_free());
}

TEST_F(Facility, LockWithoutServiceDoesNothing) {
  ManagerServices services = *host->services();
  services.slot[QV_SVC_LOCK] = 0;
  services.slot[QV_SVC_UNLOCK] = 0;
  // Start-up succeeds although both lock slots are empty, so pt_lock and pt_unlock have to test
  // their slot before calling through it.
  ASSERT_EQ(pt_init(test_pt(), &services, "QV-"), 0);
  pt_lock(test_pt());
  EXPECT_TRUE(lock_is_free());
  pt_unlock(test_pt());
  EXPECT_EQ(pt_set_key(test_pt(), "k", 1), 0);
}

// ---- Ticket table layout ----------------------------------------------------------------

TEST(TicketLayout, BothWidths) {
  // The historical 32-bit slot, and the widened one of 64-bit builds.
  constexpr TicketLayout l32 = TICKET_LAYOUT_32;
  EXPECT_EQ(l32.nonce, 0u);
  EXPECT_EQ(l32.block, 4u);
  EXPECT_EQ(l32.acee, 8u);
  EXPECT_EQ(l32.delegation, 12u);
  EXPECT_EQ(l32.last_use, 16u);
  EXPECT_EQ(l32.slot_size, 20u);
  // The first three fields widen to 8 bytes and the last two stay at 4: 3 * 8 + 2 * 4 = 32,
  // against 5 * 4 = 20 in the narrow slot.
  constexpr TicketLayout l64 = TICKET_LAYOUT_64;
  EXPECT_EQ(l64.nonce, 0u);
  EXPECT_EQ(l64.block, 8u);
  EXPECT_EQ(l64.acee, 16u);
  EXPECT_EQ(l64.delegation, 24u);
  EXPECT_EQ(l64.last_use, 28u);
  EXPECT_EQ(l64.slot_size, 32u);
  EXPECT_EQ(TICKET_SLOTS, 64);
  EXPECT_EQ(TICKET_BLOCK_SLOT, 0u);
  EXPECT_EQ(TICKET_BLOCK_NONCE, 4u);
  EXPECT_EQ(TICKET_BLOCK_SIZE, 8u);
}

TEST(TicketLayout, ThisBuildUsesItsWidth) {
  if (sizeof(void*) == 4) {
    // 64 slots of 20 bytes are 1280; the wide slots below give 64 * 32 = 2048.
    EXPECT_EQ(TICKET_TABLE_SIZE, 1280u);
    EXPECT_EQ(TICKET_LAYOUT.slot_size, 20u);
  } else {
    EXPECT_EQ(TICKET_TABLE_SIZE, 2048u);
    EXPECT_EQ(TICKET_LAYOUT.slot_size, 32u);
  }
  // Each address word holds a pointer of this build.
  EXPECT_GE(TICKET_LAYOUT.acee - TICKET_LAYOUT.block, sizeof(void*));
  EXPECT_GE(TICKET_LAYOUT.delegation - TICKET_LAYOUT.acee, sizeof(void*));
}

}  // namespace
