// SPDX-License-Identifier: Apache-2.0
// One request as the reference host hands it to a module: the request block,
// its preset codes, and the texts service 9 copies out of it; and the limits
// a front end checks texts against before it makes one.
//
// Ownership: a Request is made by Host::make_request and owned by its caller;
// it must end before its host. Threads: a request is used by one thread at a
// time; several requests of one host may run at once.
#pragma once
#include <qvesm/host_abi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvhost {

// The host presets all three codes to this, so a request the module never
// decided cannot be read as success (0) by anyone.
inline constexpr std::uint8_t NO_DECISION = 255;

struct Codes {
  std::uint8_t rc = NO_DECISION, esm_rc = NO_DECISION, reason = NO_DECISION;
  bool decided() const { return !(rc == NO_DECISION && esm_rc == NO_DECISION && reason == NO_DECISION); }
  bool succeeded() const { return decided() && rc == 0; }
  friend bool operator==(const Codes&, const Codes&) = default;
};
std::string to_string(const Codes& codes);  // "8/104/16", or "no decision"
// What the module means by a set of codes ("success", "logon refused", ...);
// codes the module never produces give "unrecognised codes".
std::string_view meaning(const Codes& codes);

// The longest texts a request can carry whole: the module fetches each into a
// buffer of this many bytes plus its terminating NUL (64, 64, 64 and 9).
inline constexpr std::size_t USER_TEXT_MAX = 63;
inline constexpr std::size_t PASSWORD_TEXT_MAX = 63;  // the password and the new password
inline constexpr std::size_t GROUP_TEXT_MAX = 8;

// Empty when text fits max bytes and holds no NUL; else a message naming what
// (such as "the user name") and why. A text the module would receive cut
// short must never be sent: a password of 63 characters plus anything would
// otherwise sign on as the 63, and "demo\0evil" as "demo".
std::string check_text(std::string_view what, std::string_view text, std::size_t max);
struct RequestSetup;
// The same for every text of a request; empty when all fit.
std::string check_texts(const RequestSetup& setup);

struct RequestSetup {
  unsigned kind = 1;  // 3 generate, 4 release, anything else verifies
  unsigned flags = 0; // REQF_* bits
  std::string user, password, new_password, group;
  void* data = nullptr;  // a ticket block or a passtoken text
  unsigned data_length = 0;
  void* acee = nullptr;
};

class Host;
struct Services;

// A request block plus the texts service 9 hands out for it. The block is the
// host's: BLOCK_SIZE bytes, zero apart from the fields set from the setup
// and the preset codes. Password texts are wiped when the request ends.
class Request {
 public:
  static constexpr std::size_t BLOCK_SIZE = 128;

  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  void* block() { return block_; }
  const void* block() const { return block_; }
  Codes codes() const;
  unsigned kind() const;
  unsigned flags() const;
  void* data() const;
  unsigned data_length() const;
  void* acee() const;
  // The data field read as data_length() bytes of text (empty when null).
  std::string data_text() const;
  void set_data(void* data, unsigned length);
  void set_acee(void* acee);

  const std::string& user() const { return user_; }
  const std::string& group() const { return group_; }

 private:
  friend class Host;
  friend struct Services;
  Request(Host& host, const RequestSetup& setup);
  // Service 9: copies each text, NUL-terminated; a text longer than its
  // buffer is cut, which is why front ends refuse such texts beforehand.
  void fetch(char* user, qv_word user_size, char* password, qv_word password_size,
             char* new_password, qv_word new_password_size, char* group, qv_word group_size) const;

  Host& host_;
  alignas(16) unsigned char block_[BLOCK_SIZE];
  std::string user_, password_, new_password_, group_;
};

}  // namespace qvhost
