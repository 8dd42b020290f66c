// Accessors for the request block and the ACEE. Both are the host's memory at
// fixed offsets; every field goes through memcpy, never a struct cast, so the
// module does not depend on the host's padding or alignment.
#pragma once
#include <qvesm/host_abi.h>

#include <cstdint>
#include <cstring>

namespace rec {

inline std::uint8_t byte_at(const void* block, std::size_t offset) {
  std::uint8_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(block) + offset, 1);
  return v;
}

inline void* pointer_at(const void* block, std::size_t offset) {
  void* p;
  std::memcpy(&p, static_cast<const std::uint8_t*>(block) + offset, sizeof p);
  return p;
}

inline void set_pointer_at(void* block, std::size_t offset, const void* p) {
  std::memcpy(static_cast<std::uint8_t*>(block) + offset, &p, sizeof p);
}

}  // namespace rec

inline unsigned request_kind(const void* req) { return rec::byte_at(req, QV_REQ_KIND_OFFSET); }
inline unsigned request_flags(const void* req) { return rec::byte_at(req, QV_REQ_FLAGS_OFFSET); }

struct ReturnCodes {
  std::uint8_t rc, esm_rc, reason;
};

inline ReturnCodes request_codes(const void* req) {
  return {rec::byte_at(req, QV_REQ_RC_OFFSET), rec::byte_at(req, QV_REQ_ESM_RC_OFFSET),
          rec::byte_at(req, QV_REQ_REASON_OFFSET)};
}

// The three codes are only ever written together.
inline void set_codes(void* req, unsigned rc, unsigned esm_rc, unsigned reason) {
  const std::uint8_t codes[3] = {static_cast<std::uint8_t>(rc), static_cast<std::uint8_t>(esm_rc),
                                 static_cast<std::uint8_t>(reason)};
  std::memcpy(static_cast<std::uint8_t*>(req) + QV_REQ_RC_OFFSET, codes, 3);
}

inline unsigned request_data_length(const void* req) {
  std::uint16_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(req) + QV_REQ_DATA_LENGTH_OFFSET, 2);
  return v;
}

inline void set_request_data_length(void* req, unsigned length) {
  const std::uint16_t v = static_cast<std::uint16_t>(length);
  std::memcpy(static_cast<std::uint8_t*>(req) + QV_REQ_DATA_LENGTH_OFFSET, &v, 2);
}

inline void* request_acee(const void* req) { return rec::pointer_at(req, QV_REQ_ACEE_OFFSET); }
inline void set_request_acee(void* req, const void* acee) {
  rec::set_pointer_at(req, QV_REQ_ACEE_OFFSET, acee);
}
inline void* request_data(const void* req) { return rec::pointer_at(req, QV_REQ_DATA_OFFSET); }
inline void set_request_data(void* req, const void* data) {
  rec::set_pointer_at(req, QV_REQ_DATA_OFFSET, data);
}

// ACEE fields. Lengths are the host's bytes; callers clamp to 8 where they copy.
inline unsigned acee_user_length(const void* acee) {
  return rec::byte_at(acee, QV_ACEE_USER_LENGTH_OFFSET);
}
inline const std::uint8_t* acee_user(const void* acee) {
  return static_cast<const std::uint8_t*>(acee) + QV_ACEE_USER_OFFSET;
}
inline unsigned acee_group_length(const void* acee) {
  return rec::byte_at(acee, QV_ACEE_GROUP_LENGTH_OFFSET);
}
inline void set_acee_group_length(void* acee, unsigned length) {
  const std::uint8_t v = static_cast<std::uint8_t>(length);
  std::memcpy(static_cast<std::uint8_t*>(acee) + QV_ACEE_GROUP_LENGTH_OFFSET, &v, 1);
}
inline const std::uint8_t* acee_group(const void* acee) {
  return static_cast<const std::uint8_t*>(acee) + QV_ACEE_GROUP_OFFSET;
}
