// SPDX-License-Identifier: Apache-2.0
// The UsedStore address: "redis://HOST:PORT[/DB]" or "unix:/PATH".
#include "sharedstore/used_store.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Returns 1 whether or not a cause was given, so a parser can refuse in one return statement. The
// text is a view with no NUL of its own, so the precision bounds what is read as well as what is
// quoted.
int refuse(SsCause* cause, const char* what, std::string_view text) {
  if (cause != nullptr) {
    std::snprintf(cause->text, sizeof cause->text, "UsedStore \"%.*s\": %s",
                  static_cast<int>(text.size() > 120 ? 120 : text.size()), text.data(), what);
  }
  return 1;
}

// Digits only, at most max; false for anything else (a sign, a blank, none).
bool decimal(std::string_view digits, unsigned max, unsigned* value) {
  // Nine digits keep n at 999999999 or less, so neither the loop nor the cast can overflow.
  // Leading zeros count too: "0000000080" has ten digits and is refused.
  if (digits.empty() || digits.size() > 9) return false;
  unsigned long n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > max) return false;
  *value = static_cast<unsigned>(n);
  return true;
}

bool host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

int parse_unix(std::string_view whole, std::string_view path, SsAddress* out, SsCause* cause) {
  if (path.empty() || path[0] != '/') return refuse(cause, "the socket path must be absolute (unix:/PATH)", whole);
  if (path.size() > SS_PATH_MAX) return refuse(cause, "the socket path is longer than 107 bytes", whole);
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return refuse(cause, "a control character in the socket path", whole);
    }
  }
  // Set only once the whole path has passed; the connecting code chooses the socket family by this
  // flag.
  out->unix_socket = true;
  std::memcpy(out->path, path.data(), path.size());
  out->path[path.size()] = '\0';
  return 0;
}

int parse_tcp(std::string_view whole, std::string_view rest, SsAddress* out, SsCause* cause) {
  if (rest.find('@') != std::string_view::npos) {
    return refuse(cause, "no user or password in the address: they go in UsedStoreUser and "
                         "UsedStorePasswordFile", whole);
  }
  std::string_view db;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!decimal(db, 99999, &out->db)) return refuse(cause, "the database must be a number 0-99999", whole);
  }
  std::string_view host;
  std::string_view port;
  // The brackets keep the address's own colons apart from the port's: "[::1]:6379" gives host
  // "::1", stored without brackets, and port "6379".
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return refuse(cause, "an IPv6 address without its ']'", whole);
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.empty() || rest[0] != ':') return refuse(cause, "no port (redis://HOST:PORT)", whole);
    port = rest.substr(1);
    for (const char c : host) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
            c == ':' || c == '.')) {
        return refuse(cause, "not an IPv6 address in the brackets", whole);
      }
    }
  } else {
    // Splitting at the last colon turns an unbracketed "::1:6379" into host "::1", whose remaining
    // colons then earn the hint about brackets below.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return refuse(cause, "no port (redis://HOST:PORT)", whole);
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    for (const char c : host) {
      if (!host_byte(c)) {
        return refuse(cause, c == ':' ? "an IPv6 address must be in brackets ([::1]:6379)"
                                      : "not a host name or address",
                      whole);
      }
    }
  }
  // Both forms can arrive here empty, as ":6379" or "[]:6379", since the character loops pass over
  // an empty host.
  if (host.empty()) return refuse(cause, "no host", whole);
  if (host.size() > SS_HOST_MAX) return refuse(cause, "the host is longer than 255 bytes", whole);
  // decimal accepts 0, so port 0 needs its own test.
  if (!decimal(port, 65535, &out->port) || out->port == 0) {
    return refuse(cause, "the port must be a number 1-65535", whole);
  }
  std::memcpy(out->host, host.data(), host.size());
  out->host[host.size()] = '\0';
  return 0;
}

}  // namespace

int ss_parse_address(const char* text, SsAddress* out, SsCause* cause) {
  if (out == nullptr) return 1;
  *out = SsAddress{};
  // Null must be caught before the string_view below is built, which would read through it.
  if (text == nullptr || text[0] == '\0') return refuse(cause, "not given", "");
  const std::string_view whole(text);
  constexpr std::string_view redis = "redis://";
  constexpr std::string_view unix_scheme = "unix:";
  int result;
  if (whole.substr(0, redis.size()) == redis) {
    result = parse_tcp(whole, whole.substr(redis.size()), out, cause);
  } else if (whole.substr(0, unix_scheme.size()) == unix_scheme) {
    result = parse_unix(whole, whole.substr(unix_scheme.size()), out, cause);
  } else if (whole.substr(0, 9) == "rediss://") {
    result = refuse(cause, "no TLS of its own: reach the store through a local tunnel "
                           "(stunnel4 or spiped) and name the tunnel's end here", whole);
  } else {
    result = refuse(cause, "not redis://HOST:PORT[/DB] or unix:/PATH", whole);
  }
  if (result != 0) *out = SsAddress{};
  return result;
}
