// SPDX-License-Identifier: Apache-2.0
// A redis-server of a test's own: on 127.0.0.1 at a free port and on a Unix
// socket in a directory made for it, nothing written to disk. It is ready
// when it says so through the service manager's notification socket
// (READY=1, the same signal systemd waits for) and answers PING; no sleep
// stands in for either. Shared by the tests and the benchmark, so no gtest
// here: failures come back as text.
#pragma once
#include <string>
#include <vector>

#include <sys/types.h>

class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts it with these further arguments (e.g. {"--requirepass", "x"});
  // admin is the AUTH command's arguments after "AUTH" that command() and
  // the PING need, empty when the server asks for none. "" when it is up,
  // else what went wrong, with its log's last lines.
  std::string start(std::vector<std::string> extra = {}, std::vector<std::string> admin = {});
  // Starts it again on the same port and socket, with the same arguments:
  // an empty store, as a restart without persistence gives.
  std::string restart();
  void stop();    // SIGTERM, and waits for it
  void kill();    // SIGKILL, and waits for it
  void pause();   // SIGSTOP
  void resume();  // SIGCONT

  // One command on a connection of its own (through the Unix socket); the
  // answer as text: "OK", "1", "(nil)", "ERR ..." for an error, elements
  // joined by '\n' for an array, "!connect: ..." when none was made.
  std::string command(const std::vector<std::string>& args) const;

  unsigned port() const { return port_; }
  const std::string& socket_path() const { return socket_; }
  const std::string& directory() const { return dir_; }
  std::string tcp_address() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  std::string unix_address() const { return "unix:" + socket_; }
  pid_t pid() const { return pid_; }

 private:
  std::string launch();
  std::string log_tail() const;

  std::string dir_;
  std::string socket_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
  std::vector<std::string> extra_;
  std::vector<std::string> admin_;
};

// What a fake store does with each connection: reads what it is sent and
// writes `answer` (nothing when empty), then closes when close_after is set,
// else keeps the connection open, silent.
class FakeStore {
 public:
  FakeStore(std::string answer, bool close_after);
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;
  std::string address() const { return "unix:" + path_; }
  const std::string& error() const { return error_; }

 private:
  void serve();
  std::string dir_;
  std::string path_;
  std::string answer_;
  bool close_after_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string error_;
  void* thread_ = nullptr;
};
