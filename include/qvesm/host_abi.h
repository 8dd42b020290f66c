// SPDX-License-Identifier: Apache-2.0
/* QV ESM host interface.
 *
 * What a host needs to load the module and talk to it: the service vector the
 * host hands over at initialisation, the module's table of entry points, the
 * byte offsets of the request block and the ACEE, request kinds and flags, and
 * the result codes.
 *
 * Calling convention: every service argument and result is a machine word
 * (qv_word, or a pointer); the default C calling convention (cdecl on 32-bit
 * Windows). Records shared with the module are plain bytes at fixed offsets:
 * read and write them with memcpy, never through a struct cast
 * (qvesm/records.h has accessors for both sides).
 *
 * Call order and threads. Call qvesm() to get the descriptor, then esm_init
 * exactly once, on one thread, before any request and with no request
 * running. After it returns 0, esm_request may run on several threads at once
 * (and in several processes of the host), each call with its own request
 * block; the module serialises what it shares through the host's lock
 * service. esm_terminate runs once, after the last request has returned;
 * nothing may be called after it. esm_version may be called at any time. A
 * failed esm_init (non-zero) leaves the module unusable: serve no request.
 *
 * Result codes. Before each esm_request the host presets the three result
 * codes of the block to a refusal (8/8/0, or a value of its own that it reads
 * as "no decision"). Several outcomes leave them as the host set them: a
 * request the module cannot serve (no fetch service, a null block), a
 * passtoken that could not be made, a generation or release while passtokens
 * are off, and a passtoken request while no passtoken key is in force. A host
 * that left success codes in the block would take those for a sign-on.
 *
 * Services each feature needs (slot numbers below):
 *   always         0 (the level, QV_SERVICES_LEVEL) and 9 (fetch fields);
 *                  without 9 every request is left unserved. 3 (log) is
 *                  optional, but without it the operator hears nothing.
 *   configuration  16 and 17; without them every setting keeps its default.
 *   passtokens     5 (shared memory: esm_init fails with 3 without it), 6 and
 *                  7 (the lock), and 4 (create ACEE) for flag 0x04; 15 is
 *                  optional.
 *
 * What the services must do:
 *   5  the same name gives the same block of at least *size bytes to every
 *      caller in every process of the host, zero-filled when first made, and
 *      mapped until the process ends; 0 and a non-null *address on success.
 *      A block whose name ends in "-Used" (the used-token record,
 *      "#<prefix>-Used") must outlive the processes: a host keeps it when the
 *      last process of the instance leaves, until the machine restarts or an
 *      administrator removes it, so a one-time token used once stays used.
 *      Other blocks (the ticket table holds addresses in live processes) may
 *      go with the last process. A host that cannot keep it loses nothing
 *      of safety: the record carries its creation time and refuses every
 *      one-time token made before it (8/104/36).
 *   6  blocks until the named lock is held exclusively against every thread
 *      and process of the host; 7 releases it. The module never nests the
 *      lock and never holds it across a call back into the host other than 5.
 *      A host that cannot give the lock returns a non-zero result without
 *      holding it (a host that waits gives up after a bounded wait); see
 *      "Lock and shared-memory results" below.
 *   16 0 and a handle for the named configuration; 17 0 and a text for a key
 *      that is present. The texts must stay valid while the module runs: the
 *      module keeps pointers to some of them.
 *   4  0 and a host-owned ACEE of at least QV_ACEE_MIN_SIZE bytes holding
 *      the user and group as given (each at most 8 bytes); any other result
 *      is an error number, which the module logs. A longer name is refused,
 *      never cut: the module takes an ACEE whose user is not exactly the one
 *      it asked for as not built, and makes no ticket on it.
 *
 * The ACEE. The host owns it and frees it; it must stay valid for as long as
 * a request may present it (the ticket table keeps its address, and a ticket
 * checks only while the ACEE at that address is the same). The module may set
 * its group length down to 8 and reads nothing past QV_ACEE_MIN_SIZE.
 *
 * Passtoken texts made by generation belong to the module: hand each back
 * once, in a release request (kind 4) with the data field and length 47 as
 * generation left them; never free one directly.
 */

