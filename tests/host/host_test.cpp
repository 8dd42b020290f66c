// SPDX-License-Identifier: Apache-2.0
// The reference host's services in one process: shared blocks, the lock,
// ACEEs, requests and service 9, the configuration store, log sinks.
#include "host/host.h"
#include "store/store.h"
#include "tests/platform/private_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#ifdef _WIN32
#include <process.h>
// Returned as long on both platforms, so the log test can turn it into text and compare it with
// the id in each line without caring which system call produced it.
long this_process_id() { return static_cast<long>(_getpid()); }
#else
#include <sys/stat.h>
#include <unistd.h>
long this_process_id() { return static_cast<long>(getpid()); }
#endif

namespace {

// The seed is drawn once per process and the counter rises with each call, so with seed 77 the
// calls give "ht77-1", then "ht77-2". No name comes back twice in a process, and test processes
// running side by side are unlikely to share named objects or temporary files.
std::string unique_instance() {
  static std::atomic<int> n{0};
  static const unsigned seed = std::random_device{}();
  return "ht" + std::to_string(seed) + "-" + std::to_string(++n);
}

// Every test starts with a host of its own under a fresh instance name, so blocks and locks left
// by one test cannot show up in the next. Tests that need another instance or a configuration
// reset this host first and call make again.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { host = make(unique_instance()); }
  // Only one host may exist per process, so the previous one has to be reset before this is
  // called. In "host = make(...)" the right side runs first, and the assignment alone would
  // release the old host too late. A failed create is recorded with its error text but does not
  // stop the test, as a function that returns a value cannot use ASSERT; the result is then null.
  std::unique_ptr<qvhost::Host> make(const std::string& instance, const std::string& config = "") {
    qvhost::HostOptions options;
    options.instance = instance;
    options.config_path = config;
    options.log = &log;
    std::string error;
    auto h = qvhost::Host::create(options, &error);
    EXPECT_TRUE(h) << error;
    return h;
  }
  // Calls a service through the vector, as a module does.
  template <typename Fn>
  Fn service(int slot) {
    // The slot holds a plain integer, and nothing checks that Fn is the type of the function
    // behind it. Each caller has to pair the right function type with the right slot number.
    return reinterpret_cast<Fn>(host->services()->slot[slot]);
  }
  // Declared before the host, because the host is given this sink's address: members are destroyed
  // in reverse order, so the sink outlives the host and can still take what is written while the
  // host shuts down.
  qvhost::CaptureSink log;
  std::unique_ptr<qvhost::Host> host;
};

// Slot 0 and the two lists together cover slots 0 to 19 with no overlap. A service added to the
// vector must move its slot from the second list to the first.
TEST_F(HostTest, VectorOffersTheServicesAModuleUses) {
  const ManagerServices* s = host->services();
  EXPECT_EQ(s->slot[0], 1);
  for (const int used : {3, 4, 5, 6, 7, 9, 15, 16, 17}) EXPECT_NE(s->slot[used], 0) << used;
  for (const int unused : {1, 2, 8, 10, 11, 12, 13, 14, 18, 19}) EXPECT_EQ(s->slot[unused], 0) << unused;
}

// The fixture's host is alive for the first attempt, so that one fails on the existing host. It is
// reset before the second attempt; otherwise the refusal could again come from the living host and
// the empty instance name would go untested.
TEST_F(HostTest, OnlyOneHostPerProcess) {
  qvhost::HostOptions options;
  options.instance = unique_instance();
  std::string error;
  EXPECT_FALSE(qvhost::Host::create(options, &error));
  EXPECT_NE(error.find("another host"), std::string::npos);
  options.instance.clear();
  host.reset();
  EXPECT_FALSE(qvhost::Host::create(options, &error));
  EXPECT_NE(error.find("empty"), std::string::npos);
}

// ---- Shared memory (5) --------------------------------------------------------------

