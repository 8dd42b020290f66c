// SPDX-License-Identifier: Apache-2.0
// The facility across processes, through the reference host's named shared
// memory and cross-process lock.
//
// Tickets: eight processes fill the table together and then keep taking and
// checking tickets. ACEEs are cells of one anonymous shared mapping made before
// the processes start, so every ticket is made for an address no other ticket
// uses and a slot's ACEE word names its holder beyond doubt.
//
// Passtokens: one process makes a token with the facility on a host instance
// of its own; this process loads the built module on another instance with the
// same configured key and signs on with it.
#include "tests/passtoken/test_facility.h"
#include "passtoken/facility/facility.h"
#include "passtoken/tables/ticket_layout.h"
#include "passtoken/facility/ticket_table.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include <qvesm/records.h>

#include "host/loader.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <chrono>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

// The module keeps its installed key and its prefix for the life of the
// process, by design: termination releases neither. Under the leak checker
// that is what remains of each module this test loads.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:qvhost::Module::init\n";
}

namespace {

constexpr int PROCESSES = 8;
constexpr int FILL_PER_PROCESS = TICKET_SLOTS / PROCESSES;  // together exactly the table
constexpr int CHURN_PER_PROCESS = 150;
constexpr int TICKETS_PER_PROCESS = FILL_PER_PROCESS + CHURN_PER_PROCESS;
constexpr std::size_t ACEE_CELL = 64;

struct Arena {
  std::atomic<int> arrived[4];
  unsigned char acees[PROCESSES][TICKETS_PER_PROCESS][ACEE_CELL];
  int slot[PROCESSES][TICKETS_PER_PROCESS];       // -1 when creation failed
  int holds_at_end[PROCESSES][TICKETS_PER_PROCESS];
  int failures[PROCESSES];
  char first_failure[PROCESSES][160];
};

// Host instances are named after the test process, so that its children and
// it meet, and no other run does.
const pid_t test_process = ::getpid();
std::string instance_name(const char* what) {
  return std::string("pt-") + what + "-" + std::to_string(test_process);
}

// Children end with _exit, so the registries of these instances count them
// for ever and no last process ever removes their objects: this process
// removes them once every test has run (and only then, since its children
// share them while they run).
class InstancesGo : public ::testing::Environment {
 public:
  void TearDown() override {
    if (::getpid() != test_process) return;
    for (const char* what : {"tickets", "maker", "verifier"}) {
      const std::string prefix = "qvhost." + qvhost::encode_name(instance_name(what)) + ".";
      if (DIR* dir = opendir("/dev/shm")) {
        while (const dirent* entry = readdir(dir)) {
          const std::string name = entry->d_name;
          if (name.compare(0, prefix.size(), prefix) == 0) shm_unlink(("/" + name).c_str());
        }
        closedir(dir);
      }
    }
  }
};
::testing::Environment* const instances_go = ::testing::AddGlobalTestEnvironment(new InstancesGo);

// Every process waits here until all have arrived.
void barrier(Arena* arena, int which) {
  arena->arrived[which].fetch_add(1);
  while (arena->arrived[which].load() < PROCESSES) sched_yield();
}

class Child {
 public:
  Child(Arena* arena, int index) : arena_(arena), index_(index) {}

  void fail(const char* what, int ticket) {
    if (arena_->failures[index_]++ == 0) {
      std::snprintf(arena_->first_failure[index_], sizeof arena_->first_failure[index_],
                    "process %d, ticket %d: %s", index_, ticket, what);
    }
  }

  void* acee(int ticket) { return arena_->acees[index_][ticket]; }

  // The slot's ACEE word, read without the lock: it only ever changes to
  // another holder's address, so a stale read never shows our own.
  bool slot_names(int slot, const void* who) {
    const void* held;
    std::memcpy(&held, test_pt().table + TICKET_LAYOUT.slot_size * static_cast<std::size_t>(slot) +
                           TICKET_LAYOUT.acee,
                sizeof held);
    return held == who;
  }

