#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packages as an administrator meets them on a fresh Debian 12, in a
# chroot of a minimal Debian 12 made with debootstrap:
#   install  the three packages install with apt from their files, pulling in
#            only what they depend on: no libpam-pwquality, the machine's
#            password stack untouched; the key is made; qvhost initialises
#            from the shipped configuration; a purge leaves no /etc/qvesm.
#   upgrade  the previous release's packages installed, then an administrator's
#            configuration (passtokens on), key and user file put in place, then
#            the packages of this tree installed over them: each of those files
#            is the same byte for byte, with its mode and owner, qvhost
#            initialises from it, a passtoken of that key is accepted and the
#            user's password still checks.
# Usage:
#   apt_chroot.sh install CACHE WORK MINT NEW_DIR
#   apt_chroot.sh upgrade CACHE WORK MINT NEW_DIR OLD_DIR
#     CACHE    where the debootstrapped system and apt's downloaded packages
#              stay between runs (made on the first run, from deb.debian.org)
#     WORK     the chroot of this run (made afresh from CACHE)
#     MINT     tests/package/mint_token.cpp, built for this machine
#     NEW_DIR, OLD_DIR  folders holding qvesm_*.deb, libvrbsec1_*.deb and
#              libvrbsec-dev_*.deb
# Needs root (debootstrap, chroot, mounts); the mounts live in a mount
# namespace of their own, so nothing stays mounted when a step fails.
set -euo pipefail
mode=${1:?usage: apt_chroot.sh install|upgrade CACHE WORK MINT NEW_DIR [OLD_DIR]}
cache=$2 work=$3 mint=$4 new_dir=$5 old_dir=${6:-}
fail() { echo "$mode: $*" >&2; exit 1; }
case $mode in
  install) ;;
  upgrade) [ -n "$old_dir" ] || fail "no folder of the previous release's packages" ;;
  *) echo "apt_chroot.sh: unknown mode '$mode' (install or upgrade)" >&2; exit 2 ;;
esac
[ "$(id -u)" = 0 ] || fail "needs root for debootstrap and chroot; running as uid $(id -u)"
for tool in debootstrap unshare chroot; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/bootstrap installs debootstrap)"
done
mirror=${QVESM_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# --- the system, made once ----------------------------------------------------
base=$cache/bookworm-base
if [ ! -x "$base/usr/bin/apt-get" ]; then
  # Made beside its place and moved there when whole, so a run stopped half
  # way is never taken for the system.
  rm -rf "$base.new"
  mkdir -p "$cache"
  echo "$mode: debootstrap of Debian 12 into ${base#"$PWD"/} (once; later runs copy it)"
  debootstrap --variant=minbase bookworm "$base.new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap failed ($cache/debootstrap.log)"; }
  mv "$base.new" "$base"
fi
archives=$cache/archives
mkdir -p "$archives/partial"

rm -rf "$work"
mkdir -p "$work"
root=$work/root
cp -a "$base" "$root"

