// SPDX-License-Identifier: Apache-2.0
// The shared used-token store: settings, the claim script, and the socket
// work of one claim.
//
// hiredis gives the protocol here (commands formatted by
// redisFormatCommandArgv, answers parsed by its redisReader), not the
// sockets: its blocking calls write with write(2), which raises SIGPIPE in
// the host's process when the store has gone, and give each read its own
// timeout, so a connection, AUTH and a claim could each take the whole of
// it. Our own sockets send with MSG_NOSIGNAL and wait with poll(2) against
// one deadline for the whole call.
#include "sharedstore/used_store.h"

#include "codec/hex.h"
#include "codec/hmac.h"
#include "codec/sha1.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/secret_file.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// KEYS[1] the epoch, KEYS[2] the claim; ARGV[1] the token's creation second,
// ARGV[2] the key's expiry (ms since 1970), ARGV[3] the claiming server's
// clock (s). The epoch is the later of the store's clock and the claimant's,
// so a claimant whose clock runs behind never sets it early. Answers 0 first
// use, 1 already used, 2 made at or before the epoch. An epoch that is not a
// number stops the script with an error: the claim fails closed.
constexpr char kClaimScript[] =
    "local now = ARGV[3]\n"
    "local clock = redis.call('TIME')\n"
    "if tonumber(clock[1]) > tonumber(now) then now = clock[1] end\n"
    "local epoch = redis.call('GET', KEYS[1])\n"
    "if not epoch then\n"
    "  epoch = now\n"
    "  redis.call('SET', KEYS[1], now)\n"
    "end\n"
    "if tonumber(ARGV[1]) <= tonumber(epoch) then return 2 end\n"
    "if redis.call('SET', KEYS[2], '1', 'NX', 'PXAT', ARGV[2]) then return 0 end\n"
    "return 1\n";

constexpr char kEpochKey[] = "epoch";
constexpr char kClaimLabel[] = "qvesm used-token store claim v1";

}  // namespace

const char* ss_claim_script_sha() {
  static const struct Sha {
    char hex[2 * SHA1_DIGEST_SIZE + 1] = "";
    Sha() {
      std::uint8_t digest[SHA1_DIGEST_SIZE];
      sha1_digest(kClaimScript, sizeof kClaimScript - 1, digest);
      hex_lower(digest, sizeof digest, hex);
    }
  } sha;
  return sha.hex;
}

