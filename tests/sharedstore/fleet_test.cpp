// SPDX-License-Identifier: Apache-2.0
// Several servers behind one used-token store, for real: the built qvhost and
// module serving (qvhost serve, JSON lines on pipes) on two instances with
// the same key, as two machines would, and a redis-server of the test's own
// as the store (UsedStore). A one-time token is taken once across both; a
// store that cannot answer refuses it (8/104/48) with the cause in the log,
// and password sign-ons go on. Passwords go through the PAM sandbox's
// permitting stack (pam_wrapper), as the program tests do.
#include "redis_server.h"

#include "platform/clock.h"
#include "tests/pam_sandbox_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char KEY[] = "one key for the whole fleet of servers";

// A scratch directory, the permitting PAM stack, and two instance names (the
// two "machines") of this run's own.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/qvesm-fleet-XXXXXX";
    dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
    fs::create_directories(fs::path(dir_) / "pam");
    for (const char* type : {"auth", "account", "password"}) {
      std::ofstream(fs::path(dir_) / "pam" / "qvtest-permit", std::ios::app)
          << type << " required " << QVESM_PAM_MODULE_DIR << "/pam_permit.so\n";
    }
    const std::string pid = std::to_string(getpid());
    instances_ = {"fleet" + pid + "-m1", "fleet" + pid + "-m2"};
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    for (const std::string& instance : instances_) {
      const std::string prefix = "qvhost." + instance + ".";
      for (const auto& entry : fs::directory_iterator("/dev/shm", ignored))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path(), ignored);
    }
  }
  const std::string& dir() const { return dir_; }
  const std::string& instance(int machine) const { return instances_[static_cast<std::size_t>(machine)]; }

  // A configuration for one machine: the shared key, one-time version-2
  // tokens, then extra. Private to this user: it holds the key.
  std::string config(const std::string& name, const std::string& extra) const {
    const std::string path = dir_ + "/" + name + ".ini";
    std::ofstream(path) << "[Operation]\nPamService = qvtest-permit\n[Passtoken]\nEnable = self\n"
                           "Secret = " << KEY << "\nOneTime = yes\nTokenVersion = 2\n" << extra;
    chmod(path.c_str(), 0600);
    return path;
  }
  std::string file(const std::string& name, const std::string& text, mode_t mode) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::string dir_;
  std::vector<std::string> instances_;
};

