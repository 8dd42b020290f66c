// SPDX-License-Identifier: Apache-2.0
// Several threads of one host process drive the whole passtoken life cycle at
// once through the request entry: verify by passtoken with an ACEE built,
// generate passtokens from the ticket, verify each, release it. Meanwhile
// another thread keeps replacing the key (with the same bytes), so any reading
// of the key or the ticket table outside the host's lock shows up under
// ThreadSanitizer as a race, and as a use of released memory under
// AddressSanitizer.
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "concurrent_host.h"

#include "module/module.h"
#include "passtoken/facility/facility.h"
#include "passtoken/facility/ticket_table.h"
#include "passtoken/token/token.h"
#include <qvesm/records.h>
#include "module/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
// 4 x 16 tickets fill the 64 slots exactly, so no ticket loses its slot to
// another thread's and every generation must succeed.
constexpr int kTicketsPerThread = 16;
constexpr int kTokensPerTicket = 8;
const char kSecret[] = "a key shared by every thread of this host";

std::string codes_of(const chost::Request& r) {
  const QvCodes c = qv_req_codes(r.block);
  return std::to_string(c.rc) + "/" + std::to_string(c.esm_rc) + "/" + std::to_string(c.reason);
}

chost::Request make(unsigned kind, unsigned flags, const std::string& user, void* data,
                    unsigned data_length, void* acee = nullptr) {
  chost::Request r;
  r.block[QV_REQ_KIND_OFFSET] = static_cast<std::uint8_t>(kind);
  r.block[QV_REQ_FLAGS_OFFSET] = static_cast<std::uint8_t>(flags);
  qv_req_set_codes(r.block, 0xEE, 0xDD, 0xCC);
  qv_req_set_data(r.block, data);
  qv_req_set_data_length(r.block, data_length);
  qv_req_set_acee(r.block, acee);
  r.user = user;
  return r;
}

// What one thread saw; the main thread asserts on it.
struct Outcome {
  std::vector<std::string> errors;
  std::vector<const void*> tickets;
  long tokens_verified = 0;
};

void release(void* text, Outcome& out) {
  auto r = make(REQ_KIND_RELEASE, 0, "", text, QV_PASSTOKEN_LENGTH);
  esm_request(r.block);
  if (codes_of(r) != "0/0/0") out.errors.push_back("release gave " + codes_of(r));
}

bool verify(void* text, const std::string& user, unsigned flags, Outcome& out,
            chost::Request* result) {
  auto r = make(1, REQF_PASSTOKEN | flags, user, text, QV_PASSTOKEN_LENGTH);
  esm_request(r.block);
  if (codes_of(r) != "0/0/0") {
    out.errors.push_back("verification gave " + codes_of(r));
    return false;
  }
  ++out.tokens_verified;
  if (result != nullptr) *result = r;
  return true;
}

void worker(int index, Outcome& out) {
  const std::string user = "user" + std::to_string(index);
  const std::string group = "GRP" + std::to_string(index);

  chost::Request seed;
  if (pt_create_token(test_pt(), seed.block, user.c_str(), group.c_str(), 0) != 0 ||
      qv_req_data(seed.block) == nullptr) {
    out.errors.push_back("no seed token");
    return;
  }
  void* text = qv_req_data(seed.block);
  void* previous_acee = nullptr;

  for (int k = 0; k < kTicketsPerThread; ++k) {
    chost::Request signed_on;
    const bool ok = verify(text, user, REQF_BUILD_ACEE, out, &signed_on);
    release(text, out);
    text = nullptr;
    if (!ok) return;
    void* acee = qv_req_acee(signed_on.block);
    void* ticket = qv_req_data(signed_on.block);
    if (acee == nullptr || ticket == nullptr) {
      out.errors.push_back("no ACEE or ticket after verification");
      return;
    }
    out.tickets.push_back(ticket);

    for (int m = 0; m < kTokensPerTicket; ++m) {
      auto gen = make(REQ_KIND_GENERATE, 0, user, ticket, 0, acee);
      esm_request(gen.block);
      void* token = qv_req_data(gen.block);
      if (codes_of(gen) != "0/0/0" || token == nullptr ||
          qv_req_data_length(gen.block) != QV_PASSTOKEN_LENGTH) {
        out.errors.push_back("generation gave " + codes_of(gen));
        return;
      }
      // The group comes from the ACEE, which the verification built from the token's group.
      if (std::string(static_cast<const char*>(token) + 5, 8) != group + "++++") {
        out.errors.push_back(std::string("token for the wrong group: ") +
                             static_cast<const char*>(token));
      }
      if (m + 1 < kTokensPerTicket) {
        verify(token, user, 0, out, nullptr);
        release(token, out);
      } else {
        text = token;  // signs on the next round
      }
    }
    // The ticket belongs to this ACEE only.
    if (previous_acee != nullptr && pt_check_ticket(test_pt(), ticket, previous_acee, nullptr) != 0)
      out.errors.push_back("ticket checked with another ACEE");
    previous_acee = acee;
  }
  if (text != nullptr) release(text, out);
}

