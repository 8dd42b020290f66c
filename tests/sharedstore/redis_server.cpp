// SPDX-License-Identifier: Apache-2.0
#include "redis_server.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QV_REDIS_SERVER
// Can be set at build time. A bare name is looked up through PATH by execvp(), and it has to be a
// string literal because launch() joins it to the literals around it in a message.
#define QV_REDIS_SERVER "redis-server"
#endif

namespace {

// Gives "" on failure, with the reason left in errno for start() to report.
std::string make_dir(const char* name) {
  std::string pattern = std::string("/tmp/qvesm-") + name + "-" + std::to_string(getpid()) +
                        "-XXXXXX";
  // mkdtemp() fills in the X's in place and makes the directory with mode 0700, so the buffer must
  // be writable.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void remove_dir(const std::string& dir) {
  // An empty name means make_dir() failed, so there is nothing to remove.
  if (dir.empty()) return;
  const std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// A port the kernel hands out as free now; another program may take it
// before the server binds it, which start() notices and tries another.
unsigned free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays zero here, which asks the kernel to pick one; getsockname() reads back its
  // choice. On failure the function gives 0.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  unsigned port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
    port = ntohs(at.sin_port);
  }
  close(fd);
  return port;
}

// Flattens a reply to text and calls itself for array elements. The pointer must not be null;
// once() checks that first.
std::string reply_text(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    // Built from the stored length, so a value with a NUL inside comes through whole.
    case REDIS_REPLY_ERROR: return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (std::size_t i = 0; i < r->elements; ++i) {
        if (i > 0) text += '\n';
        text += reply_text(r->element[i]);
      }
      return text;
    }
    default: return "?";
  }
}

std::string run_command(const std::string& socket, const std::vector<std::string>& admin,
                        const std::vector<std::string>& args) {
  const timeval limit{5, 0};
  redisContext* c = redisConnectUnixWithTimeout(socket.c_str(), limit);
  // hiredis gives null only when it has no memory; otherwise a failed context carries the error
  // text and must still be freed.
  if (c == nullptr || c->err != 0) {
    std::string text = std::string("!connect: ") + (c != nullptr ? c->errstr : "no memory");
    if (c != nullptr) redisFree(c);
    return text;
  }
  // Sends one command with a length for each word, so spaces, empty words and NUL bytes need no
  // quoting.
  auto once = [c](const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& w : words) {
      argv.push_back(w.data());
      lengths.push_back(w.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    // A null reply means the connection failed, not that the server answered with an error; the
    // leading "!" keeps the two apart for the caller.
    if (r == nullptr) return std::string("!io: ") + c->errstr;
    std::string text = reply_text(r);
    freeReplyObject(r);
    return text;
  };
  std::string text;
  if (!admin.empty()) {
    std::vector<std::string> auth{"AUTH"};
    auth.insert(auth.end(), admin.begin(), admin.end());
    text = once(auth);
  }
  // A refused AUTH ends here: its error is returned as the answer and args is not sent.
  if (admin.empty() || text == "OK") text = once(args);
  redisFree(c);
  return text;
}

}  // namespace

RedisServer::~RedisServer() {
  // Stopped before its directory goes, since its socket and log lie in there.
  stop();
  remove_dir(dir_);
}

std::string RedisServer::start(std::vector<std::string> extra, std::vector<std::string> admin) {
  // Made on the first start and kept for later ones, so the socket path stays the same for the
  // object's life.
  if (dir_.empty()) {
    dir_ = make_dir("redis");
    if (dir_.empty()) return std::string("mkdtemp: ") + std::strerror(errno);
    socket_ = dir_ + "/redis.sock";
  }
  // Kept as members because restart() launches again with them, and command() needs admin_ for
  // each connection.
  extra_ = std::move(extra);
  admin_ = std::move(admin);
  std::string why;
  // A port taken between free_port() and the server's bind is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    why = launch();
    if (why.empty()) return why;
    // The words come from the server's log, which launch() appends to its reason. Another failure
    // would not be cured by a new port, so it is returned at once.
    if (why.find("Address already in use") == std::string::npos) return why;
  }
  return why;
}