/* Lock and shared-memory results, and what the module does with them.
 *
 * 0 (QV_SVC_RESULT_OK) is success; any other result is a failure, and the
 * module names it in its log line with its meaning: 1 (QV_SVC_RESULT_NOT_HAD)
 * the lock was not had, held by someone who did not release it within the
 * host's wait, or damaged; 2 (QV_SVC_RESULT_BAD_ARGUMENT) the host refused
 * the arguments; 3 (QV_SVC_RESULT_NO_OBJECT) the host could not make, open or
 * map the named lock or block. Other values are logged as results this
 * interface does not define. The host's own log should carry the cause it
 * saw (the object's owner and mode, the holder of a lock).
 *
 *   6  lock, on a non-zero result: the module takes it as not held, touches
 *      nothing the lock guards and does not call 7. By caller:
 *        key install in esm_init: the key is not installed and every
 *          passtoken request is refused (1010 8 "Passtoken key not
 *          installed: ..."); esm_init still returns 0;
 *        previous key in esm_init: not installed, only the current key
 *          verifies (1010 8);
 *        opening the used-token record (OneTime) in esm_init: esm_init
 *          fails with 3 (1010 8);
 *        generation: the ticket does not check, 12/30/2;
 *        verification with a passtoken: 8/104/20, 1021 8 "... not checked";
 *        a ticket after an ACEE (flag 0x04): the ACEE stands with 0/0/0,
 *          no ticket, 1021 8 "No ticket made: ...";
 *        dropping a key (a key source that failed, a key not installed):
 *          the key is dropped all the same, so that none stays in force
 *          that the configuration did not give.
 *   7  unlock: the result is not read; the module calls 7 only after a 6
 *      that returned 0.
 *   5  shared memory: a non-zero result or a null *address is a block not
 *      given. The ticket table and the used-token record: esm_init fails
 *      with 3 (1010 8 "Could not allocate shared memory..."). A ticket's
 *      own block at generation time: only *address is read; without one no
 *      ticket is made and the ACEE stands.
 */
/* Texts a host hands over: service 9 copies each text into a buffer of fixed
 * size (user 64, password 64, new password 64, group 9 bytes, each with its
 * NUL), so a host must refuse a request whose user name, password, new
 * password or group is longer than 63, 63, 63 or 8 bytes, or holds a NUL byte,
 * and tell its caller so. It must never cut such a text to fit: a cut
 * password would sign on with its first 63 characters whatever follows them,
 * and "demo" followed by a NUL and more would sign on as "demo". */

#ifndef QVESM_HOST_ABI_H
#define QVESM_HOST_ABI_H

/* The version of this interface. It changes when an offset, a slot, a code or
 * a rule above changes meaning; a host can check it at compile time. */
#define QV_HOST_ABI_VERSION 1

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t qv_word;

/* ---- Host services -------------------------------------------------------- */

#define QV_SERVICE_SLOTS 20
#define QV_SERVICES_LEVEL 1 /* slot 0 must hold this */

/* Slot 0 holds the interface level; the others hold function addresses (cast
 * to qv_word) or 0 when the host does not offer the service. */
typedef struct ManagerServices {
  qv_word slot[QV_SERVICE_SLOTS];
} ManagerServices;

enum {
  QV_SVC_LEVEL = 0,
  QV_SVC_LOG = 3,
  QV_SVC_CREATE_ACEE = 4,
  QV_SVC_SHARED_MEMORY = 5,
  QV_SVC_LOCK = 6,
  QV_SVC_UNLOCK = 7,
  QV_SVC_FETCH_FIELDS = 9,
  QV_SVC_HOST_DEFINED = 15,
  QV_SVC_CONFIG_OPEN = 16,
  QV_SVC_CONFIG_VALUE = 17
};

/* 3: log a message. Result ignored. */
typedef qv_word (*qv_log_fn)(qv_word number, qv_word severity, const char* text, qv_word length,
                             qv_word zero);
/* 4: build a host-owned ACEE for user and group; 0 and *acee set on success,
 * else an error number. */
typedef qv_word (*qv_create_acee_fn)(const char* user, const char* group, void** acee,
                                     qv_word zero1, qv_word zero2);
/* 5: named shared memory of *size bytes; 0 and a non-null *address on success.
 * One block per name for every caller and process of the host; a new block
 * reads as zeros. */
typedef qv_word (*qv_shared_memory_fn)(const char* name, qv_word* size, void** address,
                                       qv_word zero);
/* 6 and 7: take / release a named cross-process lock exclusively. A non-zero
 * result of 6 is a lock not held, and the module refuses what it guards; the
 * result of 7 is not read. */
