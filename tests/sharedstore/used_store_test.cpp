// SPDX-License-Identifier: Apache-2.0
// The shared used-token store against a real redis-server of the test's own
// (and against fake stores on a socket that answer what no store would).
#include "sharedstore/used_store.h"

#include "redis_server.h"

#include "platform/clock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Key = std::array<std::uint8_t, SS_CLAIM_KEY_BYTES>;

// A claim key of its own for each call, as distinct tokens give.
Key fresh_key() {
  // Atomic because threads of one test make keys at the same time. The counter tells calls of one
  // process apart, the pid tells forked processes apart (they inherit the same counter), and the
  // time tells runs apart.
  static std::atomic<std::uint32_t> counter{0};
  Key key{};
  const std::uint32_t n = counter.fetch_add(1);
  const auto pid = static_cast<std::uint32_t>(getpid());
  // Bytes 0-3 hold the counter, 4-7 the pid, 8-15 the time; the rest stay zero.
  std::memcpy(key.data(), &n, sizeof n);
  std::memcpy(key.data() + 4, &pid, sizeof pid);
  const std::int64_t now = plat_now();
  std::memcpy(key.data() + 8, &now, sizeof now);
  return key;
}

// The clock counts whole seconds, so this moves in steps of 1000.
std::int64_t now_ms() { return plat_now() * 1000; }

// A token made a second ago, alive for another minute.
struct Token {
  Key key = fresh_key();
  // In seconds, while the end below is in milliseconds. One second back is well after the epoch
  // age() sets, 100 seconds back, so the token is not refused as older than the store.
  std::int64_t made = plat_now() - 1;
  std::int64_t expires_ms = (plat_now() + 60) * 1000;
};

// An ASSERT here ends this helper only, not the calling test. The config is a copy, so a caller's
// settings keep their own address; the pointer set into it is good until this call returns.
void open_store(SsStore* store, const std::string& address, SsConfig config = {}) {
  config.address = address.c_str();
  SsCause cause;
  ASSERT_EQ(ss_open(config, store, &cause), SS_OPEN_OK) << cause.text;
}

// Claims on a connection the test names, so it can look at that connection afterwards; ss_claim()
// takes none and uses the calling thread's own.
int claim(const SsStore& store, SsConnection* connection, const Token& token,
          SsCause* cause = nullptr) {
  return ss_claim_on(store, connection, token.key.data(), token.key.size(), token.made,
                     token.expires_ms, cause);
}

// A store in use for a while: its epoch lies in the past, as it does for
// every store but one just started.
void age(const RedisServer& server, const char* prefix = SS_PREFIX_DEFAULT) {
  // Without this the first claim would set the epoch to the present, and a token made a second ago
  // would be refused. command() selects no database, so this reaches database 0 only.
  ASSERT_EQ(server.command({"SET", std::string(prefix) + "epoch",
                            std::to_string(plat_now() - 100)}),
            "OK");
}

class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  // Each test gets a server of its own, already aged. If an ASSERT fails here, gtest does not run
  // the test body.
  void SetUp() override {
    const std::string why = server_.start();
    ASSERT_EQ(why, "") << why;
    age(server_);
  }
  std::string address() const {
    return GetParam() ? server_.unix_address() : server_.tcp_address();
  }
  RedisServer server_;
};

// Runs each StoreTest twice: false gives "tcp", true gives "unix".
INSTANTIATE_TEST_SUITE_P(Socket, StoreTest, ::testing::Bool(),
                         [](const auto& instance) { return instance.param ? "unix" : "tcp"; });

// The verdict must come from the store and not from anything kept on a connection: the same token
// is offered again on the first connection, on a second, on the thread's own and from another
// process.
TEST_P(StoreTest, FirstClaimAcceptedSecondRefusedOnEveryConnection) {
  SsStore store;
  open_store(&store, address());
  const Token token;
  SsConnection first;
  SsConnection second;
  SsCause cause;
  EXPECT_EQ(claim(store, &first, token, &cause), SS_CLAIM_ACCEPTED) << cause.text;
  EXPECT_EQ(claim(store, &first, token, &cause), SS_CLAIM_USED);
  EXPECT_NE(std::strstr(cause.text, "already"), nullptr) << cause.text;
  EXPECT_EQ(claim(store, &second, token), SS_CLAIM_USED);
  EXPECT_EQ(ss_claim(store, token.key.data(), token.key.size(), token.made, token.expires_ms,
                     nullptr),
            SS_CLAIM_USED);

  // Another process, with a store of its own opened from the same settings.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child hands back its verdict as its exit status, with 10 for a store that would not open.
  // It leaves by _exit() so that it does not run the fixture's destructor, which would stop the
  // parent's server.
  if (child == 0) {
    SsStore own;
    SsConfig config;
    const std::string where = address();
    config.address = where.c_str();
    if (ss_open(config, &own, nullptr) != SS_OPEN_OK) _exit(10);
    SsConnection connection;
    _exit(claim(own, &connection, token));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Checked first, since the exit status means something only when the child ended by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), SS_CLAIM_USED);
}

