// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the request entry on fuzzed request blocks, through a
// small host of its own and a scripted account layer (no operating system is
// asked anything).
//
// Input layout (missing bytes read as 0):
//   0..63  the request block; its ACEE and data pointer fields are set by the
//          host below, as a host vouches for the pointers it hands over
//   64     which ACEE the request carries: none, built for the request's user
//          and group, or raw fuzzed bytes (lengths above 8 included)
//   65     what the data field holds: nothing, a fuzzed text, a passtoken made
//          for the request's user (one byte changed when 66 says so), a fresh
//          ticket for the request's ACEE, or a fuzzed 8-byte ticket block
//   66     bits 0-1 the passtoken mode (3 reads as 0), bit 3 the other-user
//          flag of a passtoken made here, bits 4-7 which of its characters
//          to change (0: none) to the first payload byte
//   67, 68 results of the first and second logon, the lookup and the change
//   69     result of service 4 (build an ACEE)
//   70..   user, password, new password and group, each ending in a NUL; what
//          follows is the payload for the fuzzed text, ACEE or ticket block
//
// The host keeps its side of every contract: the data length is 47 only for a
// text of at least 48 bytes, so a release is only ever asked for such a text,
// and whatever the module hands out is released as the host would.
#include "tests/passtoken/test_facility.h"
#include "passtoken/facility/facility.h"
#include "passtoken/facility/ticket_table.h"
#include "passtoken/token/token.h"
#include "platform/accounts.h"
#include "platform/alloc.h"
#include "platform/sleep.h"
#include <qvesm/records.h>
#include "request/request.h"

#include <qvesm/host_abi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kHeader = 70;
const char kKey[] = "fuzzing key for request checks";

// ---- The scripted account layer ---------------------------------------------

// Windows error numbers the request code maps, and a few it does not.
const int kErrors[16] = {0,
                         PLAT_ERR_NO_LOGON_SERVERS,
                         PLAT_ERR_INVALID_ACCOUNT_NAME,
                         PLAT_ERR_NO_SUCH_USER,
                         PLAT_ERR_LOGON_FAILURE,
                         PLAT_ERR_ACCOUNT_RESTRICTION,
                         PLAT_ERR_INVALID_LOGON_HOURS,
                         PLAT_ERR_INVALID_WORKSTATION,
                         PLAT_ERR_PASSWORD_EXPIRED,
                         PLAT_ERR_ACCOUNT_DISABLED,
                         PLAT_ERR_PASSWORD_MUST_CHANGE,
                         PLAT_ERR_WRONG_PASSWORD,
                         PLAT_NERR_PASSWORD_TOO_SHORT,
                         PLAT_ERR_ACCESS_DENIED,
                         PLAT_ERR_INVALID_PASSWORD,
                         PLAT_ERR_ACCOUNT_LOCKED_OUT};
struct Script {
  int logons[2];
  int lookup;
  int change;
  int calls;
} script;

}  // namespace

AcctSession::~AcctSession() { acct_session_close(this); }
void acct_session_close(AcctSession*) {}

int acct_logon(AcctSession*, const char* user, const char*, const char* password, int, int) {
  if (user == nullptr || password == nullptr) std::abort();
  return script.logons[std::min(script.calls++, 1)];
}

int acct_lookup(AcctSession*, const char* user, char* domain, std::size_t domain_size) {
  if (user == nullptr || domain == nullptr || domain_size == 0) std::abort();
  if (script.lookup != 0) return script.lookup;
  std::strncpy(domain, "FUZZDOMAIN", domain_size - 1);
  domain[domain_size - 1] = '\0';
  return 0;
}

int acct_change_password(AcctSession*, const char*, const char* user, const char* old_password,
                         const char* new_password) {
  if (user == nullptr || old_password == nullptr || new_password == nullptr) std::abort();
  return script.change;
}

