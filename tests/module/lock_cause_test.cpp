// SPDX-License-Identifier: Apache-2.0
// esm_init while another process of the instance holds the facility's lock
// and never lets it go: each step that needs the lock says it was the lock,
// with the service's result, never "no memory"; the host's store names the
// process that holds it and for how long.
#include "tests/passtoken/test_facility.h"
#include "module_fixture.h"

#include "store/store.h"

#include <ctime>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string day_after_tomorrow() {
  const std::time_t t = std::time(nullptr) + 2 * 86400;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT00:00:00Z", &utc);
  return text;
}

const char lock_refused[] =
    "the lock \"#SPT\"/\"Ticket\" could not be taken (result 1: held too long, or damaged)";

struct Case {
  const char* what;
  std::string ini;
  int result;                 // esm_init's
  std::string line;           // the 1010 8 line naming the lock
};

class HeldLock : public ModuleFixture {
 protected:
  void TearDown() override {
    release_holder();
    qvhost::store_test_set_lock_wait(0);
    ModuleFixture::TearDown();
  }

  // A second process takes the lock through the host's store and keeps it
  // until told to go; returns once it holds it.
  void hold_lock_elsewhere() {
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      close(held[0]);
      close(go[1]);
      char c = 'l';
      if (host->lock("#SPT", "Ticket", 6) != 0) c = 'x';
      if (write(held[1], &c, 1) != 1) _exit(10);
      if (read(go[0], &c, 1) < 0) _exit(11);  // returns when the parent closes its end
      host->unlock("#SPT", "Ticket", 6);
      _exit(0);
    }
    close(held[1]);
    close(go[0]);
    release = go[1];
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    close(held[0]);
    ASSERT_EQ(c, 'l') << "the second process could not take the lock";
  }

  void release_holder() {
    if (holder <= 0) return;
    close(release);
    int status = 0;
    waitpid(holder, &status, 0);
    holder = -1;
  }

  pid_t holder = -1;
  int release = -1;
};

TEST_F(HeldLock, EachStepThatNeedsTheLockNamesItAndTheHolder) {
  const std::string secret = "Enable = self\nSecret = a key for the lock test\n";
  const Case cases[] = {
      {"the key", "[Passtoken]\n" + secret, 0,
       std::string("Passtoken key not installed yet: ") + lock_refused +
           "; the first request that can take the lock installs it"},
      {"the previous key",
       "[Passtoken]\n" + secret + "PreviousSecret = the key before it\nPreviousUntil = " +
           day_after_tomorrow() + "\n",
       0, std::string("Previous passtoken key not installed yet: ") + lock_refused +
              "; the first request that can take the lock installs it"},
      {"the used-token record", "[Passtoken]\n" + secret + "OneTime = yes\n", 3,
       std::string("Could not open the used-passtoken record: ") +
           lock_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    release_holder();
    log.clear();
    configure(c.ini);
    qvhost::store_test_set_lock_wait(200);
    hold_lock_elsewhere();
    EXPECT_EQ(init(), c.result);
    EXPECT_TRUE(log.contains(1010, 8, c.line));
    for (const auto& e : log.entries())
      EXPECT_EQ(e.text.find("no memory"), std::string::npos) << e.text;
    if (c.result == 0) {
      EXPECT_FALSE(pt_has_key(test_pt()));
    }
    const std::string why = host->take_service_error();
    EXPECT_NE(why.find("held by process " + std::to_string(holder) + " for "), std::string::npos)
        << why;
    EXPECT_NE(why.find("not released within 0.2 seconds"), std::string::npos) << why;
  }
}

// A key that the lock kept from being installed at start is not lost: the
// first request that can take the lock installs it, and says so once; until
// then nothing is served on a facility without its key.
TEST_F(HeldLock, TheKeyComesBackAtTheFirstRequestThatCanTakeTheLock) {
  configure("[Passtoken]\nEnable = self\nSecret = the key that waited\n");
  qvhost::store_test_set_lock_wait(200);
  hold_lock_elsewhere();
  ASSERT_EQ(init(), 0);
  EXPECT_FALSE(pt_has_key(test_pt()));
  std::string token = "QV-1:OPS+++++:" + std::string(32, 'A') + ":";
  ASSERT_EQ(token.size(), 47u);
  auto verify = [&] {
    qvhost::RequestSetup setup;
    setup.flags = REQF_PASSTOKEN;
    setup.user = "alice";
    setup.data = token.data();
    setup.data_length = 47;
    auto request = host->make_request(setup);
    module->request(*request);
    return request->codes();
  };
  // Still held: the request is refused as without a key.
  log.clear();
  EXPECT_FALSE(verify().decided());
  EXPECT_TRUE(log.contains(1021, 8, "Passtoken request refused: no passtoken key is in force"));
  EXPECT_FALSE(pt_has_key(test_pt()));

  release_holder();
  log.clear();
  const qvhost::Codes checked = verify();
  EXPECT_TRUE(checked.decided());
  // Checked, and refused for what it is: its stamp of 0 is long expired.
  EXPECT_EQ(checked.esm_rc, 104);
  EXPECT_EQ(checked.reason, 8);
  EXPECT_TRUE(pt_has_key(test_pt()));
  EXPECT_EQ(installed_key(), "the key that waited");
  const char installed[] = "Passtoken key installed: the host's lock could be taken at last";
  EXPECT_TRUE(log.contains(1001, 0, installed));
  log.clear();
  verify();
  EXPECT_FALSE(log.contains(1001, 0, installed)) << "told once";
}

}  // namespace
