// SPDX-License-Identifier: Apache-2.0
/* vrbsec: the local user file library of QV ESM.
 *
 * The user file (default "vrbusers.dat") is a text file with one section per
 * user: a password field (normally a salted hash string made by
 * zQt_MakePasswordHash) and up to 16 authority entries pairing a domain with a
 * level. Every call opens the file, locks its first byte (shared for reading,
 * exclusive for rewriting), does its work and closes the file again; the
 * library keeps no state between calls.
 *
 * Paths: a path containing "/" or "\" is used as given. Any other path is a
 * bare file name, searched in the system directory (on Windows SystemRoot,
 * else windir, else "c:/windows"; elsewhere a directory fixed when the library
 * is built, "/etc/qvesm" by default, and no variable is read), then its
 * system32 and system subdirectories; a directory that is not absolute is
 * not searched, nor is the current one. A
 * null path means "vrbusers.dat". Only regular files are opened; a symbolic
 * link in a directory that other users can write is followed only when it
 * belongs to the caller or to the directory's owner.
 *
 * A rewrite never leaves the file cut or mixed: the bytes it will replace are
 * first saved in a journal beside the file and forced to disk, and a crash or
 * failure part-way is undone from it (at once, or by the next call).
 *
 * Every routine returns one of the ZQ_ result codes below. Records and lists
 * handed out by the library are single blocks of the library's C runtime:
 * release each with one zQt_Free(), which gives it back to that runtime. A
 * caller built with the same runtime may use its free() instead; one built
 * with another (an MSVC program using the mingw-w64 DLL, whose runtime is
 * msvcrt.dll) must use zQt_Free(). On failure nothing is handed out.
 *
 * Threads and processes: every routine may be called from any thread, at the
 * same time as any other, and from several processes on the same file. The
 * library has no state of its own to share; the file is its only shared
 * thing, and the lock on its first byte orders the callers: readers (the
 * reader, the lookup, the lister) share it, a writer or remover holds it alone
 * from its first read to its last write, so a reader sees the file wholly
 * before or wholly after a change. A call that finds the journal of a
 * rewrite cut off by a crash takes the lock alone to put it back first (a
 * reader then needs write access to the file). The lock belongs to the open file, so two
 * threads of one process exclude each other as two processes do. Each call
 * waits for the lock as long as it takes; no call holds it when it returns,
 * so there is no call order to keep. The hash routines touch no file and take
 * no lock. The caller owns what it passes in (the library never frees or keeps
 * it) and, on success, what is handed out.
 *
 * Set the environment variable ZQ_VRBSEC_DEBUG (to any value) to have the
 * reader and the lookup write debug lines to the standard error stream.
 */
#ifndef QVESM_VRBSEC_H
#define QVESM_VRBSEC_H

#include <stdint.h>

#if defined(VRBSEC_SHARED_BUILD)
#if defined(_WIN32)
#define VRBSEC_API __declspec(dllexport)
#else
#define VRBSEC_API __attribute__((visibility("default")))
#endif
#else
#define VRBSEC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes, shared by every routine. Two names share 3: ZQ_ERR_MISMATCH
 * comes only from zQt_CheckPasswordHash, which opens no file, and
 * ZQ_ERR_NOT_OPENED never from it, so a caller knows which it has by the
 * routine it called; the value is kept from the first release. */
#define ZQ_OK 0
#define ZQ_ERR_NULL_ARGUMENT 2 /* a required argument is null; a level asked without a domain */
#define ZQ_ERR_NOT_OPENED 3    /* the file was not opened and locked */
#define ZQ_ERR_MISMATCH 3      /* zQt_CheckPasswordHash: the password does not match */
#define ZQ_ERR_NO_USER 5       /* the reader found no section for the user */
#define ZQ_ERR_BOUNDS 6        /* empty or too long name or path, empty password, malformed hash */
#define ZQ_ERR_IO 8            /* a read error, or a failed rewrite (the old file is restored) */
#define ZQ_ERR_CONTENT 9       /* the file's content or the record is not acceptable */
#define ZQ_ERR_NO_MEMORY 11
#define ZQ_ERR_NOT_FOUND 12 /* the user to be removed has no section */
/* A rewrite failed part-way and the old content could not be put back: the
 * file may be damaged until it is. The old bytes are kept in the journal beside
 * it (the file's name and "-journal"), and the next call that opens the file
 * puts them back; a call that finds such a journal and cannot put it back
 * gives this code too, and reads nothing. */
#define ZQ_ERR_NOT_RESTORED 13
/* Only from the static library's add-only update (used by vrbusers add): the
 * user has a section already, and nothing was written. */
#define ZQ_ERR_EXISTS 14

/* Authority levels. Levels 7 to 126 and above 127 have no word in the file. */
#define ZQ_AUTH_NONE 0
#define ZQ_AUTH_ANONYMOUS 1
#define ZQ_AUTH_READ_ONLY 2
#define ZQ_AUTH_UPDATE 3
#define ZQ_AUTH_CONFIGURE 4
#define ZQ_AUTH_ADMINISTER 5
#define ZQ_AUTH_SCHEMA 6
#define ZQ_AUTH_ALL 127

