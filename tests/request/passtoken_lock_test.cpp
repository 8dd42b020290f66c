// SPDX-License-Identifier: Apache-2.0
// A host lock that cannot be had: every passtoken operation that needs it
// stops before touching the ticket table or the key, and says why.
#include "tests/passtoken/test_facility.h"
#include "passtoken_fixture.h"

#include <cstring>

namespace pt_request {
namespace {

class LockRefused : public PasstokenRequestTest {
 protected:
  bool logged(const char* part) {
    for (const auto& line : host().log)
      if (line.text.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(LockRefused, GenerationIsRefusedAsATicketThatDoesNotCheck) {
  void* acee = fake::make_acee("alice", "STAFF");
  void* ticket = ticket_for(acee);
  fake::state().lock_refuse = 1;
  make_request({"alice", "", "", ""}, REQ_KIND_GENERATE);
  qv_req_set_acee(block.data(), acee);
  qv_req_set_data(block.data(), ticket);
  run();
  EXPECT_GE(fake::state().lock_refused, 1);
  // The ticket check found no lock: refused as a ticket that does not check.
  EXPECT_TRUE(CodesAre(codes(), QV_RC_TICKET, QV_ESM_TICKET, QV_REASON_BAD_TICKET));
  EXPECT_EQ(qv_req_data(block.data()), nullptr);
}

TEST_F(LockRefused, TokenCreationReportsTheLock) {
  fake::state().lock_refuse = 2;
  fake::Request r;
  EXPECT_EQ(pt_create_token(test_pt(), r.get(), "alice", "STAFF", 0), PT_TOKEN_NO_LOCK);
  EXPECT_EQ(qv_req_data(r.get()), nullptr);
  EXPECT_EQ(fake::state().lock_calls, 0);
}

TEST_F(LockRefused, VerificationIsRefusedAndLogged) {
  const std::string token = token_for("alice", "STAFF");
  fake::state().lock_refuse = 1;
  std::vector<char> data(token.begin(), token.end());
  data.resize(64, 'Z');
  make_request({"alice", "", "", ""}, 1, 0x08);
  qv_req_set_data(block.data(), data.data());
  qv_req_set_data_length(block.data(), QV_PASSTOKEN_LENGTH);
  run();
  EXPECT_TRUE(CodesAre(codes(), 8, 104, 20));
  EXPECT_TRUE(logged("could not be taken"));
  // Unlocked, nothing reached the account layer either.
  EXPECT_TRUE(acct_double::calls().empty());
}

TEST_F(LockRefused, NoTicketAfterAnAceeAndTheLogSaysWhy) {
  acct_double::script_logon({0});
  fake::state().lock_refuse = 1;
  make_request({"alice", "secret", "", "STAFF"}, 1, REQF_BUILD_ACEE);
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  EXPECT_NE(qv_req_acee(block.data()), nullptr);
  EXPECT_EQ(qv_req_data(block.data()), nullptr);
  EXPECT_TRUE(logged("No ticket made"));
}

TEST_F(LockRefused, KeysAreNotInstalled) {
  fake::state().lock_refuse = 1;
  EXPECT_EQ(pt_set_key(test_pt(), "k", 1), PT_KEY_NO_LOCK);
  EXPECT_EQ(pt_set_previous_key(test_pt(), "k", 1, 0), PT_KEY_NO_LOCK);
}

}  // namespace
}  // namespace pt_request
