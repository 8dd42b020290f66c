// SPDX-License-Identifier: Apache-2.0
/* The C side of the records test. */
#ifndef RECORDS_C_H
#define RECORDS_C_H
#include <qvesm/host_abi.h>

#ifdef __cplusplus
extern "C" {
#endif
void records_c_fill_request(void* req, void* acee, const void* data);
void records_c_fill_acee(void* acee, const char* user, const char* group);
unsigned records_c_sum_codes(const void* req);
qv_word records_c_log_slot(const ManagerServices* services);
#ifdef __cplusplus
}
#endif
#endif
