// SPDX-License-Identifier: Apache-2.0
// Generation and release of passtokens through the request entry.
#include "tests/passtoken/test_facility.h"
#include "passtoken_fixture.h"

#include <cstring>

namespace pt_request {
namespace {

// Sends generation and release requests through run() and checks the codes, the data pointer and
// length, the status and the log they leave. A generation normally presents an ACEE together with
// a ticket that ticket_for made for that same ACEE, and on success the token text replaces the
// ticket in the request's data field. handed_out() copies that text and books the pointer for
// TearDown to free, so a test that gives the text to a release request must fetch the pointer
// itself. Where the module leaves a request alone, HOST_CODES still stand in the block.
class Generate : public PasstokenRequestTest {
 protected:
  // A generation request for user and group, presenting acee and ticket.
  void request(const char* user, const char* group, void* acee, void* ticket) {
    make_request({user, "", "", group}, REQ_KIND_GENERATE);
    qv_req_set_acee(block.data(), acee);
    // The ticket goes into the same field the token text comes back in, so a null data pointer
    // after a refusal means the ticket was cleared as well.
    qv_req_set_data(block.data(), ticket);
  }
};

TEST_F(Generate, OwnUserGetsATokenForTheAceeGroup) {
  void* acee = fake::make_acee("alice", "STAFF");
  request("alice", "OTHER", acee, ticket_for(acee));
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  EXPECT_EQ(qv_req_data_length(block.data()), 47u);
  const std::string token = handed_out();
  ASSERT_EQ(token.size(), 47u);
  // The head is 14 characters: "QV-1:" takes 5, the group padded with plus signs to its fixed 8
  // comes next, then a colon.
  EXPECT_EQ(token.substr(0, 14), "QV-1:STAFF+++:");
  std::string group;
  // Both this and the flag inside verify() start at -1, so the 0 expected below must have been
  // written by pt_check_token.
  int other = -1;
  EXPECT_EQ(verify(token, "alice", &group, &other), 0);
  EXPECT_EQ(group, "STAFF");
  EXPECT_EQ(other, 0);
  EXPECT_EQ(g_status, 0);
  EXPECT_TRUE(host().log.empty());
  EXPECT_TRUE(acct_double::calls().empty());
}

TEST_F(Generate, OwnUserAlwaysGetsTheAceeGroup) {
  // "*ALL" included: the own-user rule comes before it.
  const char* groups[] = {"*ALL", "*all", "", " OPS", "\x80OPS", "OPS"};
  for (const char* g : groups) {
    SCOPED_TRACE(g);
    void* acee = fake::make_acee("alice", "STAFF");
    request("alice", g, acee, ticket_for(acee));
    run();
    EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
    // Position 5 is the first character after "QV-1:". If no token was handed out the string is
    // empty and substr throws, so a missing token fails the test too.
    EXPECT_EQ(handed_out().substr(5, 8), "STAFF+++");
  }
}

TEST_F(Generate, AceeGroupLongerThanEightIsCutInTheAcee) {
  // The raw ACEE gives its group a length of 12, more than the 8 bytes a token's group field can
  // hold.
  void* acee = fake::make_acee_raw(5, "alice", 12, "LONGGROUPNAME");
  request("alice", "", acee, ticket_for(acee));
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  // The run corrects the length byte in the host's own ACEE from 12 to 8, so this block is changed
  // by a generation request.
  EXPECT_EQ(static_cast<std::uint8_t*>(acee)[QV_ACEE_GROUP_LENGTH_OFFSET], 8);
  EXPECT_EQ(handed_out().substr(5, 8), "LONGGROU");
}

TEST_F(Generate, TheUserIdMustMatchInLengthAndBytes) {
  struct Case {
    const char* user;
  } cases[] = {{"alic"}, {"alicex"}, {"Alice"}, {"bob"}};
  // "alic" and "alicex" would pass a comparison that stopped at the shorter name, and "Alice" one
  // that ignored case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    void* acee = fake::make_acee("alice", "STAFF");
    request(c.user, "OPS", acee, ticket_for(acee));
    run();
    // Tickets of this module never delegate: someone else's token is refused.
    EXPECT_TRUE(CodesAre(codes(), 8, 104, 0));
    EXPECT_EQ(qv_req_data(block.data()), nullptr);
  }
}

TEST_F(Generate, ForAnotherUserWithTheModulesOwnTicketIsRefused) {
  // Sign on with a password and flag 0x04: the module builds the ACEE and ticket.
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", "STAFF"}, 1, REQF_BUILD_ACEE);
  run();
  ASSERT_TRUE(CodesAre(codes(), 0, 0, 0));
  // Both pointers are fetched before the next request is built, because they are the only hold the
  // test has on the ACEE and ticket the module made.
  void* acee = qv_req_acee(block.data());
  void* ticket = qv_req_data(block.data());
  ASSERT_NE(acee, nullptr);
  ASSERT_NE(ticket, nullptr);

  // The group is the one in the ACEE, so the user is the only thing that can cause the refusal.
  request("bob", "STAFF", acee, ticket);
  run();
  EXPECT_TRUE(CodesAre(codes(), 8, 104, 0));
  EXPECT_EQ(qv_req_data(block.data()), nullptr);
  EXPECT_EQ(qv_req_data_length(block.data()), 0u);
  EXPECT_TRUE(host().log.empty());

  // The same ticket still serves its own user.
  request("alice", "", acee, ticket);
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  EXPECT_EQ(handed_out().substr(5, 8), "STAFF+++");
}

TEST_F(Generate, ForAnotherUserWithADelegatingTicket) {
  struct Case {
    const char* group;
    const char* field;
  } cases[] = {{"*all", "++++++++"},  // "*ALL" in any case means no group
               {"*ALL", "++++++++"},
               {"OPS", "OPS+++++"},
               {"", "STAFF+++"},       // no group: the ACEE's
               {" OPS", "STAFF+++"},   // starts with a blank
               {"\xE9t\xE9", "STAFF+++"}};  // a byte from 0x80 counts as below a blank
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    void* acee = fake::make_acee("admin", "STAFF");
    // The delegation value 1 is what lets admin's ticket make a token for bob; with the default 0
    // the same request ends in 8, 104, 0.
    request("bob", c.group, acee, ticket_for(acee, 1));
    run();
    EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
    const std::string token = handed_out();
    EXPECT_EQ(token.substr(5, 8), c.field);
    int other = -1;
    EXPECT_EQ(verify(token, "bob", nullptr, &other), 0);
    EXPECT_EQ(other, 1);
    // The token is bound to the user it was made for, not to the one who asked for it, so admin
    // gets the mismatch result 16.
    EXPECT_EQ(verify(token, "admin"), 16);
  }
}

