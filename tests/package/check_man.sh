#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every manual page renders with man-db without a single warning (groff's
# warnings for unknown macros, bad escapes, lines it cannot break), and has
# the sections a reader looks for.
# Usage: check_man.sh PAGE...
set -uo pipefail
status=0
for page in "$@"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page: man reports: $warnings" >&2
    status=1
  fi
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for heading in NAME DESCRIPTION "SEE ALSO"; do
    grep -q "^$heading\$" <<<"$text" || { echo "$page: no $heading section" >&2; status=1; }
  done
done
[ $status = 0 ] && echo "manual pages: $# rendered without warnings"
exit $status