TEST_F(HostTest, NewBlockIsZeroAndOneBlockPerName) {
  auto shared = service<qv_shared_memory_fn>(QV_SVC_SHARED_MEMORY);
  qv_word size = 4096;
  void* a = nullptr;
  ASSERT_EQ(shared("#QV--Stubs", &size, &a, 0), 0);
  ASSERT_NE(a, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(a);
  for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // A pattern other than zero tells the old block from a new one. The second request is checked by
  // its content at the last byte, 4095, and not by its address, so the host is free to map the
  // same block at another place.
  std::memset(a, 0x5A, 4096);
  void* b = nullptr;
  ASSERT_EQ(shared("#QV--Stubs", &size, &b, 0), 0);
  EXPECT_EQ(static_cast<const unsigned char*>(b)[4095], 0x5A);
  // Another name is another block, new and zero.
  void* c = nullptr;
  size = 8;
  ASSERT_EQ(shared("#QV--Ticket-0", &size, &c, 0), 0);
  EXPECT_NE(c, a);
  EXPECT_EQ(static_cast<const unsigned char*>(c)[0], 0);
}

TEST_F(HostTest, NamesThatDifferOnlyInOddCharactersStayApart) {
  // Encoding of names must not fold two names into one object.
  void* a = nullptr;
  void* b = nullptr;
  // The slash is a character that gets escaped, and the second name already spells out what an
  // escape of it looks like. An encoding that left the underscore alone would give both names the
  // same object, and the ones written through a would appear in b.
  ASSERT_EQ(host->shared_memory("#a/b", 8, &a), 0);
  ASSERT_EQ(host->shared_memory("#a_2Fb", 8, &b), 0);
  std::memset(a, 1, 8);
  EXPECT_EQ(static_cast<unsigned char*>(b)[0], 0);
}

// The same block name is asked for under two instance names, one host after the other since two
// cannot live at once. Reading zero instead of 0x11 shows that the instance is part of what
// identifies a block.
TEST_F(HostTest, InstancesNeverMeet) {
  void* a = nullptr;
  ASSERT_EQ(host->shared_memory("#QV--Stubs", 64, &a), 0);
  std::memset(a, 0x11, 64);
  const std::string other = unique_instance();
  host.reset();
  host = make(other);
  void* b = nullptr;
  ASSERT_EQ(host->shared_memory("#QV--Stubs", 64, &b), 0);
  EXPECT_EQ(static_cast<unsigned char*>(b)[0], 0);
}

TEST_F(HostTest, BadSharedMemoryArgumentsAreRefused) {
  auto shared = service<qv_shared_memory_fn>(QV_SVC_SHARED_MEMORY);
  void* a = nullptr;
  qv_word size = 0;
  EXPECT_NE(shared("#x", &size, &a, 0), 0);
  size = -8;
  EXPECT_NE(shared("#x", &size, &a, 0), 0);
  // A valid size is put back before the name is varied, so the refusals that follow can only come
  // from the empty name, the null name or the null size pointer. The output pointer must still be
  // null after all of the refused calls.
  size = 8;
  EXPECT_NE(shared("", &size, &a, 0), 0);
  EXPECT_NE(shared(nullptr, &size, &a, 0), 0);
  EXPECT_NE(shared("#x", nullptr, &a, 0), 0);
  EXPECT_EQ(a, nullptr);
}

TEST_F(HostTest, LargerRequestForAKnownName) {
  void* a = nullptr;
  ASSERT_EQ(host->shared_memory("#grow", 16, &a), 0);
  std::memset(a, 0x33, 16);
  void* b = nullptr;
#ifdef _WIN32
  // A paging-file section keeps the size it was made with: a larger view is
  // refused rather than handed out short.
  EXPECT_NE(host->shared_memory("#grow", 8192, &b), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(static_cast<const unsigned char*>(a)[15], 0x33);
#else
  // The block grows and keeps its content: byte 15 is the last of the original 16 and still holds
  // 0x33, byte 16 is the first new one and is zero, and byte 8191 shows that the added part is
  // usable up to its end.
  ASSERT_EQ(host->shared_memory("#grow", 8192, &b), 0);
  const auto* bytes = static_cast<const unsigned char*>(b);
  EXPECT_EQ(bytes[15], 0x33);
  EXPECT_EQ(bytes[16], 0);
  EXPECT_EQ(bytes[8191], 0);
#endif
}

// ---- Lock (6, 7) --------------------------------------------------------------------

TEST_F(HostTest, LockExcludesOtherThreads) {
  auto lock = service<qv_lock_fn>(QV_SVC_LOCK);
  auto unlock = service<qv_lock_fn>(QV_SVC_UNLOCK);
  lock("#SPT", "Ticket", 6, 0, 0);
  int seen = -1;
  // The attempt is made from another thread because some platforms let a thread take a lock it
  // already holds. try_lock gives 0 when the lock is busy and 1 when it was taken. Starting seen
  // at -1 tells both from a thread that stored nothing, and the join makes reading it afterwards
  // free of a race.
  std::thread([&] { seen = host->try_lock("#SPT", "Ticket", 6); }).join();
  EXPECT_EQ(seen, 0);
  // Another resource of the same queue is another lock.
  std::thread([&] {
    // "Tick" is a prefix of "Ticket", so a comparison that stopped at the shorter length would
    // find it busy. The thread that took the lock also releases it, before it ends, so nothing
    // stays locked behind it.
    seen = host->try_lock("#SPT", "Tick", 4);
    if (seen == 1) host->unlock("#SPT", "Tick", 4);
  }).join();
  EXPECT_EQ(seen, 1);
  unlock("#SPT", "Ticket", 6, 0, 0);
  std::thread([&] {
    seen = host->try_lock("#SPT", "Ticket", 6);
    if (seen == 1) host->unlock("#SPT", "Ticket", 6);
  }).join();
  EXPECT_EQ(seen, 1);
}

// Four threads add 2000 each, so the sum is 8000 only if no step is lost. If two threads both read
// 41, both would write 42 and one increment would vanish.
TEST_F(HostTest, LockSerialisesConcurrentWriters) {
  // Unlocked read-modify-write steps would lose increments.
  void* p = nullptr;
  ASSERT_EQ(host->shared_memory("#counter", sizeof(long), &p), 0);
  // volatile makes each read and write a real memory access, but it excludes nobody; the exclusion
  // comes from the lock alone.
  auto* counter = static_cast<volatile long*>(p);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        host->lock("#SPT", "Ticket", 6);
        const long v = *counter;
        // Giving up the processor between the read and the write widens the gap in which another
        // thread could slip in, so a lock that did not work would very probably show in the total.
        std::this_thread::yield();
        *counter = v + 1;
        host->unlock("#SPT", "Ticket", 6);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter, 8000);
}

// The queue has 150 characters and the resources 21 each. A name cut to a fixed size would make
// the two resources equal, and the attempt on the second would then give 0 instead of 1.
TEST_F(HostTest, LongNamesAreLocksOfTheirOwn) {
  // Names longer than the host builds on its stack, and two that differ
  // only in their last byte.
  const std::string queue(150, 'Q');
  const std::string one = std::string(20, 'R') + "1", two = std::string(20, 'R') + "2";
  ASSERT_EQ(host->lock(queue.c_str(), one.c_str(), one.size()), 0);
  int seen = -1;
  std::thread([&] { seen = host->try_lock(queue.c_str(), one.c_str(), one.size()); }).join();
  EXPECT_EQ(seen, 0);
  std::thread([&] {
    seen = host->try_lock(queue.c_str(), two.c_str(), two.size());
    if (seen == 1) host->unlock(queue.c_str(), two.c_str(), two.size());
  }).join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(host->unlock(queue.c_str(), one.c_str(), one.size()), 0);
  std::thread([&] {
    seen = host->try_lock(queue.c_str(), one.c_str(), one.size());
    if (seen == 1) host->unlock(queue.c_str(), one.c_str(), one.size());
  }).join();
  EXPECT_EQ(seen, 1);
}

TEST_F(HostTest, ResourceNameIsTakenByItsLength) {
  // "Tickets" with length 6 is the lock "Ticket".
  host->lock("#SPT", "Tickets", 6);
  int seen = -1;
  std::thread([&] { seen = host->try_lock("#SPT", "Ticket", 6); }).join();
  EXPECT_EQ(seen, 0);
  // Released under the other spelling: both calls name the six bytes "Ticket", and the lock is
  // found by those bytes, not by the pointer or the terminated string it was taken with.
  host->unlock("#SPT", "Ticket", 6);
}

TEST_F(HostTest, ANameCloseToTheLockUsedLastIsALockOfItsOwn) {
  // The store reads the caller's queue and resource against the lock it used
  // last without building the name; each of these differs from it by one
  // byte (at the start, in the middle or at the end of either part), one
  // byte more or less, or the place of the separator.
  struct Name {
    // The length decides how much of the resource counts, so {"QVESM", "PTLOCK", 5} stands for the
    // resource "PTLOC".
    const char* queue;
    const char* resource;
    std::size_t length;
  };
  const Name last{"QVESM", "PTLOCK", 6};
  // {"QVES", "MPTLOCK"} and {"QVESMP", "TLOCK"} join to the same bytes as the last lock,
  // QVESMPTLOCK, and differ only in where the queue ends. A comparison of the joined text would
  // miss them. The list also has an empty queue and an empty resource, where one part has no bytes
  // to compare.
  const Name others[] = {
      {"QVESM", "PTLOCK", 5}, {"QVESM", "PTLOCKS", 7}, {"QVESM", "PTLOCJ", 6},
      {"QVES", "MPTLOCK", 7}, {"QVESMP", "TLOCK", 5},  {"QVESM", "PTLOCK\n", 7},
      {"QVESMX", "PTLOCK", 6}, {"", "PTLOCK", 6},      {"QVESM", "", 0},
      {"QVE", "PTLOCK", 6},    {"QVxSM", "PTLOCK", 6}, {"QVESM", "xTLOCK", 6},
      {"QVESM", "PTxOCK", 6},  {"QVESM", "PTLxCK", 6},
  };
  // Asks from a new thread, so a lock held by the test's own thread counts as busy. An attempt
  // that succeeds is undone at once, so asking leaves the state as it was. Only 0 counts as held;
  // any other result gives false.
  const auto held_elsewhere = [&](const Name& n) {
    int seen = -1;
    std::thread([&] {
      seen = host->try_lock(n.queue, n.resource, n.length);
      if (seen == 1) host->unlock(n.queue, n.resource, n.length);
    }).join();
    return seen == 0;
  };
  for (const Name& n : others) {
    SCOPED_TRACE(std::string(n.queue) + "/" + std::string(n.resource, n.length));
    ASSERT_EQ(host->lock(last.queue, last.resource, last.length), 0);
    // Taken right after the last one: had it been taken for it, it would
    // not be held now (or, where a thread may take a lock twice, the second
    // take would have been refused).
    ASSERT_EQ(host->lock(n.queue, n.resource, n.length), 0);
    EXPECT_TRUE(held_elsewhere(n));
    EXPECT_TRUE(held_elsewhere(last));
    // The older lock is released first, while the newer one was used last. An unlock that went by
    // the last lock used without comparing the names would free the wrong one, which the next two
    // checks would show.
    EXPECT_EQ(host->unlock(last.queue, last.resource, last.length), 0);
    EXPECT_TRUE(held_elsewhere(n));
    EXPECT_FALSE(held_elsewhere(last));
    EXPECT_EQ(host->unlock(n.queue, n.resource, n.length), 0);
    EXPECT_FALSE(held_elsewhere(n));
  }
}

// ---- ACEE (4) -----------------------------------------------------------------------

TEST_F(HostTest, AceeCarriesUserAndGroupAtTheirOffsets) {
  // The user and the group each have a length byte and a text field at fixed offsets. The texts
  // are compared with memcmp over the stated length, because a name of eight characters fills its
  // field and a terminator cannot be relied on.
  auto create = service<qv_create_acee_fn>(QV_SVC_CREATE_ACEE);
  void* acee = nullptr;
  ASSERT_EQ(create("alice", "staff", &acee, 0, 0), 0);
  ASSERT_NE(acee, nullptr);
  const auto* b = static_cast<const unsigned char*>(acee);
  EXPECT_EQ(b[QV_ACEE_USER_LENGTH_OFFSET], 5);
  EXPECT_EQ(std::memcmp(b + QV_ACEE_USER_OFFSET, "alice", 5), 0);
  EXPECT_EQ(b[QV_ACEE_GROUP_LENGTH_OFFSET], 5);
  EXPECT_EQ(std::memcmp(b + QV_ACEE_GROUP_OFFSET, "staff", 5), 0);
  // Eight bytes fill a field; a longer user or group is refused, never cut to
  // another account's name, and no block is made for it.
  void* other = nullptr;
  ASSERT_EQ(create("abcdefgh", "operator", &other, 0, 0), 0);
  const auto* o = static_cast<const unsigned char*>(other);
  EXPECT_EQ(o[QV_ACEE_USER_LENGTH_OFFSET], 8);
  EXPECT_EQ(std::memcmp(o + QV_ACEE_USER_OFFSET, "abcdefgh", 8), 0);
  EXPECT_EQ(o[QV_ACEE_GROUP_LENGTH_OFFSET], 8);
  EXPECT_NE(other, acee);
  // Nine characters is the shortest length that is too long. The cases put the excess once in the
  // user beside a valid group, once beside an empty group, and once in the group alone, so both
  // fields have to be checked.
  const struct {
    const char* user;
    const char* group;
  } too_long[] = {{"abcdefghi", "staff"}, {"administrator", ""}, {"alice", "operators"}};
  for (const auto& c : too_long) {
    void* refused = nullptr;
    EXPECT_EQ(create(c.user, c.group, &refused, 0, 0), 3) << c.user << "/" << c.group;
    EXPECT_EQ(refused, nullptr) << c.user << "/" << c.group;
  }
  // Two blocks exist, one for alice and one for abcdefgh; the three refused calls added none.
  EXPECT_EQ(host->acee_count(), 2u);
  EXPECT_NE(create("x", "y", nullptr, 0, 0), 0);
  // Given back once, and only what the host made.
  EXPECT_TRUE(host->release_acee(acee));
  EXPECT_FALSE(host->release_acee(acee));
  // This passes the address of the local variable, not the block it points to. The host must
  // recognise it as something it did not make, and the count stays at one for the block still held
  // in other.
  EXPECT_FALSE(host->release_acee(&other));
  EXPECT_EQ(host->acee_count(), 1u);
}

// ---- Requests and service 9 ------------------------------------------------------------

TEST_F(HostTest, RequestStartsUndecidedWithItsFields) {
  int ticket = 0;
  qvhost::RequestSetup setup;
  setup.kind = 3;
  // The two flags combine to the 0x0C that is expected at the flags offset below.
  setup.flags = REQF_BUILD_ACEE | REQF_PASSTOKEN;
  setup.data = &ticket;
  setup.data_length = 47;
  // Only the pointer is checked, so the address of any object at hand will do; nothing in this
  // test reads an ACEE through it.
  setup.acee = &setup;
  auto r = host->make_request(setup);
  const auto* b = static_cast<const unsigned char*>(r->block());
  EXPECT_EQ(b[QV_REQ_KIND_OFFSET], 3);
  EXPECT_EQ(b[QV_REQ_FLAGS_OFFSET], 0x0C);
  // A request nobody has answered is neither decided nor succeeded, so a module that returns
  // without setting the codes cannot be taken for one that granted the logon.
  EXPECT_FALSE(r->codes().decided());
  EXPECT_EQ(qvhost::to_string(r->codes()), "no decision");
  EXPECT_FALSE(r->codes().succeeded());
  void* data = nullptr;
  // Fields are copied out with memcpy because the block is raw bytes with fixed offsets; this
  // makes no assumption about alignment and breaks no aliasing rule.
  std::memcpy(&data, b + QV_REQ_DATA_OFFSET, sizeof data);
  EXPECT_EQ(data, &ticket);
  std::uint16_t length = 0;
  std::memcpy(&length, b + QV_REQ_DATA_LENGTH_OFFSET, 2);
  EXPECT_EQ(length, 47);
  void* acee = nullptr;
  std::memcpy(&acee, b + QV_REQ_ACEE_OFFSET, sizeof acee);
  EXPECT_EQ(acee, &setup);
}

// The size passed for each buffer includes the terminator: 70 characters in a buffer of 64 leave
// 63, and "averylonggroup" in one of 9 leaves "averylon".
TEST_F(HostTest, FetchCutsEveryTextToItsBuffer) {
  qvhost::RequestSetup setup;
  setup.user = std::string(70, 'u');
  setup.password = "secret";
  setup.new_password = "";
  setup.group = "averylonggroup";
  auto r = host->make_request(setup);
  auto fetch = service<qv_fetch_fields_fn>(QV_SVC_FETCH_FIELDS);
  char user[64], password[64], new_password[64], group[9];
  // Filled with a character other than zero, so the empty new password only compares equal if the
  // service really wrote a terminator.
  std::memset(new_password, 'x', sizeof new_password);
  EXPECT_EQ(fetch(r->block(), user, 64, password, 64, new_password, 64, group, 9, 0), 0);
  EXPECT_EQ(std::string(user), std::string(63, 'u'));
  EXPECT_STREQ(password, "secret");
  EXPECT_STREQ(new_password, "");
  EXPECT_STREQ(group, "averylon");
}

TEST_F(HostTest, FetchForAnUnknownBlockGivesEmptyTexts) {
  unsigned char stranger[64] = {};
  auto fetch = service<qv_fetch_fields_fn>(QV_SVC_FETCH_FIELDS);
  // Each buffer starts with a text, so the empty strings after the refused call must have been
  // written by it. A caller that ignores the return code then finds empty texts, not leftovers of
  // an earlier request.
  char user[64] = "left", password[64] = "left", new_password[64] = "left", group[9] = "left";
  EXPECT_NE(fetch(stranger, user, 64, password, 64, new_password, 64, group, 9, 0), 0);
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(password, "");
  EXPECT_STREQ(group, "");
  // A request that ended is unknown too, though this thread found it just
  // before: its block is only compared, never read.
  qvhost::RequestSetup setup;
  setup.user = "gone";
  auto ended = host->make_request(setup);
  unsigned char* block = static_cast<unsigned char*>(ended->block());
  ASSERT_EQ(fetch(block, user, 64, password, 64, new_password, 64, group, 9, 0), 0);
  EXPECT_STREQ(user, "gone");
  ended.reset();
  // The successful fetch left "gone" in the buffer. Putting in another text again means the empty
  // result below can only come from the call with the ended request's block.
  std::strcpy(user, "left");
  EXPECT_NE(fetch(block, user, 64, password, 64, new_password, 64, group, 9, 0), 0);
  EXPECT_STREQ(user, "");
}

TEST_F(HostTest, FetchFindsTheRequestThatNowHoldsAReusedBlock) {
  auto fetch = service<qv_fetch_fields_fn>(QV_SVC_FETCH_FIELDS);
  char user[64], password[64], new_password[64], group[9];
  qvhost::RequestSetup setup;
  setup.user = "first";
  auto first = host->make_request(setup);
  ASSERT_EQ(fetch(first->block(), user, 64, password, 64, new_password, 64, group, 9, 0), 0);
  EXPECT_STREQ(user, "first");
  first.reset();
  // The allocator usually hands the same block to the next request of the
  // same size; whichever block it has, its own texts come back.
  setup.user = "second";
  auto second = host->make_request(setup);
  ASSERT_EQ(fetch(second->block(), user, 64, password, 64, new_password, 64, group, 9, 0), 0);
  EXPECT_STREQ(user, "second");
  // Alternating between two live requests gives each its own.
  setup.user = "third";
  auto third = host->make_request(setup);
  // Each fetch asks for the request that was not asked for just before, so a result remembered
  // from the previous lookup would give the wrong name in every round.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(fetch(third->block(), user, 64, password, 64, new_password, 64, group, 9, 0), 0);
    EXPECT_STREQ(user, "third");
    ASSERT_EQ(fetch(second->block(), user, 64, password, 64, new_password, 64, group, 9, 0), 0);
    EXPECT_STREQ(user, "second");
  }
}

