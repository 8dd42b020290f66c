// SPDX-License-Identifier: Apache-2.0
// The request entry's view of exhausted memory: a generation whose token
// cannot be built leaves the host's codes, hands out nothing and keeps the
// ticket out of the request; verification by a passtoken whose digest cannot
// be computed is refused with 8/104/20.
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "alloc_sweep.h"

#include "fake_services.h"
#include "passtoken/facility/facility.h"
#include "passtoken/facility/ticket_table.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include <qvesm/records.h>
#include "module/module.h"
#include "module/state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string g_user;

qv_word fetch(void*, char* user, qv_word user_size, char* password, qv_word, char* new_password,
              qv_word, char* group, qv_word, qv_word) {
  std::strncpy(user, g_user.c_str(), static_cast<std::size_t>(user_size) - 1);
  user[user_size - 1] = '\0';
  password[0] = new_password[0] = group[0] = '\0';
  return 0;
}

class RequestSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_test_fail_alloc(0);
    reset_with_test_builtin_key();
    fake::reset();
    services_ = fake::services();
    services_.slot[QV_SVC_FETCH_FIELDS] = reinterpret_cast<qv_word>(&fetch);
    module_state().settings = RequestSettings{};
    module_state().facility.services = services_;
    ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
    test_pt().settings.mode = PT_MODE_SELF;
    g_user = "alice";
  }
  void TearDown() override {
    plat_test_fail_alloc(0);
    module_state().settings = RequestSettings{};
    reset_with_test_builtin_key();
    fake::reset();
  }

  void prepare(unsigned kind, unsigned flags, void* acee, void* data, unsigned length) {
    std::memset(block_, 0, sizeof block_);
    block_[QV_REQ_KIND_OFFSET] = static_cast<std::uint8_t>(kind);
    block_[QV_REQ_FLAGS_OFFSET] = static_cast<std::uint8_t>(flags);
    qv_req_set_codes(block_, 0xEE, 0xDD, 0xCC);
    qv_req_set_acee(block_, acee);
    qv_req_set_data(block_, data);
    qv_req_set_data_length(block_, length);
  }

  std::string codes() const {
    const QvCodes c = qv_req_codes(block_);
    return std::to_string(c.rc) + "/" + std::to_string(c.esm_rc) + "/" + std::to_string(c.reason);
  }

  ManagerServices services_{};
  std::uint8_t block_[64] = {};
};

// Keys of both kinds for "alice": the digest input in local storage
// (5 + 16 + 60 bytes), and allocated (5 + 16 + 120).
const std::size_t key_lengths[] = {60, 120};

void install_key(std::size_t length) {
  const std::string key(length, 'k');
  ASSERT_EQ(pt_set_key(test_pt(), key.data(), static_cast<std::uint32_t>(key.size())), 0);
}

TEST_F(RequestSweep, GenerationWithoutMemoryLeavesTheHostsCodes) {
  for (const std::size_t key_length : key_lengths) {
    SCOPED_TRACE(key_length);
    install_key(key_length);
    void* acee = fake::make_acee("alice", "STAFF");
    long refused_token = 0;
    sweep_allocations(
        [&] {
          std::uint8_t ticket_request[64] = {};
          EXPECT_EQ(pt_create_ticket(test_pt(), ticket_request, acee, 0), 0);
          prepare(REQ_KIND_GENERATE, 0, acee, qv_req_data(ticket_request), 0);
          return esm_request(block_);
        },
        [&](const SweepRun& run) {
          EXPECT_EQ(run.result, 0);
          void* text = qv_req_data(block_);
          if (codes() == "0/0/0") {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(qv_req_data_length(block_), 47u);
            plat_free(text);
            return;
          }
          ++refused_token;
          EXPECT_TRUE(run.refused);
          EXPECT_EQ(codes(), "238/221/204");
          EXPECT_EQ(text, nullptr);  // neither a token nor the ticket
          EXPECT_EQ(qv_req_data_length(block_), 0u);
        });
    // The text, and with the long key the digest input (the SHA-1 context is
    // on the stack).
    EXPECT_EQ(refused_token, key_length > 100 ? 2 : 1);
  }
}

TEST_F(RequestSweep, VerificationWithoutMemoryIsRefusedWithTwenty) {
  for (const std::size_t key_length : key_lengths) {
    SCOPED_TRACE(key_length);
    install_key(key_length);
    std::uint8_t made[64] = {};
    ASSERT_EQ(pt_create_token(test_pt(), made, "alice", "OPS", 0), 0);
    char* text = static_cast<char*>(qv_req_data(made));
    const auto summary = sweep_allocations(
        [&] {
          prepare(1, REQF_PASSTOKEN, nullptr, text, 47);
          return esm_request(block_);
        },
        [&](const SweepRun& run) {
          EXPECT_EQ(run.result, 0);
          EXPECT_EQ(codes(), run.refused ? "8/104/20" : "0/0/0");
        });
    // Only the long key's digest input is allocated.
    EXPECT_EQ(summary.refused_runs, key_length > 100 ? 1 : 0);
    plat_free(text);
  }
}

}  // namespace