TEST_P(StoreTest, StoreHoldsOnlyThePrefixedKeyUntilTheTokensEndAndTheSlack) {
  SsStore store;
  SsConfig config;
  config.prefix = "fleet7:";
  open_store(&store, address(), config);
  // The epoch lies under the prefix as well, so the default one that SetUp() aged does not count
  // for this store.
  age(server_, "fleet7:");
  const Token token;
  SsConnection connection;
  ASSERT_EQ(claim(store, &connection, token), SS_CLAIM_ACCEPTED);

  // Two digits a byte and one NUL. Each snprintf() writes three characters at 2 * i, and the next
  // one overwrites the NUL.
  char hex[2 * SS_CLAIM_KEY_BYTES + 1];
  for (std::size_t i = 0; i < token.key.size(); ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", token.key[i]);
  }
  const std::string name = std::string("fleet7:") + hex;
  const std::string keys = server_.command({"KEYS", "fleet7:*"});
  // KEYS promises no order, so both are accepted; a third key would fail either comparison.
  EXPECT_TRUE(keys == "fleet7:epoch\n" + name || keys == name + "\nfleet7:epoch") << keys;
  EXPECT_EQ(server_.command({"GET", name}), "1");
  // PEXPIRETIME gives the absolute end in milliseconds, so the check does not depend on how long
  // the test took.
  EXPECT_EQ(server_.command({"PEXPIRETIME", name}),
            std::to_string(token.expires_ms + SS_EXPIRY_SLACK_MS));
  EXPECT_EQ(server_.command({"TTL", "fleet7:epoch"}), "-1");  // the epoch never expires
}

TEST_P(StoreTest, EachThreadClaimsOnAConnectionOfItsOwnKeptForItsNextClaims) {
  SsStore store;
  open_store(&store, address());
  // Reads one number out of the INFO text; stoi() stops at the line end after it.
  auto clients = [this] {
    const std::string info = server_.command({"INFO", "clients"});
    const auto at = info.find("connected_clients:");
    return std::stoi(info.substr(at + std::strlen("connected_clients:")));
  };
  const int before = clients();  // the query's own connection
  constexpr int kThreads = 4;
  // Both barriers count the main thread too. The first opens when each thread has made its claims;
  // the second holds the threads, and so their connections, until the main thread has counted
  // them.
  std::barrier claimed(kThreads + 1);
  std::barrier counted(kThreads + 1);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        const Token token;
        if (ss_claim(store, token.key.data(), token.key.size(), token.made, token.expires_ms,
                     nullptr) == SS_CLAIM_ACCEPTED) {
          ++accepted;
        }
      }
      claimed.arrive_and_wait();
      counted.arrive_and_wait();
    });
  }
  claimed.arrive_and_wait();
  // The query's own connection is in both counts and cancels out. Three claims on each of 4
  // threads add 4 clients, not 12, so the connection is kept between claims.
  EXPECT_EQ(clients(), before + kThreads);
  counted.arrive_and_wait();
  for (auto& t : threads) t.join();
  // Each claim had a token of its own, so none of the 12 may be refused.
  EXPECT_EQ(accepted.load(), 3 * kThreads);
}

TEST_P(StoreTest, EightProcessesPresentingOneKeyHaveOneWinnerInEveryRound) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 200;
  SsStore store;
  open_store(&store, address());
  // The parent's own thread connection first: the children must not speak
  // on it after the fork.
  const Token warm;
  ASSERT_EQ(ss_claim(store, warm.key.data(), warm.key.size(), warm.made, warm.expires_ms, nullptr),
            SS_CLAIM_ACCEPTED);

  // Made before the fork, so the children hold the same keys and meet on the same one in each
  // round.
  std::vector<Key> keys(kRounds);
  for (auto& k : keys) k = fresh_key();
  struct Child {
    pid_t pid;
    int go;       // parent writes one byte per round
    int results;  // child writes its result per round
  };
  std::vector<Child> children;
  // Each child has two pipes: one on which it is released round by round, one on which it answers.
  for (int p = 0; p < kProcesses; ++p) {
    int go[2];
    int results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      close(results[0]);
      for (int round = 0; round < kRounds; ++round) {
        char byte;
        // Waits for the parent's byte. Codes 20 and 21 tell a failed read from a failed write in
        // the status the parent prints.
        if (read(go[0], &byte, 1) != 1) _exit(20);
        // Each child works out the times for itself and they may differ between children; the key
        // is what they share and compete for.
        const auto result = static_cast<char>(ss_claim(store, keys[static_cast<std::size_t>(round)].data(),
                                                       SS_CLAIM_KEY_BYTES, plat_now() - 1,
                                                       now_ms() + 60000, nullptr));
        if (write(results[1], &result, 1) != 1) _exit(21);
      }
      _exit(0);
    }
    close(go[0]);
    close(results[1]);
    children.push_back({pid, go[1], results[0]});
  }
  int rounds_with_one_winner = 0;
  int unavailable = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Every child is released before any answer is read: they race.
    for (const auto& c : children) ASSERT_EQ(write(c.go, "g", 1), 1);
    int winners = 0;
    // Reading one answer from each child ends the round, so no child is still busy with this key
    // when the next is released.
    for (const auto& c : children) {
      char result = -1;
      ASSERT_EQ(read(c.results, &result, 1), 1);
      if (result == SS_CLAIM_ACCEPTED) ++winners;
      if (result == SS_CLAIM_UNAVAILABLE) ++unavailable;
    }
    // Exactly one: a round with no winner is as wrong as one with two.
    if (winners == 1) ++rounds_with_one_winner;
  }
  for (const auto& c : children) {
    close(c.go);
    close(c.results);
    int status = 0;
    waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(rounds_with_one_winner, kRounds);
  // A claim that got no verdict would not show in the winner count, so it is ruled out separately.
  EXPECT_EQ(unavailable, 0);
}

