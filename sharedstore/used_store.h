// SPDX-License-Identifier: Apache-2.0
// The used-token store shared by several servers: a Redis server (reached
// through hiredis's protocol code) that records each one-time passtoken's
// first use, so that a token used on one server is refused on every other.
// Linux only.
//
// One check is one round trip: a short server-side script that keeps the
// store's creation second (key <prefix>epoch, set on the first claim the
// store ever sees) and sets <prefix><hex of the claim key> if it is absent,
// expiring when the token's life ends. The epoch makes the store safe to
// lose: a store that comes back empty (restarted without persistence,
// flushed, failed over to a replica that never had the data) sets a new
// epoch on its next claim, and a token made at or before that second is
// refused, since it may have been used in the store that was lost. This is
// the rule of the local used-token record, kept by the store itself.
//
// The store never holds anything from which a token could be rebuilt: the
// claim key the caller passes is derived under the passtoken key from the
// token's digest (ss_claim_key), never the digest the token carries, and the
// value stored is "1".
//
// Every failure fails closed: unreachable, slower than the timeout,
// refusing (AUTH, NOAUTH, READONLY, OOM ...) or answering what this code
// did not ask for, the claim is SS_CLAIM_UNAVAILABLE with the cause in
// words, and the token must be refused.
//
// Connections: ss_claim uses one connection per thread of the process, made
// on its first claim and made again after any failure (or after a fork: a
// child never speaks on its parent's socket). ss_claim_on uses a connection
// the caller owns, for a caller that wants one per unit of work (pam_qvesm:
// one per authentication), closed when the SsConnection goes.
#pragma once
#include "platform/wiped.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr char SS_PREFIX_DEFAULT[] = "qvesm:";
inline constexpr std::size_t SS_PREFIX_MAX = 64;  // bytes, printable ASCII, no blanks
inline constexpr int SS_TIMEOUT_DEFAULT_MS = 200;
inline constexpr int SS_TIMEOUT_MAX_MS = 60000;
inline constexpr std::size_t SS_USER_MAX = 128;           // an ACL user name
inline constexpr std::size_t SS_PASSWORD_FILE_MAX = 1024;  // bytes in the password file
inline constexpr std::size_t SS_HOST_MAX = 255;
inline constexpr std::size_t SS_PATH_MAX = 107;  // what a Unix socket address holds
inline constexpr std::size_t SS_CLAIM_KEY_MAX = 64;
inline constexpr std::size_t SS_CLAIM_KEY_BYTES = 32;  // what ss_claim_key derives
// A claimed key outlives its token by this much, so that a store whose clock
// runs up to a minute ahead of the servers' never drops a key while a server
// still takes its token.
inline constexpr std::int64_t SS_EXPIRY_SLACK_MS = 60000;

// What went wrong, in words for the operator's line: what was seen, with
// errno texts and what the store answered. Never holds a password or a key.
struct SsCause {
  char text[256] = "";
};

// Where the store is: "redis://HOST:PORT[/DB]" (HOST a name, an IPv4
// address or an IPv6 address in brackets; PORT 1-65535; DB 0-99999, default
// 0) or "unix:/PATH" (an absolute path).
struct SsAddress {
  bool unix_socket = false;
  char host[SS_HOST_MAX + 1] = "";
  unsigned port = 0;
  unsigned db = 0;
  char path[SS_PATH_MAX + 1] = "";
};

// 0 and *out filled; 1 and *cause saying what is wrong with the text.
int ss_parse_address(const char* text, SsAddress* out, SsCause* cause);

// The settings of a store, as the configuration gives them; null or empty
// texts are not given.
struct SsConfig {
  const char* address = nullptr;        // UsedStore
  const char* prefix = nullptr;         // UsedStorePrefix; not given: SS_PREFIX_DEFAULT
  int timeout_ms = SS_TIMEOUT_DEFAULT_MS;  // UsedStoreTimeout, 1..SS_TIMEOUT_MAX_MS
  const char* password_file = nullptr;  // UsedStorePasswordFile
  const char* user = nullptr;           // UsedStoreUser: the ACL user AUTH names
};

// ss_open results.
inline constexpr int SS_OPEN_OK = 0;
inline constexpr int SS_OPEN_BAD_ADDRESS = 1;   // UsedStore missing or not an address
inline constexpr int SS_OPEN_BAD_PREFIX = 2;    // empty, too long, a blank or a control byte
inline constexpr int SS_OPEN_BAD_TIMEOUT = 3;   // outside 1..SS_TIMEOUT_MAX_MS
inline constexpr int SS_OPEN_BAD_USER = 4;      // too long, a blank or a control byte, or no password
inline constexpr int SS_OPEN_BAD_PASSWORD = 5;  // the file gives no password (the cause says why)

// The store's settings, checked. Shared by every thread that claims through
// it; nothing in it changes after ss_open. Not copyable: it holds the
// password, in wiped storage.
class SsStore {
 public:
  SsStore() = default;
  SsStore(const SsStore&) = delete;
  SsStore& operator=(const SsStore&) = delete;

