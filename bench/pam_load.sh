#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What a PAM service pays for pam_qvesm when every sign-on is a new process,
# as sshd's are: one pamtester authentication per process, for three
# one-module stacks in the same run:
#   permit   pam_permit.so, the floor: PAM's own start and a module that
#            does nothing
#   matrix   pam_matrix.so checking a password, the peer: a C module
#   qvesm    pam_qvesm.so checking a passtoken on a reference-host instance
# Run inside scripts/pam-sandbox (pam_wrapper serves the stacks, for all
# three alike), as scripts/bench does:
#   bench/pam_load.sh PAM_QVESM QVHOST MODULE MINT WORK
#     MINT  tests/package/mint_token.cpp, built
# Prints one line per stack: its time per authentication and its ratio to
# pam_matrix's.
set -euo pipefail
pam_qvesm=$1 qvhost=$2 module=$3 mint=$4 work=$5
runs=${PAM_LOAD_RUNS:-10}
: "${QVESM_PAM_SANDBOX:?run inside scripts/pam-sandbox}"
command -v pamtester >/dev/null || { echo "pam_load: pamtester is missing (scripts/bootstrap installs it)" >&2; exit 1; }
pam_matrix=$(sed -n 's/^auth .* \(\/[^ ]*pam_matrix\.so\).*/\1/p' "$QVESM_PAM_SANDBOX"/pam.d/* | head -n 1)
[ -f "$pam_matrix" ] || { echo "pam_load: no pam_matrix.so in the sandbox's stacks" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
user=bench
instance=pamload$$
(umask 077 && head -c 32 /dev/urandom >"$work/key")
cat >"$work/qvesm.ini" <<EOF
[Operation]
Type = network
PamService = qvesm
[Passtoken]
Enable = self
SecretFile = $work/key
Duration = 3600
EOF
chmod 0640 "$work/qvesm.ini"
printf '%s:bench-secret:bench-matrix\n' "$user" >>"$QVESM_PAM_SANDBOX/passdb"
printf 'auth required pam_permit.so\naccount required pam_permit.so\n' >"$QVESM_PAM_SANDBOX/pam.d/bench-permit"
printf 'auth required %s\naccount required pam_permit.so\n' "$pam_matrix" >"$QVESM_PAM_SANDBOX/pam.d/bench-matrix"
printf 'auth required %s config=%s instance=%s\naccount required pam_permit.so\n' \
  "$pam_qvesm" "$work/qvesm.ini" "$instance" >"$QVESM_PAM_SANDBOX/pam.d/bench-qvesm"
grep -q "^$user:" "$NSS_WRAPPER_PASSWD" ||
  echo "$user:x:4242:4242:bench:/nonexistent:/bin/false" >>"$NSS_WRAPPER_PASSWD"

# The instance is made once and kept, so each process only attaches to it,
# as each sshd process does to a host's running instance.
"$qvhost" --module "$module" --config "$work/qvesm.ini" --instance "$instance" --keep-shared init >/dev/null
trap '"$qvhost" --instance "$instance" remove >/dev/null 2>&1 || true' EXIT
"$mint" "$user" "" --key-file "$work/key" >"$work/token"
echo bench-secret >"$work/password"
# Each stack must sign the user on before it is timed.
for s in permit matrix qvesm; do
  input=$work/password
  [ $s = qvesm ] && input=$work/token
  pamtester "bench-$s" "$user" authenticate <"$input" >"$work/$s.check" 2>&1 ||
    { cat "$work/$s.check" >&2; echo "pam_load: bench-$s does not sign $user on" >&2; exit 1; }
done

# Rounds of RUNS processes per stack, the stacks in a rotating order, so a
# shared machine's drift falls on all three; each process is started from
# this shell as a service starts one, with its stdin from a file. The
# figure per stack is the median over the rounds of the time per process.
rounds=${PAM_LOAD_ROUNDS:-31}
stacks=(permit matrix qvesm)
: >"$work/times"
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < 3; k++)); do
    s=${stacks[$(((r + k) % 3))]}
    input=$work/password
    [ $s = qvesm ] && input=$work/token
    t0=$EPOCHREALTIME
    for ((i = 0; i < runs; i++)); do
      pamtester "bench-$s" "$user" authenticate <"$input" >/dev/null 2>&1 ||
        { echo "pam_load: bench-$s refused $user in round $r" >&2; exit 1; }
    done
    t1=$EPOCHREALTIME
    echo "$s $t0 $t1" >>"$work/times"
  done
done
python3 - "$work/times" "$runs" <<'EOF'
import statistics, sys
runs = int(sys.argv[2])
per = {}
for line in open(sys.argv[1]):
    name, t0, t1 = line.split()
    per.setdefault(name, []).append((float(t1) - float(t0)) / runs)
med = {k: statistics.median(v) for k, v in per.items()}
peer = med["matrix"]
for name in ("permit", "matrix", "qvesm"):
    print(f"pam_load: pam_{name} {med[name] * 1e3:.2f} ms per authentication (median of {len(per[name])} rounds"
          f" of {runs} processes), {med[name] / peer:.2f}x pam_matrix")
EOF