// Three codes as a module would leave them, and the exact sentence expected for them. The 9/9/9
// row stands for codes without an entry, which must still yield a text.
struct MeaningCase {
  qvhost::Codes codes;
  const char* text;
};

TEST(CodeMeaning, EveryCodeTheModuleProducesHasOne) {
  const MeaningCase cases[] = {
      {{0, 0, 0}, "success"},
      {{0, 0, 4}, "success; the password was changed"},
      {{8, 8, 0}, "logon refused"},
      {{8, 12, 0}, "password expired or must be changed, and no new password was given"},
      {{8, 104, 8}, "passtoken expired"},
      {{12, 30, 1}, "generation requested without a ticket"},
      {{12, 30, 2}, "generation requested with a ticket that does not check"},
      {{9, 9, 9}, "unrecognised codes"},
  };
  for (const auto& c : cases) EXPECT_EQ(qvhost::meaning(c.codes), c.text) << qvhost::to_string(c.codes);
  EXPECT_EQ(qvhost::meaning(qvhost::Codes{}), "the module left the codes as the host set them");
  EXPECT_EQ(qvhost::to_string({8, 104, 16}), "8/104/16");
  // Only one byte at the host's preset is still a decision.
  EXPECT_TRUE((qvhost::Codes{255, 255, 0}).decided());
}

