// SPDX-License-Identifier: Apache-2.0
// Verification by passtoken, and the ACEE and ticket that follow a successful
// verification, through the request entry.
#include "tests/passtoken/test_facility.h"
#include "passtoken_fixture.h"

#include <cstring>

using acct_double::Op;

namespace pt_request {
namespace {

// Signs users on through run() by passtoken or by password, then checks the codes, the calls to
// the account layer, and the ACEE and ticket that may follow. Tokens mostly come straight from the
// facility through token_for, which keeps verification apart from generation, and moving g_clock
// gives them their age. An ACEE and a ticket follow a success only with REQF_BUILD_ACEE,
// passtokens switched on and a key in force; the ticket then takes the place of whatever the data
// field held. The last test runs the steps in sequence, from password sign-on to release.
class VerifyByToken : public PasstokenRequestTest {
 protected:
  // A verification request carrying token in a host buffer of exactly its
  // length, so nothing past the 47 bytes is a NUL the module could rely on.
  void request(const char* user, const char* group, const std::string& token, unsigned flags,
               unsigned length = QV_PASSTOKEN_LENGTH) {
    make_request({user, "", "", group}, 1, flags);
    data_.assign(token.begin(), token.end());
    // Growing the vector may move its storage, so this has to come before data() is taken. A
    // 47-byte token is followed by 17 bytes of 'Z'.
    data_.resize(64, 'Z');
    qv_req_set_data(block.data(), data_.data());
    qv_req_set_data_length(block.data(), length);
  }
  // Kept in the fixture because the request block holds only a pointer to it, and a test may call
  // run() again on the same block.
  std::vector<char> data_;
};

TEST_F(VerifyByToken, OwnTokenSignsOnWithoutThePassword) {
  // These are the two passtoken flags alone and then together (0x08 | 0x10 = 0x18). A user's own
  // token is accepted with each, even in PT_MODE_SELF.
  for (unsigned flags : {0x08u, 0x10u, 0x18u}) {
    SCOPED_TRACE(flags);
    request("alice", "", token_for("alice", "STAFF"), flags);
    run();
    EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
    EXPECT_TRUE(acct_double::calls().empty());
    EXPECT_TRUE(host().log.empty());
    // Without flag 0x04 nothing is built.
    EXPECT_TRUE(fake::state().acee_users.empty());
    // With no ticket to return, the data field still points at the caller's token.
    EXPECT_EQ(qv_req_data(block.data()), data_.data());
  }
}

TEST_F(VerifyByToken, RejectionsCarryTheReason) {
  const std::string good = token_for("alice", "STAFF");
  std::string altered = good;
  // Position 20 lies beyond the 14-character head. Choosing between 'A' and 'B' guarantees a real
  // change, and the result is still well formed, so it is refused with 16 as a mismatch and not
  // with 4 as malformed.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  std::string short_code = good;
  short_code[30] = '*';  // the code ends early and no longer gives 24 bytes

  struct Case {
    const char* name;
    std::string token;
    const char* user;
    std::int64_t age;
    unsigned reason;
  } cases[] = {
      {"expired", good, "alice", 61, 8},
      {"at the limit", good, "alice", 60, 0},
      {"altered", altered, "alice", 0, 16},
      {"another user", good, "bob", 0, 16},
      {"malformed code", short_code, "alice", 0, 4},
  };
  // Each case sets the clock from this moment, so ages do not add up: at 60 seconds the token
  // still passes, at 61 it is expired.
  const std::int64_t made = g_clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_clock = made + c.age;
    request(c.user, "", c.token, REQF_PASSTOKEN);
    run();
    // Reason 0 in the table marks the case that must succeed; in this test it does not stand for a
    // refusal with reason 0.
    if (c.reason == 0) {
      EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
    } else {
      EXPECT_TRUE(CodesAre(codes(), 8, 104, c.reason));
    }
    // These refusals are reported through the codes alone and write nothing to the log.
    EXPECT_TRUE(host().log.empty());
  }
}

TEST_F(VerifyByToken, TheConfiguredDurationApplies) {
  test_pt().settings.duration = 5;
  const std::string token = token_for("alice", "STAFF");
  // The limit is inclusive: with a duration of 5 the token passes at age 5 and is refused at age
  // 6.
  g_clock += 5;
  request("alice", "", token, REQF_PASSTOKEN);
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  g_clock += 1;
  // The same block can be run again because a sign-on without REQF_BUILD_ACEE leaves the token in
  // the data field.
  run();
  EXPECT_TRUE(CodesAre(codes(), 8, 104, 8));
}

TEST_F(VerifyByToken, DigestNotComputableGivesTwenty) {
  const std::string token = token_for("alice", "STAFF");
  // The failing digest is put in only after the token is made, since making one needs the digest
  // as well. Reason 20 keeps this failure apart from reason 16, a token that does not match.
  pt_test_set_sha1([](const void*, std::uint32_t, std::uint8_t*) { return 9; });
  request("alice", "", token, REQF_PASSTOKEN);
  run();
  EXPECT_TRUE(CodesAre(codes(), 8, 104, 20));
}

TEST_F(VerifyByToken, DataThatIsNotATokenOfThisModuleLeavesTheHostsCodes) {
  const std::string good = token_for("alice", "STAFF");
  struct Case {
    const char* name;
    std::string token;
    unsigned length;
  } cases[] = {
      {"length 46", good, 46},
      {"length 48", good + "x", 48},
      {"length 0", good, 0},
      {"another prefix", "SPT" + good.substr(3), 47},
      {"a version no facility makes", "QV-3" + good.substr(4), 47},
  };
  // The prefix and version cases exchange characters one for one, so their length stays 47 and
  // only the content can turn them away.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request("alice", "", c.token, REQF_PASSTOKEN, c.length);
    run();
    EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
    // Data that is not recognised as a token starts no logon either.
    EXPECT_TRUE(acct_double::calls().empty());
  }
  make_request({"alice", "", "", ""}, 1, REQF_PASSTOKEN);
  // The length alone would suit a token, so the module has to look at the pointer before it reads
  // 47 bytes.
  qv_req_set_data_length(block.data(), 47);  // and no data
  run();
  EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
}