  void create(int ticket) {
    std::uint8_t request[QV_REQ_MIN_SIZE] = {};
    arena_->slot[index_][ticket] = -1;
    if (pt_create_ticket(test_pt(), request, acee(ticket), 0) != 0) return fail("creation failed", ticket);
    blocks_[ticket] = qv_req_data(request);
    std::int32_t slot;
    std::memcpy(&slot, blocks_[ticket], sizeof slot);
    arena_->slot[index_][ticket] = slot;
  }

  // A check may fail only because another ticket took the slot since.
  bool check(int ticket, bool must_hold) {
    if (blocks_[ticket] == nullptr) return false;
    if (pt_check_ticket(test_pt(), blocks_[ticket], acee(ticket), nullptr) == 1) return true;
    if (must_hold) {
      fail("a ticket nobody could have displaced did not check", ticket);
    } else if (slot_names(arena_->slot[index_][ticket], acee(ticket))) {
      fail("a ticket still in its slot did not check", ticket);
    }
    return false;
  }

  int run() {
    std::string error;
    qvhost::HostOptions options;
    options.instance = instance_name("tickets");
    options.remove_shared_on_close = false;
    auto host = qvhost::Host::create(options, &error);
    if (host == nullptr || pt_init(test_pt(), host->services(), "QV-") != 0) {
      fail("no facility on the host", -1);
      return 1;
    }

    barrier(arena_, 0);
    // Together the processes make exactly as many tickets as there are slots:
    // none may be displaced, so every one of them must check.
    for (int t = 0; t < FILL_PER_PROCESS; ++t) {
      create(t);
      check(t, true);
    }
    barrier(arena_, 1);
    for (int t = 0; t < FILL_PER_PROCESS; ++t) check(t, true);
    barrier(arena_, 2);

    // Now the table is full: every new ticket displaces the least recently used.
    for (int t = FILL_PER_PROCESS; t < TICKETS_PER_PROCESS; ++t) {
      create(t);
      check(t, false);
      check(t / 2, false);
    }
    barrier(arena_, 3);
    for (int t = 0; t < TICKETS_PER_PROCESS; ++t) arena_->holds_at_end[index_][t] = check(t, false);
    return arena_->failures[index_] == 0 ? 0 : 1;
  }

 private:
  Arena* arena_;
  int index_;
  void* blocks_[TICKETS_PER_PROCESS] = {};
};

class AcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override { pt_test_reset(); }
  void TearDown() override { pt_test_reset(); }
};

