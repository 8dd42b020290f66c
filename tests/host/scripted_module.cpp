// SPDX-License-Identifier: Apache-2.0
// A stand-in module that plays the passtoken life cycle by the host's
// contract, so qvhost's side of it (ACEE and ticket handed back, generation,
// printing, releasing the text to the module that made it) is tested on its
// own. Password "good" verifies; a verification with flag 0x04 has the host
// build an ACEE and gets a ticket; generation with that ticket hands out a
// 47-character text from malloc; release frees it and logs
// "released <text>"; a text it made verifies its user.
#include <qvesm/host_abi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#define SCRIPTED_EXPORT __declspec(dllexport)
#else
#define SCRIPTED_EXPORT __attribute__((visibility("default")))
#endif

namespace {

ManagerServices services;
unsigned char ticket[8] = {1, 2, 3, 4, 5, 6, 7, 8};
unsigned serial = 0;

void log(const char* text) {
  if (auto fn = reinterpret_cast<qv_log_fn>(services.slot[QV_SVC_LOG]))
    fn(QV_MSG_REQUEST_INFO, QV_SEV_INFO, text, static_cast<qv_word>(std::strlen(text)), 0);
}

void set_codes(unsigned char* r, unsigned char rc, unsigned char esm, unsigned char reason) {
  r[QV_REQ_RC_OFFSET] = rc;
  r[QV_REQ_ESM_RC_OFFSET] = esm;
  r[QV_REQ_REASON_OFFSET] = reason;
}
void* pointer_at(const unsigned char* r, std::size_t at) {
  void* p;
  std::memcpy(&p, r + at, sizeof p);
  return p;
}
void set_pointer(unsigned char* r, std::size_t at, const void* p) { std::memcpy(r + at, &p, sizeof p); }
unsigned length_of(const unsigned char* r) {
  std::uint16_t n;
  std::memcpy(&n, r + QV_REQ_DATA_LENGTH_OFFSET, 2);
  return n;
}
void set_length(unsigned char* r, unsigned n) {
  const auto v = static_cast<std::uint16_t>(n);
  std::memcpy(r + QV_REQ_DATA_LENGTH_OFFSET, &v, 2);
}

// "QV-1:" group (8, "+") ":" 32 characters naming user and serial ":".
char* make_text(const char* user, const char* group) {
  auto* text = static_cast<char*>(std::malloc(48));
  if (text == nullptr) return nullptr;
  char body[33];
  std::snprintf(body, sizeof body, "%-24.24s%08u", user, ++serial % 100000000u);
  for (char& c : body)
    if (c == ' ') c = '.';
  std::snprintf(text, 48, "QV-1:%-8.8s:%s:", group, body);
  for (int i = 5; i < 13; ++i)
    if (text[i] == ' ') text[i] = '+';
  return text;
}

bool made_for(const char* text, unsigned length, const char* user) {
  if (text == nullptr || length != 47 || std::strncmp(text, "QV-1:", 5) != 0) return false;
  char expected[25];
  std::snprintf(expected, sizeof expected, "%-24.24s", user);
  for (char& c : expected)
    if (c == ' ') c = '.';
  return std::strncmp(text + 14, expected, 24) == 0;
}

}  // namespace

extern "C" {

static int scripted_init(void*, void*, void* vector) {
  std::memcpy(&services, vector, sizeof services);
  log("scripted module initialised");
  return 0;
}

static int scripted_version(const char** text, int* level) {
  *text = "scripted module";
  *level = 1;
  return 0;
}

static int play(void* request, const char* user, const char* password, const char* group) {
  auto* r = static_cast<unsigned char*>(request);
  const unsigned kind = r[QV_REQ_KIND_OFFSET], flags = r[QV_REQ_FLAGS_OFFSET];
  if (kind == REQ_KIND_GENERATE) {
    void* presented = pointer_at(r, QV_REQ_DATA_OFFSET);
    set_pointer(r, QV_REQ_DATA_OFFSET, nullptr);
    if (presented != ticket || pointer_at(r, QV_REQ_ACEE_OFFSET) == nullptr) {
      set_codes(r, 12, 30, presented == nullptr ? 1 : 2);
      return 0;
    }
    char* text = make_text(user, group);
    set_pointer(r, QV_REQ_DATA_OFFSET, text);
    set_length(r, text == nullptr ? 0 : 47);
    set_codes(r, 0, 0, 0);
    return 0;
  }
  if (kind == REQ_KIND_RELEASE) {
    auto* text = static_cast<char*>(pointer_at(r, QV_REQ_DATA_OFFSET));
    if (length_of(r) == 47 && text != nullptr) {
      char line[64];
      std::snprintf(line, sizeof line, "released %.47s", text);
      log(line);
      std::free(text);
      set_codes(r, 0, 0, 0);
    }
    return 0;
  }
  bool verified;
  if ((flags & (REQF_PASSTOKEN | REQF_PASSTOKEN_ANY)) != 0)
    verified = made_for(static_cast<const char*>(pointer_at(r, QV_REQ_DATA_OFFSET)), length_of(r), user);
  else
    verified = std::strcmp(password, "good") == 0;
  if (!verified) {
    set_codes(r, 8, (flags & REQF_PASSTOKEN) != 0 ? 104 : 8, (flags & REQF_PASSTOKEN) != 0 ? 16 : 0);
    return 0;
  }
  set_codes(r, 0, 0, 0);
  if ((flags & REQF_BUILD_ACEE) != 0) {
    void* acee = nullptr;
    if (reinterpret_cast<qv_create_acee_fn>(services.slot[QV_SVC_CREATE_ACEE])(user, group, &acee, 0, 0) == 0) {
      set_pointer(r, QV_REQ_ACEE_OFFSET, acee);
      set_pointer(r, QV_REQ_DATA_OFFSET, ticket);
      set_length(r, 0);
    }
  }
  return 0;
}

static void wipe(char* text, std::size_t size) {
  volatile char* p = text;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

static int scripted_request(void* request) {
  char user[64], password[64], new_password[64], group[9];
  reinterpret_cast<qv_fetch_fields_fn>(services.slot[QV_SVC_FETCH_FIELDS])(
      request, user, 64, password, 64, new_password, 64, group, 9, 0);
  const int rc = play(request, user, password, group);
  // A module keeps no copy of the passwords past the request.
  wipe(password, sizeof password);
  wipe(new_password, sizeof new_password);
  return rc;
}

static int scripted_terminate(void) { return 0; }

SCRIPTED_EXPORT const ModuleDescriptor* qvesm(void) {
  static const ModuleDescriptor descriptor = {{1, reinterpret_cast<qv_word>(&scripted_init),
                                               reinterpret_cast<qv_word>(&scripted_version),
                                               reinterpret_cast<qv_word>(&scripted_request), 0, 0,
                                               0, 0, 0, reinterpret_cast<qv_word>(&scripted_terminate),
                                               0, 0}};
  return &descriptor;
}

}  // extern "C"
