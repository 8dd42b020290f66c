// SPDX-License-Identifier: Apache-2.0
// The request entry's guards, its dispatch on kind and flags, the texts it
// fetches, and what it leaves behind.
#include "fake_host.h"

#include "request/request.h"
#include "request/request_local.h"

#include <algorithm>

using acct_double::Op;

namespace {

// Follows the request entry from its first guards to the wiping of its local storage. A null
// request or a missing fetch service ends it with an error in the log, and the no-check flag ends
// it with success before any text is fetched. Otherwise the texts are fetched, and kind and flags
// decide between passtoken handling and a sign-on through the account layer. The tests observe
// this through the request block, the fake host's records, the scripted layer's calls and a hook
// that sees the local storage at the end.
TEST_F(RequestTest, NullRequestLogsAnErrorAndReturnsZero) {
  EXPECT_EQ((req_serve(nullptr, req_settings(), test_pt()), 0), 0);
  ASSERT_EQ(host().log.size(), 1u);
  EXPECT_EQ(host().log[0].number, 1021);
  EXPECT_EQ(host().log[0].severity, 8);
  EXPECT_EQ(host().log[0].text, "Null request passed by manager");
  EXPECT_EQ(host().log[0].length, 30);
  EXPECT_TRUE(acct_double::calls().empty());
}

TEST_F(RequestTest, MissingFetchServiceLogsAndLeavesTheRequestAlone) {
  test_pt().services.slot[QV_SVC_FETCH_FIELDS] = 0;
  make_request({"alice", "secret", "", ""});
  // A copy of the whole block, so a change to any byte is noticed, not just one to the codes.
  const auto before = block;
  run();
  EXPECT_EQ(block, before);
  ASSERT_EQ(host().log.size(), 1u);
  EXPECT_EQ(host().log[0].number, 1021);
  EXPECT_EQ(host().log[0].severity, 8);
  EXPECT_EQ(host().log[0].text, "Required Tessel Manager service not available");
  EXPECT_TRUE(acct_double::calls().empty());
}

TEST_F(RequestTest, WithoutLogServiceNothingIsLoggedAndNothingBreaks) {
  // A null request would normally log, so this run reaches the logging path with no service behind
  // it.
  test_pt().services.slot[QV_SVC_LOG] = 0;
  EXPECT_EQ((req_serve(nullptr, req_settings(), test_pt()), 0), 0);
  EXPECT_TRUE(host().log.empty());
}

TEST_F(RequestTest, NoCheckFlagSucceedsAtOnceEvenWithoutUser) {
  make_request({"", "", "", ""}, 1, REQF_NOCHECK);
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  // No fetch at all shows that the flag is acted on before the user is read, which is why an empty
  // user does not matter.
  EXPECT_TRUE(host().fetches.empty());
  EXPECT_TRUE(acct_double::calls().empty());
  EXPECT_TRUE(host().log.empty());
}

TEST_F(RequestTest, TextsAreFetchedWithTheirSizes) {
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", "GRP"});
  run();
  ASSERT_EQ(host().fetches.size(), 1u);
  // The sizes include the terminator: 64 leaves 63 characters, and the group's 9 leaves eight, the
  // width at which ACEE text fields are cut.
  EXPECT_EQ(host().fetches[0].user_size, 64);
  EXPECT_EQ(host().fetches[0].password_size, 64);
  EXPECT_EQ(host().fetches[0].new_password_size, 64);
  EXPECT_EQ(host().fetches[0].group_size, 9);
}

TEST_F(RequestTest, EveryOtherKindIsAVerification) {
  for (unsigned kind : {0u, 1u, 2u, 5u, 255u}) {
    SCOPED_TRACE(kind);
    // Clears the calls recorded for the previous kind; otherwise the count of one logon would fail
    // from the second round on.
    acct_double::reset();
    acct_double::script_logon({0});
    make_request({"alice", "secret", "", ""}, kind);
    run();
    EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
    ASSERT_EQ(acct_double::calls_of(Op::logon).size(), 1u);
    EXPECT_EQ(acct_double::calls_of(Op::logon)[0].user, "alice");
    EXPECT_EQ(acct_double::calls_of(Op::logon)[0].password, "secret");
  }
}

// Generation, release and passtoken verification never reach the account
// layer; with passtokens off they leave the host's codes.
TEST_F(RequestTest, PasstokenRequestsDoNotSignOnThroughTheSystem) {
  struct Case {
    unsigned kind, flags;
  } cases[] = {{REQ_KIND_GENERATE, 0},
               {REQ_KIND_RELEASE, 0},
               {1, REQF_PASSTOKEN},
               {1, REQF_PASSTOKEN_ANY},
               {2, REQF_PASSTOKEN | REQF_PASSTOKEN_ANY},
               {REQ_KIND_GENERATE, REQF_PASSTOKEN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << "/" << c.flags);
    acct_double::reset();
    // The fetch records belong to the host and are cleared apart from the account calls, so that
    // the count of one below holds for each case.
    host().fetches.clear();
    make_request({"alice", "secret", "", ""}, c.kind, c.flags);
    run();
    EXPECT_TRUE(acct_double::calls().empty());
    // The codes the host put in the block are still there, so the entry wrote none of its own.
    EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
    EXPECT_EQ(host().fetches.size(), 1u);
  }
}

TEST_F(RequestTest, AnOrdinaryRefusalOrSuccessLogsNothing) {
  acct_double::script_logon({1326, 1326});
  acct_double::script_lookup(0, "HOST");
  make_request({"alice", "wrong", "", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), 8, 8, 0));
  EXPECT_TRUE(host().log.empty());
}