namespace {

std::atomic<std::uint64_t> g_next_store_id{1};

bool printable_word(const char* text, std::size_t max, std::size_t* length) {
  const std::size_t n = std::strlen(text);
  if (n == 0 || n > max) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  *length = n;
  return true;
}

bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

void say(SsCause* cause, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(SsCause* cause, const char* format, ...) {
  if (cause == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(cause->text, sizeof cause->text, format, args);
  va_end(args);
}

// The store as a failure line names it: "127.0.0.1:6379", "unix:/run/redis.sock".
void where(const SsAddress& address, char* text, std::size_t size) {
  if (address.unix_socket) {
    std::snprintf(text, size, "unix:%s", address.path);
  } else if (std::strchr(address.host, ':') != nullptr) {
    std::snprintf(text, size, "[%s]:%u", address.host, address.port);
  } else {
    std::snprintf(text, size, "%s:%u", address.host, address.port);
  }
}

// An answer as a failure line quotes it: its type and its first bytes,
// control bytes shown as '?'.
void describe(const redisReply* reply, char* text, std::size_t size) {
  auto quoted = [&](const char* type) {
    char shown[64];
    const std::size_t n = reply->len < sizeof shown - 1 ? reply->len : sizeof shown - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(reply->str[i]);
      shown[i] = c < 0x20 || c >= 0x7f ? '?' : static_cast<char>(c);
    }
    shown[n] = '\0';
    std::snprintf(text, size, "%s \"%s\"", type, shown);
  };
  switch (reply->type) {
    case REDIS_REPLY_STRING: quoted("a string"); break;
    case REDIS_REPLY_STATUS: quoted("a status"); break;
    case REDIS_REPLY_ERROR: quoted("the error"); break;
    case REDIS_REPLY_INTEGER: std::snprintf(text, size, "the number %lld", reply->integer); break;
    case REDIS_REPLY_NIL: std::snprintf(text, size, "nil"); break;
    case REDIS_REPLY_ARRAY: std::snprintf(text, size, "an array of %zu", reply->elements); break;
    default: std::snprintf(text, size, "an answer of type %d", reply->type); break;
  }
}

struct ReplyGuard {
  redisReply* reply = nullptr;
  ~ReplyGuard() { reset(); }
  void reset() {
    if (reply != nullptr) freeReplyObject(reply);
    reply = nullptr;
  }
};

// A command formatted by hiredis, released on every way out; the AUTH
// command holds the password and is wiped first.
struct Command {
  char* text = nullptr;
  int length = 0;
  ~Command() {
    if (text == nullptr) return;
    plat_secure_zero(text, static_cast<std::size_t>(length));
    redisFreeCommand(text);
  }
};

// The bytes a new connection sends before the claim, and the claim itself,
// gathered for one write.
class Outgoing {
 public:
  ~Outgoing() { plat_secure_zero(bytes_, used_); }
  bool add(const Command& command) {
    if (command.text == nullptr || command.length < 0) return false;
    const auto n = static_cast<std::size_t>(command.length);
    if (n > sizeof bytes_ - used_) return false;
    std::memcpy(bytes_ + used_, command.text, n);
    used_ += n;
    return true;
  }
  const char* data() const { return bytes_; }
  std::size_t size() const { return used_; }
  void clear() {
    plat_secure_zero(bytes_, used_);
    used_ = 0;
  }

 private:
  char bytes_[4096];
  std::size_t used_ = 0;
};

}  // namespace

std::int64_t ss_monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int ss_open(const SsConfig& config, SsStore* store, SsCause* cause) {
  if (store == nullptr || store->opened()) {
    say(cause, "the store was opened already");
    return SS_OPEN_BAD_ADDRESS;
  }
  SsStore& s = *store;
  if (ss_parse_address(config.address, &s.address_, cause) != 0) return SS_OPEN_BAD_ADDRESS;
  // Every way out below that refuses leaves the store unopened.
  struct Undo {
    SsStore* store;
    ~Undo() {
      if (store != nullptr) store->forget();
    }
  } undo{&s};

  const char* prefix = given(config.prefix) ? config.prefix : SS_PREFIX_DEFAULT;
  std::size_t length = 0;
  if (!printable_word(prefix, SS_PREFIX_MAX, &length)) {
    say(cause, "UsedStorePrefix \"%.80s\": must be 1-64 printable ASCII characters without blanks",
        prefix);
    return SS_OPEN_BAD_PREFIX;
  }
  std::memcpy(s.prefix_, prefix, length + 1);

  if (config.timeout_ms < 1 || config.timeout_ms > SS_TIMEOUT_MAX_MS) {
    say(cause, "UsedStoreTimeout %d: must be 1-%d milliseconds", config.timeout_ms,
        SS_TIMEOUT_MAX_MS);
    return SS_OPEN_BAD_TIMEOUT;
  }
  s.timeout_ms_ = config.timeout_ms;

  if (given(config.user)) {
    if (!printable_word(config.user, SS_USER_MAX, &length)) {
      say(cause, "UsedStoreUser: must be 1-128 printable ASCII characters without blanks");
      return SS_OPEN_BAD_USER;
    }
    if (!given(config.password_file)) {
      say(cause, "UsedStoreUser %s: an ACL user needs UsedStorePasswordFile", config.user);
      return SS_OPEN_BAD_USER;
    }
    std::memcpy(s.user_, config.user, length + 1);
  }

  if (given(config.password_file)) {
    const int read = plat_read_secret_file(config.password_file, SS_PASSWORD_FILE_MAX,
                                           &s.password_, &s.password_length_);
    if (read != PLAT_SECRET_OK) {
      // What the file was seen to be (mode, owner, the link refused) travels
      // with the verdict.
      PlatSecretSeen seen;
      plat_judge_secret_file(config.password_file, &seen);
      say(cause, "UsedStorePasswordFile %.120s: %s%s%s%s", config.password_file,
          read == PLAT_SECRET_TOO_LARGE ? "larger than 1024 bytes" : plat_secret_text(read),
          seen.text[0] != '\0' ? " (" : "", seen.text, seen.text[0] != '\0' ? ")" : "");
      return SS_OPEN_BAD_PASSWORD;
    }
    // `echo secret > file` writes a line: its end is not the password's.
    auto* bytes = s.password_.data<char>();
    if (s.password_length_ > 0 && bytes[s.password_length_ - 1] == '\n') --s.password_length_;
    if (s.password_length_ > 0 && bytes[s.password_length_ - 1] == '\r') --s.password_length_;
    if (s.password_length_ == 0) {
      say(cause, "UsedStorePasswordFile %.120s: holds no password", config.password_file);
      return SS_OPEN_BAD_PASSWORD;
    }
  }
  s.id_ = g_next_store_id.fetch_add(1);
  undo.store = nullptr;
  return SS_OPEN_OK;
}

void SsStore::forget() {
  address_ = SsAddress{};
  prefix_[0] = '\0';
  user_[0] = '\0';
  password_.reset();
  password_length_ = 0;
  id_ = 0;
}

void SsConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (reader_ != nullptr) redisReaderFree(static_cast<redisReader*>(reader_));
  reader_ = nullptr;
  store_id_ = 0;
  pid_ = 0;
}

