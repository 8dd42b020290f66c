/* SPDX-License-Identifier: Apache-2.0 */
/* A C program that uses vrbsec the way an outside caller does: only the
   installed headers and library, found through CMake or pkg-config. It writes
   a user to a fresh file, reads the user back, checks the password against the
   stored hash, lists the users and releases what the library handed out.
   Usage: consumer FILE EXPECTED_VERSION; exits 0 when every step holds. FILE
   needs a "/" (or a backslash on Windows): a bare name is searched for elsewhere. */
#include <qvesm/version.h>
#include <qvesm/vrbsec.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: consumer FILE EXPECTED_VERSION\n");
    return 2;
  }
  const char* path = argv[1];
  check(strcmp(QVESM_VERSION_STRING, argv[2]) == 0, "installed version.h names another release");

  FILE* f = fopen(path, "w");
  if (f == NULL) {
    perror(path);
    return 2;
  }
  fclose(f);

  UserRecord record;
  memset(&record, 0, sizeof record);
  strcpy(record.name, "alice");
  check(zQt_MakePasswordHash("s3cret", record.password) == ZQ_OK, "no hash string made");
  check(strlen(record.password) == ZQ_HASH_SIZE - 1, "hash string of the wrong length");
  strcpy(record.authorities[0].domain, "SYS");
  record.authorities[0].level = ZQ_AUTH_ADMINISTER;
  check(zQt_WriteUserInfo(&record, path) == ZQ_OK, "user not written");

  char password[ZQ_PASSWORD_SIZE];
  int32_t level = -1;
  check(zQt_GetUserCred("alice", "SYS", path, password, &level) == ZQ_OK, "user not read back");
  check(level == ZQ_AUTH_ADMINISTER, "level not read back");
  check(zQt_CheckPasswordHash("s3cret", password) == ZQ_OK, "right password refused");
  check(zQt_CheckPasswordHash("wrong", password) == ZQ_ERR_MISMATCH, "wrong password accepted");

  UserRecord* read = NULL;
  check(zQt_ReadUserInfo("bob", path, &read) == ZQ_ERR_NO_USER, "a user that is not there");
  check(zQt_ReadUserInfo("alice", path, &read) == ZQ_OK && read != NULL, "record not handed out");
  if (read != NULL) {
    check(strcmp(read->authorities[0].domain, "SYS") == 0, "authority entry lost");
    free(read);
  }

  char** list = NULL;
  check(zQt_ListUsers(path, &list) == ZQ_OK && list != NULL, "no list");
  if (list != NULL) {
    check(list[0] != NULL && strcmp(list[0], "alice") == 0 && list[1] == NULL, "wrong list");
    /* The library's own release; the record above went back with free(), as
       a caller of the same C runtime may. */
    zQt_Free(list);
  }
  check(zQt_DeleteUser("alice", path) == ZQ_OK, "user not deleted");
  check(zQt_DeleteUser("alice", path) == ZQ_ERR_NOT_FOUND, "user deleted twice");

  remove(path);
  if (failures == 0) printf("consumer: vrbsec %s works\n", QVESM_VERSION_STRING);
  return failures == 0 ? 0 : 1;
}
