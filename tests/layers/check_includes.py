#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The include rule of the product code, checked over the source tree.

Layers include only downward:
    module -> request -> passtoken -> codec -> platform
    userfile -> codec -> platform
    host, tools -> platform (and the public headers)
    pam_qvesm -> passtoken -> codec -> platform (and the host's shared-memory store)
Every layer may include the public headers in include/qvesm, which include
nothing of the project but each other. Operating-system headers belong in
platform/, host/ and the PAM module only: everywhere else an angle include must be a standard
C or C++ header or a compiler intrinsic header.

Usage: check_includes.py ROOT          check the tree at ROOT
       check_includes.py --self-test ROOT
           check that a copy of ROOT passes and that planted bad includes fail
Exit status 0 when the rule holds, 1 with one line per fault otherwise.
"""
import os
import re
import shutil
import sys
import tempfile

# Which project directories each layer may include (its own always).
ALLOWED = {
    "module": {"request", "passtoken", "codec", "platform"},
    "request": {"passtoken", "codec", "platform"},
    "passtoken": {"codec", "platform"},
    "codec": {"platform"},
    "userfile": {"codec", "platform"},
    "platform": set(),
    # The host's own passtoken lines say what pam_qvesm's say, in the words
    # of the one table both use.
    "host": {"platform", "passtoken/outcome_words"},
    # The tool shares the host's one hidden-password prompt, and is the user
    # file library's own administration tool: it links the same record code.
    "tools": {"platform", "host/prompt", "userfile"},
    # The PAM module is a thin PAM binding over the passtoken facility, with
    # the host's store for the instance's shared memory and lock.
    "pam_qvesm": {"passtoken", "codec", "platform", "host/store"},
    "include/qvesm": set(),
}
PUBLIC = "include/qvesm"
OS_HEADERS_ALLOWED = {"platform", "host", "pam_qvesm"}

# Includes that break the rule today and are being removed; each names the one
# file and header it excuses. A stale entry is a fault too, so the list only
# shrinks.
PENDING = set()

STANDARD_CPP = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
condition_variable coroutine deque exception execution expected filesystem format forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
limits list locale map memory memory_resource mutex new numbers numeric optional ostream print
queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
sstream stack stdexcept stop_token streambuf string string_view syncstream system_error thread
tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
version cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal
cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
""".split())
STANDARD_C = set("""
assert.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h math.h setjmp.h
signal.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h stdio.h stdlib.h
stdnoreturn.h string.h tgmath.h threads.h time.h uchar.h wchar.h wctype.h
""".split())
# Not ISO C, but given by both C libraries this project builds with (glibc
# and mingw-w64's): the command-line parser both tools use.
PORTABLE_C = {"getopt.h"}
# Provided by the compiler, the same on every operating system.
COMPILER = {"cpuid.h", "immintrin.h", "x86intrin.h", "emmintrin.h", "smmintrin.h",
            "tmmintrin.h", "wmmintrin.h", "arm_neon.h", "arm_acle.h"}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".c", ".cc", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(relpath):
    """The layer a file belongs to, or None when it is not product code."""
    if relpath.startswith(PUBLIC + "/"):
        return PUBLIC
    top = relpath.split("/", 1)[0]
    return top if top in ALLOWED else None


def target_of(name, angle):
    """The project directory an include names, or None for a system header."""
    if name.startswith("qvesm/"):
        return PUBLIC
    first = name.split("/", 1)[0]
    if first in ALLOWED and "/" in name:
        return first
    return None if angle else ""


def permitted(layer, name, target):
    if target == layer or target == PUBLIC:
        return True
    for entry in ALLOWED[layer]:
        if entry == target or name.startswith(entry):
            return True
    return False