// One claim on one connection: everything between its deadline and its
// answer.
struct SsSession {
  const SsStore& store;
  SsConnection& connection;
  SsCause* cause;
  std::int64_t deadline;
  char name[SS_HOST_MAX + 16];
  // The store closed the connection (EOF, reset, broken pipe) before it
  // answered anything on it: a connection idle too long, or a store
  // restarted since. Only then is a claim worth one more connection.
  bool closed_by_store = false;

  SsSession(const SsStore& s, SsConnection& c, SsCause* why, std::int64_t start)
      : store(s), connection(c), cause(why), deadline(start + s.timeout_ms_) {
    where(s.address_, name, sizeof name);
  }

  static bool stale(const SsStore& store, const SsConnection& connection) {
    return connection.connected() && (connection.store_id_ != store.id_ ||
                                      connection.pid_ != static_cast<long>(::getpid()));
  }

  int remaining() const {
    const std::int64_t left = deadline - ss_monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  int fail() {
    connection.close();
    return SS_CLAIM_UNAVAILABLE;
  }

  int fail_errno(const char* doing, int error) {
    say(cause, "%s %s: %s (errno %d)", doing, name, std::strerror(error), error);
    return fail();
  }

  // Waits for the socket to be ready for events; false (and the cause said)
  // at the deadline or on a poll failure.
  bool wait(int fd, short events, const char* doing) {
    for (;;) {
      pollfd p{fd, events, 0};
      const int left = remaining();
      const int n = left > 0 ? ::poll(&p, 1, left) : 0;
      if (n > 0) return true;
      if (n == 0) {
        say(cause, "%s %s: no answer within %d ms", doing, name, store.timeout_ms_);
        return false;
      }
      if (errno != EINTR) {
        say(cause, "%s %s: poll: %s (errno %d)", doing, name, std::strerror(errno), errno);
        return false;
      }
    }
  }

  // A connected non-blocking socket, or -1 and the cause said.
  int connect_one(int family, const sockaddr* to, socklen_t size) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail_errno("socket for", errno);
      return -1;
    }
    if (::connect(fd, to, size) != 0) {
      if (errno != EINPROGRESS) {
        fail_errno("connect to", errno);
        ::close(fd);
        return -1;
      }
      if (!wait(fd, POLLOUT, "connect to")) {
        ::close(fd);
        return -1;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        fail_errno("connect to", error);
        ::close(fd);
        return -1;
      }
    }
    if (family != AF_UNIX) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
  }

  int connect_store() {
    const SsAddress& a = store.address_;
    if (a.unix_socket) {
      sockaddr_un to{};
      to.sun_family = AF_UNIX;
      std::memcpy(to.sun_path, a.path, std::strlen(a.path) + 1);
      return connect_one(AF_UNIX, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    char port[8];
    std::snprintf(port, sizeof port, "%u", a.port);
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(a.host, port, &hints, &found); error != 0) {
      say(cause, "resolve %s: %s", name, gai_strerror(error));
      return -1;
    }
    int fd = -1;
    for (const addrinfo* at = found; at != nullptr && fd < 0 && remaining() > 0; at = at->ai_next) {
      fd = connect_one(at->ai_family, at->ai_addr, at->ai_addrlen);
    }
    ::freeaddrinfo(found);
    return fd;
  }

  bool send_all(const char* bytes, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(connection.fd_, bytes, size, MSG_NOSIGNAL);
      if (n > 0) {
        bytes += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(connection.fd_, POLLOUT, "send to")) return false;
        continue;
      }
      const int error = errno;
      closed_by_store = error == EPIPE || error == ECONNRESET;
      say(cause, "send to %s: %s (errno %d)", name, std::strerror(error), error);
      return false;
    }
    return true;
  }

  // The next whole answer, or false and the cause said.
  bool read_reply(ReplyGuard* out, const char* what) {
    auto* reader = static_cast<redisReader*>(connection.reader_);
    for (;;) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader, &reply) != REDIS_OK) {
        say(cause, "%s %s: the answer is not the store's protocol: %s", what, name,
            reader->errstr);
        return false;
      }
      if (reply != nullptr) {
        out->reply = static_cast<redisReply*>(reply);
        return true;
      }
      // The answer cannot be there before the store had the time to give
      // it: waiting first saves a read that would only say "not yet".
      if (!wait(connection.fd_, POLLIN, what)) return false;
      char buffer[4096];
      const ssize_t n = ::recv(connection.fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (redisReaderFeed(reader, buffer, static_cast<std::size_t>(n)) != REDIS_OK) {
          say(cause, "%s %s: the answer is not the store's protocol: %s", what, name,
              reader->errstr);
          return false;
        }
        continue;
      }
      if (n == 0) {
        closed_by_store = true;
        say(cause, "%s %s: the store closed the connection", what, name);
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(connection.fd_, POLLIN, what)) return false;
        continue;
      }
      const int error = errno;
      closed_by_store = error == ECONNRESET;
      say(cause, "%s %s: %s (errno %d)", what, name, std::strerror(error), error);
      return false;
    }
  }

  bool format_setup(Outgoing* out, int* answers) {
    *answers = 0;
    if (store.password_length_ > 0) {
      const char* argv[3] = {"AUTH", nullptr, nullptr};
      std::size_t lengths[3] = {4, 0, 0};
      int argc = 1;
      if (store.user_[0] != '\0') {
        argv[argc] = store.user_;
        lengths[argc++] = std::strlen(store.user_);
      }
      argv[argc] = store.password_.data<const char>();
      lengths[argc++] = store.password_length_;
      Command auth;
      auth.length = redisFormatCommandArgv(&auth.text, argc, argv, lengths);
      if (!out->add(auth)) return false;
      ++*answers;
    }
    if (store.address_.db != 0) {
      char db[12];
      const int n = std::snprintf(db, sizeof db, "%u", store.address_.db);
      const char* argv[2] = {"SELECT", db};
      const std::size_t lengths[2] = {6, static_cast<std::size_t>(n)};
      Command select;
      select.length = redisFormatCommandArgv(&select.text, 2, argv, lengths);
      if (!out->add(select)) return false;
      ++*answers;
    }
    return true;
  }

  // EVALSHA (or, with the script's text, EVAL) of the claim.
  bool format_claim(Outgoing* out, bool with_text, const std::uint8_t* key, std::size_t length,
                    std::int64_t made, std::int64_t expires_ms) {
    char epoch_key[SS_PREFIX_MAX + sizeof kEpochKey];
    std::snprintf(epoch_key, sizeof epoch_key, "%s%s", store.prefix_, kEpochKey);
    char claim_key[SS_PREFIX_MAX + 2 * SS_CLAIM_KEY_MAX + 1];
    const std::size_t prefix_length = std::strlen(store.prefix_);
    std::memcpy(claim_key, store.prefix_, prefix_length);
    hex_lower(key, length, claim_key + prefix_length);
    char made_text[24];
    char expiry_text[24];
    char now_text[24];
    std::snprintf(made_text, sizeof made_text, "%" PRId64, made);
    std::snprintf(expiry_text, sizeof expiry_text, "%" PRId64, expires_ms + SS_EXPIRY_SLACK_MS);
    std::snprintf(now_text, sizeof now_text, "%" PRId64, plat_now());
    const char* argv[8] = {with_text ? "EVAL" : "EVALSHA",
                           with_text ? kClaimScript : ss_claim_script_sha(),
                           "2",
                           epoch_key,
                           claim_key,
                           made_text,
                           expiry_text,
                           now_text};
    std::size_t lengths[8];
    for (int i = 0; i < 8; ++i) lengths[i] = std::strlen(argv[i]);
    Command claim;
    claim.length = redisFormatCommandArgv(&claim.text, 8, argv, lengths);
    return out->add(claim);
  }

  int run(const std::uint8_t* key, std::size_t length, std::int64_t made, std::int64_t expires_ms) {
    Outgoing out;
    int setup_answers = 0;
    if (!connection.connected()) {
      const int fd = connect_store();
      if (fd < 0) return fail();
      connection.fd_ = fd;
      connection.reader_ = redisReaderCreate();
      connection.store_id_ = store.id_;
      connection.pid_ = static_cast<long>(::getpid());
      if (connection.reader_ == nullptr) {
        say(cause, "connect to %s: no memory for the reader", name);
        return fail();
      }
      if (!format_setup(&out, &setup_answers)) {
        say(cause, "connect to %s: the AUTH and SELECT commands do not fit", name);
        return fail();
      }
    }
    if (!format_claim(&out, false, key, length, made, expires_ms)) {
      say(cause, "claim on %s: no memory for the command", name);
      return fail();
    }
    if (!send_all(out.data(), out.size())) return fail();
    out.clear();

    for (int i = 0; i < setup_answers; ++i) {
      ReplyGuard answer;
      const char* step = i == 0 && store.password_length_ > 0 ? "AUTH on" : "SELECT on";
      if (!read_reply(&answer, step)) return fail();
      closed_by_store = false;
      if (answer.reply->type != REDIS_REPLY_STATUS) {
        char seen[96];
        describe(answer.reply, seen, sizeof seen);
        say(cause, "%s %s: the store answered %s", step, name, seen);
        return fail();
      }
    }

    ReplyGuard answer;
    if (!read_reply(&answer, "claim on")) return fail();
    closed_by_store = false;
    // A store that lost its scripts (restarted, SCRIPT FLUSH) is sent the
    // text once; it keeps it for the next claims.
    if (answer.reply->type == REDIS_REPLY_ERROR &&
        std::string_view(answer.reply->str, answer.reply->len).substr(0, 8) == "NOSCRIPT") {
      answer.reset();
      if (!format_claim(&out, true, key, length, made, expires_ms)) {
        say(cause, "claim on %s: no memory for the command", name);
        return fail();
      }
      if (!send_all(out.data(), out.size())) return fail();
      if (!read_reply(&answer, "claim on")) return fail();
    }
    if (answer.reply->type == REDIS_REPLY_INTEGER && answer.reply->integer >= 0 &&
        answer.reply->integer <= 2) {
      switch (answer.reply->integer) {
        case 0: return SS_CLAIM_ACCEPTED;
        case 1:
          say(cause, "claim on %s: the store has the token's key already", name);
          return SS_CLAIM_USED;
        default:
          say(cause, "claim on %s: the token was made at or before the store's first second",
              name);
          return SS_CLAIM_BEFORE_STORE;
      }
    }
    char seen[96];
    describe(answer.reply, seen, sizeof seen);
    say(cause, "claim on %s: the store answered %s", name, seen);
    return fail();
  }
};