std::string RedisServer::restart() {
  // Does nothing when the server is already dead, so restart() also works after kill().
  kill();
  return launch();
}

std::string RedisServer::launch() {
  const std::string notify = dir_ + "/notify";
  // A socket file left by an earlier launch would make the bind below fail. The socket is bound
  // before the fork, so the server's message has somewhere to go however early it comes.
  unlink(notify.c_str());
  const int listen = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s", notify.c_str());
  if (listen < 0 || bind(listen, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    // Read before close(), which may change errno.
    const std::string why = std::string("notify socket: ") + std::strerror(errno);
    if (listen >= 0) close(listen);
    return why;
  }
  // An empty save list and no append-only file keep data off the disk. Without daemonizing, the
  // server stays the forked process, so pid_ and the death signal apply to it; supervised by
  // systemd means it reports to NOTIFY_SOCKET.
  std::vector<std::string> words{QV_REDIS_SERVER, "--port", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--unixsocket", socket_, "--unixsocketperm", "700",
                                 "--save", "", "--appendonly", "no", "--dir", dir_,
                                 "--daemonize", "no", "--supervised", "systemd", "--logfile",
                                 dir_ + "/redis.log"};
  words.insert(words.end(), extra_.begin(), extra_.end());
  std::vector<char*> argv;
  // These pointers reach into words, which must not change from here on; execvp() needs the null
  // at the end.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) {
    close(listen);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    // A test or benchmark that dies never leaves its server running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() ran, no signal will come; a child already handed to
    // process 1 leaves by itself.
    if (getppid() == 1) _exit(126);
    setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
    // _exit() skips the parent's exit handlers and buffers copied by the fork. Status 127 is what
    // the parent reads below as not installed.
    _exit(127);
  }
  pid_ = child;
  paused_ = false;
  // May be -1 where the kernel lacks the call; poll() then watches the notify socket alone.
  const int exits = static_cast<int>(syscall(SYS_pidfd_open, child, 0));

  // Ready when it says READY=1, or gone when its pidfd turns readable.
  std::string why;
  bool ready = false;
  while (!ready && why.empty()) {
    pollfd wait[2] = {{listen, POLLIN, 0}, {exits, POLLIN, 0}};
    const int n = poll(wait, exits >= 0 ? 2 : 1, 20000);
    if (n == 0) {
      why = "redis-server said nothing ready within 20 s";
    } else if (n < 0 && errno != EINTR) {
      why = std::string("poll: ") + std::strerror(errno);
    } else if (n > 0 && (wait[0].revents & POLLIN) != 0) {
      char message[512];
      const ssize_t got = recv(listen, message, sizeof message - 1, 0);
      if (got > 0) {
        message[got] = '\0';
        // One message can hold several lines, so READY=1 is searched for rather than compared.
        ready = std::strstr(message, "READY=1") != nullptr;
      }
    } else if (n > 0 && (wait[1].revents & POLLIN) != 0) {
      int status = 0;
      waitpid(child, &status, 0);
      // Already reaped, so the stop() below must not signal or wait for this pid.
      pid_ = -1;
      // The number is the raw wait status: exit code 1 shows as 256, death by SIGKILL as 9.
      why = "redis-server (" QV_REDIS_SERVER ") ended before it was ready, status " +
            std::to_string(status) +
            (WIFEXITED(status) && WEXITSTATUS(status) == 127
                 ? " (not installed? scripts/bootstrap installs redis-server)"
                 : "");
    }
  }
  close(listen);
  if (exits >= 0) close(exits);
  if (!why.empty()) {
    stop();
    return why + "; log: " + log_tail();
  }
  // Goes through the Unix socket with the admin words, so a wrong password shows up here and not
  // in a later command.
  const std::string pong = command({"PING"});
  if (pong != "PONG") {
    stop();
    return "redis-server said it was ready but PING answered \"" + pong + "\"";
  }
  return "";
}