  const SsAddress& address() const { return address_; }
  const char* prefix() const { return prefix_; }
  int timeout_ms() const { return timeout_ms_; }
  bool opened() const { return id_ != 0; }
  // Back to unopened, the password wiped.
  void forget();

 private:
  friend int ss_open(const SsConfig& config, SsStore* store, SsCause* cause);
  friend struct SsSession;
  SsAddress address_;
  char prefix_[SS_PREFIX_MAX + 1] = "";
  int timeout_ms_ = SS_TIMEOUT_DEFAULT_MS;
  char user_[SS_USER_MAX + 1] = "";
  WipedBlock password_;
  std::size_t password_length_ = 0;
  // Which store a thread's connection was made for: a store opened anew (the
  // module initialised again) never inherits a connection of the old one.
  std::uint64_t id_ = 0;
};

// Checks the settings and reads the password file, into *store (which must
// not have been opened before). The password file is read by the rule of a
// key file (platform/secret_file.h): mode 0600 or 0400, owned by this
// process's user or root, reached by the path rule; one line end at its end
// is not part of the password. No connection is made here. SS_OPEN_OK, or
// an SS_OPEN_ code with *cause; *store is then unopened.
int ss_open(const SsConfig& config, SsStore* store, SsCause* cause);

// A connection a caller owns (see ss_claim_on). Closed when it goes.
class SsConnection {
 public:
  SsConnection() = default;
  ~SsConnection() { close(); }
  SsConnection(const SsConnection&) = delete;
  SsConnection& operator=(const SsConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close();

 private:
  friend struct SsSession;
  int fd_ = -1;
  void* reader_ = nullptr;  // hiredis's redisReader
  std::uint64_t store_id_ = 0;
  long pid_ = 0;  // the process that made it
};

// ss_claim and ss_claim_on results.
inline constexpr int SS_CLAIM_ACCEPTED = 0;      // first use: recorded now
inline constexpr int SS_CLAIM_USED = 1;          // the store has it already
inline constexpr int SS_CLAIM_BEFORE_STORE = 2;  // made at or before the store's epoch second
inline constexpr int SS_CLAIM_UNAVAILABLE = 3;   // no answer to trust: refuse; *cause says why

// Claims the key for the token: key the claim key (1..SS_CLAIM_KEY_MAX
// bytes, see ss_claim_key), made the token's creation stamp (seconds since
// 1970), expires_ms the first millisecond since 1970 at which the token is
// no longer accepted (the record keeps the key SS_EXPIRY_SLACK_MS longer).
// One round trip on a connection already made; on a new one the connection,
// AUTH and SELECT come first, sent with the claim in one write. The whole
// call, connecting included, ends within the store's timeout, except that a
// connection the store had already closed is made again once within what
// is left of it. On SS_CLAIM_UNAVAILABLE the connection is closed, so the
// next claim makes a new one. *cause (when given) is set on every result
// but SS_CLAIM_ACCEPTED.
int ss_claim_on(const SsStore& store, SsConnection* connection, const std::uint8_t* key,
                std::size_t length, std::int64_t made, std::int64_t expires_ms, SsCause* cause);

// As ss_claim_on, on this thread's own connection to the store.
int ss_claim(const SsStore& store, const std::uint8_t* key, std::size_t length, std::int64_t made,
             std::int64_t expires_ms, SsCause* cause);

// The claim script's SHA-1 in hexadecimal, as EVALSHA names it (for tools
// and benchmarks that run the claim's own script).
const char* ss_claim_script_sha();

// A short text for an SS_CLAIM_ result, for log lines: "already used".
const char* ss_claim_text(int result);

// The claim key of a token: HMAC-SHA-256 under the passtoken key that
// verified the token, of a label and the token's digest. Without that key
// the store's keys say nothing about any token, and no token can be rebuilt
// from them. 0 and out filled; 1 a null argument or an empty key.
int ss_claim_key(const void* passtoken_key, std::size_t key_length, const std::uint8_t* digest,
                 std::size_t digest_length, std::uint8_t out[SS_CLAIM_KEY_BYTES]);

// Lets through at most one line a second, for the severity-8 line of a store
// that cannot answer: a store that is down would otherwise write one line
// per sign-on. Safe from any thread.
class SsLogGate {
 public:
  // True when a line may be written at now_ms (a monotonic millisecond
  // count, ss_monotonic_ms); *held (when given) is then the number of lines
  // held back since the last one let through.
  bool admit(std::int64_t now_ms, std::uint32_t* held = nullptr);

 private:
  std::atomic<std::int64_t> next_{INT64_MIN};
  std::atomic<std::uint32_t> held_{0};
};

// Milliseconds of the monotonic clock, for SsLogGate and timeouts.
std::int64_t ss_monotonic_ms();