// A stopped server keeps its sockets but answers nothing, so the client meets silence and not a
// refusal. That leaves the timeout alone to end the claim.
TEST_P(StoreTest, StoppedStoreIsUnavailableWithinTheTimeoutThenAnswersAgain) {
  SsStore store;
  SsConfig config;
  config.timeout_ms = 150;
  open_store(&store, address(), config);
  SsConnection made_before;
  ASSERT_EQ(claim(store, &made_before, Token{}), SS_CLAIM_ACCEPTED);

  server_.pause();
  // On the connection made before, and on one made while it is stopped (the
  // kernel still completes connections into its backlog).
  SsConnection made_while_stopped;
  for (SsConnection* connection : {&made_before, &made_while_stopped}) {
    SsCause cause;
    const std::int64_t start = ss_monotonic_ms();
    EXPECT_EQ(claim(store, connection, Token{}, &cause), SS_CLAIM_UNAVAILABLE);
    const std::int64_t took = ss_monotonic_ms() - start;
    // The lower bound shows the claim did wait and did not fail at once. The upper one, 250 ms,
    // shows that connecting, sending and any second try share one limit: two waits of 150 ms would
    // take 300.
    EXPECT_GE(took, 140);
    EXPECT_LT(took, 150 + 100) << "the whole call is bounded by the timeout";
    EXPECT_NE(std::strstr(cause.text, "no answer within 150 ms"), nullptr) << cause.text;
    // The connection must be dropped: once resumed, the server may still answer the old claim, and
    // that answer would be read as the next claim's.
    EXPECT_FALSE(connection->connected());
  }
  // The same SsConnection object is used again and has to connect anew, having been dropped above.
  server_.resume();
  EXPECT_EQ(claim(store, &made_before, Token{}), SS_CLAIM_ACCEPTED);
}

TEST_P(StoreTest, KilledStoreIsUnavailableAndReachedAgainOnceRestarted) {
  SsStore store;
  open_store(&store, address());
  SsConnection connection;
  ASSERT_EQ(claim(store, &connection, Token{}), SS_CLAIM_ACCEPTED);

  server_.kill();
  SsCause cause;
  // The connection looks open until it is used, so this claim finds it dead, tries to connect
  // again and reports why that failed.
  EXPECT_EQ(claim(store, &connection, Token{}, &cause), SS_CLAIM_UNAVAILABLE);
  // Nothing listens on the port or on the socket file left behind, which is a refusal; a missing
  // file gives the other text.
  EXPECT_TRUE(std::strstr(cause.text, "Connection refused") != nullptr ||
              std::strstr(cause.text, "No such file") != nullptr)
      << cause.text;
  // The temporary key lives until the whole expression ends, so its data() is good for the call.
  // This claim goes through the thread's own connection.
  EXPECT_EQ(ss_claim(store, fresh_key().data(), SS_CLAIM_KEY_BYTES, plat_now() - 1,
                     now_ms() + 60000, &cause),
            SS_CLAIM_UNAVAILABLE);

  // Same port and socket path, so the store opened above still points at it.
  ASSERT_EQ(server_.restart(), "");
  // A token made after the restarted store's epoch (which its first claim
  // sets to now) is taken, on a connection made anew.
  Token later;
  // Two seconds ahead leaves room for the clock to tick before the claim. With now at 100, made is
  // 102; a claim at 101 sets the epoch to 101, and 102 is still after it.
  later.made = plat_now() + 2;
  EXPECT_EQ(claim(store, &connection, later, &cause), SS_CLAIM_ACCEPTED) << cause.text;
}

