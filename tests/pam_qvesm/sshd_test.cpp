// SPDX-License-Identifier: Apache-2.0
// pam_qvesm in a real sshd: an sshd of its own on 127.0.0.1 (its own
// configuration and host key in a scratch directory), signing users on
// through keyboard-interactive authentication and PAM, its stack
// ("auth sufficient pam_qvesm.so" over pam_matrix) and its accounts supplied
// by pam_wrapper and nss_wrapper (scripts/pam-sandbox). A plain ssh client
// answers the prompts through an SSH_ASKPASS script.
//
// sshd wants its privilege-separation directory /run/sshd, a path fixed when
// it was built: it runs in a mount namespace of its own with a fresh tmpfs on
// /run, so the machine's /run is never written.
#include "redis_server.h"
#include "token_maker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* KEY = "sshd-test-key-0123456789-abcdefghijklmno";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a command (argv[0] a path) with standard input from /dev/null and its
// output and errors into out_path, in a session of its own so it has no
// controlling terminal; its exit status.
int run(const std::vector<std::string>& command, const std::string& out_path,
        const std::vector<std::string>& environment = {}) {
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    if (std::freopen("/dev/null", "r", stdin) == nullptr) _exit(126);
    if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) _exit(126);
    dup2(fileno(stdout), 2);
    for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

class Sshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char scratch[] = "/tmp/qvesm-sshd-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    dir_ = scratch;
    const std::string accounts = dir_ + "/accounts";
    mkdir(accounts.c_str(), 0700);
    mkdir((dir_ + "/home").c_str(), 0755);

    ASSERT_EQ(run({QV_SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"},
                  dir_ + "/keygen.log"),
              0)
        << read(dir_ + "/keygen.log");
    // The accounts sshd looks up: root it runs as, sshd its privilege
    // separation runs as, and the users who sign on.
    write(accounts + "/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                "sshd:x:2199:65534:sshd:/run/sshd:/usr/sbin/nologin\n"
                                "alice:x:2101:2100:Alice:" + dir_ + "/home:/bin/sh\n"
                                "bob:x:2102:2100:Bob:" + dir_ + "/home:/bin/sh\n");
    write(accounts + "/group", "root:x:0:\nnogroup:x:65534:\nqvusers:x:2100:alice,bob\n");
    write(accounts + "/passdb", "alice:alice-secret:sshd\nbob:bob-secret:sshd\n");
    write(dir_ + "/qvesm.ini", std::string("[Passtoken]\nEnable = self\nSecret = ") + KEY + "\n");
    chmod((dir_ + "/qvesm.ini").c_str(), 0600);
    instance_ = "qvesm-sshd-" + std::to_string(getpid());
    write(accounts + "/sshd", "auth     sufficient " QV_PAM_QVESM_PATH " config=" + dir_ +
                                  "/qvesm.ini instance=" + instance_ + "\n"
                                  "auth     required   @PAM_MATRIX@ passdb=@SANDBOX@/passdb\n"
                                  "account  required   pam_permit.so\n"
                                  "session  required   pam_permit.so\n");
    port_ = free_port();
    ASSERT_NE(port_, 0);
    write(dir_ + "/sshd_config", "Port " + std::to_string(port_) + "\n"
                                 "ListenAddress 127.0.0.1\n"
                                 "HostKey " + dir_ + "/host_key\n"
                                 "PidFile none\n"
                                 "UsePAM yes\n"
                                 "KbdInteractiveAuthentication yes\n"
                                 "PasswordAuthentication no\n"
                                 "PubkeyAuthentication no\n"
                                 "AuthorizedKeysFile none\n"
                                 "PermitRootLogin no\n"
                                 "StrictModes no\n"
                                 "MaxAuthTries 1\n"
                                 "LogLevel VERBOSE\n");
    // What the client types: the text of the case, at every prompt, each
    // prompt counted.
    write(dir_ + "/askpass", "#!/bin/sh\necho >>'" + dir_ + "/prompts'\ncat '" + dir_ +
                                 "/answer'\n");
    chmod((dir_ + "/askpass").c_str(), 0700);

    // timeout bounds sshd's life even if this program dies; it runs
    // everything below it in one process group, which TearDown ends.
    server_ = fork();
    if (server_ == 0) {
      setpgid(0, 0);
      if (std::freopen("/dev/null", "r", stdin) == nullptr) _exit(126);
      if (std::freopen((dir_ + "/sshd.log").c_str(), "w", stdout) == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
      const std::string script =
          "mount -t tmpfs qvesm-sshd /run && mkdir -m 0755 /run/sshd && "
          "exec \"$0\" --accounts \"$1\" -- \"$2\" -D -e -f \"$3\"";
      execl(QV_TIMEOUT, QV_TIMEOUT, "300", QV_UNSHARE, "-m", "/bin/sh", "-c", script.c_str(),
            QV_PAM_SANDBOX_SCRIPT, accounts.c_str(), QV_SSHD, (dir_ + "/sshd_config").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when it says it listens; at most ten seconds.
    for (int i = 0; i < 200 && read(dir_ + "/sshd.log").find("Server listening") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(read(dir_ + "/sshd.log").find("Server listening"), std::string::npos)
        << read(dir_ + "/sshd.log");
  }

  static void TearDownTestSuite() {
    if (server_ > 0) {
      kill(-server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty()) {
      const std::string remove = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(std::system(remove.c_str()), 0);
    }
    // The instance's shared memory, which pam_qvesm in sshd left to a host.
    const std::string shm = "rm -f /dev/shm/qvhost." + instance_ + ".*";
    EXPECT_EQ(std::system(shm.c_str()), 0);
  }

  // One ssh sign-on of user answering every prompt with text; whether the
  // command ran, what the client printed and how many prompts it answered.
  static bool sign_on(const std::string& user, const std::string& text, std::string* output,
                      int* prompts) {
    write(dir_ + "/answer", text + "\n");
    write(dir_ + "/prompts", "");
    const int status =
        run({QV_TIMEOUT, "30", QV_SSH, "-F", "/dev/null", "-p", std::to_string(port_), "-o",
             "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
             "PreferredAuthentications=keyboard-interactive", "-o", "NumberOfPasswordPrompts=2",
             "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR", user + "@127.0.0.1",
             "echo signed-on"},
            dir_ + "/ssh.log",
            {"SSH_ASKPASS=" + dir_ + "/askpass", "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none"});
    *output = read(dir_ + "/ssh.log");
    const std::string counted = read(dir_ + "/prompts");
    *prompts = static_cast<int>(std::count(counted.begin(), counted.end(), '\n'));
    return status == 0 && output->find("signed-on") != std::string::npos;
  }

  static inline std::string dir_;
  static inline std::string instance_;
  static inline int port_ = 0;
  static inline pid_t server_ = -1;
};

TEST_F(Sshd, SignsOnWithAPasstokenOrThePassword) {
  const std::string good = token_maker::make("alice", "", now(), 0, KEY);
  std::string altered = good;
  altered[25] = altered[25] == 'Q' ? 'R' : 'Q';
  struct Case {
    const char* name;
    std::string user;
    std::string text;
    bool signs_on;
    // One: pam_qvesm took the text and pam_matrix never asked. Two: pam_qvesm
    // refused it or left it alone, and pam_matrix asked again.
    int prompts;
  } cases[] = {
      {"alice's passtoken", "alice", good, true, 1},
      {"alice's password, checked by pam_matrix", "alice", "alice-secret", true, 2},
      {"an altered passtoken", "alice", altered, false, 2},
      {"an expired passtoken", "alice", token_maker::make("alice", "", now() - 3600, 0, KEY),
       false, 2},
      {"alice's passtoken typed for bob", "bob", good, false, 2},
      {"a passtoken made with another key", "alice",
       token_maker::make("alice", "", now(), 0, "another key"), false, 2},
  };
  for (const Case& c : cases) {
    const std::size_t log_before = read(dir_ + "/sshd.log").size();
    std::string output;
    int prompts = 0;
    EXPECT_EQ(sign_on(c.user, c.text, &output, &prompts), c.signs_on) << c.name << ": " << output;
    EXPECT_EQ(prompts, c.prompts) << c.name;
    const std::string log = read(dir_ + "/sshd.log").substr(log_before);
    if (c.signs_on) {
      EXPECT_NE(log.find("Accepted keyboard-interactive/pam for " + c.user), std::string::npos)
          << c.name << ":\n" << log;
    } else {
      EXPECT_EQ(log.find("Accepted"), std::string::npos) << c.name << ":\n" << log;
    }
  }
}

// With UsedStore the one-time record is a store every machine shares: a
// token sshd took is refused by the host on another instance, and by sshd.
TEST_F(Sshd, AOneTimeTokenThroughTheSharedStoreSignsOnOnce) {
  RedisServer store;
  ASSERT_EQ(store.start(), "");
  // A store in use for a while: its first second lies in the past.
  ASSERT_EQ(store.command({"SET", "qvesm:epoch", std::to_string(now() - 100)}), "OK");
  const std::string plain = read(dir_ + "/qvesm.ini");
  const std::string shared = plain + "OneTime = yes\nUsedStore = " + store.tcp_address() + "\n";
  // pam_qvesm reads its configuration at each sign-on.
  write(dir_ + "/qvesm.ini", shared);
  const std::string token = token_maker::make_v2("alice", "", now(), 0, KEY);
  std::string output;
  int prompts = 0;
  EXPECT_TRUE(sign_on("alice", token, &output, &prompts)) << output;
  EXPECT_EQ(prompts, 1);

  // Another machine: the host on an instance of its own, the same store.
  write(dir_ + "/host.ini", "[Operation]\nPamService = sshd\n" + shared);
  chmod((dir_ + "/host.ini").c_str(), 0600);
  write(dir_ + "/token", token + "\n");
  const std::string other = instance_ + "-other";
  const pid_t host = fork();
  if (host == 0) {
    if (std::freopen((dir_ + "/token").c_str(), "r", stdin) == nullptr) _exit(126);
    if (std::freopen((dir_ + "/host.log").c_str(), "w", stdout) == nullptr) _exit(126);
    dup2(fileno(stdout), 2);
    execl(QVHOST_PROGRAM, QVHOST_PROGRAM, "--module", QV_MODULE_PATH, "--config",
          (dir_ + "/host.ini").c_str(), "--instance", other.c_str(), "signon", "alice",
          "--passtoken-stdin", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(host, &status, 0);
  const std::string host_said = read(dir_ + "/host.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 6) << host_said;
  EXPECT_NE(host_said.find("8/104/24"), std::string::npos) << host_said;
  // And sshd itself: the token is no password, so the next module asks too.
  EXPECT_FALSE(sign_on("alice", token, &output, &prompts)) << output;
  EXPECT_EQ(prompts, 2);
  write(dir_ + "/qvesm.ini", plain);
  const std::string shm = "rm -f /dev/shm/qvhost." + other + ".*";
  EXPECT_EQ(std::system(shm.c_str()), 0);
}

}  // namespace