TEST_F(RequestTest, TheAccountSessionUsesTheConfiguredService) {
  req_settings().pam_service = "qvesm-test";
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", ""});
  run();
  ASSERT_EQ(acct_double::calls().size(), 1u);
  EXPECT_EQ(acct_double::calls()[0].service, "qvesm-test");
}

// What the call left in its local storage when it returned.
struct Leftovers {
  // Set by the hook itself, so a run in which the hook was never called cannot pass for a clean
  // one.
  bool seen = false;
  bool password_zero = false, new_password_zero = false, session_used = false,
       session_zero = false;
  std::string user;
};
// inspect receives only the local storage, so its findings reach the test through this object.
Leftovers leftovers;

bool all_zero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

void inspect(const RequestLocal& local) {
  leftovers.seen = true;
  // The whole buffer is tested rather than the string in it: a password with just its first byte
  // cleared would look empty while the rest was still there.
  leftovers.password_zero = all_zero(local.password, sizeof local.password);
  leftovers.new_password_zero = all_zero(local.new_password, sizeof local.new_password);
  // The account layer's own state, the password copy among it, is gone too.
  leftovers.session_used = local.session.started;
  leftovers.session_zero = all_zero(reinterpret_cast<const char*>(local.session.opaque),
                                    sizeof local.session.opaque);
  leftovers.user = local.user;
}

TEST_F(RequestTest, PasswordsAreWipedBeforeTheEntryReturns) {
  struct Case {
    const char* name;
    // The second logon decides each case that has two: 1907 leads on to the change, 1326 is a
    // plain refusal. The wipe is thus checked on three different ways out.
    std::vector<int> logons;
    int change;
  } cases[] = {{"signed on and changed", {0}, 0},
               {"expired and changed", {1907, 1907}, 0},
               {"refused", {1326, 1326}, 2245}};
  req_test_set_exit_hook(&inspect);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acct_double::reset();
    acct_double::script_logon(c.logons);
    acct_double::script_lookup(0, "HOST");
    acct_double::script_change(c.change);
    // Forgets the previous case, so its findings cannot stand in for a hook call that did not
    // happen.
    leftovers = {};
    make_request({"alice", "old-secret", "new-secret", ""});
    run();
    // The layer did get the passwords while the request ran ...
    ASSERT_FALSE(acct_double::calls().empty());
    EXPECT_EQ(acct_double::calls()[0].password, "old-secret");
    // ... and none of them is left once it is over.
    ASSERT_TRUE(leftovers.seen);
    EXPECT_TRUE(leftovers.password_zero);
    EXPECT_TRUE(leftovers.new_password_zero);
    // A session that was never started would be all zero as well. This flag shows that the storage
    // had been in use before it was cleared.
    EXPECT_TRUE(leftovers.session_used);
    EXPECT_TRUE(leftovers.session_zero);
    // The user name is not wiped, which shows that the hook looked at this request's storage and
    // not at blank memory.
    EXPECT_EQ(leftovers.user, "alice");
  }
  // Taken off again so that runs in later tests do not reach inspect.
  req_test_set_exit_hook(nullptr);
}

TEST_F(RequestTest, TextsFilledToTheBrimAreStillTerminated) {
  acct_double::script_logon({0});
  make_request({"u", "p", "", "g"});
  host().unterminated = true;
  run();
  ASSERT_EQ(acct_double::calls_of(Op::logon).size(), 1u);
  // The host leaves no terminator in the 64 bytes, so the entry has to end the text itself: 63
  // letters remain and the last byte is given up.
  EXPECT_EQ(acct_double::calls_of(Op::logon)[0].user, std::string(63, 'u'));
  EXPECT_EQ(acct_double::calls_of(Op::logon)[0].password, std::string(63, 'p'));
}

}  // namespace
