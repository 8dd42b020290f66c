#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every ELF file of an unpacked package tree is hardened as Debian builds its
# own: hardening-check (devscripts) finds PIE for programs, the stack
# protector, fortified C library calls, read-only relocations and immediate
# binding on each.
#
# Its control-flow check looks for the IBT and SHSTK marks in the program's
# property note, which the linker writes only when every object linked has
# them; Debian 12's C library start files (crti.o, crtn.o, Scrt1.o) have
# none, so no program linked there is marked, /bin/ls neither. That check is
# replaced by what the marks would say about our own code, compiled with
# -fcf-protection: every function a library exports begins with endbr64, and
# each program has endbr64 landing pads at all.
#   tests/package/hardening.sh ROOT
set -uo pipefail
root=${1:?usage: hardening.sh ROOT}
command -v hardening-check >/dev/null || { echo "hardening: hardening-check is missing (devscripts; scripts/bootstrap installs it)" >&2; exit 1; }

mapfile -t elves < <(find "$root" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0 |
  xargs -0 -r file -N | awk -F': ' '$2 ~ /^ELF/ {print $1}' | LC_ALL=C sort)
[ ${#elves[@]} -gt 0 ] || { echo "hardening: no ELF file under $root" >&2; exit 1; }

errors=0
if ! out=$(hardening-check --nocfprotection --quiet "${elves[@]}" 2>&1); then
  echo "$out" >&2
  echo "hardening: hardening-check failed (above)" >&2
  errors=$((errors + 1))
fi
for elf in "${elves[@]}"; do
  rel=${elf#"$root"/}
  if readelf -h "$elf" | grep -q 'Type:.*DYN' && ! readelf -l "$elf" | grep -q INTERP; then
    # A library: each exported function's first instruction.
    while read -r addr name; do
      first=$(objdump -d --start-address="0x$addr" --stop-address=$((0x$addr + 4)) "$elf" |
        awk -F'\t' '/^ +[0-9a-f]+:/ {print $3; exit}')
      [ "$first" = endbr64 ] || {
        echo "hardening: $rel: $name begins with '${first:-nothing}', not endbr64" >&2
        errors=$((errors + 1)); }
    done < <(objdump -T "$elf" | awk '$4 == ".text" && $2 == "g" {print $1, $NF}')
  else
    pads=$(objdump -d "$elf" | grep -c $'\tendbr64')
    [ "$pads" -gt 0 ] || { echo "hardening: $rel: no endbr64 landing pad at all" >&2; errors=$((errors + 1)); }
  fi
done
if [ $errors = 0 ]; then
  echo "hardening: ${#elves[@]} ELF files pass hardening-check, and their code is built for control-flow protection"
else
  exit 1
fi