TEST(Threads, PasstokenLifeCyclesRunConcurrently) {
  chost::start({{{"Passtoken", "Enable"}, "any"}, {{"Passtoken", "Secret"}, kSecret}});
  ManagerServices services = chost::services();
  reset_with_test_builtin_key();
  ASSERT_EQ(esm_init(nullptr, chost::init_block(), &services), 0);
  ASSERT_EQ(chost::log_lines(), 1u);  // "QV ESM initialized"

  std::atomic<bool> done{false};
  std::atomic<long> keys_installed{0};
  std::thread key_thread([&] {
    while (!done.load()) {
      if (pt_set_key(test_pt(), kSecret, sizeof kSecret - 1) == 0) ++keys_installed;
      std::this_thread::yield();
    }
  });

  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) workers.emplace_back(worker, i, std::ref(outcomes.at(static_cast<std::size_t>(i))));
  for (auto& t : workers) t.join();
  done = true;
  key_thread.join();

  std::set<const void*> tickets;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    for (const auto& e : outcomes[i].errors) ADD_FAILURE() << e;
    EXPECT_EQ(outcomes[i].tokens_verified, kTicketsPerThread * kTokensPerTicket);
    tickets.insert(outcomes[i].tickets.begin(), outcomes[i].tickets.end());
  }
  // Every ticket got a slot of its own.
  EXPECT_EQ(tickets.size(), static_cast<std::size_t>(kThreads * kTicketsPerThread));
  EXPECT_GT(keys_installed.load(), 0);

  const chost::LockCounts locks = chost::lock_counts();
  EXPECT_EQ(locks.nested, 0);
  EXPECT_EQ(locks.stray, 0);
  EXPECT_EQ(locks.locks, locks.unlocks);
  // Nothing went wrong that the module would have logged.
  EXPECT_EQ(chost::log_lines(), 1u);
  reset_with_test_builtin_key();
}

}  // namespace

namespace {

// More tickets than slots, made and checked by several threads at once
// directly on the facility: slots are taken from one another all the time, and
// whatever a check accepts must be whole, the delegation value of the very
// ticket made for that ACEE, never a mix of two holders.
TEST(Threads, TicketTableChurnKeepsSlotsWhole) {
  chost::start({});
  ManagerServices services = chost::services();
  reset_with_test_builtin_key();
  ASSERT_EQ(pt_init(test_pt(), &services, "QV-"), 0);

  constexpr int kChurnThreads = 4;
  constexpr int kTicketsEach = 200;
  std::vector<std::vector<std::string>> errors(kChurnThreads);
  std::vector<long> accepted(kChurnThreads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < kChurnThreads; ++t) {
    workers.emplace_back([t, &errors, &accepted] {
      auto& my_errors = errors.at(static_cast<std::size_t>(t));
      // Each thread has ACEEs of its own; its delegation value names the thread.
      std::uint8_t acees[2][QV_ACEE_MIN_SIZE] = {};
      const std::int32_t mine = t + 1;
      void* previous = nullptr;
      for (int i = 0; i < kTicketsEach; ++i) {
        void* acee = acees[i % 2];
        std::uint8_t request[64] = {};
        if (pt_create_ticket(test_pt(), request, acee, mine) != 0) {
          my_errors.push_back("ticket not created");
          return;
        }
        void* ticket = qv_req_data(request);
        // The ticket just made, and the one before it (made for the other
        // ACEE, and perhaps taken over since): whatever checks for this ACEE
        // carries this thread's delegation value.
        for (void* presented : {ticket, previous}) {
          if (presented == nullptr) continue;
          std::int32_t delegation = -1;
          if (pt_check_ticket(test_pt(), presented, acee, &delegation) == 1) {
            ++accepted.at(static_cast<std::size_t>(t));
            if (delegation != mine) my_errors.push_back("accepted another thread's slot");
          }
        }
        // Only this thread ever puts its other ACEE in a slot, and it has not
        // done so since making this ticket.
        if (pt_check_ticket(test_pt(), ticket, acees[(i + 1) % 2], nullptr) == 1)
          my_errors.push_back("ticket accepted for another ACEE");
        previous = ticket;
      }
    });
  }
  for (auto& w : workers) w.join();
  long total = 0;
  for (int t = 0; t < kChurnThreads; ++t) {
    for (const auto& e : errors.at(static_cast<std::size_t>(t))) ADD_FAILURE() << "thread " << t << ": " << e;
    total += accepted.at(static_cast<std::size_t>(t));
  }
  // Fresh tickets are mostly still in their slots when checked at once.
  EXPECT_GT(total, 0);
  const chost::LockCounts locks = chost::lock_counts();
  EXPECT_EQ(locks.nested, 0);
  EXPECT_EQ(locks.stray, 0);
  EXPECT_EQ(locks.locks, locks.unlocks);
  reset_with_test_builtin_key();
}

}  // namespace