namespace {

// ---- The host ---------------------------------------------------------------

struct Texts {
  std::string user, password, new_password, group;
} texts;

std::map<std::string, std::unique_ptr<std::uint8_t[]>> shared_blocks;
std::vector<std::unique_ptr<std::uint8_t[]>> acees;  // released after each input
qv_word acee_error = 0;
int depth = 0;

qv_word log_service(qv_word number, qv_word severity, const char* text, qv_word length, qv_word) {
  // Every line is a terminated text of the message buffer, its length exact.
  if (text == nullptr || length < 0 || length >= 120) std::abort();
  if (std::strlen(text) != static_cast<std::size_t>(length)) std::abort();
  if (number != 1001 && number != 1021 && number != 1000) std::abort();
  if (severity != 0 && severity != 8) std::abort();
  return 0;
}

void* new_acee(const std::uint8_t* raw, std::size_t raw_size) {
  auto bytes = std::make_unique<std::uint8_t[]>(QV_ACEE_MIN_SIZE);
  if (raw_size != 0) std::memcpy(bytes.get(), raw, std::min<std::size_t>(raw_size, QV_ACEE_MIN_SIZE));
  acees.push_back(std::move(bytes));
  return acees.back().get();
}

void* acee_for(const char* user, const char* group) {
  std::uint8_t raw[QV_ACEE_MIN_SIZE] = {};
  const std::size_t u = std::min<std::size_t>(std::strlen(user), QV_ACEE_FIELD_SIZE);
  const std::size_t g = std::min<std::size_t>(std::strlen(group), QV_ACEE_FIELD_SIZE);
  raw[QV_ACEE_USER_LENGTH_OFFSET] = static_cast<std::uint8_t>(u);
  std::memcpy(raw + QV_ACEE_USER_OFFSET, user, u);
  raw[QV_ACEE_GROUP_LENGTH_OFFSET] = static_cast<std::uint8_t>(g);
  std::memcpy(raw + QV_ACEE_GROUP_OFFSET, group, g);
  return new_acee(raw, sizeof raw);
}

qv_word acee_service(const char* user, const char* group, void** acee, qv_word, qv_word) {
  if (user == nullptr || group == nullptr || acee == nullptr) std::abort();
  if (acee_error != 0) return acee_error;
  *acee = acee_for(user, group);
  return 0;
}

qv_word shared_service(const char* name, qv_word* size, void** address, qv_word) {
  if (std::strlen(name) > 31) std::abort();
  auto& block = shared_blocks[name];
  if (!block) block = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(*size));
  *address = block.get();
  return 0;
}

qv_word lock_service(const char*, const char*, qv_word, qv_word, qv_word) {
  if (++depth != 1) std::abort();  // never nested
  return 0;
}

qv_word unlock_service(const char*, const char*, qv_word, qv_word, qv_word) {
  if (--depth != 0) std::abort();
  return 0;
}

