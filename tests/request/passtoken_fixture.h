// SPDX-License-Identifier: Apache-2.0
// Request tests with the passtoken facility started on the in-process fake
// services: the ticket table, the lock and ACEE building come from the fake,
// the request texts and the log from the request tests' fake host.
#pragma once
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "fake_host.h"
#include "fake_services.h"

#include "passtoken/facility/facility.h"
#include "passtoken/facility/ticket_table.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/sleep.h"
#include "request/request.h"
#include "request/request_local.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pt_request {

inline std::int64_t g_clock = 1'700'000'000;
inline std::int64_t clock_now() { return g_clock; }

inline std::vector<unsigned> g_pauses;
inline void record_pause(unsigned ms) { g_pauses.push_back(ms); }

// The status and message the last request call ended with.
inline int g_status = -1;
inline std::string g_message;
inline void keep_status(const RequestLocal& local) {
  g_status = local.status;
  g_message = local.message;
}

class PasstokenRequestTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    reset_with_test_builtin_key();
    fake::reset();
    plat_test_fail_alloc(0);
    g_clock = 1'700'000'000;
    plat_test_set_clock(&clock_now);
    g_pauses.clear();
    plat_test_set_sleep(&record_pause);
    g_status = -1;
    g_message.clear();
    req_test_set_exit_hook(&keep_status);
    services_ = fake::services();
    add_fake_host_services(services_);
    ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
    test_pt().settings.mode = PT_MODE_SELF;
  }

  void TearDown() override {
    for (char* text : texts_) plat_free(text);
    // Each facility operation took the lock once and gave it back.
    EXPECT_EQ(fake::state().lock_calls, fake::state().unlock_calls);
    EXPECT_LE(fake::state().max_depth, 1);
    req_test_set_exit_hook(nullptr);
    plat_test_set_sleep(nullptr);
    plat_test_set_clock(nullptr);
    plat_test_fail_alloc(0);
    pt_test_set_sha1(nullptr);
    reset_with_test_builtin_key();
    RequestTest::TearDown();
  }

  // A ticket for acee, made directly in the table.
  void* ticket_for(void* acee, std::int32_t delegation = 0) {
    fake::Request r;
    EXPECT_EQ(pt_create_ticket(test_pt(), r.get(), acee, delegation), 0);
    return qv_req_data(r.get());
  }

  // A passtoken made directly by the facility, as another process would.
  std::string token_for(const char* user, const char* group, int other_user = 0) {
    fake::Request r;
    EXPECT_EQ(pt_create_token(test_pt(), r.get(), user, group, other_user), 0);
    auto* text = static_cast<char*>(qv_req_data(r.get()));
    std::string s = text != nullptr ? text : "";
    plat_free(text);
    return s;
  }

  // The passtoken text a request handed out; released by TearDown unless a
  // release request takes it first.
  std::string handed_out() {
    auto* text = static_cast<char*>(qv_req_data(block.data()));
    if (text == nullptr || qv_req_data_length(block.data()) != QV_PASSTOKEN_LENGTH) return {};
    texts_.push_back(text);
    return std::string(text, QV_PASSTOKEN_LENGTH);
  }
  void forget(const char* text) { std::erase(texts_, text); }

  // Checks a token as a later verification would, for user.
  int verify(const std::string& token, const char* user, std::string* group = nullptr,
             int* other_user = nullptr) {
    char g[9] = {};
    int flag = -1;
    const int r = pt_check_token(test_pt(), token.c_str(), user, g, &flag);
    if (group != nullptr) *group = g;
    if (other_user != nullptr) *other_user = flag;
    return r;
  }

  ManagerServices services_{};
  std::vector<char*> texts_;
};

}  // namespace pt_request