TEST_F(VerifyByToken, AnotherUsersToken) {
  struct Case {
    PasstokenMode mode;
    unsigned flags;
    unsigned rc, esm_rc, reason;
  } cases[] = {
      {PT_MODE_SELF, REQF_PASSTOKEN, 8, 104, 12},
      {PT_MODE_ANY, REQF_PASSTOKEN, 8, 104, 12},
      {PT_MODE_SELF, REQF_PASSTOKEN_ANY, 8, 104, 0},
      {PT_MODE_SELF, REQF_PASSTOKEN | REQF_PASSTOKEN_ANY, 8, 104, 0},
      {PT_MODE_ANY, REQF_PASSTOKEN_ANY, 0, 0, 0},
      {PT_MODE_ANY, REQF_PASSTOKEN | REQF_PASSTOKEN_ANY, 0, 0, 0},
  };
  // The final 1 marks the token as made by another user. Accepting it takes both
  // REQF_PASSTOKEN_ANY and PT_MODE_ANY: without the flag the reason is 12 in either mode, and with
  // the flag but PT_MODE_SELF it is 0, still under codes 8 and 104.
  const std::string token = token_for("bob", "OPS", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " flags " << c.flags);
    test_pt().settings.mode = c.mode;
    request("bob", "", token, c.flags);
    run();
    EXPECT_TRUE(CodesAre(codes(), c.rc, c.esm_rc, c.reason));
    EXPECT_TRUE(host().log.empty());
  }
}

