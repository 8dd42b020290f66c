// SPDX-License-Identifier: Apache-2.0
/* QV ESM records: accessors for the request block, the ACEE and the service
 * vector.
 *
 * Both records are plain bytes at the offsets in host_abi.h. Every field goes
 * through memcpy, never a struct cast, so neither side depends on the other's
 * padding or alignment. The module and a host use the same functions, so the
 * two cannot read a field differently.
 *
 * Plain static inline C functions over C types: usable from C and C++ alike.
 * Nothing here allocates, locks or keeps state; every function is safe on any
 * thread as long as no other thread writes the same record at the same time.
 */
#ifndef QVESM_RECORDS_H
#define QVESM_RECORDS_H

#include <qvesm/host_abi.h>

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Raw fields ------------------------------------------------------------ */

static inline unsigned qv_rec_byte(const void* record, size_t offset) {
  uint8_t v;
  memcpy(&v, (const uint8_t*)record + offset, 1);
  return v;
}

static inline void qv_rec_set_byte(void* record, size_t offset, unsigned value) {
  const uint8_t v = (uint8_t)value;
  memcpy((uint8_t*)record + offset, &v, 1);
}

static inline void* qv_rec_pointer(const void* record, size_t offset) {
  void* p;
  memcpy(&p, (const uint8_t*)record + offset, sizeof p);
  return p;
}

static inline void qv_rec_set_pointer(void* record, size_t offset, const void* p) {
  memcpy((uint8_t*)record + offset, &p, sizeof p);
}

/* ---- Request block --------------------------------------------------------- */

/* The three result codes, as one value. */
typedef struct QvCodes {
  uint8_t rc, esm_rc, reason;
} QvCodes;

static inline unsigned qv_req_kind(const void* req) { return qv_rec_byte(req, QV_REQ_KIND_OFFSET); }
static inline void qv_req_set_kind(void* req, unsigned kind) {
  qv_rec_set_byte(req, QV_REQ_KIND_OFFSET, kind);
}
static inline unsigned qv_req_flags(const void* req) { return qv_rec_byte(req, QV_REQ_FLAGS_OFFSET); }
static inline void qv_req_set_flags(void* req, unsigned flags) {
  qv_rec_set_byte(req, QV_REQ_FLAGS_OFFSET, flags);
}

static inline QvCodes qv_req_codes(const void* req) {
  QvCodes codes;
  codes.rc = (uint8_t)qv_rec_byte(req, QV_REQ_RC_OFFSET);
  codes.esm_rc = (uint8_t)qv_rec_byte(req, QV_REQ_ESM_RC_OFFSET);
  codes.reason = (uint8_t)qv_rec_byte(req, QV_REQ_REASON_OFFSET);
  return codes;
}

/* The three codes are only ever written together. */
static inline void qv_req_set_codes(void* req, unsigned rc, unsigned esm_rc, unsigned reason) {
  uint8_t codes[3];
  codes[0] = (uint8_t)rc;
  codes[1] = (uint8_t)esm_rc;
  codes[2] = (uint8_t)reason;
  memcpy((uint8_t*)req + QV_REQ_RC_OFFSET, codes, 3);
}

static inline unsigned qv_req_data_length(const void* req) {
  uint16_t v;
  memcpy(&v, (const uint8_t*)req + QV_REQ_DATA_LENGTH_OFFSET, 2);
  return v;
}
static inline void qv_req_set_data_length(void* req, unsigned length) {
  const uint16_t v = (uint16_t)length;
  memcpy((uint8_t*)req + QV_REQ_DATA_LENGTH_OFFSET, &v, 2);
}

static inline void* qv_req_acee(const void* req) { return qv_rec_pointer(req, QV_REQ_ACEE_OFFSET); }
static inline void qv_req_set_acee(void* req, const void* acee) {
  qv_rec_set_pointer(req, QV_REQ_ACEE_OFFSET, acee);
}
static inline void* qv_req_data(const void* req) { return qv_rec_pointer(req, QV_REQ_DATA_OFFSET); }
static inline void qv_req_set_data(void* req, const void* data) {
  qv_rec_set_pointer(req, QV_REQ_DATA_OFFSET, data);
}

/* ---- ACEE ------------------------------------------------------------------ */

/* Lengths are the host's bytes; callers clamp to QV_ACEE_FIELD_SIZE where they copy. */
static inline unsigned qv_acee_user_length(const void* acee) {
  return qv_rec_byte(acee, QV_ACEE_USER_LENGTH_OFFSET);
}
static inline const uint8_t* qv_acee_user(const void* acee) {
  return (const uint8_t*)acee + QV_ACEE_USER_OFFSET;
}
static inline unsigned qv_acee_group_length(const void* acee) {
  return qv_rec_byte(acee, QV_ACEE_GROUP_LENGTH_OFFSET);
}
static inline const uint8_t* qv_acee_group(const void* acee) {
  return (const uint8_t*)acee + QV_ACEE_GROUP_OFFSET;
}
static inline void qv_acee_set_group_length(void* acee, unsigned length) {
  qv_rec_set_byte(acee, QV_ACEE_GROUP_LENGTH_OFFSET, length);
}

/* Writes a text field of the ACEE: at most QV_ACEE_FIELD_SIZE bytes of text
 * (null counts as empty) and its length. which is QV_ACEE_USER_OFFSET or
 * QV_ACEE_GROUP_OFFSET; the length byte sits just before the field. */
static inline void qv_acee_set_text(void* acee, size_t which, const char* text) {
  size_t n = 0;
  if (text != NULL) {
    while (n < QV_ACEE_FIELD_SIZE && text[n] != '\0') ++n;
    memcpy((uint8_t*)acee + which, text, n);
  }
  qv_rec_set_byte(acee, which - 1, (unsigned)n);
}

/* ---- Service vector -------------------------------------------------------- */

/* The raw word of one slot; 0 when the host does not offer the service. C
 * callers cast it to the slot's function type (qv_log_fn and so on). */
static inline qv_word qv_service_word(const ManagerServices* services, int slot) {
  return services->slot[slot];
}

#ifdef __cplusplus
}  // extern "C"

/* Typed view of one service slot for C++; null when the host does not offer it. */
template <typename Fn>
inline Fn service_fn(const ManagerServices& services, int slot) {
  return reinterpret_cast<Fn>(services.slot[slot]);
}
#endif

#endif
