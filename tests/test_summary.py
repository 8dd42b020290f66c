#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The summary of one ctest run: ctest's own result line, then one line per
GoogleTest suite that skipped cases, with how many and why. ctest counts a
suite executable that skipped cases as passed, so without these lines a skip
would go unseen.

Usage: test_summary.py NAME CTEST_CONSOLE_LOG BUILD_DIR
       test_summary.py --self-test     reads a planted log and checks the lines
  NAME               the stage, printed first
  CTEST_CONSOLE_LOG  what ctest printed (its "tests passed" line is kept)
  BUILD_DIR          the build tree ctest ran in; its Testing/Temporary/
                     LastTest.log holds every test's whole output
"""
import os
import re
import sys

RESULT = re.compile(r"tests passed|No tests were found")
TEST_START = re.compile(r"^\d+/\d+ Test: (\S+)")
SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+)\.(\S+?)(?: \(\d+ ms\))?$")
REASON = re.compile(r"^(\S.*):(\d+): Skipped$")


def skipped_cases(last_test_log):
    """{(ctest test, gtest suite): {case: reason}} from ctest's full output log."""
    found = {}
    test = None
    reason_next, reason = False, ""
    with open(last_test_log, encoding="utf-8", errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            started = TEST_START.match(line)
            if started:
                test, reason = started.group(1), ""
                continue
            if reason_next:
                reason, reason_next = line.strip(), False
                continue
            if REASON.match(line):
                reason_next = True
                continue
            m = SKIPPED.match(line)
            if m and test is not None:
                # gtest names each skipped case twice (as it ends and in the
                # closing list); the first carries the reason.
                cases = found.setdefault((test, m.group(1)), {})
                cases.setdefault(m.group(2), reason)
                reason = ""
    return found


def summary(name, console_log, build_dir):
    lines = []
    result = None
    try:
        with open(console_log, encoding="utf-8", errors="replace") as log:
            for line in log:
                if RESULT.search(line):
                    result = line.strip()
    except OSError as error:
        result = f"no ctest output ({console_log}: {error.strerror})"
    lines.append(f"{name}: {result or 'no ctest result line in ' + console_log}")
    last_test_log = os.path.join(build_dir, "Testing", "Temporary", "LastTest.log")
    try:
        found = skipped_cases(last_test_log)
    except OSError as error:
        lines.append(f"{name}: skipped cases unknown ({last_test_log}: {error.strerror})")
        return lines
    total = sum(len(cases) for cases in found.values())
    if total:
        lines.append(f"{name}: {total} case(s) skipped")
    for (test, suite), cases in sorted(found.items()):
        reasons = sorted({r for r in cases.values() if r}) or ["no reason given"]
        lines.append(f"  {suite} ({test}): {len(cases)} skipped: {'; '.join(reasons)}")
    return lines


# A log as ctest writes it: one suite skips two cases for one reason (gtest
# names each twice), another skips one with no reason, a third skips nothing.
PLANTED_LOG = """Start testing: Dec 25 08:54 UTC
----------------------------------------------------------
1/3 Testing: paths_test
1/3 Test: paths_test
Output:
----------------------------------------------------------
[ RUN      ] Paths/Vectors.Standard/sha_extensions
/src/tests/codec/digest_path_util.h:48: Skipped
this build or processor has no SHA-1 sha_extensions path

[  SKIPPED ] Paths/Vectors.Standard/sha_extensions (0 ms)
[ RUN      ] Paths/Vectors.Long/sha_extensions
/src/tests/codec/digest_path_util.h:48: Skipped
this build or processor has no SHA-1 sha_extensions path

[  SKIPPED ] Paths/Vectors.Long/sha_extensions (0 ms)
[ RUN      ] Other.Runs
[       OK ] Other.Runs (0 ms)
[  PASSED  ] 1 test.
[  SKIPPED ] 2 tests, listed below:
[  SKIPPED ] Paths/Vectors.Standard/sha_extensions
[  SKIPPED ] Paths/Vectors.Long/sha_extensions
<end of output>
Test Passed.
----------------------------------------------------------
2/3 Testing: quiet_test
2/3 Test: quiet_test
Output:
----------------------------------------------------------
[ RUN      ] Quiet.Case
/src/tests/quiet.cpp:3: Skipped


[  SKIPPED ] Quiet.Case (0 ms)
<end of output>
----------------------------------------------------------
3/3 Testing: plain_test
3/3 Test: plain_test
Output:
----------------------------------------------------------
[ RUN      ] Plain.Case
[       OK ] Plain.Case (0 ms)
<end of output>
"""
PLANTED_EXPECTED = [
    "native: 100% tests passed, 0 tests failed out of 3",
    "native: 3 case(s) skipped",
    "  Paths/Vectors (paths_test): 2 skipped: this build or processor has no SHA-1 sha_extensions path",
    "  Quiet (quiet_test): 1 skipped: no reason given",
]


def self_test():
    import tempfile
    with tempfile.TemporaryDirectory() as build:
        os.makedirs(os.path.join(build, "Testing", "Temporary"))
        with open(os.path.join(build, "Testing", "Temporary", "LastTest.log"), "w") as log:
            log.write(PLANTED_LOG)
        console = os.path.join(build, "console.log")
        with open(console, "w") as log:
            log.write("1/3 Test #1: paths_test ... Passed\n"
                      "100% tests passed, 0 tests failed out of 3\n")
        got = summary("native", console, build)
    if got != PLANTED_EXPECTED:
        print("expected:\n  " + "\n  ".join(PLANTED_EXPECTED) + "\nsaw:\n  " + "\n  ".join(got))
        return 1
    print("test summary: every planted skip was counted under its suite")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    print("\n".join(summary(argv[1], argv[2], argv[3])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
