/*
 * Turns a result code into a fixed English phrase through a single switch. The phrases are string
 * literals, so a caller may keep the pointer and must not free it; a code without a case gets the
 * default text, never null.
 */
#include "userfile/internal.h"

const char* uf_result_text(int result) {
  switch (result) {
    case ZQ_OK: return "success";
    case ZQ_ERR_NULL_ARGUMENT: return "a required argument is missing";
    case ZQ_ERR_NOT_OPENED: return "the user file could not be opened and locked";
    case ZQ_ERR_NO_USER: return "the user has no section in the user file";
    case ZQ_ERR_BOUNDS: return "an argument is out of bounds (empty or too long name, path or password, or a malformed hash string)";
    case ZQ_ERR_IO: return "reading or rewriting the user file failed (a failed rewrite puts the old content back)";
    case ZQ_ERR_CONTENT: return "the user file's content or the record is not acceptable";
    case ZQ_ERR_NO_MEMORY: return "out of memory";
    case ZQ_ERR_NOT_FOUND: return "the user to be removed has no section";
    default: return "unexpected failure";
  }
}