TEST_F(Generate, WithoutATicket) {
  void* acee = fake::make_acee("alice", "STAFF");
  // A null ticket is refused with reason 1 and no pause, unlike a ticket that is present but does
  // not check, which gives reason 2 after a pause.
  request("alice", "", acee, nullptr);
  run();
  EXPECT_TRUE(CodesAre(codes(), 12, 30, 1));
  EXPECT_TRUE(g_pauses.empty());
  EXPECT_TRUE(host().log.empty());
}

TEST_F(Generate, WithATicketThatDoesNotCheckPausesTwoSeconds) {
  void* acee = fake::make_acee("alice", "STAFF");
  void* ticket = ticket_for(acee);
  struct Case {
    const char* name;
    void* acee;
  } cases[] = {{"another ACEE", fake::make_acee("alice", "STAFF")}, {"no ACEE", nullptr}};
  // The other ACEE carries the same user and group, so its refusal shows that a ticket belongs to
  // one ACEE block and not to the names in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_pauses.clear();
    request("alice", "", c.acee, ticket);
    run();
    EXPECT_TRUE(CodesAre(codes(), 12, 30, 2));
    // record_pause stands in for the real sleep and notes the milliseconds, so this proves exactly
    // one pause per refusal without waiting. The list is cleared for each case to keep that count
    // true.
    EXPECT_EQ(g_pauses, std::vector<unsigned>{2000});
    EXPECT_EQ(qv_req_data(block.data()), nullptr);
    EXPECT_TRUE(host().log.empty());
  }
}