def check(root):
    faults = []
    excused = set()
    for directory in ALLOWED:
        base = os.path.join(root, directory)
        for dirpath, _dirs, files in os.walk(base):
            for file in sorted(files):
                if not file.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, file)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                layer = layer_of(rel)
                if layer != directory:
                    continue  # include/qvesm is walked as its own layer
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        angle, name = m.group(1) == "<", m.group(2).strip()
                        where = f"{rel}:{number}: #include {m.group(1)}{name}"
                        if ".." in name.split("/"):
                            faults.append(f"{where}: a relative path hides the layer it reaches")
                            continue
                        target = target_of(name, angle)
                        if target == "" and not os.path.exists(os.path.join(dirpath, name)):
                            target = None  # not beside the file: a system header in quotes
                        if target is None:
                            standard = (name in STANDARD_CPP or name in STANDARD_C or name in PORTABLE_C or
                                        name in COMPILER)
                            if standard or layer in OS_HEADERS_ALLOWED:
                                continue
                            if (rel, name) in PENDING:
                                excused.add((rel, name))
                                continue
                            faults.append(f"{where}: operating-system or outside header; "
                                          "it belongs in platform/")
                        elif target == "":
                            # Beside the including file: its own layer.
                            if layer == PUBLIC:
                                faults.append(f"{where}: public headers include with <qvesm/...>")
                        elif not permitted(layer, name, target):
                            faults.append(f"{where}: {layer} may not include {target} "
                                          "(layers include only downward)")
    for rel, name in sorted(PENDING - excused):
        faults.append(f"{rel}: stale exception for <{name}>; delete it from PENDING")
    return faults


def self_test(root):
    """A clean copy passes; each planted fault is caught, alone."""
    plants = [
        ("passtoken/zz_planted.cpp", '#include "request/settings.h"\n', "passtoken may not include request"),
        ("codec/zz_planted.cpp", "#include <unistd.h>\n", "operating-system"),
        ("request/zz_planted.h", "#include <windows.h>\n", "operating-system"),
        ("module/zz_planted.cpp", "#include <sys/stat.h>\n", "operating-system"),
        ("codec/zz_planted.cpp", '#include "passtoken/token.h"\n', "codec may not include passtoken"),
        ("userfile/zz_planted.cpp", '#include "request/text.h"\n', "userfile may not include request"),
        ("host/zz_planted.cpp", '#include "module/module.h"\n', "host may not include module"),
        ("tools/zz_planted.cpp", '#include "module/module.h"\n', "tools may not include module"),
        ("platform/zz_planted.cpp", '#include "codec/sha1.h"\n', "platform may not include codec"),
        ("include/qvesm/zz_planted.h", '#include "codec/sha1.h"\n', "include/qvesm may not include codec"),
        ("module/zz_planted.cpp", '#include "../request/text.h"\n', "relative path"),
        ("passtoken/zz_planted.cpp", '#include "pthread.h"\n', "operating-system"),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as temp:
        copy = os.path.join(temp, "tree")
        for directory in ALLOWED:
            source = os.path.join(root, directory)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(copy, directory))
        clean = check(copy)
        if clean:
            failures.append("the unchanged copy does not pass:\n  " + "\n  ".join(clean))
        for rel, line, expected in plants:
            path = os.path.join(copy, rel)
            with open(path, "w", encoding="utf-8") as out:
                out.write("// planted\n" + line)
            found = check(copy)
            os.remove(path)
            if not any(expected in f and "zz_planted" in f for f in found):
                failures.append(f"planted {line.strip()} in {rel} was not caught")
        # A pending exception whose file is gone is itself reported.
        pending_file = os.path.join(copy, "tools", "secret_input.cpp")
        if os.path.exists(pending_file):
            os.remove(pending_file)
            if not any("stale exception" in f for f in check(copy)):
                failures.append("a stale exception was not reported")
    return failures


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        failures = self_test(argv[2])
        for f in failures:
            print(f)
        print("self-test:", "failed" if failures else "every planted include was caught")
        return 1 if failures else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    faults = check(argv[1])
    for f in faults:
        print(f)
    print(f"include rule: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
