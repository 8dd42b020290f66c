// SPDX-License-Identifier: Apache-2.0
// A host for request tests: a request block, the texts service 9 hands out,
// and a log that keeps every line. Installs its services in the test facility.
#pragma once
#include "accounts_double.h"

#include "passtoken/facility/facility.h"
#include <qvesm/records.h>
#include "request/request.h"
#include "tests/passtoken/test_facility.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct LogLine {
  long number;
  long severity;
  std::string text;
  long length;
};

struct FetchCall {
  long user_size, password_size, new_password_size, group_size;
};

// What the fake host's service 9 hands out.
struct RequestTexts {
  std::string user, password, new_password, group;
};

class FakeHost {
 public:
  static FakeHost& current();

  std::vector<LogLine> log;
  std::vector<FetchCall> fetches;
  RequestTexts texts;
  // Service 9 fills every buffer to its last byte, without a terminating NUL.
  bool unterminated = false;
};

// Codes the host puts in a fresh request, so a test sees whether the module
// wrote them.
inline constexpr QvCodes HOST_CODES{0xEE, 0xDD, 0xCC};

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A verification request (kind 1) with these texts and flags.
  void make_request(const RequestTexts& t, unsigned kind = 1, unsigned flags = 0);
  void run();  // the request path on the request block

  QvCodes codes() const { return qv_req_codes(block.data()); }
  FakeHost& host() { return FakeHost::current(); }

  std::array<std::uint8_t, 64> block{};
};

// The module settings the request tests serve with.
RequestSettings& req_settings();
// Puts the fake host's log (3) and field fetch (9) into a services vector.
void add_fake_host_services(ManagerServices& services);

::testing::AssertionResult CodesAre(const QvCodes& got, unsigned rc, unsigned esm_rc,
                                    unsigned reason);