TEST_F(Generate, AReusedSlotNoLongerServesItsEarlierHolder) {
  std::vector<void*> acees;
  std::vector<void*> tickets;
  for (int i = 0; i < 65; ++i) {
    // Each ticket is made one second after the one before, so no two have the same age when a slot
    // has to be reused.
    g_clock += 1;
    acees.push_back(fake::make_acee("u" + std::to_string(i), "G"));
    tickets.push_back(ticket_for(acees.back()));
  }
  // The 65th ticket took slot 1 from the second one.
  request("u1", "", acees[1], tickets[1]);
  run();
  EXPECT_TRUE(CodesAre(codes(), 12, 30, 2));
  request("u64", "", acees[64], tickets[64]);
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  // Called only to book the text for TearDown to free; the returned copy is not needed.
  handed_out();
}

// The mended fault: when no token can be built the request is not reported as
// a success; the host's codes stand and the status carries the reason.
TEST_F(Generate, ATokenThatCannotBeBuiltKeepsTheHostsCodes) {
  struct Case {
    const char* name;
    bool fail_text;
    int (*sha1)(const void*, std::uint32_t, std::uint8_t*);
    int status;
  } cases[] = {
      {"no memory for the text", true, nullptr, 11},
      {"digest not computable", false,
       [](const void*, std::uint32_t, std::uint8_t*) { return 9; }, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* acee = fake::make_acee("alice", "STAFF");
    request("alice", "", acee, ticket_for(acee));
    // The failures are set after request() has made the ticket, so the failing allocation is the
    // one for the token text.
    if (c.fail_text) plat_test_fail_alloc(1);  // the ticket check allocates nothing
    pt_test_set_sha1(c.sha1);
    run();
    // Both failures are lifted before the checks, so the next case can make its ACEE and ticket
    // normally.
    plat_test_fail_alloc(0);
    pt_test_set_sha1(nullptr);
    EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
    EXPECT_EQ(qv_req_data(block.data()), nullptr);
    EXPECT_EQ(qv_req_data_length(block.data()), 0u);
    // The codes are the same in both cases; only the status, 11 or 20, tells the two causes apart.
    EXPECT_EQ(g_status, c.status);
  }
}

// A group no token can carry gets no token: the host's codes stand, and the
// log says why.
TEST_F(Generate, AGroupNoTokenCanCarryIsRefusedAndLogged) {
  // A plus sign is the padding of the group field, so a group holding one could not be read back
  // reliably. The others hold a blank, 0x7F or bytes from 0x80.
  const char* groups[] = {"OP+S", "+OPS", "OP S", "OP\x7f", "OP\xc3\xa9"};
  for (const char* g : groups) {
    SCOPED_TRACE(g);
    host().log.clear();
    void* acee = fake::make_acee("alice", g);
    request("alice", "", acee, ticket_for(acee));
    run();
    EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
    EXPECT_EQ(qv_req_data(block.data()), nullptr);
    EXPECT_EQ(qv_req_data_length(block.data()), 0u);
    EXPECT_EQ(g_status, 6);
    ASSERT_EQ(host().log.size(), 1u);
    EXPECT_EQ(host().log[0].number, 1021);
    EXPECT_EQ(host().log[0].severity, 8);
    // rfind with position 0 can match only at the start, so this checks the beginning of the line
    // and leaves the rest open.
    EXPECT_EQ(host().log[0].text.rfind("Passtoken not made: group \"", 0), 0u) << host().log[0].text;
  }
}

// With passtokens on but no key in force, every passtoken request is left as
// when passtokens are off, and each says why in the log.
TEST_F(Generate, WithoutAKeyNoPasstokenRequestIsServed) {
  void* acee = fake::make_acee("alice", "STAFF");
  void* ticket = ticket_for(acee);
  // Ticket and token have to be made while the test key is in force, since token_for expects
  // success.
  const std::string token = token_for("alice", "STAFF");
  reset_without_builtin_key();
  // pt_init succeeds without a key too; the lack of one shows only when a passtoken request
  // arrives.
  ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
  test_pt().settings.mode = PT_MODE_SELF;
  struct Case {
    const char* name;
    unsigned kind, flags;
    const void* data;
    unsigned length;
  } cases[] = {
      {"generation", REQ_KIND_GENERATE, 0, ticket, 0},
      {"release", REQ_KIND_RELEASE, 0, token.c_str(), 47},
      {"verification", 1, REQF_PASSTOKEN, token.c_str(), 47},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host().log.clear();
    make_request({"alice", "", "", ""}, c.kind, c.flags);
    qv_req_set_acee(block.data(), acee);
    qv_req_set_data(block.data(), c.data);
    qv_req_set_data_length(block.data(), c.length);
    run();
    EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
    // The release case presents the buffer of a std::string, which must never reach plat_free, so
    // the unchanged pointer matters here.
    EXPECT_EQ(qv_req_data(block.data()), c.data);
    EXPECT_EQ(g_status, 5);
    ASSERT_EQ(host().log.size(), 1u);
    EXPECT_EQ(host().log[0].severity, 8);
    EXPECT_EQ(host().log[0].text, "Passtoken request refused: no passtoken key is in force");
  }
}

TEST_F(Generate, ModeZeroLeavesTheRequestAlone) {
  test_pt().settings.mode = PT_MODE_DISABLED;
  void* acee = fake::make_acee("alice", "STAFF");
  void* ticket = ticket_for(acee);
  // ticket_for has already taken the lock. Both counters are zeroed together, so the 0 below
  // speaks for the request alone and TearDown's comparison still holds.
  fake::state().lock_calls = fake::state().unlock_calls = 0;
  request("alice", "", acee, ticket);
  run();
  EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
  EXPECT_EQ(qv_req_data(block.data()), ticket);
  EXPECT_EQ(fake::state().lock_calls, 0);
}

class Release : public PasstokenRequestTest {};

TEST_F(Release, FreesAGeneratedText) {
  void* acee = fake::make_acee("alice", "STAFF");
  make_request({"alice", "", "", ""}, REQ_KIND_GENERATE);
  qv_req_set_acee(block.data(), acee);
  qv_req_set_data(block.data(), ticket_for(acee));
  run();
  ASSERT_TRUE(CodesAre(codes(), 0, 0, 0));
  // Read directly and not through handed_out(), because the release below frees the text and
  // TearDown would free it again.
  void* text = qv_req_data(block.data());

  make_request({"alice", "", "", ""}, REQ_KIND_RELEASE);
  qv_req_set_data(block.data(), text);
  qv_req_set_data_length(block.data(), 47);
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  // The request no longer points at freed memory, so releasing it again is harmless.
  EXPECT_EQ(qv_req_data(block.data()), nullptr);
  EXPECT_EQ(qv_req_data_length(block.data()), 0u);
  // A null pointer with length 0 is answered with success, whereas a live pointer with length 0 is
  // left to the host, as the next test shows.
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
}

TEST_F(Release, AnythingButALengthOf47IsLeftAlone) {
  for (unsigned length : {0u, 46u, 48u}) {
    SCOPED_TRACE(length);
    // The text lies on the stack, so a module that freed it for a wrong length would corrupt the
    // heap. 46 and 48 are the nearest lengths on either side of 47.
    char text[64] = "QV-1:";
    make_request({"alice", "", "", ""}, REQ_KIND_RELEASE);
    qv_req_set_data(block.data(), text);
    qv_req_set_data_length(block.data(), length);
    run();
    EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
    EXPECT_EQ(qv_req_data(block.data()), text);
  }
}

TEST_F(Release, ModeZeroFreesNothing) {
  test_pt().settings.mode = PT_MODE_DISABLED;
  char text[48] = "QV-1:";
  make_request({"alice", "", "", ""}, REQ_KIND_RELEASE);
  qv_req_set_data(block.data(), text);
  // The length is the right one, so only the mode keeps this stack buffer from being freed.
  qv_req_set_data_length(block.data(), 47);
  run();
  EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
  EXPECT_EQ(qv_req_data(block.data()), text);
}

}  // namespace
}  // namespace pt_request
