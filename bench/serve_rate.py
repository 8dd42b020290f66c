#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How `qvhost serve` holds up over a long run: sign-ons with an ACEE, one
request at a time through one serving process, the real module and a real
PAM stack (the demo's sandbox: pam_wrapper, pam_matrix, nss_wrapper).

The rate is taken over a window of sign-ons at the start and again after
SIGN_ONS of them, and the resident memory at both points. A process whose
lookups or memory grow with what it served shows it as a falling ratio.

Run inside the sandbox, as scripts/bench does:
    scripts/pam-sandbox -- bench/serve_rate.py build/bench/bin/qvhost [SIGN_ONS]
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

WINDOW = 1000


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    qvhost = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    with tempfile.TemporaryDirectory() as scratch:
        config = os.path.join(scratch, "serve.ini")
        with open(config, "w") as out:
            out.write("[Operation]\nPamService = qvesm\n[Passtoken]\nEnable = self\n"
                      "Secret = serve benchmark key\n")
        os.chmod(config, 0o600)
        server = subprocess.Popen(
            [qvhost, "--instance", f"qvbench-serve-{os.getpid()}", "--config", config, "serve"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        request = (json.dumps({"op": "verify", "user": "demo", "password": "demo-secret",
                               "build_acee": True}) + "\n").encode()

        # The requests go in from a thread of their own, so the server is never
        # idle waiting for this script; the answers are read and timed here.
        def feed():
            for _ in range(total):
                server.stdin.write(request)
            server.stdin.close()

        writer = threading.Thread(target=feed)
        writer.start()
        stamps = {}
        # From the first answer on, so the start-up of the process and the
        # module is not in the first window.
        marks = {1, WINDOW + 1, total - WINDOW, total}
        first_kib = last_kib = -1
        for n in range(1, total + 1):
            answer = json.loads(server.stdout.readline())
            if answer.get("codes") != "0/0/0" or "acee" not in answer:
                raise SystemExit(f"serve_rate: sign-on {n} failed: {answer}")
            if n in marks:
                stamps[n] = time.perf_counter()
                if n == WINDOW + 1:
                    first_kib = resident_kib(server.pid)
                if n == total:
                    last_kib = resident_kib(server.pid)
        writer.join()
        server.wait()
        first = WINDOW / (stamps[WINDOW + 1] - stamps[1])
        last = WINDOW / (stamps[total] - stamps[total - WINDOW])
    print(f"sign-ons with an ACEE, one serving process, {total} in all")
    print(f"  first {WINDOW}: {first:9.0f}/s, resident {first_kib} KiB")
    print(f"  last  {WINDOW}: {last:9.0f}/s, resident {last_kib} KiB")
    print(f"  rate ratio last/first: {last / first:.2f} (goal at least 0.90); "
          f"resident memory grew {last_kib - first_kib} KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