TEST_P(StoreTest, ConnectionTheStoreClosedIsMadeAgainWithinTheSameClaim) {
  SsStore store;
  open_store(&store, address());
  SsConnection connection;
  ASSERT_EQ(claim(store, &connection, Token{}), SS_CLAIM_ACCEPTED);
  // The store drops every client, as one restarted or an idle timeout does.
  ASSERT_NE(server_.command({"CLIENT", "KILL", "TYPE", "normal"}), "0");
  Token later;
  later.made = plat_now() + 2;
  SsCause cause;
  // Unlike with a killed server, a new connection succeeds here, so the caller sees an accepted
  // claim and no error in between.
  EXPECT_EQ(claim(store, &connection, later, &cause), SS_CLAIM_ACCEPTED) << cause.text;
}

TEST_P(StoreTest, RestartedEmptyStoreRefusesTokensMadeBeforeItsNewEpoch) {
  SsStore store;
  open_store(&store, address());
  SsConnection connection;
  // Made a second before now, so it lies before the epoch a restarted store will be given.
  const Token used;
  ASSERT_EQ(claim(store, &connection, used), SS_CLAIM_ACCEPTED);

  ASSERT_EQ(server_.restart(), "");  // nothing persisted: the claim is gone
  SsCause cause;
  // The record of the first use went with the restart, so the store cannot say "used". The refusal
  // rests on the epoch alone, which this claim has just set; without it the token would be taken a
  // second time.
  EXPECT_EQ(claim(store, &connection, used, &cause), SS_CLAIM_BEFORE_STORE) << cause.text;
  // Offered again to show that the refused claim left nothing behind that changes the verdict.
  EXPECT_EQ(claim(store, &connection, used, &cause), SS_CLAIM_BEFORE_STORE);
  const std::string epoch = server_.command({"GET", "qvesm:epoch"});
  ASSERT_NE(epoch, "(nil)");
  // The token was made one second before the clock at that time, and the epoch was set later, so
  // it is at least made + 1.
  EXPECT_GE(std::stoll(epoch), used.made + 1);

  // At the epoch second itself refused, after it taken.
  const std::int64_t e = std::stoll(epoch);
  struct Case {
    std::int64_t made;
    // Times count in whole seconds, so a token of the epoch's own second may have been made before
    // the loss and is refused with the earlier ones.
    int expected;
  } cases[] = {{e - 1, SS_CLAIM_BEFORE_STORE}, {e, SS_CLAIM_BEFORE_STORE}, {e + 1, SS_CLAIM_ACCEPTED}};
  for (const auto& c : cases) {
    Token token;
    token.made = c.made;
    EXPECT_EQ(claim(store, &connection, token), c.expected) << "made " << c.made << ", epoch " << e;
  }
}

TEST_P(StoreTest, EpochIsNeverEarlierThanTheClaimantsClock) {
  // Removes what age() set, hence the "1", so that the claim below has to set the epoch itself.
  ASSERT_EQ(server_.command({"DEL", "qvesm:epoch"}), "1");
  SsStore store;
  open_store(&store, address());
  SsConnection connection;
  // A claimant whose clock is an hour ahead of the store's sets the epoch
  // to its own clock: the store's alone would let in tokens it stamped
  // before the store was lost.
  plat_test_set_clock([] { return ::time(nullptr) + 3600; });
  Token token;
  // Read from the shifted clock. With the server at T, the token is made at T + 3590. An epoch of
  // T would accept it; the claimant's T + 3600 refuses it.
  token.made = plat_now() - 10;
  EXPECT_EQ(claim(store, &connection, token), SS_CLAIM_BEFORE_STORE);
  // Put back before the comparison, as the replaced clock would serve the whole process, later
  // tests included.
  plat_test_set_clock(nullptr);
  // Ten seconds less than the shift, to allow for the time since the epoch was set.
  EXPECT_GE(std::stoll(server_.command({"GET", "qvesm:epoch"})), ::time(nullptr) + 3590);
}