// ---- Configuration (16, 17) -------------------------------------------------------------

class ConfigTest : public HostTest {
 protected:
  // The directory comes first, and the base SetUp then builds the host. unique_instance is called
  // once for each, so the directory and the instance carry different numbers.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qvhost-config-" + unique_instance());
    std::filesystem::create_directories(dir);
    HostTest::SetUp();
  }
  // The host goes before its files do, so that nothing it might still have open stands in the way
  // of the removal, which Windows can refuse for a file in use.
  void TearDown() override {
    host.reset();
    std::filesystem::remove_all(dir);
  }
  // Binary mode keeps line ends as the test spells them, which matters for the case with \r\n. The
  // stream is a temporary that closes at the end of its statement, so the content is on its way to
  // the file system before the path is returned. Writing the same name again replaces the content.
  std::string write(const std::string& text, const std::string& name = "q.ini") {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // A file only its owner may read or write, as one with a key in it must be.
  std::string write_private(const std::string& text, const std::string& name = "q.ini") {
    const std::string path = write(text, name);
    EXPECT_TRUE(test_files::make_private(path)) << path;
    return path;
  }
  // The lines the store wrote at the given severity.
  std::vector<std::string> lines_at(long severity) const {
    std::vector<std::string> out;
    for (const auto& e : log.entries())
      if (e.severity == severity) out.push_back(e.text);
    return out;
  }
  std::filesystem::path dir;
};