// One qvhost serve process: requests in on a pipe, one answer line each.
class Server {
 public:
  Server(const Scratch& scratch, int machine, const std::string& config) {
    // A server that died shows as a missing answer, not as this test killed.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const std::string log = scratch.dir() + "/log-" + std::to_string(machine) + "-" +
                            std::to_string(reinterpret_cast<std::uintptr_t>(this));
    log_ = log;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("PAM_WRAPPER", "1", 1);
      setenv("PAM_WRAPPER_SERVICE_DIR", (scratch.dir() + "/pam").c_str(), 1);
      setenv("LD_PRELOAD", QVESM_PAM_WRAPPER_LIBRARY, 1);
      execl(QVHOST_PROGRAM, QVHOST_PROGRAM, "--instance", scratch.instance(machine).c_str(),
            "--config", config.c_str(), "--log", log.c_str(), "serve", nullptr);
      _exit(121);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
    // pam_wrapper takes its configuration directory among a few names in
    // /tmp as a process starts, and clears the stale ones it meets there; two
    // processes starting at the same moment can clear each other's, and a
    // sign-on of the one that lost it fails. Each server answers once before
    // the next one starts.
    ask(R"({"op":"version"})");
  }
  ~Server() {
    if (to_ >= 0) close(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string answer() {
    if (from_ == nullptr) return "!no server";
    char* line = nullptr;
    std::size_t size = 0;
    const ssize_t n = getline(&line, &size, from_);
    std::string text = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : "!no answer";
    free(line);
    return text;
  }
  std::string ask(const std::string& line) {
    send(line);
    return answer();
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A passtoken for user, through a password sign-on with a ticket.
  std::string token(const std::string& user) {
    const std::string signed_on =
        ask(R"({"op":"verify","user":")" + user + R"(","password":"pw","build_acee":true})");
    const std::string acee = field(signed_on, "acee"), ticket = field(signed_on, "ticket");
    const std::string made = ask(R"({"op":"generate","user":")" + user + R"(","acee":)" + acee +
                                 R"(,"ticket":)" + ticket + "}");
    const std::string token = field(made, "passtoken");
    // No token: what the server said instead, for the failure line.
    return token.empty() ? "!" + signed_on + " then " + made : token;
  }
  std::string verify_token(const std::string& user, const std::string& token) {
    return ask(R"({"op":"verify","user":")" + user + R"(","passtoken":")" + token + R"("})");
  }
  std::string verify_password(const std::string& user) {
    return ask(R"({"op":"verify","user":")" + user + R"(","password":"pw"})");
  }

  // A field of an answer: a number, or a string without its quotes.
  static std::string field(const std::string& answer, const std::string& name) {
    const std::string at = "\"" + name + "\":";
    const std::size_t p = answer.find(at);
    if (p == std::string::npos) return "";
    std::size_t start = p + at.size(), end = 0;
    if (answer[start] == '"') {
      ++start;
      end = answer.find('"', start);
    } else {
      end = answer.find_first_of(",}", start);
    }
    return answer.substr(start, end - start);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  std::string log_;
};

std::string codes(const std::string& answer) { return Server::field(answer, "codes"); }

// An answer with the quotes inside its strings as the log line had them.
std::string unquoted(std::string answer) {
  for (std::size_t at; (at = answer.find("\\\"")) != std::string::npos;) answer.erase(at, 1);
  return answer;
}

// A store in use for a while: its first second lies in the past, as it does
// for every store but one just started (which refuses tokens made before it).
void age(const RedisServer& store) {
  ASSERT_EQ(store.command({"SET", "qvesm:epoch", std::to_string(plat_now() - 100)}), "OK");
}

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers sign on with passwords through pam_wrapper (the store's
    // own faults under the sanitizers: tests/sharedstore, tests/pam_qvesm).
    NEEDS_PAM_SANDBOX();
    const std::string why = store_.start();
    ASSERT_EQ(why, "") << why;
    age(store_);
  }
  Scratch scratch_;
  RedisServer store_;
};

TEST_F(Fleet, AOneTimeTokenIsTakenOnceAcrossTwoInstances) {
  // One machine reaches the store over TCP, the other over its Unix socket:
  // the same store either way.
  const std::string tcp = scratch_.config("m1", "UsedStore = " + store_.tcp_address() + "\n");
  const std::string unix_socket =
      scratch_.config("m2", "UsedStore = " + store_.unix_address() + "\n");
  Server m1(scratch_, 0, tcp), m2(scratch_, 1, unix_socket);

  const std::string first = m1.token("alice");
  ASSERT_EQ(first.size(), 47u);
  EXPECT_EQ(codes(m1.verify_token("alice", first)), "0/0/0");
  EXPECT_EQ(codes(m1.verify_token("alice", first)), "8/104/24");
  EXPECT_EQ(codes(m2.verify_token("alice", first)), "8/104/24");

  // Made on one machine, first used on the other.
  const std::string second = m1.token("alice");
  EXPECT_EQ(codes(m2.verify_token("alice", second)), "0/0/0");
  EXPECT_EQ(codes(m1.verify_token("alice", second)), "8/104/24");

  // The store holds nothing the token could be rebuilt from: not its text,
  // not its digest.
  const std::string keys = store_.command({"KEYS", "*"});
  EXPECT_EQ(keys.find(first.substr(14, 32)), std::string::npos) << keys;
  EXPECT_NE(m1.log().find("claimed in the used-passtoken store " + store_.tcp_address()),
            std::string::npos) << m1.log();
}

TEST_F(Fleet, EightProcessesOnTwoInstancesOneWinnerEachRound) {
  constexpr int SERVERS = 8;
  constexpr int ROUNDS = 200;
  // The round is about which check wins, not how slow a loaded machine is: a
  // bound far above one round trip, so a late answer shows as what it is.
  const std::string config = scratch_.config(
      "m", "UsedStore = " + store_.tcp_address() + "\nUsedStoreTimeout = 5000\n");
  Server maker(scratch_, 0, config);
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 0; i < SERVERS; ++i) servers.push_back(std::make_unique<Server>(scratch_, i % 2, config));
  std::set<std::string> made;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    // Two tokens made in one second for one user differ only in their two
    // random bytes: one made again is the same token, already used.
    std::string token;
    do token = maker.token("alice");
    while (!made.insert(token).second);
    ASSERT_EQ(token.size(), 47u) << token;
    // Every server has the request before any answer is read: they check at
    // once, four on each machine.
    for (auto& s : servers) s->send(R"({"op":"verify","user":"alice","passtoken":")" + token + R"("})");
    int accepted = 0, used = 0;
    std::string seen;
    for (auto& s : servers) {
      const std::string got = codes(s->answer());
      accepted += got == "0/0/0";
      used += got == "8/104/24";
      seen += got + " ";
    }
    ASSERT_EQ(accepted, 1) << seen;
    ASSERT_EQ(used, SERVERS - 1) << seen;
  }
}

// What the store does wrong, and what the module must say of it.
enum class Fault { paused, killed, wrong_password, garbage };

TEST_F(Fleet, AStoreThatCannotAnswerRefusesTokensAndPasswordsGoOn) {
  const std::string wrong = scratch_.file("wrong-password", "not the password\n", 0600);
  RedisServer guarded;
  ASSERT_EQ(guarded.start({"--requirepass", "the password"}, {"the password"}), "");
  FakeStore garbage("hello world\r\n", false);
  ASSERT_EQ(garbage.error(), "");
  struct Case {
    Fault fault;
    std::string address, extra, said;
  } cases[] = {
      {Fault::paused, store_.tcp_address(), "", "no answer within 200 ms"},
      {Fault::killed, store_.tcp_address(), "", "Connection refused"},
      {Fault::wrong_password, guarded.tcp_address(), "UsedStorePasswordFile = " + wrong + "\n",
       "WRONGPASS"},
      {Fault::garbage, garbage.address(), "", "not the store's protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const std::string config =
        scratch_.config("fault", "UsedStore = " + c.address + "\nUsedStoreTimeout = 200\n" + c.extra);
    Server m1(scratch_, 0, config);
    const std::string token = m1.token("alice");
    ASSERT_EQ(token.size(), 47u);
    if (c.fault == Fault::paused) store_.pause();
    if (c.fault == Fault::killed) store_.kill();
    const auto start = std::chrono::steady_clock::now();
    const std::string refused = m1.verify_token("alice", token);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(codes(refused), "8/104/48") << refused;
    // Within the timeout, and far from a hang (the bound is loose for a busy machine).
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_NE(refused.find("the used-passtoken store cannot answer"), std::string::npos) << refused;
    EXPECT_NE(refused.find(c.said), std::string::npos) << refused;
    EXPECT_EQ(codes(m1.verify_password("alice")), "0/0/0");
    // Refused again: never let through for want of an answer, told at most once a second.
    const std::string again = m1.verify_token("alice", token);
    EXPECT_EQ(codes(again), "8/104/48");
    if (c.fault == Fault::paused) store_.resume();
    if (c.fault == Fault::killed) {
      ASSERT_EQ(store_.restart(), "");
    }
  }
}

TEST_F(Fleet, AStoreRestartedEmptyRefusesTokensMadeBeforeIt) {
  const std::string config = scratch_.config("m", "UsedStore = " + store_.tcp_address() + "\n");
  Server m1(scratch_, 0, config), m2(scratch_, 1, config);
  const std::string used = m1.token("alice"), unused = m1.token("alice");
  ASSERT_EQ(codes(m1.verify_token("alice", used)), "0/0/0");
  ASSERT_EQ(store_.restart(), "");  // nothing persisted: the claim is gone
  // Both made before the store's new first second: neither gets in again,
  // on either machine, whether or not it was used in the store that is gone.
  EXPECT_EQ(codes(m2.verify_token("alice", used)), "8/104/36");
  EXPECT_EQ(codes(m1.verify_token("alice", unused)), "8/104/36");
  EXPECT_EQ(codes(m2.verify_password("alice")), "0/0/0");
}

TEST_F(Fleet, SettingsThatCannotBeUsedRefuseTokensAndSayWhatWasSeen) {
  const std::string loose = scratch_.file("loose-password", "s3cret\n", 0644);
  struct Case {
    std::string extra, said;
  } cases[] = {
      {"UsedStore = redis://\n", "UsedStore \"redis://\""},
      {"UsedStore = " + store_.tcp_address() + "\nUsedStorePrefix = has blank\n",
       "UsedStorePrefix \"has blank\""},
      {"UsedStore = " + store_.tcp_address() + "\nUsedStoreTimeout = 2s\n",
       "UsedStoreTimeout = \"2s\" is not whole milliseconds"},
      {"UsedStore = " + store_.tcp_address() + "\nUsedStorePasswordFile = " + loose + "\n",
       "UsedStorePasswordFile " + loose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Server m1(scratch_, 0, scratch_.config("bad", c.extra));
    const std::string token = m1.token("alice");
    ASSERT_EQ(token.size(), 47u) << m1.log();
    const std::string refused = m1.verify_token("alice", token);
    EXPECT_EQ(codes(refused), "8/104/48") << refused;
    EXPECT_NE(unquoted(refused).find(c.said), std::string::npos) << refused;
    EXPECT_NE(m1.log().find("1010 8 Used-passtoken store not usable: " + c.said), std::string::npos)
        << m1.log();
    EXPECT_EQ(codes(m1.verify_password("alice")), "0/0/0");
  }
}

TEST_F(Fleet, UsedStoreWithoutOneTimeIsToldAsNotUsed) {
  const std::string path = scratch_.dir() + "/plain.ini";
  std::ofstream(path) << "[Operation]\nPamService = qvtest-permit\n[Passtoken]\nEnable = self\n"
                         "Secret = " << KEY << "\nUsedStore = " << store_.tcp_address() << "\n";
  chmod(path.c_str(), 0600);
  Server m1(scratch_, 0, path);
  const std::string token = m1.token("alice");
  EXPECT_EQ(codes(m1.verify_token("alice", token)), "0/0/0");
  EXPECT_EQ(codes(m1.verify_token("alice", token)), "0/0/0");  // not one-time: as configured
  EXPECT_NE(m1.log().find("UsedStore = \"" + store_.tcp_address() + "\" not used (OneTime is off)"),
            std::string::npos) << m1.log();
  EXPECT_EQ(store_.command({"DBSIZE"}), "1");  // the epoch the test set, nothing claimed
}

}  // namespace