typedef qv_word (*qv_lock_fn)(const char* queue, const char* resource, qv_word resource_length,
                              qv_word zero1, qv_word zero2);
/* Results of 5, 6 and 7 (see "Lock and shared-memory results" above). */
enum {
  QV_SVC_RESULT_OK = 0,
  QV_SVC_RESULT_NOT_HAD = 1,
  QV_SVC_RESULT_BAD_ARGUMENT = 2,
  QV_SVC_RESULT_NO_OBJECT = 3
};

/* 9: copy the request's texts, each NUL-terminated within its size; absent
 * fields are empty. Sizes passed are 64, 64, 64 and 9. */
typedef qv_word (*qv_fetch_fields_fn)(void* request, char* user, qv_word user_size,
                                      char* password, qv_word password_size, char* new_password,
                                      qv_word new_password_size, char* group, qv_word group_size,
                                      qv_word zero);
/* 15: host-defined notification; called as (1, 4-byte buffer, 4, 0). */
typedef qv_word (*qv_host_defined_fn)(qv_word code, void* buffer, qv_word size, qv_word zero);
/* 16: open the named configuration; 0 and *handle set on success. */
typedef qv_word (*qv_config_open_fn)(const char* name, void** handle, qv_word zero);
/* 17: 0 when section/key is present, *value then points at its text, valid
 * while the module runs. */
typedef qv_word (*qv_config_value_fn)(void* handle, const char* section, const char* key,
                                      const char** value, qv_word zero);

/* Log message numbers and severities. */
enum {
  QV_MSG_INITIALIZED = 1000,
  QV_MSG_REQUEST_INFO = 1001,
  QV_MSG_EXITING = 1002,
  QV_MSG_INIT_ERROR = 1010,
  QV_MSG_INIT_WARNING = 1011, /* a setting not taken, no passtoken key */
  QV_MSG_REQUEST_ERROR = 1021
};
enum { QV_SEV_INFO = 0, QV_SEV_WARNING = 4, QV_SEV_ERROR = 8 };

/* ---- Module entry points -------------------------------------------------- */

#define QV_DESCRIPTOR_SLOTS 12
#define QV_DESCRIPTOR_LEVEL 1

typedef struct ModuleDescriptor {
  qv_word slot[QV_DESCRIPTOR_SLOTS];
} ModuleDescriptor;

enum {
  QV_DESC_LEVEL = 0,
  QV_DESC_INIT = 1,
  QV_DESC_VERSION = 2,
  QV_DESC_REQUEST = 3,
  QV_DESC_TERMINATE = 9
};

/* esm_init: 0 success; 2 services missing or not level 1; 3 storage or shared
 * memory not available; 4 unrecognised logon type in the configuration. */
typedef int (*qv_esm_init_fn)(void* instance, void* init_block, void* services);
/* esm_version: 0; *text = static version text, *level = 1. */
typedef int (*qv_esm_version_fn)(const char** text, int* level);
/* esm_request: always 0; outcomes go to the request's codes, fields and the log. */
typedef int (*qv_esm_request_fn)(void* request);
/* esm_terminate: 0. */
typedef int (*qv_esm_terminate_fn)(void);

/* The module's only export. */
typedef const ModuleDescriptor* (*qv_entry_fn)(void);
#define QV_ENTRY_NAME "qvesm"

enum { QV_INIT_OK = 0, QV_INIT_BAD_SERVICES = 2, QV_INIT_NO_RESOURCE = 3, QV_INIT_BAD_LOGON_TYPE = 4 };

/* ---- Init block ----------------------------------------------------------- */

/* Pointer to the configuration name (NUL-terminated text). */
#define QV_INIT_CONFIG_NAME_OFFSET 1308
#define QV_INIT_BLOCK_MIN_SIZE (QV_INIT_CONFIG_NAME_OFFSET + sizeof(void*))

/* ---- Request block -------------------------------------------------------- */

#define QV_REQ_KIND_OFFSET 5        /* 8 bits, unsigned */
#define QV_REQ_FLAGS_OFFSET 7       /* 8 bits */
#define QV_REQ_RC_OFFSET 12         /* return code, 8 bits */
#define QV_REQ_ESM_RC_OFFSET 13     /* ESM return code, 8 bits */
#define QV_REQ_REASON_OFFSET 14     /* reason code, 8 bits */
#define QV_REQ_DATA_LENGTH_OFFSET 22 /* 16 bits, unsigned, machine byte order */
#define QV_REQ_ACEE_OFFSET 32       /* pointer */
#define QV_REQ_DATA_OFFSET 48       /* pointer: a ticket block or a passtoken text */
#define QV_REQ_MIN_SIZE (QV_REQ_DATA_OFFSET + sizeof(void*))