#define ZQ_NAME_SIZE 80     /* user and domain names: at most 79 characters and a NUL */
#define ZQ_PASSWORD_SIZE 48 /* the password field: at most 47 characters and a NUL */
#define ZQ_AUTH_ENTRIES 16
#define ZQ_HASH_SIZE 34 /* a password hash string: 33 characters and a NUL */

typedef struct AuthEntry {
  char domain[ZQ_NAME_SIZE]; /* empty in a free entry */
  int32_t level;
} AuthEntry;

typedef struct UserRecord {
  char name[ZQ_NAME_SIZE];
  char password[ZQ_PASSWORD_SIZE]; /* stored and returned as text, never interpreted */
  AuthEntry authorities[ZQ_AUTH_ENTRIES]; /* in file order; free entries are all zeros */
} UserRecord;

/* Reads the user's section (the first one whose name equals user, byte for byte).
 * *record null: a record is allocated and handed out on success (caller frees).
 * *record set: that record is filled; on a failure after the section was found
 * it may be left partly filled.
 * ZQ_OK; ZQ_ERR_NULL_ARGUMENT null user or record address; ZQ_ERR_NOT_OPENED;
 * ZQ_ERR_NO_USER no such section; ZQ_ERR_BOUNDS empty user or one of 80+
 * characters, empty path or one of 1024+; ZQ_ERR_IO read error;
 * ZQ_ERR_CONTENT bad body line, 17th authority or unknown level word;
 * ZQ_ERR_NO_MEMORY. */
VRBSEC_API int zQt_ReadUserInfo(const char* user, const char* path, UserRecord** record);

/* Looks up the user's password field (copied with its NUL into password_out,
 * which holds 48 bytes, when given) and, when level_out is given, the level of
 * the first entry whose domain equals domain byte for byte (1 when none does).
 * The reader's result is returned unchanged, outputs untouched;
 * ZQ_ERR_NULL_ARGUMENT null user, or a level asked for with a null domain
 * (password_out is filled already). */
VRBSEC_API int zQt_GetUserCred(const char* user, const char* domain, const char* path,
                               char* password_out, int32_t* level_out);

/* Replaces the first section named record->name, or appends one. The file must
 * exist. Entries with an empty domain or a negative level are left out.
 * ZQ_OK; ZQ_ERR_NULL_ARGUMENT null record; ZQ_ERR_NOT_OPENED; ZQ_ERR_BOUNDS
 * bad path or an empty name; ZQ_ERR_IO read error or failed rewrite (the old
 * content is in place); ZQ_ERR_CONTENT a level without a word, a text of the
 * record not terminated within its field, a control character (a line break
 * among them) in any text written, "#", "[" or "]" in the name or a domain,
 * "#" or "[" in the password, "=" in a domain, or white space at either end
 * of the password or a domain: none of these would read back as written, and
 * some would read back as another user's section or another level. Nothing
 * is written then. ZQ_ERR_NO_MEMORY; ZQ_ERR_NOT_RESTORED. */
VRBSEC_API int zQt_WriteUserInfo(const UserRecord* record, const char* path);

/* Removes the first section named user. An empty name or one of 80 or more
 * characters gives ZQ_ERR_BOUNDS, as in the reader.
 * Results as zQt_WriteUserInfo, and ZQ_ERR_NOT_FOUND when there is no such
 * section. */
VRBSEC_API int zQt_DeleteUser(const char* user, const char* path);

/* Lists the section names in file order. On success *list is null (no
 * sections) or one block: name pointers ending in at least one null pointer,
 * followed by the names; release it once with zQt_Free().
 * ZQ_OK; ZQ_ERR_NULL_ARGUMENT null list address; ZQ_ERR_NOT_OPENED;
 * ZQ_ERR_BOUNDS bad path; ZQ_ERR_IO; ZQ_ERR_CONTENT a "[" without "]", or a
 * name of 80+ characters; ZQ_ERR_NO_MEMORY. */
VRBSEC_API int zQt_ListUsers(const char* path, char*** list);

/* Writes a 33-character salted hash string and a NUL into text_out (34 bytes).
 * ZQ_OK; ZQ_ERR_NULL_ARGUMENT null argument; ZQ_ERR_BOUNDS empty password;
 * ZQ_ERR_NO_MEMORY, also when the digest finds no memory for its work. */
VRBSEC_API int zQt_MakePasswordHash(const char* password, char* text_out);

/* ZQ_OK the password matches; ZQ_ERR_MISMATCH it does not;
 * ZQ_ERR_NULL_ARGUMENT null argument; ZQ_ERR_BOUNDS empty password or
 * malformed hash string; ZQ_ERR_NO_MEMORY, also when the digest finds no
 * memory for its work. */
VRBSEC_API int zQt_CheckPasswordHash(const char* password, const char* hash);

/* Releases a record or list this library handed out (a null pointer does
 * nothing), to the C runtime the library allocates from. */
VRBSEC_API void zQt_Free(void* block);

#ifdef __cplusplus
}
#endif

#endif
