#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What an installed tree lets in: the shipped configuration has passtokens off
# and no key, mode 0640; the package's postinst makes a key of 32 random
# bytes, mode 0600, root's, and never touches one that is there; its postrm
# removes it on purge; and a token minted from the key text that once shipped
# in the sample (anyone can make one from docs/passtokens.md) is refused by
# the installed qvhost, as shipped and with passtokens switched on with the
# made key, while a token of the made key is accepted there.
# Usage: shipped_config.sh ROOT QVHOST MODULE MINT POSTINST POSTRM WORK
#   ROOT      the installed tree (holds etc/qvesm/qvesm.ini)
#   MINT      tests/package/mint_token, built
#   POSTINST, POSTRM  the qvesm package's maintainer scripts
#   WORK      a scratch directory (made afresh)
set -euo pipefail
root=$1 qvhost=$2 module=$3 mint=$4 postinst=$5 postrm=$6 work=$7
rm -rf "$work"
mkdir -p "$work"
fail() { echo "shipped configuration: $*" >&2; exit 1; }

config=$root/etc/qvesm/qvesm.ini
[ -f "$config" ] || fail "no $config"
mode=$(stat -c '%a %U:%G' "$config")
[ "${mode%% *}" = 640 ] || fail "$config is mode/owner $mode, not 640"
keys=$(grep -Ein '^[[:space:]]*(previous)?secret[[:space:]]*=' "$config" || true)
[ -z "$keys" ] || fail "$config holds a key: $keys"
# Enable is the [Passtoken] section's alone; left out it is off as well.
enable=$(grep -Ein '^[[:space:]]*enable[[:space:]]*=' "$config" |
         grep -Eiv '=[[:space:]]*(no|off)[[:space:]]*$' || true)
[ -z "$enable" ] || fail "$config turns passtokens on: $enable"

# --- the maintainer scripts ---------------------------------------------
# run_script ROOT SCRIPT ARGS...: as dpkg runs it for an installation into
# ROOT, here under umask 0 so that the script's own care shows.
run_script() {
  local into=$1 script=$2 status=0
  shift 2
  (umask 000 && DPKG_ROOT=$into sh "$script" "$@") || status=$?
  [ $status = 0 ] || fail "$(basename "$script") $* into $into exited $status"
}
# key_ok PATH: a regular file of 32 bytes, mode 0600, uid and gid 0.
key_ok() {
  if [ ! -f "$1" ] || [ -L "$1" ]; then fail "$1 is no regular file: $(ls -ld "$1" 2>&1)"; fi
  local seen
  seen=$(stat -c '%s %a %u:%g' "$1")
  [ "$seen" = "32 600 0:0" ] || fail "$1 is size/mode/owner $seen, not 32 600 0:0"
}

key=$root/etc/qvesm/passtoken.key
rm -f "$key"
run_script "$root" "$postinst" configure ""
key_ok "$key"
# Nothing but the key and the configuration: no temporary file left behind.
left=$(find "$root/etc/qvesm" -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[ "$left" = "passtoken.key qvesm.ini " ] || fail "/etc/qvesm holds '$left' after postinst"
cp -p "$key" "$work/first.key"
inode=$(stat -c %i "$key")
# A second run as on a fresh installation, and one as on an upgrade: the
# key stays, the same file with the same bytes.
for from in "" 1.0.0; do
  run_script "$root" "$postinst" configure "$from"
  cmp -s "$key" "$work/first.key" || fail "postinst configure '$from' changed an existing key"
  [ "$(stat -c %i "$key")" = "$inode" ] || fail "postinst configure '$from' replaced the key file (inode $inode, now $(stat -c %i "$key"))"
  key_ok "$key"
done

# Another machine gets another key.
mkdir -p "$work/other/etc/qvesm"
run_script "$work/other" "$postinst" configure ""
key_ok "$work/other/etc/qvesm/passtoken.key"
if cmp -s "$key" "$work/other/etc/qvesm/passtoken.key"; then fail "two installations made the same key"; fi

# A key the administrator put there, of another size and mode, is kept as is.
mkdir -p "$work/own/etc/qvesm"
head -c 48 /dev/urandom >"$work/own/etc/qvesm/passtoken.key"
chmod 0400 "$work/own/etc/qvesm/passtoken.key"
cp -p "$work/own/etc/qvesm/passtoken.key" "$work/own.key"
run_script "$work/own" "$postinst" configure ""
cmp -s "$work/own/etc/qvesm/passtoken.key" "$work/own.key" || fail "postinst changed the administrator's key"
seen=$(stat -c '%s %a' "$work/own/etc/qvesm/passtoken.key")
[ "$seen" = "48 400" ] || fail "the administrator's key is now size/mode $seen, not 48 400"

# postrm: remove keeps the key, purge takes it and the emptied folder away.
run_script "$work/other" "$postrm" remove
key_ok "$work/other/etc/qvesm/passtoken.key"
run_script "$work/other" "$postrm" purge
[ ! -e "$work/other/etc/qvesm" ] || fail "after purge: $(ls -lA "$work/other/etc/qvesm")"

# --- what qvhost accepts ----------------------------------------------------
published="example key for trying the module out, never for production"
user=$(id -un)
instance=pkgkey$$
# signon CONFIG TOKEN: prints qvhost's verification line and exit status.
signon() {
  local out status=0
  out=$("$qvhost" --module "$module" --config "$1" --instance "$instance" signon "$user" \
    --passtoken-stdin <<<"$2" 2>&1) || status=$?
  echo "$(grep '^verification:' <<<"$out" || echo "no verification line: $out") (exit $status)"
}
# refused CONFIG TOKEN WHAT / accepted CONFIG TOKEN WHAT. qvhost's exit 6 is
# a refusal or no decision (what a module with passtokens off leaves); the
# host signs nobody on with either.
refused() {
  local seen
  seen=$(signon "$1" "$2")
  [[ $seen == "verification: "*"(exit 6)" && $seen != *"0/0/0"* ]] || fail "$3 under $1: $seen"
}
accepted() {
  local seen
  seen=$(signon "$1" "$2")
  [[ $seen == "verification: 0/0/0 "*"(exit 0)" ]] || fail "$3 under $1: $seen"
}

# Passtokens switched on as the sample says: Enable, and its SecretFile line
# out of its comment (pointing into this tree).
enabled=$work/enabled.ini
sed -e 's/^Enable = off$/Enable = self/' \
    -e "s|^;SecretFile = /etc/qvesm/passtoken.key\$|SecretFile = $key|" "$config" >"$enabled"
chmod 0640 "$enabled"
[ "$(grep -c '^Enable = off$' "$config")" = 1 ] || fail "no one 'Enable = off' line in $config to switch on"
[ "$(grep -c "^SecretFile = $key\$" "$enabled")" = 1 ] ||
  fail "no ';SecretFile = /etc/qvesm/passtoken.key' line in $config to take out of its comment"

for version in "" --v2; do
  forged=$("$mint" $version "$user" "" --key "$published")
  made=$("$mint" $version "$user" "" --key-file "$key")
  refused "$config" "$forged" "a ${version:---v1} token of the published sample key"
  refused "$config" "$made" "a ${version:---v1} token of the made key (passtokens are off)"
  refused "$enabled" "$forged" "a ${version:---v1} token of the published sample key"
  accepted "$enabled" "$made" "a ${version:---v1} token of the made key"
done
echo "shipped configuration: passtokens off, no key, 0640; postinst key 0600 of 32 bytes, kept; published key refused"
