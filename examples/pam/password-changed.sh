#!/bin/sh
# A changed password is no longer expired: take the user out of pwexpired.
dir=$(dirname "$0")
awk -F: -v OFS=: -v user="$PAM_USER" '
  $1 == "pwexpired" {
    n = split($4, members, ","); kept = ""
    for (i = 1; i <= n; i++) if (members[i] != user) kept = kept (kept == "" ? "" : ",") members[i]
    $4 = kept
  }
  { print }' "$dir/group" > "$dir/group.new" && mv "$dir/group.new" "$dir/group"