TEST_F(ConfigTest, ValuesThroughTheServices) {
  // The file holds a Secret, so it has to be private; otherwise the store would withhold that
  // value and the check for "spaced out" would fail.
  const std::string path = write_private(
      "; comment\n[Operation]\nDomain = CORP\nType=network\n\n[Passtoken]\nSecret =  spaced out  \nEmpty =\n");
  auto open = service<qv_config_open_fn>(QV_SVC_CONFIG_OPEN);
  auto value = service<qv_config_value_fn>(QV_SVC_CONFIG_VALUE);
  void* handle = nullptr;
  ASSERT_EQ(open(path.c_str(), &handle, 0), 0);
  const char* text = nullptr;
  ASSERT_EQ(value(handle, "Operation", "Domain", &text, 0), 0);
  EXPECT_STREQ(text, "CORP");
  const char* again = nullptr;
  // Section and key are found whatever their case, and the second lookup returns the very same
  // pointer, not just an equal text.
  ASSERT_EQ(value(handle, "operation", "DOMAIN", &again, 0), 0);
  EXPECT_EQ(again, text);  // the same text, valid while the host runs
  ASSERT_EQ(value(handle, "Operation", "Type", &text, 0), 0);
  EXPECT_STREQ(text, "network");
  ASSERT_EQ(value(handle, "Passtoken", "Secret", &text, 0), 0);
  EXPECT_STREQ(text, "spaced out");
  ASSERT_EQ(value(handle, "Passtoken", "Empty", &text, 0), 0);
  EXPECT_STREQ(text, "");
  // Absent names differ from empty values: Empty gave 0 and "", while a missing key or section
  // fails and leaves the caller's pointer alone.
  text = "untouched";
  EXPECT_NE(value(handle, "Passtoken", "Absent", &text, 0), 0);
  EXPECT_NE(value(handle, "Absent", "Domain", &text, 0), 0);
  EXPECT_STREQ(text, "untouched");
  // The address of a local variable is no handle the host gave out, so the lookup must fail even
  // though the section and key exist in the open file.
  int stranger = 0;
  EXPECT_NE(value(&stranger, "Operation", "Domain", &text, 0), 0);
}

