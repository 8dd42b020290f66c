// SPDX-License-Identifier: Apache-2.0
#include "tests/passtoken/test_facility.h"
#include "fake_host.h"

#include "request/request.h"

#include <algorithm>
#include <cstring>

namespace {

// Plays the host's side of a request: the log and fetch functions go into the services vector,
// record their calls and answer from texts the test has set. They find their host through this
// pointer, which is valid only from SetUp to TearDown. A test fills the block with make_request,
// serves it with run, then looks at the codes in the block and the calls kept by the host.
FakeHost* active = nullptr;

qv_word fake_log(qv_word number, qv_word severity, const char* text, qv_word length, qv_word) {
  // The text is taken by its given length, not up to a NUL, and the length is kept beside it.
  FakeHost::current().log.push_back(
      {static_cast<long>(number), static_cast<long>(severity),
       std::string(text, static_cast<std::size_t>(length)), static_cast<long>(length)});
  return 0;
}

void copy_text(const std::string& from, char* to, qv_word size) {
  // The text is repeated to fill the buffer: bob in 8 bytes becomes bobbobbo. An empty text still
  // gives NULs.
  if (FakeHost::current().unterminated) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i)
      to[i] = from.empty() ? '\0' : from[i % from.size()];
    return;
  }
  // The size must be at least 1, or the subtraction wraps. Longer texts are cut to leave room for
  // the NUL.
  const std::size_t n = std::min(from.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

qv_word fake_fetch(void*, char* user, qv_word user_size, char* password, qv_word password_size,
                   char* new_password, qv_word new_password_size, char* group,
                   qv_word group_size, qv_word) {
  FakeHost& h = FakeHost::current();
  h.fetches.push_back({static_cast<long>(user_size), static_cast<long>(password_size),
                       static_cast<long>(new_password_size), static_cast<long>(group_size)});
  copy_text(h.texts.user, user, user_size);
  copy_text(h.texts.password, password, password_size);
  copy_text(h.texts.new_password, new_password, new_password_size);
  copy_text(h.texts.group, group, group_size);
  return 0;
}

}  // namespace

FakeHost& FakeHost::current() { return *active; }

void RequestTest::SetUp() {
  // The host must exist before make_request at the end, which stores the texts in it.
  active = new FakeHost;
  acct_double::reset();
  req_settings() = RequestSettings{};
  pt_test_reset();
  test_pt().services.slot[QV_SVC_LEVEL] = QV_SERVICES_LEVEL;
  add_fake_host_services(test_pt().services);
  make_request({});
}

void RequestTest::TearDown() {
  delete active;
  active = nullptr;
  // The settings are static and outlive the fixture, so changes made by a test are undone here.
  req_settings() = RequestSettings{};
}

void RequestTest::make_request(const RequestTexts& t, unsigned kind, unsigned flags) {
  // Clearing the whole block lets one test make several requests without data left from the last.
  block.fill(0);
  block[QV_REQ_KIND_OFFSET] = static_cast<std::uint8_t>(kind);
  block[QV_REQ_FLAGS_OFFSET] = static_cast<std::uint8_t>(flags);
  qv_req_set_codes(block.data(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason);
  // The texts go to the host, not into the block; they are handed out through fake_fetch.
  host().texts = t;
}

void RequestTest::run() { req_serve(block.data(), req_settings(), test_pt()); }

RequestSettings& req_settings() {
  static RequestSettings settings;
  return settings;
}

void add_fake_host_services(ManagerServices& services) {
  // The slots hold addresses as plain words, so the compiler cannot check that these signatures
  // match what the caller expects.
  services.slot[QV_SVC_LOG] = reinterpret_cast<qv_word>(&fake_log);
  services.slot[QV_SVC_FETCH_FIELDS] = reinterpret_cast<qv_word>(&fake_fetch);
}

::testing::AssertionResult CodesAre(const QvCodes& got, unsigned rc, unsigned esm_rc,
                                    unsigned reason) {
  if (got.rc == rc && got.esm_rc == esm_rc && got.reason == reason)
    return ::testing::AssertionSuccess();
  // Widening to unsigned makes the codes print as numbers; a byte would be streamed as a
  // character.
  return ::testing::AssertionFailure()
         << "codes " << unsigned{got.rc} << "/" << unsigned{got.esm_rc} << "/"
         << unsigned{got.reason} << ", expected " << rc << "/" << esm_rc << "/" << reason;
}