# in_root COMMAND...: runs COMMAND in the chroot with /proc, a fresh /dev/shm
# and /dev/pts (dpkg's log of the maintainer scripts wants a terminal),
# apt's download cache of CACHE, and a plain environment.
in_root() {
  unshare --mount --propagation private -- sh -c '
    root=$1 archives=$2; shift 2
    mount -t proc proc "$root/proc" &&
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" &&
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" &&
    mount --bind "$archives" "$root/var/cache/apt/archives" &&
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$archives" "$@"
}
# debs DIR: the three packages of DIR copied into the chroot; prints their
# paths there, as apt takes them ("./name.deb" relative to /).
debs() {
  local dir=$1 into=$root/tmp/$2 name deb
  mkdir -p "$into"
  for name in qvesm libvrbsec1 libvrbsec-dev; do
    deb=$(ls "$dir"/"$name"_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "no $name package in $dir"
    cp "$deb" "$into/"
    echo "/tmp/$2/$(basename "$deb")"
  done
}
# apt_install LOG DEB...: apt installs the package files; an unattended
# upgrade keeps the administrator's changed configuration files, as
# unattended-upgrades does.
apt_install() {
  local log=$work/$1; shift
  if ! in_root apt-get install -y -q -o Dpkg::Options::=--force-confdef \
         -o Dpkg::Options::=--force-confold "$@" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    fail "apt-get install $* failed (${log#"$PWD"/})"
  fi
}
version_of() { dpkg-deb --field "$1" Version; }
installed() { in_root dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null || true; }

# The package lists of the day, so apt finds what the packages depend on.
in_root apt-get update -q >"$work/update.log" 2>&1 ||
  { tail -n 20 "$work/update.log" >&2; fail "apt-get update in the chroot failed"; }

mapfile -t new < <(debs "$new_dir" new)
new_version=$(version_of "$root${new[0]}")

# init CONFIG: qvhost in the chroot initialises the installed module from CONFIG.
init() {
  local out
  out=$(in_root qvhost --config "$1" --instance "apt$$" init 2>&1) ||
    fail "qvhost init --config $1 exited non-zero: $out"
  grep -q 'QV ESM initialized' <<<"$out" || fail "qvhost init --config $1 printed: $out"
}

if [ "$mode" = install ]; then
  policy=$(sha256sum <"$root/etc/pam.d/common-password")
  apt_install install.log "${new[@]}"
  for name in qvesm libvrbsec1 libvrbsec-dev; do
    seen=$(installed "$name")
    [ "$seen" = "install ok installed $new_version" ] || fail "$name is '$seen' after apt install"
  done
  seen=$(installed libpam-pwquality)
  [[ $seen != "install ok installed"* ]] || fail "apt installed libpam-pwquality ($seen)"
  [ "$(sha256sum <"$root/etc/pam.d/common-password")" = "$policy" ] ||
    fail "installing changed /etc/pam.d/common-password: $(grep -v '^#' "$root/etc/pam.d/common-password" | grep . | tr '\n' '|')"
  key=$root/etc/qvesm/passtoken.key
  [ "$(stat -c '%a %U:%G %s' "$key" 2>&1)" = "600 root:root 32" ] ||
    fail "the made key is '$(stat -c '%a %U:%G %s bytes' "$key" 2>&1)', not 600 root:root 32 bytes"
  seen=$(in_root qvhost version 2>&1)
  [ "$seen" = "QV ESM version $new_version" ] || fail "qvhost version printed '$seen'"
  init /etc/qvesm/qvesm.ini
  in_root apt-get purge -y -q qvesm libvrbsec-dev libvrbsec1 >"$work/purge.log" 2>&1 ||
    { tail -n 20 "$work/purge.log" >&2; fail "apt-get purge failed"; }
  [ ! -e "$root/etc/qvesm" ] || fail "after the purge /etc/qvesm holds: $(ls -A "$root/etc/qvesm" | tr '\n' ' ')"
  echo "install: qvesm, libvrbsec1, libvrbsec-dev $new_version install with apt on a fresh Debian 12 (no libpam-pwquality, password stack unchanged), key 0600, qvhost init works, purge leaves nothing"
  exit 0
fi

# --- upgrade -------------------------------------------------------------------
mapfile -t old < <(debs "$old_dir" old)
old_version=$(version_of "$root${old[0]}")
[ "$old_version" != "$new_version" ] || fail "the previous release's packages are $old_version too"
apt_install old.log "${old[@]}"
seen=$(installed qvesm)
[ "$seen" = "install ok installed $old_version" ] || fail "qvesm is '$seen' after installing $old_version"

# What an administrator of the previous release has in place: passtokens on
# with a key file of his own, and a user file of vrbusers.
key=/etc/qvesm/passtoken.key users=/etc/qvesm/vrbusers.dat config=/etc/qvesm/qvesm.ini
rm -f "$root$key"
(umask 077 && head -c 32 /dev/urandom >"$root$key")
cat >"$root$config" <<EOF
; set up under $old_version
[Operation]
Type = network
PamService = qvesm

[Passtoken]
Enable = self
SecretFile = $key
Duration = 120
EOF
chmod 0640 "$root$config"
in_root vrbusers --file "$users" init >"$work/users.log" 2>&1 &&
  printf 'upgrade-secret\n' | in_root vrbusers --file "$users" --password-stdin add alice >>"$work/users.log" 2>&1 ||
  { cat "$work/users.log" >&2; fail "vrbusers $old_version could not make the user file"; }
kept=("$config" "$key" "$users")
# stamp: bytes, mode and owner of each kept file.
stamp() {
  local f
  for f in "${kept[@]}"; do
    echo "$f $(stat -c '%a %U:%G' "$root$f" 2>&1) $(sha256sum <"$root$f" 2>&1 | cut -d' ' -f1)"
  done
}
before=$(stamp)

apt_install upgrade.log "${new[@]}"
for name in qvesm libvrbsec1 libvrbsec-dev; do
  seen=$(installed "$name")
  [ "$seen" = "install ok installed $new_version" ] || fail "$name is '$seen' after the upgrade"
done
grep -q "Unpacking qvesm ($new_version) over ($old_version)" "$work/upgrade.log" ||
  fail "apt did not upgrade qvesm from $old_version: $(grep -i 'qvesm' "$work/upgrade.log" | tr '\n' '|')"
after=$(stamp)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
  fail "the upgrade changed the files above (before <, after >)"
fi
init "$config"
seen=$(in_root qvhost version 2>&1)
[ "$seen" = "QV ESM version $new_version" ] || fail "qvhost version printed '$seen' after the upgrade"
token=$("$mint" root "" --key-file "$root$key") || fail "no token of the kept key"
out=$(in_root qvhost --config "$config" --instance "apt$$" signon root --passtoken-stdin <<<"$token" 2>&1) ||
  fail "a passtoken of the kept key was refused after the upgrade: $out"
grep -q '^verification: 0/0/0' <<<"$out" || fail "no accepted verification for the kept key's passtoken: $out"
printf 'upgrade-secret\n' | in_root vrbusers --file "$users" --password-stdin check alice >"$work/check.log" 2>&1 ||
  fail "the kept user file no longer checks alice's password: $(cat "$work/check.log")"
echo "upgrade: $old_version to $new_version with apt on Debian 12: configuration, key and user file kept byte for byte with their modes, qvhost init and a passtoken of the kept key work, the user's password checks"