TEST_P(StoreTest, LostScriptIsSentOnceAndKeptByTheStore) {
  SsStore store;
  open_store(&store, address());
  SsConnection connection;
  ASSERT_EQ(claim(store, &connection, Token{}), SS_CLAIM_ACCEPTED);  // loads the script
  // Makes the server forget the script while the client still counts on it. The counters are reset
  // after this, so the first loading is not in them.
  ASSERT_EQ(server_.command({"SCRIPT", "FLUSH"}), "OK");
  ASSERT_EQ(server_.command({"CONFIG", "RESETSTAT"}), "OK");
  // The first claim calls by hash, is told the script is unknown, and sends it whole with EVAL,
  // which also makes the server keep it. The next two succeed by hash: three EVALSHA, one EVAL.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(claim(store, &connection, Token{}), SS_CLAIM_ACCEPTED);
  const std::string stats = server_.command({"INFO", "commandstats"});
  EXPECT_NE(stats.find("cmdstat_eval:calls=1,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("cmdstat_evalsha:calls=3,"), std::string::npos) << stats;
}

// Stores that refuse: the claim is unavailable, with what the store said.
TEST_P(StoreTest, StoreRefusingWritesIsUnavailableWithItsWords) {
  // The first setting leaves no memory for a write; the second makes the server a read-only
  // replica of a master that need not exist. Both commands answer "OK", so the refusal first shows
  // in the claim.
  struct Case {
    std::vector<std::string> setup;
    const char* said;
  } cases[] = {
      {{"CONFIG", "SET", "maxmemory", "1"}, "OOM"},
      {{"REPLICAOF", "127.0.0.1", "1"}, "READONLY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    ASSERT_EQ(server_.command(c.setup), "OK");
    SsStore store;
    open_store(&store, address());
    SsConnection connection;
    SsCause cause;
    EXPECT_EQ(claim(store, &connection, Token{}, &cause), SS_CLAIM_UNAVAILABLE);
    EXPECT_NE(std::strstr(cause.text, c.said), nullptr) << cause.text;
    // Dropped even though the server did answer: a refusal such as READONLY can depend on which
    // server was reached, and a new connection may reach another.
    EXPECT_FALSE(connection.connected());
    // Neither setting is among the start arguments, so a restart clears it. It also empties the
    // store, which is why the epoch is aged again for the next case.
    ASSERT_EQ(server_.restart(), "");
    age(server_);
  }
}

class PasswordFile {
 public:
  // mkstemp() needs a writable array for the name. fchmod() sets the mode exactly as given,
  // whatever the umask, which the tests of the file rule depend on.
  PasswordFile(const std::string& text, mode_t mode) {
    char pattern[] = "/tmp/qvesm-storepw-XXXXXX";
    const int fd = mkstemp(pattern);
    path_ = pattern;
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path_.clear();
      fchmod(fd, mode);
      close(fd);
    }
  }
  ~PasswordFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The ACL a deployment gives the module's user (docs/fleet.md): its keys
// only, and the commands the claim runs.
const char kAclRule[] = "on >s3cret-acl ~qvesm:* resetchannels -@all +evalsha +eval +get +set +time +select";

TEST(StoreAuth, StoreAsksForAuthAsConfiguredOrRefuses) {
  RedisServer server;
  std::vector<std::string> arguments{"--requirepass", "s3cret", "--user", "qvfleet"};
  std::istringstream rule(kAclRule);
  // The server takes each word of the rule as an argument of its own after the user's name, so the
  // rule is split at its spaces.
  for (std::string word; rule >> word;) arguments.push_back(word);
  // One admin word makes AUTH use the default user, which can still run commands that the fleet
  // user's rule leaves out.
  ASSERT_EQ(server.start(arguments, {"s3cret"}), "");
  age(server);
  // One right file ends in a newline and the ACL one does not; both must work, so a line end is
  // taken off only where there is one.
  const PasswordFile right("s3cret\n", 0600);
  const PasswordFile wrong("nope\n", 0600);
  const PasswordFile acl("s3cret-acl", 0600);
  struct Case {
    const char* name;
    const char* password_file;
    const char* user;
    int expected;
    const char* said;
  } cases[] = {
      {"no password", nullptr, nullptr, SS_CLAIM_UNAVAILABLE, "NOAUTH"},
      {"wrong password", wrong.path(), nullptr, SS_CLAIM_UNAVAILABLE, "WRONGPASS"},
      {"right password, line end not part of it", right.path(), nullptr, SS_CLAIM_ACCEPTED, ""},
      {"ACL user, its password", acl.path(), "qvfleet", SS_CLAIM_ACCEPTED, ""},
      {"ACL user, the default user's password", right.path(), "qvfleet", SS_CLAIM_UNAVAILABLE,
       "WRONGPASS"},
  };
  for (const auto& c : cases) {
    // Over both kinds of socket, as logging in must not depend on how the server was reached.
    for (const std::string& address : {server.unix_address(), server.tcp_address()}) {
      SCOPED_TRACE(std::string(c.name) + " on " + address);
      SsStore store;
      SsConfig config;
      config.password_file = c.password_file;
      config.user = c.user;
      open_store(&store, address, config);
      SsConnection connection;
      SsCause cause;
      EXPECT_EQ(claim(store, &connection, Token{}, &cause), c.expected) << cause.text;
      // For accepted cases the expected text is empty, which strstr() finds in any string, so this
      // check binds only the refusals.
      EXPECT_NE(std::strstr(cause.text, c.said), nullptr) << cause.text;
      // This password is also the start of the ACL user's, so one search covers both.
      EXPECT_EQ(std::strstr(cause.text, "s3cret"), nullptr) << "no password in a cause";
    }
  }
}

TEST(StoreAuth, PasswordForAStoreThatAsksForNoneIsUnavailable) {
  RedisServer server;
  // Started without requirepass and not aged: the claim is meant to fail at AUTH, before any epoch
  // matters.
  ASSERT_EQ(server.start(), "");
  const PasswordFile file("s3cret", 0600);
  SsStore store;
  SsConfig config;
  config.password_file = file.path();
  open_store(&store, server.unix_address(), config);
  SsConnection connection;
  SsCause cause;
  // A password the server does not want points to a wrong setting, so the claim is not carried on
  // without it.
  EXPECT_EQ(claim(store, &connection, Token{}, &cause), SS_CLAIM_UNAVAILABLE);
  EXPECT_NE(std::strstr(cause.text, "AUTH on"), nullptr) << cause.text;
}

// Answers no store gives to the claim: each is unavailable, never a verdict.
TEST(StoreGarbage, WrongAnswersAreUnavailable) {
  // The answers are raw protocol bytes, sent back whatever was asked. Some are well formed but not
  // a verdict: numbers outside the known ones, or a 0 wrapped in a string or an array. Others
  // break the protocol or stop short.
  struct Case {
    const char* answer;
    bool close_after;
    const char* said;
  } cases[] = {
      {"+OK\r\n", false, "a status \"OK\""},
      {":7\r\n", false, "the number 7"},
      {":-1\r\n", false, "the number -1"},
      {"$1\r\n0\r\n", false, "a string \"0\""},
      {"*1\r\n:0\r\n", false, "an array of 1"},
      {"$-1\r\n", false, "nil"},
      {"-ERR unknown command\r\n", false, "the error \"ERR unknown command\""},
      {"hello world\r\n", false, "not the store's protocol"},
      {"", true, "closed the connection"},
      {":0", false, "no answer within"},  // half an answer, then silence
      {"", false, "no answer within"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeStore fake(c.answer, c.close_after);
    ASSERT_EQ(fake.error(), "");
    SsStore store;
    SsConfig config;
    // Short, because the cases that stay silent each wait this long.
    config.timeout_ms = 100;
    open_store(&store, fake.address(), config);
    SsConnection connection;
    SsCause cause;
    EXPECT_EQ(claim(store, &connection, Token{}, &cause), SS_CLAIM_UNAVAILABLE);
    EXPECT_NE(std::strstr(cause.text, c.said), nullptr) << cause.text;
    // After an answer that makes no sense, what follows on the connection cannot be matched to a
    // claim, so it must not be kept.
    EXPECT_FALSE(connection.connected());
  }
}

TEST(StoreOpen, PasswordFileIsReadByTheKeyFileRule) {
  // Right content but readable by others: the mode alone has to be enough for a refusal.
  const PasswordFile loose("s3cret", 0644);
  // The line end is not part of a password, so nothing is left of this one.
  const PasswordFile empty("\n", 0600);
  struct Case {
    const char* path;
    const char* said;
  } cases[] = {
      {loose.path(), "group or others may read, write or run it (mode 0644, owner uid"},
      {empty.path(), "holds no password"},
      {"/nonexistent/qvesm-store-password", "no such file"},
  };
  for (const auto& c : cases) {
    SsStore store;
    SsConfig config;
    // A well-formed address, so the password file is the one thing wrong; no server has to listen
    // there.
    config.address = "unix:/run/redis.sock";
    config.password_file = c.path;
    SsCause cause;
    EXPECT_EQ(ss_open(config, &store, &cause), SS_OPEN_BAD_PASSWORD);
    EXPECT_NE(std::strstr(cause.text, c.said), nullptr) << cause.text;
    // The cause must name the file, so whoever set it up knows which one to mend.
    EXPECT_NE(std::strstr(cause.text, c.path), nullptr) << cause.text;
    EXPECT_FALSE(store.opened());
  }
}

TEST(StoreOpen, SettingsAreCheckedBeforeAnyConnection) {
  // Bad values sit close to their limits: a prefix of 65 characters where 64 fit, timeouts of 0
  // and 60001 around 1-60000. The rows that expect success need no server either, since opening
  // only checks the settings.
  struct Case {
    const char* address;
    const char* prefix;
    int timeout;
    const char* user;
    int expected;
    const char* said;
  } cases[] = {
      {"redis://10.0.0.5:6379", nullptr, 200, nullptr, SS_OPEN_OK, ""},
      {"redis://10.0.0.5:6379", "", 200, nullptr, SS_OPEN_OK, ""},  // empty: the default
      {"redis://10.0.0.5:6379", "a b", 200, nullptr, SS_OPEN_BAD_PREFIX, "UsedStorePrefix"},
      {"redis://10.0.0.5:6379", "x\x01", 200, nullptr, SS_OPEN_BAD_PREFIX, "UsedStorePrefix"},
      {"redis://10.0.0.5:6379",
       "01234567890123456789012345678901234567890123456789012345678901234", 200, nullptr,
       SS_OPEN_BAD_PREFIX, "1-64"},
      {"redis://10.0.0.5:6379", nullptr, 0, nullptr, SS_OPEN_BAD_TIMEOUT, "UsedStoreTimeout 0"},
      {"redis://10.0.0.5:6379", nullptr, 60001, nullptr, SS_OPEN_BAD_TIMEOUT, "1-60000"},
      {"redis://10.0.0.5:6379", nullptr, 200, "qv", SS_OPEN_BAD_USER, "needs UsedStorePasswordFile"},
      {"redis://10.0.0.5:6379", nullptr, 200, "q v", SS_OPEN_BAD_USER, "UsedStoreUser"},
      {"tcp://10.0.0.5:6379", nullptr, 200, nullptr, SS_OPEN_BAD_ADDRESS, "UsedStore"},
  };
  for (const auto& c : cases) {
    // A null prefix is shown as "-", as it cannot be added to a string.
    SCOPED_TRACE(c.address + std::string(" ") + (c.prefix != nullptr ? c.prefix : "-"));
    SsStore store;
    SsConfig config;
    config.address = c.address;
    config.prefix = c.prefix;
    config.timeout_ms = c.timeout;
    config.user = c.user;
    SsCause cause;
    EXPECT_EQ(ss_open(config, &store, &cause), c.expected) << cause.text;
    EXPECT_NE(std::strstr(cause.text, c.said), nullptr) << cause.text;
    // A refused configuration must leave the store unopened, not half set up.
    EXPECT_EQ(store.opened(), c.expected == SS_OPEN_OK);
    if (c.expected == SS_OPEN_OK) {
      // Null and empty both stand for the default prefix, so an empty one is not an error although
      // the length must be 1-64.
      EXPECT_STREQ(store.prefix(), c.prefix != nullptr && c.prefix[0] != '\0' ? c.prefix : "qvesm:");
    }
  }
}

TEST(StoreAddress, AddressesAreParsedOrRefusedWithTheirFault) {
  // Each refused row is meant to have one fault, and said is the part of the message that names
  // it. Ports 0 and 65536 lie just outside the range; "+80" is there because common number parsers
  // accept a sign. An IPv6 host needs brackets, or its colons could not be told from the one
  // before the port.
  struct Case {
    const char* text;
    bool ok;
    bool unix_socket;
    const char* host_or_path;
    unsigned port;
    unsigned db;
    // The long path is refused for "107": a Linux socket address holds 108 bytes, one of them for
    // the closing NUL.
    const char* said;
  } cases[] = {
      {"redis://127.0.0.1:6379", true, false, "127.0.0.1", 6379, 0, ""},
      {"redis://store.example:6380/3", true, false, "store.example", 6380, 3, ""},
      {"redis://[::1]:6379/15", true, false, "::1", 6379, 15, ""},
      {"unix:/run/redis/redis.sock", true, true, "/run/redis/redis.sock", 0, 0, ""},
      {"redis://127.0.0.1", false, false, "", 0, 0, "no port"},
      {"redis://127.0.0.1:0", false, false, "", 0, 0, "1-65535"},
      {"redis://127.0.0.1:65536", false, false, "", 0, 0, "1-65535"},
      {"redis://127.0.0.1:+80", false, false, "", 0, 0, "1-65535"},
      {"redis://127.0.0.1:6379/x", false, false, "", 0, 0, "database"},
      {"redis://127.0.0.1:6379/", false, false, "", 0, 0, "database"},
      {"redis://:6379", false, false, "", 0, 0, "no host"},
      {"redis://::1:6379", false, false, "", 0, 0, "brackets"},
      {"redis://[::1:6379", false, false, "", 0, 0, "']'"},
      {"redis://user:pw@127.0.0.1:6379", false, false, "", 0, 0, "UsedStorePasswordFile"},
      {"rediss://127.0.0.1:6379", false, false, "", 0, 0, "tunnel"},
      {"unix:run/redis.sock", false, false, "", 0, 0, "absolute"},
      {"unix:/a/very/long/path/that/goes/on/and/on/and/on/and/on/and/on/and/on/and/on/and/on/and/on/and/on/and/on/and/on/redis.sock",
       false, false, "", 0, 0, "107"},
      {"127.0.0.1:6379", false, false, "", 0, 0, "redis://HOST:PORT[/DB] or unix:/PATH"},
      {"", false, false, "", 0, 0, "not given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SsAddress address;
    SsCause cause;
    // The parser gives 0 for an address it took and 1 for one it refused.
    ASSERT_EQ(ss_parse_address(c.text, &address, &cause), c.ok ? 0 : 1) << cause.text;
    if (!c.ok) {
      EXPECT_NE(std::strstr(cause.text, c.said), nullptr) << cause.text;
      // For a refused address only the message is checked, not what was left in the struct.
      continue;
    }
    EXPECT_EQ(address.unix_socket, c.unix_socket);
    // One column serves both kinds: a path for a Unix socket, else a host, with the brackets of an
    // IPv6 one removed.
    EXPECT_STREQ(c.unix_socket ? address.path : address.host, c.host_or_path);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.db, c.db);
  }
}

TEST(StoreDatabase, DatabaseOfTheAddressHoldsTheClaims) {
  RedisServer server;
  ASSERT_EQ(server.start(), "");
  // Ages database 0 only, so database 5 still has no epoch and its first claim sets one.
  age(server);
  SsStore store;
  open_store(&store, server.tcp_address() + "/5");
  SsConnection connection;
  Token token;
  token.made = plat_now() + 2;  // after the epoch database 5's first claim sets
  ASSERT_EQ(claim(store, &connection, token), SS_CLAIM_ACCEPTED);
  EXPECT_EQ(server.command({"DBSIZE"}), "1");  // database 0: its aged epoch only
  // command() connects anew each time, so a SELECT sent by itself would be lost before the next
  // command. The script selects and counts in one go; the two keys are the epoch and the claim.
  EXPECT_EQ(server.command({"EVAL", "redis.call('SELECT', 5) return redis.call('DBSIZE')", "0"}),
            "2");
}

TEST(StoreClaimKey, DerivedUnderThePasstokenKeyWithItsLabel) {
  // sizeof counts the closing NUL, so each key is 16 bytes long; the HMAC below uses the same
  // length.
  const std::uint8_t key_a[] = "passtoken key A";
  const std::uint8_t key_b[] = "passtoken key B";
  const std::uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint8_t a[SS_CLAIM_KEY_BYTES];
  std::uint8_t b[SS_CLAIM_KEY_BYTES];
  ASSERT_EQ(ss_claim_key(key_a, sizeof key_a, digest, sizeof digest, a), 0);
  ASSERT_EQ(ss_claim_key(key_b, sizeof key_b, digest, sizeof digest, b), 0);
  // Same digest, different keys: the results must differ, so fleets with different keys do not
  // meet on one claim.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

  // Every server of a fleet derives the same key, whatever its build: the
  // derivation is HMAC-SHA-256 of the label, its NUL and the digest, as an
  // independent implementation computes it.
  const char label[] = "qvesm used-token store claim v1";
  // sizeof takes in the label's NUL, which is part of the message: 32 bytes of label and 16 of
  // digest make 48. Dropping the NUL would change each key, and servers would no longer agree on
  // used tokens.
  std::vector<std::uint8_t> message(label, label + sizeof label);
  message.insert(message.end(), digest, digest + sizeof digest);
  unsigned char peer[EVP_MAX_MD_SIZE];
  unsigned int peer_length = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key_a, sizeof key_a, message.data(), message.size(), peer,
                 &peer_length),
            nullptr);
  ASSERT_EQ(peer_length, SS_CLAIM_KEY_BYTES);
  EXPECT_EQ(std::memcmp(a, peer, SS_CLAIM_KEY_BYTES), 0);
  // An absent key or digest is refused with 1, so no claim key comes from missing input.
  EXPECT_EQ(ss_claim_key(nullptr, 0, digest, sizeof digest, a), 1);
  EXPECT_EQ(ss_claim_key(key_a, sizeof key_a, nullptr, 16, a), 1);
}

TEST(StoreLogGate, OneLineASecondAndTheCountOfThoseHeld) {
  SsLogGate gate;
  // Starts at a value the gate would not give, so reading 0 below shows that admit() wrote it.
  std::uint32_t held = 99;
  EXPECT_TRUE(gate.admit(10000, &held));
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(gate.admit(10000));
  // 999 ms after the admitted line, so still held; held lines do not push the second back.
  EXPECT_FALSE(gate.admit(10999));
  // A full second after 10000, so this line passes and reports the two held since, at 10000 and
  // 10999. The count then starts again, which is why the line at 15000 reports 0.
  EXPECT_TRUE(gate.admit(11000, &held));
  EXPECT_EQ(held, 2u);
  EXPECT_TRUE(gate.admit(15000, &held));
  EXPECT_EQ(held, 0u);

  // Many threads at one moment: one line.
  SsLogGate shared;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // i / 1000 is 0 for each i from 0 to 999, so the 8000 calls carry the same time. One may
        // pass, even when several threads find the gate open at once.
        if (shared.admit(50000 + i / 1000)) ++admitted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
