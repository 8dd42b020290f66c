// SPDX-License-Identifier: Apache-2.0
// The words of the path rule's refusals, the same on every system.
#include "platform/path.h"

#include <cstdio>

// Turns a result and the details recorded in seen into one line of text, which snprintf cuts to
// size and terminates. A null line or a size of 0 writes nothing. The wording depends on result
// first, then on which fields of seen were filled in.
void plat_path_describe(PlatPath result, const PlatPathSeen& seen, char* line, std::size_t size) {
  if (line == nullptr || size == 0) return;
  const char* error = seen.error_text[0] != '\0' ? seen.error_text : "no error number";
  switch (result) {
    case PlatPath::ok:
      std::snprintf(line, size, "opened");
      break;
    case PlatPath::missing:
      std::snprintf(line, size, "%s: %s", seen.part,
                    seen.error_text[0] != '\0' ? seen.error_text : "no such file or directory");
      break;
    case PlatPath::not_regular:
      std::snprintf(line, size, "%s is not a regular file (a directory, FIFO, device or socket)",
                    seen.part);
      break;
    case PlatPath::unsafe_link:
      // All three stay 0 when the open itself failed with ELOOP, since only the ownership check
      // fills them in. That check refuses a link only where others may write, so on POSIX its
      // dir_mode is never 0.
      if (seen.link_owner == 0 && seen.dir_owner == 0 && seen.dir_mode == 0) {
        std::snprintf(line, size, "%s became a link while it was opened: not followed",
                      seen.part);
      } else {
        std::snprintf(line, size,
                      "%s is a link owned by uid %u in a directory others may write (owner "
                      "uid %u, mode %04o): not followed",
                      seen.part, static_cast<unsigned>(seen.link_owner),
                      static_cast<unsigned>(seen.dir_owner), static_cast<unsigned>(seen.dir_mode));
      }
      break;
    case PlatPath::exists:
      std::snprintf(line, size, "%s exists already", seen.part);
      break;
    case PlatPath::failed:
      std::snprintf(line, size, "%s: %s (error %d)", seen.part, error, seen.error);
      break;
  }
}
