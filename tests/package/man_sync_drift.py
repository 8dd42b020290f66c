#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""check_man_sync.py notices drift: each case copies one page (or the PAM
module's source) with one item taken out, renamed or put in, runs the check
with that copy in place of the original, and wants exit code 1 and a line
naming the item.

Usage: man_sync_drift.py CHECKER SCRATCH_DIR ARGS...   (ARGS as for CHECKER)
"""
import os
import subprocess
import sys

# (file, text in it, replacement, what the check must say)
CASES = [
    ("qvhost.1.scd", "[*--passtoken-stdin*] ", "",
     "option --passtoken-stdin is printed by"),
    ("qvhost.1.scd", "\n*--*\n", "\n",
     "option -- is printed by"),
    ("qvhost.1.scd", "\n*--version*\n", "\n*--frobnicate*\n\tNo such option.\n\n*--version*\n",
     "names option --frobnicate, which"),
    ("qvhost.1.scd", "\n*serve* [*--max-line* _SIZE_]\n", "\n*serve*\n",
     "option --max-line is printed by"),
    ("vrbusers.8.scd", "\n*init*\n", "\n*initialise*\n",
     "command init is printed by"),
    ("vrbusers.8.scd", "\n*init*\n", "\n*initialise*\n",
     "documents command initialise, which"),
    ("vrbusers.8.scd", "\n*9*\n", "\n*19*\n",
     "exit code 9 is printed by"),
    ("vrbusers.8.scd", "*-h*, *--help*", "*--help*",
     "option -h is printed by"),
    ("qvesm.ini.5.scd", "*OneTime* =", "*OnceOnly* =",
     "setting OneTime of [Passtoken] is read by the module but has no entry"),
    ("qvesm.ini.5.scd", "*OneTime* =", "*OnceOnly* =",
     "entry OnceOnly in [Passtoken] is no setting the module reads"),
    ("qvesm.ini.5.scd", "*PreviousSecretFile* = _path_, *PreviousSecret* = _text_",
     "*PreviousSecretFile* = _path_",
     "setting PreviousSecret of [Passtoken] is read"),
    ("qvesm.ini.5.scd", "# SECTION [Operation]", "# SECTION [Operations]",
     "setting Domain of [Operation] is read"),
    ("pam_qvesm.8.scd", "\n*debug*\n", "\n*debugging*\n",
     "option debug is printed by the options table"),
    ("pam_qvesm.8.scd", "\n*try_first_pass*\n", "\n*try_first_pass*\n\tAsk.\n\n*nullok*\n",
     "documents option nullok, which"),
    ("pam_qvesm.cpp", "// options-table-end", 'constexpr char OPT_NULLOK[] = "nullok";\n// options-table-end',
     "option nullok is printed by the options table"),
]


def main(argv):
    checker, scratch, args = argv[0], argv[1], argv[2:]
    os.makedirs(scratch, exist_ok=True)
    by_name = {os.path.basename(a): a for a in args}
    bad = 0
    for number, (name, old, new, expected) in enumerate(CASES):
        original = by_name.get(name)
        if original is None:
            print(f"case {number}: {name} is not among the checked files {sorted(by_name)}")
            bad += 1
            continue
        text = open(original, encoding="utf-8").read()
        if text.count(old) != 1:
            print(f"case {number}: {name} holds {old!r} {text.count(old)} times, not once")
            bad += 1
            continue
        copy = os.path.join(scratch, f"{number}-{name}")
        with open(copy, "w", encoding="utf-8") as out:
            out.write(text.replace(old, new))
        run = subprocess.run([sys.executable, checker] + [copy if a == original else a for a in args],
                             capture_output=True, text=True)
        if run.returncode != 1 or expected not in run.stderr:
            print(f"case {number}: {name} with {old!r} made {new!r}: exit code {run.returncode}, "
                  f"wanted 1 and a line with {expected!r}; the check said: {run.stderr.strip()!r}")
            bad += 1
    if bad:
        return 1
    print(f"manual-page check: each of {len(CASES)} drifts was caught")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