TEST_F(ConfigTest, MissingFileDoesNotOpen) {
  auto open = service<qv_config_open_fn>(QV_SVC_CONFIG_OPEN);
  void* handle = nullptr;
  EXPECT_NE(open((dir / "absent.ini").string().c_str(), &handle, 0), 0);
  EXPECT_NE(open("", &handle, 0), 0);
  EXPECT_NE(open(nullptr, &handle, 0), 0);
  std::string error;
  EXPECT_FALSE(qvhost::Host::check_config((dir / "absent.ini").string(), &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST_F(ConfigTest, MalformedFileIsReportedWithItsLine) {
  const std::string path = write("[Operation]\nDomain = CORP\nthis line has no equals sign\n");
  std::string error;
  EXPECT_FALSE(qvhost::Host::check_config(path, &error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
  void* handle = nullptr;
  // The service path refuses the same file that check_config rejects, so a malformed file cannot
  // be half read by a module.
  EXPECT_NE(host->open_config(path.c_str(), &handle), 0);
}

// One file, read the same on every target: this table runs natively and as
// the Windows build under Wine, where the profile functions read the file.
TEST_F(ConfigTest, OneDialectOnEveryTarget) {
  // A line is split at its first equals sign, so "Url = a=b:c" gives "a=b:c" and a colon before
  // the sign belongs to the key. The first Domain wins over the later one. [operation] is the same
  // section as [Operation] and is skipped whole, so Only is absent. A matching pair of quotes is
  // removed and protects the spaces inside it; a lone one stays in the value.
  const std::string path = write(
      "\xEF\xBB\xBF; a byte order mark, then a comment\n"
      "# another comment\n"
      "[Operation]\n"
      "Domain = CORP ; not a comment\n"
      "  Indented = kept apart\n"
      "    continued = not a continuation\n"
      "Key: with colon = colon value\n"
      "Url = a=b:c\n"
      "Quoted = \"  spaced  \"\n"
      "Single = 'one'\n"
      "Half = \"open\n"
      "Domain = second ignored\n"
      "Crlf = yes\r\n"
      "[operation]\n"
      "Domain = a repeated section is skipped\n"
      "Only = in the repeat\n"
      "[Passtoken] trailing text\n"
      "Enable = self\n");
  std::string error;
  ASSERT_TRUE(qvhost::Host::check_config(path, &error)) << error;
  void* handle = nullptr;
  ASSERT_EQ(host->open_config(path.c_str(), &handle), 0);
  const struct {
    const char* section;
    const char* key;
    const char* value;  // null: absent
  } rows[] = {
      {"Operation", "Domain", "CORP ; not a comment"},
      {"Operation", "Indented", "kept apart"},
      {"Operation", "continued", "not a continuation"},
      {"Operation", "Key: with colon", "colon value"},
      {"Operation", "Key", nullptr},
      {"Operation", "Url", "a=b:c"},
      {"Operation", "Quoted", "  spaced  "},
      {"Operation", "Single", "one"},
      {"Operation", "Half", "\"open"},
      {"Operation", "Crlf", "yes"},
      {"Operation", "Only", nullptr},
      {"Passtoken", "Enable", "self"},
  };
  for (const auto& row : rows) {
    // Set to null for each row, so the failure message for a key that should be absent can tell
    // whether a text came back.
    const char* text = nullptr;
    const int rc = host->config_value(handle, row.section, row.key, &text);
    if (row.value == nullptr) {
      EXPECT_NE(rc, 0) << row.section << "/" << row.key << " = " << (text ? text : "");
    } else {
      ASSERT_EQ(rc, 0) << row.section << "/" << row.key;
      EXPECT_STREQ(text, row.value) << row.section << "/" << row.key;
    }
  }
}

// Lines are counted from 1. A colon does not separate key and value, so "Key: value" fails for
// want of an equals sign, and an indented line is judged like any other, not joined to the one
// before.
TEST_F(ConfigTest, LinesOutsideTheDialectAreRefusedOnEveryTarget) {
  const struct {
    const char* text;
    int line;
  } cases[] = {
      {"[Operation]\nKey: value\n", 2},
      {"[Operation]\nDomain = x\n  just words\n", 3},
      {"[Operation\nDomain = x\n", 1},
      {"[Operation]\n= no key\n", 2},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.text);
    std::string error;
    EXPECT_FALSE(qvhost::Host::check_config(path, &error)) << c.text;
    EXPECT_NE(error.find("is not well formed (line " + std::to_string(c.line) + ")"),
              std::string::npos)
        << c.text << ": " << error;
  }
  std::string error;
  // A directory exists but is no file to read, so it gets its own message, different from the
  // "cannot read" of a missing path.
  EXPECT_FALSE(qvhost::Host::check_config(dir.string(), &error));
  EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
}

TEST_F(ConfigTest, InitBlockNamesTheConfiguration) {
  const std::string path = write("[Operation]\nDomain = X\n");
  host.reset();
  host = make(unique_instance(), path);
  const char* name = nullptr;
  // The init block holds a pointer to the name at this offset. The pointer is copied out first,
  // and then the text behind it is compared with the path the host was given.
  std::memcpy(&name, static_cast<unsigned char*>(host->init_block()) + QV_INIT_CONFIG_NAME_OFFSET,
              sizeof name);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), path);
  host.reset();
  host = make(unique_instance());
  // Without a configuration path the field is null, not a pointer to an empty string, so a module
  // can tell the two apart by the pointer alone.
  std::memcpy(&name, static_cast<unsigned char*>(host->init_block()) + QV_INIT_CONFIG_NAME_OFFSET,
              sizeof name);
  EXPECT_EQ(name, nullptr);
}

// ---- What the store tells and refuses -------------------------------------------------

// Opens the file as a module does and reads one key; null when the store
// does not hand it over.
const char* config_value_or_null(qvhost::Host& host, const std::string& path, const char* section,
                                 const char* key) {
  void* handle = nullptr;
  // Each call opens the file anew, and the store reports its complaints per opening. Tests that
  // count log lines depend on this: two calls for the same file mean two refusals.
  if (host.open_config(path.c_str(), &handle) != 0) return nullptr;
  const char* text = nullptr;
  // The text may be returned although the handle goes out of scope here, because it belongs to the
  // host and stays valid while the host runs.
  return host.config_value(handle, section, key, &text) == 0 ? text : nullptr;
}

#ifndef _WIN32
// A key written into a file others may reach is not handed over, as a
// SecretFile of that mode is not read; the rest of the file still is.
TEST_F(ConfigTest, KeyFromAFileOthersMayReachIsRefusedWithItsModeAndOwner) {
  // A single permission bit for group or others is enough to refuse, even write without read as in
  // 0620. The two accepted modes give rights to the owner alone; 0400 shows that the owner need
  // not be able to write.
  const struct {
    unsigned mode;
    bool handed;
  } modes[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0660, false},
               {0620, false}, {0644, false}};
  int n = 0;
  for (const char* key : {"Secret", "PreviousSecret", "NextSecret"}) {
    for (const auto& m : modes) {
      char mode_text[8];
      std::snprintf(mode_text, sizeof mode_text, "%04o", m.mode);
      SCOPED_TRACE(std::string(key) + " in a file of mode " + mode_text);
      // Every combination gets a file of its own, k1.ini, k2.ini and so on. Reusing one name would
      // fail after the 0400 case, since only root could open that file for writing again.
      const std::string path = write(std::string("[Passtoken]\nEnable = self\n") + key +
                                         " = the key itself\n",
                                     "k" + std::to_string(++n) + ".ini");
      // The mode is set after writing, because the mode a new file gets depends on the umask of
      // the process running the test.
      ASSERT_EQ(chmod(path.c_str(), m.mode), 0);
      log.clear();
      // Asked for in lower case, while the expected message names [Passtoken] as the file spells
      // it.
      const char* value = config_value_or_null(*host, path, "passtoken", key);
      EXPECT_STREQ(config_value_or_null(*host, path, "Passtoken", "Enable"), "self");
      const auto errors = lines_at(8);
      if (m.handed) {
        EXPECT_STREQ(value, "the key itself");
        EXPECT_TRUE(errors.empty()) << errors[0];
        continue;
      }
      // The streamed value is only evaluated when the check fails, and then it is not null; the
      // same holds for errors[0] after the check that the list is empty.
      EXPECT_EQ(value, nullptr) << value;
      ASSERT_FALSE(errors.empty());
      // Opened twice above: one line for each opening.
      EXPECT_EQ(errors.size(), 2u);
      const std::string expected = std::string(key) + " in [Passtoken] of " + path +
                                   " refused: group or others may read or write the file (mode " +
                                   mode_text + ", owner uid " + std::to_string(geteuid()) + ")";
      // rfind with position 0 tests for a prefix, so the message may go on after the owner without
      // breaking the test.
      EXPECT_EQ(errors[0].rfind(expected, 0), 0u) << errors[0];
      EXPECT_TRUE(log.contains(1010, 8, errors[0]));
      // The refusal names the key and the file but must not carry the key's value into the log.
      EXPECT_EQ(errors[0].find("the key itself"), std::string::npos) << errors[0];
    }
  }
}

TEST_F(ConfigTest, KeyFromAFileOfAnotherUserIsRefused) {
  // Only root may give a file away. Stopping here gives a clear reason, where the chown below
  // would fail with a bare permission error.
  ASSERT_EQ(geteuid(), 0u) << "giving a file to another user needs root, as the test command runs";
  // The mode stays 0600, which is accepted for a file of one's own, so the owner is the only thing
  // left to refuse it for.
  const std::string path = write_private("[Passtoken]\nSecret = the key itself\n");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
  EXPECT_EQ(config_value_or_null(*host, path, "Passtoken", "Secret"), nullptr);
  const auto errors = lines_at(8);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Secret in [Passtoken] of " + path +
                           " refused: the file is owned by another user (mode 0600, owner uid 65534)"),
            std::string::npos)
      << errors[0];
}

