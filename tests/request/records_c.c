/* SPDX-License-Identifier: Apache-2.0 */
/* Compiled as C: the records header must serve a host written in C. These
 * functions fill records through it so the C++ test can look at the bytes. */
#include <qvesm/records.h>

#include "records_c.h"

void records_c_fill_request(void* req, void* acee, const void* data) {
  qv_req_set_kind(req, REQ_KIND_GENERATE);
  qv_req_set_flags(req, REQF_BUILD_ACEE | REQF_PASSTOKEN);
  qv_req_set_codes(req, QV_RC_REFUSED, QV_ESM_PASSTOKEN, QV_REASON_PT_MISMATCH);
  qv_req_set_data(req, data);
  qv_req_set_data_length(req, 0x1234);
  qv_req_set_acee(req, acee);
}

void records_c_fill_acee(void* acee, const char* user, const char* group) {
  qv_acee_set_text(acee, QV_ACEE_USER_OFFSET, user);
  qv_acee_set_text(acee, QV_ACEE_GROUP_OFFSET, group);
}

unsigned records_c_sum_codes(const void* req) {
  const QvCodes codes = qv_req_codes(req);
  return (unsigned)codes.rc * 65536u + (unsigned)codes.esm_rc * 256u + codes.reason;
}

qv_word records_c_log_slot(const ManagerServices* services) {
  return qv_service_word(services, QV_SVC_LOG);
}