int ss_claim_on(const SsStore& store, SsConnection* connection, const std::uint8_t* key,
                std::size_t length, std::int64_t made, std::int64_t expires_ms, SsCause* cause) {
  if (cause != nullptr) cause->text[0] = '\0';
  if (!store.opened() || connection == nullptr || key == nullptr || length == 0 ||
      length > SS_CLAIM_KEY_MAX) {
    say(cause, "claim: %s", !store.opened() ? "the store is not open"
                                            : "no connection or a claim key of a wrong size");
    return SS_CLAIM_UNAVAILABLE;
  }
  // A connection of another store, or inherited over fork (its socket is the
  // parent's too), is closed here without a word sent on it.
  if (SsSession::stale(store, *connection)) connection->close();
  const bool reused = connection->connected();
  SsSession session(store, *connection, cause, ss_monotonic_ms());
  const int result = session.run(key, length, made, expires_ms);
  if (result != SS_CLAIM_UNAVAILABLE || !reused || !session.closed_by_store ||
      session.remaining() == 0) {
    return result;
  }
  // The claim may have reached the store before it closed: a second claim
  // then answers "already used", which refuses the token, the safe side.
  return session.run(key, length, made, expires_ms);
}

int ss_claim(const SsStore& store, const std::uint8_t* key, std::size_t length, std::int64_t made,
             std::int64_t expires_ms, SsCause* cause) {
  thread_local SsConnection connection;
  return ss_claim_on(store, &connection, key, length, made, expires_ms, cause);
}