// The rule applies to a key written in the file itself. Naming a separate key file, or leaving
// Secret empty, gives nothing to protect, so mode 0644 is accepted without a log line.
TEST_F(ConfigTest, AnOpenFileWithoutAKeyIsReadWithoutComplaint) {
  for (const char* text : {"[Passtoken]\nEnable = self\nSecretFile = /etc/qvesm/passtoken.key\n",
                           "[Passtoken]\nEnable = self\nSecret =\n"}) {
    SCOPED_TRACE(text);
    // The two texts differ in length, so the length serves as a distinct file name for each.
    const std::string path = write(text, std::to_string(std::strlen(text)) + ".ini");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    log.clear();
    EXPECT_STREQ(config_value_or_null(*host, path, "Passtoken", "Enable"), "self");
    EXPECT_TRUE(log.entries().empty()) << log.lines()[0];
  }
}
#else
// The same rule through the file's access list: only its owner, SYSTEM and
// the Administrators group may reach a file a key is written in.
TEST_F(ConfigTest, KeyFromAFileOthersMayReachIsRefusedByItsAccessList) {
  // Each case lists the accounts that get access besides the owner. SYSTEM and Administrators are
  // accepted; a grant to Everyone, whose SID is S-1-1-0, is refused for reading and for writing
  // alone. The last field is the SID the message has to name.
  const struct {
    const char* what;
    std::vector<std::pair<WELL_KNOWN_SID_TYPE, DWORD>> others;
    bool handed;
    const char* grantee;
  } cases[] = {
      {"owner alone", {}, true, nullptr},
      {"owner, SYSTEM and Administrators",
       {{WinLocalSystemSid, GENERIC_ALL}, {WinBuiltinAdministratorsSid, GENERIC_ALL}}, true, nullptr},
      {"Everyone may read", {{WinWorldSid, GENERIC_READ}}, false, "S-1-1-0"},
      {"Everyone may write", {{WinWorldSid, FILE_GENERIC_WRITE}}, false, "S-1-1-0"},
  };
  int n = 0;
  for (const char* key : {"Secret", "PreviousSecret", "NextSecret"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + ", " + c.what);
      const std::string path = write(std::string("[Passtoken]\nEnable = self\n") + key +
                                         " = the key itself\n",
                                     "k" + std::to_string(++n) + ".ini");
      ASSERT_TRUE(test_files::set_access(path, c.others));
      log.clear();
      const char* value = config_value_or_null(*host, path, "Passtoken", key);
      EXPECT_STREQ(config_value_or_null(*host, path, "Passtoken", "Enable"), "self");
      const auto errors = lines_at(8);
      if (c.handed) {
        EXPECT_STREQ(value, "the key itself");
        EXPECT_TRUE(errors.empty()) << errors[0];
        continue;
      }
      EXPECT_EQ(value, nullptr) << value;
      // Two openings above give two lines, the second from reading Enable, although that call did
      // not ask for the key.
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[0].rfind(std::string(key) + " in [Passtoken] of " + path +
                                    " refused: group or others may read or write the file (owner S-",
                                0),
                0u)
          << errors[0];
      EXPECT_NE(errors[0].find(std::string("access list lets ") + c.grantee + " in"),
                std::string::npos)
          << errors[0];
    }
  }
}
#endif