void RedisServer::stop() {
  // Also keeps -1 away from kill(), where it would mean every process this user may signal.
  if (pid_ <= 0) return;
  // A stopped process does not act on SIGTERM until continued, and the wait below would hang.
  if (paused_) resume();
  ::kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisServer::kill() {
  // SIGKILL ends a stopped process too, so no resume() is needed first.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  paused_ = false;
  // A killed server leaves its socket file behind; the next one replaces it.
}

void RedisServer::pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // Stopped for certain before the caller goes on.
  int status = 0;
  // WUNTRACED makes the wait return on a stop, not only on an end.
  waitpid(pid_, &status, WUNTRACED);
  paused_ = true;
}

void RedisServer::resume() {
  // Without a pause before it there may be no continuation to report, and the wait would block.
  if (pid_ <= 0 || !paused_) return;
  ::kill(pid_, SIGCONT);
  int status = 0;
  waitpid(pid_, &status, WCONTINUED);
  paused_ = false;
}

std::string RedisServer::command(const std::vector<std::string>& args) const {
  return run_command(socket_, admin_, args);
}

std::string RedisServer::log_tail() const {
  std::ifstream in(dir_ + "/redis.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string text;
  // Starts at the fifth line from the end: of 8 lines, at index 3. A log that could not be opened
  // gives "".
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
    text += lines[i] + " | ";
  }
  return text;
}

FakeStore::FakeStore(std::string answer, bool close_after)
    : answer_(std::move(answer)), close_after_(close_after) {
  dir_ = make_dir("fakestore");
  path_ = dir_ + "/fake.sock";
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path_.c_str());
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener_, 16) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    // The thread is not started then; error() tells the caller, and the destructor copes with the
    // fields still at -1 or null.
    error_ = std::string("fake store socket: ") + std::strerror(errno);
    return;
  }
  thread_ = new std::thread([this] { serve(); });
}

FakeStore::~FakeStore() {
  // The byte wakes serve() from its endless poll(). Descriptors are closed only after the join,
  // since the thread uses them until then.
  if (stop_[1] >= 0 && write(stop_[1], "x", 1) != 1) std::perror("fake store stop");
  if (thread_ != nullptr) {
    auto* t = static_cast<std::thread*>(thread_);
    t->join();
    delete t;
  }
  for (const int fd : {listener_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
  remove_dir(dir_);
}

void FakeStore::serve() {
  std::vector<int> open;
  for (;;) {
    // Built anew each pass: entry 0 is the stop pipe, 1 the listener, and clients start at 2.
    std::vector<pollfd> wait{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const int fd : open) wait.push_back({fd, POLLIN, 0});
    if (poll(wait.data(), wait.size(), -1) < 0 && errno != EINTR) break;
    if ((wait[0].revents & POLLIN) != 0) break;
    if ((wait[1].revents & POLLIN) != 0) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Added to open, not to wait, so it is first polled on the next pass.
      if (fd >= 0) open.push_back(fd);
    }
    for (std::size_t i = 2; i < wait.size(); ++i) {
      if ((wait[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const int fd = wait[i].fd;
      char request[4096];
      const ssize_t got = read(fd, request, sizeof request);
      // Zero is the peer's close, negative a failure. Whatever one read brings counts as a
      // request; its content is not looked at.
      bool done = got <= 0;
      if (!done && !answer_.empty() &&
          write(fd, answer_.data(), answer_.size()) != static_cast<ssize_t>(answer_.size())) {
        done = true;
      }
      if (!done && close_after_) done = true;
      if (done) {
        close(fd);
        // Erasing here does not disturb the loop, which walks wait.
        std::erase(open, fd);
      }
    }
  }
  for (const int fd : open) close(fd);
}