void copy_text(const std::string& from, char* to, qv_word size) {
  if (to == nullptr || size <= 0) std::abort();
  const std::size_t n = std::min(from.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

qv_word fetch_service(void*, char* user, qv_word user_size, char* password, qv_word password_size,
                      char* new_password, qv_word new_password_size, char* group,
                      qv_word group_size, qv_word) {
  copy_text(texts.user, user, user_size);
  copy_text(texts.password, password, password_size);
  copy_text(texts.new_password, new_password, new_password_size);
  copy_text(texts.group, group, group_size);
  return 0;
}

void no_pause(unsigned) {}

bool start() {
  static ManagerServices services{};
  services.slot[QV_SVC_LEVEL] = QV_SERVICES_LEVEL;
  services.slot[QV_SVC_LOG] = reinterpret_cast<qv_word>(&log_service);
  services.slot[QV_SVC_CREATE_ACEE] = reinterpret_cast<qv_word>(&acee_service);
  services.slot[QV_SVC_SHARED_MEMORY] = reinterpret_cast<qv_word>(&shared_service);
  services.slot[QV_SVC_LOCK] = reinterpret_cast<qv_word>(&lock_service);
  services.slot[QV_SVC_UNLOCK] = reinterpret_cast<qv_word>(&unlock_service);
  services.slot[QV_SVC_FETCH_FIELDS] = reinterpret_cast<qv_word>(&fetch_service);
  // What esm_init would leave after reading a configuration with passtokens on.
  test_pt().services = services;
  if (pt_init(test_pt(), &services, "QV-") != 0) std::abort();
  if (pt_set_key(test_pt(), kKey, sizeof kKey - 1) != 0) std::abort();
  plat_test_set_sleep(&no_pause);
  return true;
}

// Reads the input front to back; past the end everything is 0.
struct Reader {
  const std::uint8_t* data;
  std::size_t size, at = 0;
  std::uint8_t byte(std::size_t i) const { return i < size ? data[i] : 0; }
  std::string text() {
    std::string out;
    while (at < size && data[at] != 0) out += static_cast<char>(data[at++]);
    ++at;
    return out;
  }
  std::vector<std::uint8_t> rest() const {
    return at < size ? std::vector<std::uint8_t>(data + at, data + size) : std::vector<std::uint8_t>{};
  }
};

// A block of at least min_size bytes holding the payload, zero-filled after it.
void* heap_copy(const std::vector<std::uint8_t>& payload, std::size_t min_size) {
  const std::size_t n = std::max(payload.size(), min_size);
  auto* p = static_cast<std::uint8_t*>(plat_alloc(n));
  if (p == nullptr) std::abort();
  std::memset(p, 0, n);
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = start();
  (void)started;

  Reader in{data, size, kHeader};
  std::uint8_t block[kBlock] = {};
  std::memcpy(block, data, std::min(size, kBlock));

  const unsigned acee_choice = in.byte(64) % 3u;
  const unsigned data_choice = in.byte(65) % 5u;
  test_pt().settings.mode = static_cast<PasstokenMode>((in.byte(66) & 3u) % 3u);
  script = {{kErrors[in.byte(67) & 15], kErrors[in.byte(67) >> 4]},
            (in.byte(68) & 1) != 0 ? PLAT_ERR_NONE_MAPPED : 0, kErrors[in.byte(68) >> 4], 0};
  acee_error = (in.byte(69) & 1) != 0 ? static_cast<qv_word>(in.byte(69)) : 0;
  texts.user = in.text();
  texts.password = in.text();
  texts.new_password = in.text();
  texts.group = in.text();
  const std::vector<std::uint8_t> payload = in.rest();

  void* acee = nullptr;
  if (acee_choice == 1) acee = acee_for(texts.user.c_str(), texts.group.c_str());
  if (acee_choice == 2) acee = new_acee(payload.data(), payload.size());

  // The text the host lent the module, if any: the module releases it on a
  // release request, the host otherwise.
  void* text = nullptr;
  void* field = nullptr;
  switch (data_choice) {
    case 1:
      field = text = heap_copy(payload, QV_PASSTOKEN_LENGTH + 1);
      break;
    case 2: {
      std::uint8_t request[kBlock] = {};
      if (pt_create_token(test_pt(), request, texts.user.c_str(), texts.group.c_str(), in.byte(66) & 8) == 0) {
        field = text = qv_req_data(request);
        const unsigned pick = in.byte(66) >> 4;
        if (pick != 0 && !payload.empty()) static_cast<char*>(text)[pick * 3 % 47] = static_cast<char>(payload[0]);
      }
      break;
    }
    case 3: {
      std::uint8_t request[kBlock] = {};
      void* owner = acee != nullptr ? acee : acee_for("owner", "GROUP");
      if (pt_create_ticket(test_pt(), request, owner, 0) == 0) field = qv_req_data(request);
      break;
    }
    case 4:
      field = heap_copy(payload, 8);
      break;
    default:
      break;
  }
  qv_req_set_acee(block, acee);
  qv_req_set_data(block, field);
  // Only a text may be announced as one.
  if (text == nullptr && qv_req_data_length(block) == QV_PASSTOKEN_LENGTH)
    qv_req_set_data_length(block, 0);

  req_serve(block, RequestSettings{}, test_pt());
  if (depth != 0) std::abort();

  // A release takes the text back and clears the field; a text released but
  // still pointed at would be freed twice below, one kept but forgotten would
  // leak, and the sanitizers report either.
  const bool released = text != nullptr && qv_req_kind(block) == REQ_KIND_RELEASE &&
                        qv_req_data(block) == nullptr;

  // A text the module made for the host is the host's to release.
  void* out = qv_req_data(block);
  if (out != nullptr && out != field && qv_req_data_length(block) == QV_PASSTOKEN_LENGTH) {
    if (std::strlen(static_cast<const char*>(out)) != QV_PASSTOKEN_LENGTH) std::abort();
    plat_free(out);
  }
  if (!released) plat_free(text);
  if (data_choice == 4) plat_free(field);
  acees.clear();
  return 0;
}

// The facility of this program.
PtFacility& test_pt() {
  static PtFacility facility;
  return facility;
}