TEST_F(AcrossProcesses, EightProcessesShareTheTicketTable) {
  void* mapping = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* arena = new (mapping) Arena{};

  pid_t children[PROCESSES];
  for (int i = 0; i < PROCESSES; ++i) {
    children[i] = fork();
    if (children[i] < 0) {
      // The others would wait for it at the first barrier for ever.
      for (int j = 0; j < i; ++j) kill(children[j], SIGKILL);
      for (int j = 0; j < i; ++j) waitpid(children[j], nullptr, 0);
      munmap(mapping, sizeof(Arena));
      FAIL() << "fork failed";
    }
    if (children[i] == 0) {
      Child child(arena, i);
      _exit(child.run());
    }
  }
  for (int i = 0; i < PROCESSES; ++i) {
    int status = 0;
    EXPECT_EQ(waitpid(children[i], &status, 0), children[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "process " << i << ": " << arena->first_failure[i];
  }

  // The table as the host keeps it. This host removes every name it used when
  // it ends, so it opens them all before anything is judged.
  std::string error;
  qvhost::HostOptions options;
  options.instance = instance_name("tickets");
  auto host = qvhost::Host::create(options, &error);
  ASSERT_NE(host, nullptr) << error;
  ASSERT_EQ(pt_init(test_pt(), host->services(), "QV-"), 0);
  pt_lock(test_pt());
  pt_unlock(test_pt());
  std::uint8_t* blocks[TICKET_SLOTS] = {};
  for (int s = 0; s < TICKET_SLOTS; ++s) {
    const std::string name = "#QV--Ticket-" + std::to_string(s);
    void* block = nullptr;
    EXPECT_EQ(host->shared_memory(name.c_str(), TICKET_BLOCK_SIZE, &block), 0);
    blocks[s] = static_cast<std::uint8_t*>(block);
  }

  // The fill gave every process its own slots: 64 tickets, 64 different slots.
  std::set<int> filled;
  for (int p = 0; p < PROCESSES; ++p)
    for (int t = 0; t < FILL_PER_PROCESS; ++t) filled.insert(arena->slot[p][t]);
  EXPECT_EQ(filled.size(), static_cast<std::size_t>(TICKET_SLOTS));
  EXPECT_EQ(*filled.begin(), 0);
  EXPECT_EQ(*filled.rbegin(), TICKET_SLOTS - 1);

  // At the end each slot has exactly one live holder, and each holder one slot.
  std::set<int> held_slots;
  int holders = 0;
  for (int p = 0; p < PROCESSES; ++p) {
    for (int t = 0; t < TICKETS_PER_PROCESS; ++t) {
      if (!arena->holds_at_end[p][t]) continue;
      ++holders;
      EXPECT_TRUE(held_slots.insert(arena->slot[p][t]).second)
          << "slot " << arena->slot[p][t] << " has two live holders";
    }
  }
  EXPECT_EQ(holders, TICKET_SLOTS);

  // Every slot is in use and names one of the ACEEs, no ACEE twice, and its
  // block carries its index and its nonce.
  const unsigned char* first_acee = &arena->acees[0][0][0];
  std::set<const void*> named;
  for (int s = 0; s < TICKET_SLOTS; ++s) {
    SCOPED_TRACE(s);
    const std::uint8_t* slot = test_pt().table + TICKET_LAYOUT.slot_size * static_cast<std::size_t>(s);
    std::int32_t last_use;
    std::memcpy(&last_use, slot + TICKET_LAYOUT.last_use, 4);
    EXPECT_NE(last_use, 0);
    const unsigned char* acee;
    std::memcpy(&acee, slot + TICKET_LAYOUT.acee, sizeof acee);
    EXPECT_TRUE(acee >= first_acee && acee < first_acee + sizeof arena->acees);
    EXPECT_TRUE(named.insert(acee).second);
    if (blocks[s] == nullptr) continue;
    std::int32_t index;
    std::memcpy(&index, blocks[s] + TICKET_BLOCK_SLOT, 4);
    EXPECT_EQ(index, s);
    EXPECT_EQ(std::memcmp(blocks[s] + TICKET_BLOCK_NONCE, slot + TICKET_LAYOUT.nonce, 4), 0);
  }
  munmap(mapping, sizeof(Arena));
}

constexpr char SHARED_KEY[] = "one key for both hosts, nothing else";

// Makes a passtoken on a host instance of its own and writes it to fd.
int make_token_in_this_process(int fd, const char* user, const char* group) {
  std::string error;
  qvhost::HostOptions options;
  options.instance = instance_name("maker");
  auto host = qvhost::Host::create(options, &error);
  if (host == nullptr || pt_init(test_pt(), host->services(), "QV-") != 0) return 1;
  if (pt_set_key(test_pt(), SHARED_KEY, sizeof SHARED_KEY - 1) != 0) return 2;
  std::uint8_t request[QV_REQ_MIN_SIZE] = {};
  if (pt_create_token(test_pt(), request, user, group, 0) != 0) return 3;
  const auto* text = static_cast<const char*>(qv_req_data(request));
  if (text == nullptr || write(fd, text, QV_PASSTOKEN_LENGTH) != QV_PASSTOKEN_LENGTH) return 4;
  return 0;
}

std::string token_from_another_process(const char* user, const char* group) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    _exit(make_token_in_this_process(fds[1], user, group));
  }
  close(fds[1]);
  char text[QV_PASSTOKEN_LENGTH] = {};
  std::size_t got = 0;
  while (got < sizeof text) {
    const ssize_t n = read(fds[0], text + got, sizeof text - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != sizeof text) return {};
  return std::string(text, sizeof text);
}

// A configuration with a key in it: private to this user, or the host refuses the key.
void write_private(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
}

class ModuleHost : public ::testing::Test {
 protected:
  void start(const std::string& secret, const std::string& more = "") {
    ini_ = ::testing::TempDir() + instance_name("verifier") + ".ini";
    write_private(ini_, "[Passtoken]\nEnable=self\nSecret=" + secret + "\n" + more);
    std::string error;
    qvhost::HostOptions options;
    options.instance = instance_name("verifier");
    options.config_path = ini_;
    options.log = &log_;
    host_ = qvhost::Host::create(options, &error);
    ASSERT_NE(host_, nullptr) << error;
    module_ = qvhost::Module::load(QVESM_MODULE_PATH, &error);
    ASSERT_NE(module_, nullptr) << error;
    ASSERT_EQ(module_->init(*host_), 0);
  }
  void TearDown() override {
    if (module_ != nullptr) module_->terminate();
    module_.reset();
    host_.reset();
    if (!ini_.empty()) std::remove(ini_.c_str());
  }

  // A sign-on by passtoken with flags, the token in a buffer of its own.
  qvhost::Codes sign_on(const char* user, std::string token, unsigned flags,
                        void** acee = nullptr, void** data = nullptr) {
    qvhost::RequestSetup setup;
    setup.flags = flags;
    setup.user = user;
    setup.data = token.data();
    setup.data_length = QV_PASSTOKEN_LENGTH;
    auto request = host_->make_request(setup);
    module_->request(*request);
    if (acee != nullptr) *acee = request->acee();
    if (data != nullptr) *data = request->data();
    return request->codes();
  }

  qvhost::CaptureSink log_;
  std::unique_ptr<qvhost::Host> host_;
  std::unique_ptr<qvhost::Module> module_;
  std::string ini_;
};

TEST_F(ModuleHost, APasstokenMadeInOneProcessVerifiesInAnother) {
  const std::string token = token_from_another_process("alice", "OPS");
  ASSERT_EQ(token.size(), 47u);
  start(SHARED_KEY);
  EXPECT_EQ(sign_on("alice", token, REQF_PASSTOKEN), (qvhost::Codes{0, 0, 0}));
  EXPECT_EQ(sign_on("bob", token, REQF_PASSTOKEN), (qvhost::Codes{8, 104, 16}));

  // With flag 0x04 the host builds an ACEE for the token's group and gets a ticket.
  void* acee = nullptr;
  void* ticket = nullptr;
  EXPECT_EQ(sign_on("alice", token, REQF_PASSTOKEN | REQF_BUILD_ACEE, &acee, &ticket),
            (qvhost::Codes{0, 0, 0}));
  ASSERT_NE(acee, nullptr);
  ASSERT_NE(ticket, nullptr);
  const auto* bytes = static_cast<const std::uint8_t*>(acee);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + QV_ACEE_GROUP_OFFSET),
                        bytes[QV_ACEE_GROUP_LENGTH_OFFSET]),
            "OPS");
}

