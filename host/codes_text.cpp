// SPDX-License-Identifier: Apache-2.0
// The meaning of each set of result codes the module produces, for people
// reading qvhost's output.
#include "host/request.h"

namespace qvhost {

namespace {
// One combination of codes and its text. The fields hold 0 to 255, and text must not be null
// because meaning() builds a string_view from it.
struct Row {
  std::uint8_t rc, esm_rc, reason;
  const char* text;
};

// No combination occurs twice, so the order of the rows does not matter. A new row must keep to
// that, since the first match wins.
const Row rows[] = {
    {0, 0, 0, "success"},
    {0, 0, 4, "success; the password was changed"},
    {8, 8, 0, "logon refused"},
    {8, 12, 0, "password expired or must be changed, and no new password was given"},
    {8, 16, 0, "the password change was refused"},
    {8, 28, 0, "no such user, invalid account name, or account disabled"},
    {8, 48, 0, "account restriction, or logon from this workstation not allowed"},
    {8, 48, 4, "logon outside the allowed hours"},
    {8, 92, 0, "no logon server available"},
    {8, 104, 0, "passtoken refused: another user's passtoken is not accepted here, or a "
                "passtoken for another user may not be generated"},
    {8, 104, 4, "passtoken malformed"},
    {8, 104, 8, "passtoken expired"},
    {8, 104, 12, "passtoken made by another user, offered without --any"},
    {8, 104, 16, "passtoken does not match (altered, or for another user or key)"},
    {8, 104, 20, "passtoken digest could not be computed"},
    {8, 104, 24, "passtoken already used"},
    {8, 104, 28, "passtoken stamped too far ahead of the clock (MaxAhead)"},
    {8, 104, 32, "passtoken refused: the used-passtoken record is full"},
    {8, 104, 36, "passtoken refused: made before the used-passtoken record (it may have been "
                 "used in a record now gone)"},
    {8, 104, 40, "passtoken refused: the user's share of the used-passtoken record is full"},
    {8, 104, 44, "passtoken refused: its key id names no configured key"},
    {8, 104, 48, "passtoken refused: the used-passtoken store cannot answer"},
    {12, 30, 1, "generation requested without a ticket"},
    {12, 30, 2, "generation requested with a ticket that does not check"},
};
}  // namespace

// The view returned points at string literals, so it stays valid after codes is gone.
std::string_view meaning(const Codes& codes) {
  // Tested before the table, so undecided codes never get a row's text, even if their values equal
  // one.
  if (!codes.decided()) return "the module left the codes as the host set them";
  // All three codes must match; there is no falling back to a row that shares only the first two.
  // 8/104/8 gives "passtoken expired", while 8/104/9 runs through the table and ends as
  // "unrecognised codes".
  for (const Row& row : rows)
    if (row.rc == codes.rc && row.esm_rc == codes.esm_rc && row.reason == codes.reason)
      return row.text;
  return "unrecognised codes";
}

}  // namespace qvhost