#define REQ_KIND_GENERATE 3 /* generate a passtoken */
#define REQ_KIND_RELEASE 4  /* release a passtoken text; any other kind verifies */

#define REQF_NOCHECK 0x02       /* complete at once with 0/0/0 */
#define REQF_BUILD_ACEE 0x04    /* after a verification, build an ACEE and a ticket */
#define REQF_PASSTOKEN 0x08     /* the data field carries a passtoken */
#define REQF_PASSTOKEN_ANY 0x10 /* as 0x08; another user's passtoken may be accepted */

#define QV_PASSTOKEN_LENGTH 47

/* ---- ACEE ------------------------------------------------------------------ */

#define QV_ACEE_USER_LENGTH_OFFSET 20  /* 8 bits */
#define QV_ACEE_USER_OFFSET 21         /* 8 bytes, not NUL-terminated */
#define QV_ACEE_GROUP_LENGTH_OFFSET 29 /* 8 bits */
#define QV_ACEE_GROUP_OFFSET 30        /* 8 bytes, not NUL-terminated */
#define QV_ACEE_FIELD_SIZE 8
#define QV_ACEE_MIN_SIZE (QV_ACEE_GROUP_OFFSET + QV_ACEE_FIELD_SIZE)

/* ---- Result codes: return code / ESM return code / reason code ------------- */

enum {
  QV_RC_OK = 0,
  QV_RC_REFUSED = 8,
  QV_RC_TICKET = 12 /* generation without a usable ticket */
};
enum {
  QV_ESM_OK = 0,
  QV_ESM_LOGON_REFUSED = 8,      /* 8/8/0 any other refusal, a wrong password among them */
  QV_ESM_PASSWORD_EXPIRED = 12,  /* 8/12/0 expired or must change, no new password */
  QV_ESM_CHANGE_REFUSED = 16,    /* 8/16/0 */
  QV_ESM_NO_USER = 28,           /* 8/28/0 no such user, bad name, disabled */
  QV_ESM_TICKET = 30,            /* 12/30/1 no ticket, 12/30/2 ticket does not check */
  QV_ESM_RESTRICTED = 48,        /* 8/48/0 restriction or workstation; 8/48/4 hours */
  QV_ESM_NO_SERVER = 92,         /* 8/92/0 */
  QV_ESM_PASSTOKEN = 104         /* 8/104/r */
};
enum {
  QV_REASON_NONE = 0,
  QV_REASON_PASSWORD_CHANGED = 4, /* with 0/0 */
  QV_REASON_LOGON_HOURS = 4,      /* with 8/48 */
  QV_REASON_NO_TICKET = 1,        /* with 12/30 */
  QV_REASON_BAD_TICKET = 2,       /* with 12/30 */
  QV_REASON_PT_MALFORMED = 4,     /* with 8/104 */
  QV_REASON_PT_EXPIRED = 8,
  QV_REASON_PT_OTHER_USER = 12,   /* another user's token without REQF_PASSTOKEN_ANY */
  QV_REASON_PT_MISMATCH = 16,
  QV_REASON_PT_NO_DIGEST = 20,
  QV_REASON_PT_ALREADY_USED = 24, /* OneTime: the token verified before within its life */
  QV_REASON_PT_AHEAD = 28,        /* stamped further ahead of the clock than MaxAhead */
  QV_REASON_PT_RECORD_FULL = 32,  /* OneTime: the used-token record is full of live tokens */
  QV_REASON_PT_BEFORE_RECORD = 36, /* OneTime: made before the used-token record (in its first
                                      second too): it may have been used in a record now gone */
  QV_REASON_PT_SHARE_FULL = 40,    /* OneTime: the user holds his share (1/16) of the record */
  QV_REASON_PT_UNKNOWN_KEY = 44,   /* version 2: the token's key id names no key configured */
  QV_REASON_PT_STORE_UNAVAILABLE = 48 /* OneTime with UsedStore: the shared used-token store gave
                                         no answer to trust (down, slower than UsedStoreTimeout,
                                         refusing, or its settings not usable): never accepted */
};

#ifdef __cplusplus
}
#endif

#endif