TEST_F(VerifyByToken, ModeZeroChecksNothing) {
  test_pt().settings.mode = PT_MODE_DISABLED;
  request("alice", "", token_for("alice", "STAFF"), REQF_PASSTOKEN | REQF_BUILD_ACEE);
  run();
  // The token is valid, so the host's codes show that the mode is what stopped the check.
  EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
  EXPECT_TRUE(fake::state().acee_users.empty());
}

TEST_F(VerifyByToken, WithFlag4BuildsAnAceeForTheTokensGroup) {
  // The request and the token name different groups on purpose: the ACEE must get OPS from the
  // token, not REQUESTD.
  request("alice", "REQUESTD", token_for("alice", "OPS"), REQF_PASSTOKEN | REQF_BUILD_ACEE);
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  ASSERT_EQ(fake::state().acee_groups.size(), 1u);
  EXPECT_EQ(fake::state().acee_users[0], "alice");
  EXPECT_EQ(fake::state().acee_groups[0], "OPS");
  void* acee = qv_req_acee(block.data());
  ASSERT_NE(acee, nullptr);
  void* ticket = qv_req_data(block.data());
  ASSERT_NE(ticket, nullptr);
  EXPECT_NE(ticket, static_cast<void*>(data_.data()));
  // The 47 described the token; it must not stay beside a pointer that now leads to a ticket.
  EXPECT_EQ(qv_req_data_length(block.data()), 0u);
  EXPECT_EQ(pt_check_ticket(test_pt(), ticket, acee, nullptr), 1);
}

class AceeAfterVerification : public PasstokenRequestTest {};

TEST_F(AceeAfterVerification, PasswordSignOnBuildsAnAceeAndATicket) {
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", "STAFF"}, 1, REQF_BUILD_ACEE);
  // The data field starts with a leftover pointer and a length of 12, so the checks below prove
  // that both are overwritten, not merely left empty.
  int stale = 0;
  qv_req_set_data(block.data(), &stale);
  qv_req_set_data_length(block.data(), 12);
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  ASSERT_EQ(fake::state().acee_users.size(), 1u);
  EXPECT_EQ(fake::state().acee_users[0], "alice");
  EXPECT_EQ(fake::state().acee_groups[0], "STAFF");
  void* acee = qv_req_acee(block.data());
  void* ticket = qv_req_data(block.data());
  ASSERT_NE(acee, nullptr);
  // The first ticket handed out is the address of this shared block, whose name contains the "QV-"
  // given to pt_init.
  EXPECT_EQ(ticket, fake::shared_block("#QV--Ticket-0"));
  EXPECT_EQ(qv_req_data_length(block.data()), 0u);
  // Starts at -1 so that the 0 below is known to come from pt_check_ticket; the module's own
  // tickets do not delegate.
  std::int32_t delegation = -1;
  EXPECT_EQ(pt_check_ticket(test_pt(), ticket, acee, &delegation), 1);
  EXPECT_EQ(delegation, 0);
  EXPECT_TRUE(host().log.empty());
}

TEST_F(AceeAfterVerification, AlsoAfterAnExpiredPasswordWasChanged) {
  acct_double::script_logon({1330, 1330});
  acct_double::script_lookup(0, "HOST");
  acct_double::script_change(0);
  make_request({"alice", "old", "new", ""}, 1, REQF_BUILD_ACEE);
  run();
  // Reason 4 comes with return codes of 0, so the sign-on counts as a success and the ACEE is
  // still built.
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 4));
  EXPECT_EQ(fake::state().acee_users.size(), 1u);
  EXPECT_NE(qv_req_data(block.data()), nullptr);
}