TEST_F(ModuleHost, AnotherKeyRejectsTheToken) {
  const std::string token = token_from_another_process("alice", "OPS");
  ASSERT_EQ(token.size(), 47u);
  start("a key the maker never had");
  EXPECT_EQ(sign_on("alice", token, REQF_PASSTOKEN), (qvhost::Codes{8, 104, 16}));
}

// Another process of the verifier's instance: its own host on the same
// instance, the module started on it, one sign-on. Exits 0 when it succeeded.
int sign_on_in_another_process(const std::string& ini, const std::string& token) {
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    qvhost::HostOptions options;
    options.instance = instance_name("verifier");
    options.config_path = ini;
    options.remove_shared_on_close = false;
    auto host = qvhost::Host::create(options, &error);
    if (host == nullptr) _exit(10);
    auto module = qvhost::Module::load(QVESM_MODULE_PATH, &error);
    if (module == nullptr || module->init(*host) != 0) _exit(11);
    qvhost::RequestSetup setup;
    setup.flags = REQF_PASSTOKEN;
    setup.user = "alice";
    std::string text = token;
    setup.data = text.data();
    setup.data_length = QV_PASSTOKEN_LENGTH;
    auto request = host->make_request(setup);
    module->request(*request);
    _exit(request->codes() == qvhost::Codes{0, 0, 0} ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The ini file start() writes, written ahead for a process that signs on first.
std::string verifier_ini(const std::string& more) {
  const std::string ini = ::testing::TempDir() + instance_name("verifier") + ".ini";
  write_private(ini, std::string("[Passtoken]\nEnable=self\nSecret=") + SHARED_KEY + "\n" + more);
  return ini;
}

// The verifier's used-token record outlives its processes: each test that
// makes one removes it, as an administrator would.
void remove_verifier_record() {
  shm_unlink(("/qvhost." + qvhost::encode_name(instance_name("verifier")) + ".m." +
              qvhost::encode_name("#QV--Used"))
                 .c_str());
}

// Tokens younger than the verifier's record: the record is made first, by a
// process of the instance that starts and ends, and the tokens after the
// second it was made in, which the record refuses.
void make_verifier_record(const std::string& ini) {
  remove_verifier_record();
  const std::int64_t made = std::time(nullptr);
  EXPECT_EQ(sign_on_in_another_process(ini, std::string(QV_PASSTOKEN_LENGTH, 'x')), 1);
  while (std::time(nullptr) <= made + 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(ModuleHost, AOneTimePasstokenUsedInOneProcessIsRefusedInAnother) {
  const std::string more = "OneTime=yes\nDuration=1\n";
  make_verifier_record(verifier_ini(more));
  const std::string token = token_from_another_process("alice", "OPS");
  const std::string second = token_from_another_process("alice", "OPS");
  ASSERT_EQ(token.size(), 47u);
  ASSERT_EQ(second.size(), 47u);
  // One process of the instance signs on with the token and ends; its record stays.
  EXPECT_EQ(sign_on_in_another_process(verifier_ini(more), token), 0);
  start(SHARED_KEY, more);
  EXPECT_EQ(sign_on("alice", token, REQF_PASSTOKEN), (qvhost::Codes{8, 104, 24}));
  EXPECT_TRUE(log_.contains(1021, 8, "Passtoken refused for alice: passtoken already used"));
  // A token of its own, unused, still signs on once here.
  EXPECT_EQ(sign_on("alice", second, REQF_PASSTOKEN), (qvhost::Codes{0, 0, 0}));
  EXPECT_EQ(sign_on("alice", second, REQF_PASSTOKEN), (qvhost::Codes{8, 104, 24}));
  // Once its one-second life is over the first token is refused as expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(sign_on("alice", token, REQF_PASSTOKEN), (qvhost::Codes{8, 104, 8}));
  remove_verifier_record();
}

TEST_F(ModuleHost, WithoutOneTimeATokenSignsOnAgainAsBefore) {
  const std::string token = token_from_another_process("alice", "OPS");
  ASSERT_EQ(token.size(), 47u);
  EXPECT_EQ(sign_on_in_another_process(verifier_ini(""), token), 0);
  start(SHARED_KEY);
  EXPECT_EQ(sign_on("alice", token, REQF_PASSTOKEN), (qvhost::Codes{0, 0, 0}));
  EXPECT_EQ(sign_on("alice", token, REQF_PASSTOKEN), (qvhost::Codes{0, 0, 0}));
}

}  // namespace