const char* ss_claim_text(int result) {
  switch (result) {
    case SS_CLAIM_ACCEPTED: return "first use";
    case SS_CLAIM_USED: return "already used";
    case SS_CLAIM_BEFORE_STORE: return "made before the used-token store";
    case SS_CLAIM_UNAVAILABLE: return "the used-token store cannot answer";
    default: return "unknown";
  }
}

int ss_claim_key(const void* passtoken_key, std::size_t key_length, const std::uint8_t* digest,
                 std::size_t digest_length, std::uint8_t out[SS_CLAIM_KEY_BYTES]) {
  if (passtoken_key == nullptr || key_length == 0 || key_length > UINT32_MAX ||
      digest == nullptr || digest_length == 0 || digest_length > 64 || out == nullptr) {
    return 1;
  }
  std::uint8_t message[sizeof kClaimLabel + 64];
  std::memcpy(message, kClaimLabel, sizeof kClaimLabel);  // with its NUL: the label ends there
  std::memcpy(message + sizeof kClaimLabel, digest, digest_length);
  const int made = hmac_sha256(passtoken_key, static_cast<std::uint32_t>(key_length), message,
                               static_cast<std::uint32_t>(sizeof kClaimLabel + digest_length), out);
  plat_secure_zero(message, sizeof message);
  return made == 0 ? 0 : 1;
}

bool SsLogGate::admit(std::int64_t now_ms, std::uint32_t* held) {
  std::int64_t next = next_.load(std::memory_order_relaxed);
  while (now_ms >= next) {
    if (next_.compare_exchange_weak(next, now_ms + 1000, std::memory_order_relaxed)) {
      const std::uint32_t count = held_.exchange(0, std::memory_order_relaxed);
      if (held != nullptr) *held = count;
      return true;
    }
  }
  held_.fetch_add(1, std::memory_order_relaxed);
  return false;
}