TEST_F(AceeAfterVerification, NoAceeOnARefusalOrWithoutTheFlag) {
  struct Case {
    const char* name;
    std::vector<int> logons;
    unsigned flags;
  } cases[] = {{"refused", {1326, 1326}, REQF_BUILD_ACEE}, {"no flag 0x04", {0}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left in the account double, so each case meets only its own
    // script.
    acct_double::reset();
    acct_double::script_logon(c.logons);
    acct_double::script_lookup(0, "HOST");
    make_request({"alice", "pw", "", ""}, 1, c.flags);
    run();
    EXPECT_TRUE(fake::state().acee_users.empty());
    EXPECT_EQ(qv_req_acee(block.data()), nullptr);
    EXPECT_EQ(qv_req_data(block.data()), nullptr);
  }
}

TEST_F(AceeAfterVerification, ModeZeroBuildsNothing) {
  test_pt().settings.mode = PT_MODE_DISABLED;
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", ""}, 1, REQF_BUILD_ACEE);
  run();
  // Turning passtokens off does not touch the password sign-on itself; it succeeds and only the
  // ACEE and ticket are missing.
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  EXPECT_TRUE(fake::state().acee_users.empty());
  EXPECT_EQ(qv_req_acee(block.data()), nullptr);
  EXPECT_EQ(qv_req_data(block.data()), nullptr);
  // SetUp has already called pt_init, so a null here also shows that the ticket table's block is
  // not created until a ticket is needed.
  EXPECT_EQ(fake::shared_block("#QV--Ticket-0"), nullptr);
}

// ACEE services of hosts that get the user wrong.
qv_word acee_of_another_user(const char*, const char* group, void** acee, qv_word, qv_word) {
  *acee = fake::make_acee("mallory", group);
  // The service reports success, so the wrong user can be found only by reading the ACEE it
  // returned.
  return 0;
}
// A user length byte beyond the 8-byte field: reading it would run into the group.
qv_word acee_length_beyond_field(const char* user, const char* group, void** acee, qv_word,
                                 qv_word) {
  *acee = fake::make_acee_raw(12, user, 5, group);
  // The name itself is right and only its length is wrong, so comparing the name alone would
  // accept this ACEE.
  return 0;
}
// The out pointer is never written, so a return of 0 cannot be taken as proof that there is an
// ACEE.
qv_word success_without_acee(const char*, const char*, void**, qv_word, qv_word) { return 0; }

// failed-ACEE cases: an ACEE the host cannot build, a host that asks for one
// but offers no service to build it, or one whose ACEE is not for the verified
// user (cut, another name, a length the field cannot hold, none at all): the
// success stands, with no ACEE, no ticket, status 3 and one log line that says
// which.
TEST_F(AceeAfterVerification, AnAceeNotBuiltIsLoggedAndTheSuccessStands) {
  // Read before the loop, which puts a different service into the facility's slot for each case.
  const qv_word fake_service = services_.slot[QV_SVC_CREATE_ACEE];
  struct Case {
    const char* name;
    qv_word service;
    const char* user;
    const char* logged;
  } cases[] = {
      {"the host refuses", fake_service, "alice", "Failed to allocate ACEE (1234)"},
      {"no ACEE service", 0, "alice", "Failed to allocate ACEE (the host offers no ACEE service)"},
      // The fake host, like a careless one, cuts a user to the field's 8 bytes.
      {"the host cuts the user", fake_service, "abcdefghi",
       "Failed to allocate ACEE (the host's ACEE names \"abcdefgh\", length 8, not "
       "\"abcdefghi\")"},
      {"the host names another user", reinterpret_cast<qv_word>(&acee_of_another_user), "alice",
       "Failed to allocate ACEE (the host's ACEE names \"mallory\", length 7, not \"alice\")"},
      {"a user length beyond the field", reinterpret_cast<qv_word>(&acee_length_beyond_field),
       "alice",
       "Failed to allocate ACEE (the host's ACEE names \"alice\", length 12, not \"alice\")"},
      {"success without an ACEE", reinterpret_cast<qv_word>(&success_without_acee), "alice",
       "Failed to allocate ACEE (the host reported success but gave no ACEE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().log.clear();
    // Only the first case makes the fake service fail, and its 1234 must reappear in the log line;
    // 0 lets the service succeed in the others.
    fake::state().acee_error = std::strcmp(c.name, "the host refuses") == 0 ? 1234 : 0;
    test_pt().services.slot[QV_SVC_CREATE_ACEE] = c.service;
    acct_double::reset();
    acct_double::script_logon({0});
    // For "abcdefghi" the fake ACEE keeps only "abcdefgh". Accepting it would let the nine-letter
    // user act as a different, eight-letter one.
    make_request({c.user, "secret", "", ""}, 1, REQF_BUILD_ACEE);
    run();
    EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
    ASSERT_EQ(host().log.size(), 1u);
    EXPECT_EQ(host().log[0].number, 1021);
    EXPECT_EQ(host().log[0].severity, 8);
    EXPECT_EQ(host().log[0].text, c.logged);
    EXPECT_EQ(g_status, 3);
    // A rejected ACEE must not reach the host, even where the service did return one.
    EXPECT_EQ(qv_req_acee(block.data()), nullptr);
    EXPECT_EQ(qv_req_data(block.data()), nullptr);
    EXPECT_EQ(fake::shared_block("#QV--Ticket-0"), nullptr);
  }
}

TEST_F(AceeAfterVerification, WithoutAKeyNoAceeOrTicketIsBuilt) {
  // SetUp started the facility with a key, so it is reset, and pt_init and the mode have to follow
  // again.
  reset_without_builtin_key();
  ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
  test_pt().settings.mode = PT_MODE_SELF;
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", ""}, 1, REQF_BUILD_ACEE);
  run();
  // A missing key refuses passtoken requests, but a password sign-on still succeeds, just without
  // an ACEE.
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  EXPECT_TRUE(fake::state().acee_users.empty());
  EXPECT_EQ(qv_req_acee(block.data()), nullptr);
  EXPECT_EQ(fake::shared_block("#QV--Ticket-0"), nullptr);
}

// The whole life: password sign-on with 0x04, generation, a sign-on by the
// passtoken, expiry, release.
TEST_F(AceeAfterVerification, LifeCycle) {
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", "STAFF"}, 1, REQF_BUILD_ACEE);
  run();
  void* acee = qv_req_acee(block.data());
  void* ticket = qv_req_data(block.data());

  make_request({"alice", "", "", ""}, REQ_KIND_GENERATE);
  qv_req_set_acee(block.data(), acee);
  qv_req_set_data(block.data(), ticket);
  run();
  ASSERT_TRUE(CodesAre(codes(), 0, 0, 0));
  // Taken directly and not booked for TearDown, because the release at the end frees it.
  char* text = static_cast<char*>(qv_req_data(block.data()));
  ASSERT_NE(text, nullptr);
  const std::string token(text, 47);

  for (std::int64_t age : {30, 61}) {
    SCOPED_TRACE(age);
    const std::int64_t saved = g_clock;
    g_clock += age;
    make_request({"alice", "", "", ""}, 1, REQF_PASSTOKEN);
    // The handed-out memory itself is presented, so verification must neither free nor change it:
    // the second turn and the release use it again.
    qv_req_set_data(block.data(), text);
    qv_req_set_data_length(block.data(), 47);
    run();
    if (age <= 60) {
      EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
    } else {
      EXPECT_TRUE(CodesAre(codes(), 8, 104, 8));
    }
    // Without going back, the second turn would see an age of 30 + 61 = 91 seconds instead of 61.
    g_clock = saved;
  }

  make_request({"alice", "", "", ""}, REQ_KIND_RELEASE);
  qv_req_set_data(block.data(), text);
  qv_req_set_data_length(block.data(), 47);
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  // The one logon is the password sign-on at the start; neither turn with the passtoken reached
  // the account layer.
  EXPECT_EQ(acct_double::calls_of(Op::logon).size(), 1u);
}

}  // namespace
}  // namespace pt_request