// Names nobody reads are told once per opening, with the nearest known one.
TEST_F(ConfigTest, UnknownSectionsAndKeysAreNamedWithAHint) {
  const std::string path = write(
      "[Operation]\n"
      "Domain = X\n"
      "Typ = network\n"
      "Duration = 30\n"
      "[passtoken]\n"
      "enable = self\n"
      "SecretFlie = /etc/qvesm/passtoken.key\n"
      "SECRETFILE = /etc/qvesm/passtoken.key\n"
      "MaxAhead = 5\n"
      "[Passtokn]\n"
      "Enable = any\n"
      "Secret = not looked at\n");
  void* handle = nullptr;
  ASSERT_EQ(host->open_config(path.c_str(), &handle), 0);
  // The lines come in file order. Duration is a known key in the wrong section, so its hint names
  // the right one. SECRETFILE and enable differ from the known names only in case and give no
  // line. Under the unknown section only the section is reported, not the keys in it.
  const std::vector<std::string> expected = {
      "unknown key Typ in [Operation] of " + path + " (did you mean Type?)",
      "unknown key Duration in [Operation] of " + path + " (did you mean Duration in [Passtoken]?)",
      "unknown key SecretFlie in [passtoken] of " + path + " (did you mean SecretFile?)",
      "unknown section [Passtokn] of " + path + " (did you mean [Passtoken]?)",
  };
  EXPECT_EQ(lines_at(4), expected);
  for (const auto& e : log.entries()) EXPECT_EQ(e.number, 1011) << e.text;
  EXPECT_EQ(log.entries().size(), expected.size());
  // Looking values up says nothing more; opening again tells it again.
  const char* text = nullptr;
  // Typ is looked up on purpose: it was reported at opening, and asking for it must not report it
  // again. The count stays at 4 until the second opening brings it to 8.
  for (const char* key : {"Domain", "Type", "Typ", "Enable"})
    host->config_value(handle, "Operation", key, &text);
  host->config_value(handle, "Passtoken", "SecretFile", &text);
  EXPECT_EQ(log.entries().size(), expected.size());
  ASSERT_EQ(host->open_config(path.c_str(), &handle), 0);
  EXPECT_EQ(log.entries().size(), 2 * expected.size());
}

// ---- Log (3) -----------------------------------------------------------------------------

TEST_F(HostTest, LogTakesTheGivenLength) {
  auto write = service<qv_log_fn>(QV_SVC_LOG);
  // "QV ESM initialized" is 18 characters long, so " and more" must not reach the log. The service
  // goes by the length and not by the terminator.
  write(1001, 0, "QV ESM initialized and more", 18, 0);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.lines()[0], "1001 0 QV ESM initialized");
  EXPECT_TRUE(log.contains(1001, 0, "QV ESM initialized"));
}

TEST(LogSinks, FileSinkAppendsNumberSeverityText) {
  const auto path = std::filesystem::temp_directory_path() / ("qvhost-log-" + unique_instance());
  {
    // The sink lives in its own block, so it is destroyed and its output written out before the
    // file is read back.
    qvhost::FileSink sink(path.string());
    ASSERT_TRUE(sink.ok());
    sink.write(1000, 0, "QV ESM initialized");
    sink.write(1021, 8, "Null request passed by manager");
  }
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each line: the time in ISO 8601 (UTC), this process's id, then the entry.
  std::smatch m;
  // regex_match has to cover the whole file, so extra or missing lines fail too. Group 1 is the
  // time of the first line; groups 2 and 3 are the process ids of the two lines.
  ASSERT_TRUE(std::regex_match(all, m, std::regex(
      "(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z) (\\d+) 1000 0 QV ESM initialized\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z (\\d+) 1021 8 Null request passed by manager\n")))
      << all;
  EXPECT_EQ(m[2], std::to_string(this_process_id()));
  EXPECT_EQ(m[3], m[2]);
  // The time is now, to within a minute.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  ASSERT_EQ(std::sscanf(m[1].str().c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &sec), 6);
  using namespace std::chrono;
  // The fields are put together as UTC, the scale system_clock counts in, so the local time zone
  // of the machine does not matter.
  const sys_seconds written = sys_days{year{y} / month{static_cast<unsigned>(mo)} /
                                       day{static_cast<unsigned>(d)}} +
                              hours{h} + minutes{mi} + seconds{sec};
  EXPECT_LT(abs(time_point_cast<seconds>(system_clock::now()) - written), minutes(1)) << m[1];
  // Closed before the removal, since Windows can refuse to delete a file that is still open.
  in.close();
  std::filesystem::remove(path);
  // The parent directory does not exist and the sink does not create it, so opening fails and ok()
  // is how a caller learns of it.
  qvhost::FileSink nowhere((std::filesystem::temp_directory_path() / "no-such-dir" / "x.log").string());
  EXPECT_FALSE(nowhere.ok());
}

// One write must reach both places: the tee's own capture, and the sink it was given by address,
// which has to outlive it.
TEST(LogSinks, TeeKeepsAndPassesOn) {
  qvhost::CaptureSink next;
  qvhost::TeeSink tee(&next);
  tee.write(1002, 0, "QV ESM exiting");
  EXPECT_TRUE(next.contains(1002, 0, "QV ESM exiting"));
  EXPECT_TRUE(tee.capture().contains(1002, 0, "QV ESM exiting"));
}

// A character that needs escaping becomes an underscore and its two hex digits: # is 23 and / is
// 2F. The underscore introduces the escapes, so it is escaped itself, as 5F. Thus "a_2Fb" becomes
// "a_5F2Fb" and cannot meet "a/b", which becomes "a_2Fb".
TEST(Names, EncodingIsOneToOne) {
  EXPECT_EQ(qvhost::encode_name("#QV--Stubs"), "_23QV--Stubs");
  EXPECT_EQ(qvhost::encode_name("a/b"), "a_2Fb");
  EXPECT_EQ(qvhost::encode_name("a_b"), "a_5Fb");
  EXPECT_NE(qvhost::encode_name("a_2Fb"), qvhost::encode_name("a/b"));
}

}  // namespace
