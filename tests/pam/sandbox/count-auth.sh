#!/bin/sh
# One line per authentication of a user, as a lockout module would count them.
echo "$PAM_USER" >> "$(dirname "$0")/auth.log"
