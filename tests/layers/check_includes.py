#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The layer rule of the product code, checked over the source tree: every
#include of every C or C++ file and every link of every target defined in a
CMake file under a product folder. The table LAYERS below is the rule; the
lines beside it say why an entry is there.

Usage: check_includes.py ROOT               check the tree at ROOT
       check_includes.py --self-test ROOT   check that a copy of ROOT passes
                                            and that each planted fault fails
       check_includes.py --graph ROOT       print the folders' include edges as
                                            a Graphviz digraph (count per edge)
Exit status 0 when the rule holds, 1 with one line per fault otherwise.
"""
import os
import re
import shutil
import sys
import tempfile


class Layer:
    """What one product folder may use besides itself and the public headers.

    uses:    folders it may include and link whole;
    headers: single headers of other folders it may include, each with the
             one target that builds it, the only target of that folder it
             may link;
    os:      whether it may include operating-system headers (elsewhere an
             angle include is a standard C or C++ header or a compiler one).
    """

    def __init__(self, uses=(), headers=None, os=False):
        self.uses = set(uses)
        self.headers = dict(headers or {})
        self.os = os


PUBLIC = "include/qvesm"
# The passtoken facility as those above it see it: every folder of it.
PASSTOKEN = {"passtoken", "passtoken/tables", "passtoken/config", "passtoken/facility",
             "passtoken/token", "passtoken/words"}

# The rule, one entry per product folder. Layers use only downward; a folder
# missing here is a fault, and so is an entry whose folder holds no source.
LAYERS = {
    PUBLIC: Layer(),  # the public headers include nothing of the project but each other
    "platform": Layer(os=True),  # stands in for the operating system
    "codec": Layer(uses={"platform"}),
    "userfile": Layer(uses={"codec", "platform"}),
    # The facility's result codes (codes.h) and the library built of the
    # folders below, each with one job and using only those under it:
    # tables are the shared structures' layouts, config the settings and
    # key sources, facility the process state, lock, tickets and the
    # one-time claim; token the passtoken text and digests; words the
    # outcome words the log lines share.
    "passtoken": Layer(uses={"codec", "platform", "sharedstore"}),  # the library of all of them
    "passtoken/tables": Layer(uses={"passtoken", "codec", "platform"}),
    "passtoken/config": Layer(uses={"passtoken", "codec", "platform"}),
    # The facility claims one-time use in the instance's record or, with
    # UsedStore, in the store several machines share.
    "passtoken/facility": Layer(uses={"passtoken/tables", "passtoken/config", "passtoken", "codec",
                                      "platform", "sharedstore"}),
    "passtoken/token": Layer(uses={"passtoken/facility", "passtoken/tables", "passtoken/config",
                                   "passtoken", "codec", "platform"}),
    "passtoken/words": Layer(uses={"passtoken/token", "passtoken"}),
    "request": Layer(uses={"codec", "platform"} | PASSTOKEN),
    "module": Layer(uses={"request", "codec", "platform"} | PASSTOKEN),
    # The shared used-token store on Redis that instances on several machines
    # record one-time use in: a client of its own over the sockets (Linux).
    "sharedstore": Layer(uses={"codec", "platform"}, os=True),
    # The instance store: shared memory, locks, configuration files and
    # instance names, for the reference host and pam_qvesm alike.
    "store": Layer(uses={"platform"}, os=True),
    # The reference host: services, requests, log sinks and the module loader.
    "host": Layer(uses={"store", "platform"}, os=True),
    # The qvhost program. Its passtoken lines say what pam_qvesm's say, in the
    # words of the one table both use, and it shares the tools' one
    # hidden-password prompt.
    "qvhost": Layer(uses={"host", "store", "platform"},
                    headers={"passtoken/words/outcome_words.h": "qvesm_passtoken_words",
                             "tools/prompt/prompt.h": "qvhost_prompt"}, os=True),
    # The user file library's own administration tool, with the hidden-password
    # prompt it shares with qvhost; only the prompt speaks to the terminal.
    "tools": Layer(uses={"userfile", "platform", "tools/prompt"}),
    "tools/prompt": Layer(uses={"platform"}, os=True),
    # The PAM module is a thin PAM binding over the passtoken facility, with
    # the instance store for the instance's shared memory and lock.
    "pam_qvesm": Layer(uses={"codec", "platform", "store"} | PASSTOKEN, os=True),
}

# Top-level folders that are not product code: not checked, but known, so a
# new folder is never skipped unseen. Hidden folders and build trees are not
# part of the source.
NOT_PRODUCT = {"bench", "cmake", "docs", "examples", "fuzz", "man", "packaging", "scripts",
               "tests"}
IGNORED = re.compile(r"^(\..*|build.*)$")

# Headers the build writes, each with the template it is made from (which
# must exist) and the layer it belongs to.
GENERATED = {
    "qvesm/version.h": ("cmake/templates/version.h.in", PUBLIC),
    "passtoken/default_key.h": ("passtoken/config/default_key.h.in", "passtoken/config"),
}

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
NEUTRAL = STANDARD_CPP | STANDARD_C | PORTABLE_C | COMPILER

# Every suffix a C or C++ compiler or preprocessor takes; a template
# (name.h.in) is scanned as what it becomes.
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".h++", ".inc", ".inl", ".ipp", ".tpp", ".ixx",
                   ".cppm", ".c", ".cc", ".cpp", ".cxx", ".c++", ".C", ".H")
CMAKE_FILE = re.compile(r"^(CMakeLists\.txt|.*\.cmake)$")


def is_source(file):
    name = file[:-3] if file.endswith(".in") else file
    return name.endswith(SOURCE_SUFFIXES)


def layer_of(rel):
    """The layer a path belongs to: the longest table entry that is a folder above it."""
    best = None
    for key in LAYERS:
        if rel.startswith(key + "/") and (best is None or len(key) > len(best)):
            best = key
    return best


# Comments, and the literals a comment marker may sit in (a raw string, a
# string, a character; a digit separator 1'000 reads as a short character
# literal, which holds no marker either way).
LEXEME = re.compile(r"""//[^\n]*|/\*.*?(?:\*/|\Z)|R"([^(\s"]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"?"""
                    r"""|'(?:\\.|[^'\\\n])*'?""", re.DOTALL)


def without_comments(text):
    """The text with every comment replaced by a space (newlines kept, so line
    numbers hold) and every backslash-newline joined, as the preprocessor sees it."""
    def blank(m):
        lexeme = m.group(0)
        if lexeme.startswith(("//", "/*")):
            return " " + "\n" * lexeme.count("\n")
        return lexeme
    return LEXEME.sub(blank, text.replace("\\\n", ""))


DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*include(?:_next)?\b[ \t]*(.*)$", re.MULTILINE)
NAMED = re.compile(r'^(?:<([^>]+)>|"([^"]+)")\s*$')


def includes(path):
    """(line number, angle?, name) for each #include; name None when it is not a plain name."""
    with open(path, encoding="utf-8", errors="replace") as source:
        text = without_comments(source.read())
    for m in DIRECTIVE.finditer(text):
        number = text.count("\n", 0, m.start()) + 1
        named = NAMED.match(m.group(1).strip())
        if not named:
            yield number, False, None, m.group(1).strip()
        else:
            angle = named.group(1) is not None
            yield number, angle, (named.group(1) or named.group(2)).strip(), None


def resolve(root, dirpath, angle, name):
    """The tree path an include reaches, the way the build's include path finds
    it (beside the file for quotes, then the root and include/), or None."""
    if name in GENERATED:
        template, _layer = GENERATED[name]
        return template if os.path.isfile(os.path.join(root, template)) else None
    places = [] if angle else [dirpath]
    places += [root, os.path.join(root, "include")]
    for place in places:
        candidate = os.path.normpath(os.path.join(place, name))
        if os.path.isfile(candidate):
            return os.path.relpath(candidate, root).replace(os.sep, "/")
        if os.path.isfile(candidate + ".in"):
            return os.path.relpath(candidate + ".in", root).replace(os.sep, "/")
    return None


def check_file(root, rel, layer, faults):
    rule = LAYERS[layer]
    dirpath = os.path.dirname(os.path.join(root, rel))
    for number, angle, name, raw in includes(os.path.join(root, rel)):
        if name is None:
            faults.append(f"{rel}:{number}: #include {raw}: not a plain <name> or \"name\"; "
                          "the rule cannot see what it reaches")
            continue
        shown = f"<{name}>" if angle else f'"{name}"'
        where = f"{rel}:{number}: #include {shown}"
        if ".." in name.replace("\\", "/").split("/"):
            faults.append(f"{where}: a relative path hides the layer it reaches")
            continue
        reached = resolve(root, dirpath, angle, name)
        if reached is None:
            if not angle:
                faults.append(f"{where}: found neither beside the file nor in the tree; "
                              "system headers are included with <>")
            elif not (name in NEUTRAL or rule.os):
                faults.append(f"{where}: operating-system or outside header in {layer}; "
                              "it belongs in platform/")
            continue
        if name in GENERATED:
            target = GENERATED[name][1]
        else:
            target = layer_of(reached)
        if target is None:
            faults.append(f"{where}: reaches {reached}, which is in no layer")
        elif not (target == layer or target == PUBLIC or target in rule.uses or
                  reached in rule.headers):
            faults.append(f"{where}: {layer} may not include {target} (reaches {reached}; "
                          "layers use only downward)")
        elif layer == PUBLIC and not angle:
            faults.append(f"{where}: public headers include each other with <qvesm/...>")


def builds_targets(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return re.search(r"\b(add_library|add_executable|qvesm_library|target_link_libraries)\s*\(",
                         text.read()) is not None


def walk(root, faults):
    """(relative path, layer) of every file under the product folders; a fault
    for each top-level folder or file that belongs to no layer."""
    found = []
    if not os.path.isdir(root):
        faults.append(f"{root}: no such directory")
        return found
    for entry in sorted(os.listdir(root)):
        full = os.path.join(root, entry)
        if IGNORED.match(entry) or entry in NOT_PRODUCT:
            continue
        if not os.path.isdir(full):
            if is_source(entry):
                faults.append(f"{entry}: a source at the top of the tree is in no layer")
            continue
        for dirpath, dirs, files in os.walk(full):
            dirs.sort()
            for file in sorted(files):
                rel = os.path.relpath(os.path.join(dirpath, file), root).replace(os.sep, "/")
                layer = layer_of(rel)
                if layer is None:
                    # A CMake file that only adds the folders below it (a
                    # folder split into layers) builds nothing of its own.
                    if is_source(file) or (CMAKE_FILE.match(file) and builds_targets(
                            os.path.join(dirpath, file))):
                        faults.append(f"{rel}: its folder is in no layer; add it to LAYERS "
                                      "(or to NOT_PRODUCT)")
                    continue
                found.append((rel, layer))
        if not any(rel.startswith(entry + "/") for rel, _ in found):
            faults.append(f"{entry}/: a top-level folder in no layer; add it to LAYERS "
                          "(or to NOT_PRODUCT)")
    return found


# --- link edges ------------------------------------------------------------

COMMAND = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(")
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES",
            "debug", "optimized", "general", "STATIC", "SHARED", "MODULE", "OBJECT", "EXCLUDE_FROM_ALL",
            "IMPORTED", "ALIAS", "GLOBAL", "WIN32", "MACOSX_BUNDLE"}


def cmake_commands(path):
    """(line, command, arguments) for each command of a CMake file."""
    with open(path, encoding="utf-8", errors="replace") as source:
        text = source.read()
    text = re.sub(r"#\[(=*)\[.*?\]\1\]", " ", text, flags=re.DOTALL)
    text = re.sub(r'#[^\n]*|("(?:\\.|[^"\\])*")', lambda m: m.group(1) or "", text)
    position = 0
    while True:
        m = COMMAND.search(text, position)
        if not m:
            return
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        body = text[m.end():i - 1]
        yield text.count("\n", 0, m.start()) + 1, m.group(1).lower(), body.split()
        position = i


def link_names(word, variables):
    """The names one link argument stands for, variables expanded (every value
    any branch gives), generator expressions opened; None for a variable that
    is set nowhere the rule can see."""
    names = []
    for part in re.split(r"[;]", word):
        part = part.strip('"')
        expanded = [part]
        for var in re.findall(r"\$\{([A-Za-z0-9_]+)\}", part):
            if var.startswith("CMAKE_"):
                expanded = [e.replace("${" + var + "}", "") for e in expanded]
            elif var in variables:
                values = variables[var]
                expanded = [e.replace("${" + var + "}", v) for e in expanded for v in (values or [""])]
            else:
                return None
        for e in expanded:
            # $<COND:name> and $<TARGET_OBJECTS:name> stand for what follows
            # their colon; opened from the innermost out.
            while True:
                opened = re.sub(r"\$<([^$<>]*)>", lambda m: m.group(1).partition(":")[2], e)
                if opened == e:
                    break
                e = opened
            names += [n for n in re.split(r"[;,\s]", e) if n]
    return names


def check_links(root, files, faults):
    targets = {}   # target name -> layer of the CMake file that defines it
    aliases = {}   # alias -> the target it names
    variables = {}
    edges = []     # (where, target, argument)
    parsed = []
    for rel, layer in files:
        if CMAKE_FILE.match(os.path.basename(rel)):
            parsed.append((rel, layer, list(cmake_commands(os.path.join(root, rel)))))
    for rel, layer, commands in parsed:
        for number, command, args in commands:
            if command in ("add_library", "add_executable", "qvesm_library") and args:
                if len(args) > 2 and args[1] == "ALIAS":
                    aliases[args[0]] = args[2]  # the layer of what it names
                else:
                    targets[args[0]] = layer
            if command in ("set", "list") and args:
                if command == "list" and len(args) > 2 and args[0] in ("APPEND", "PREPEND"):
                    variables.setdefault(args[1], []).extend(args[2:])
                elif command == "set":
                    values = [a for a in args[1:] if a not in ("CACHE", "PARENT_SCOPE")]
                    variables.setdefault(args[0], []).extend(values)
            if command in ("find_library", "find_file", "find_path", "find_program") and args:
                variables.setdefault(args[0], [])  # found on the system: outside the project
    for alias, real in aliases.items():
        if real in targets:
            targets[alias] = targets[real]
    for rel, layer, commands in parsed:
        for number, command, args in commands:
            where = f"{rel}:{number}: {command}({args[0] if args else ''} ...)"
            if command == "target_link_libraries" and args:
                edges += [(where, args[0], a) for a in args[1:]]
            elif command == "qvesm_library" and "LIBS" in args:
                edges += [(where, args[0], a) for a in args[args.index("LIBS") + 1:]]
            elif command == "add_library" and args:
                edges += [(where, args[0], a) for a in args[1:] if "TARGET_OBJECTS" in a]
    for where, target, argument in edges:
        if argument in KEYWORDS:
            continue
        layer = targets.get(target)
        if layer is None:
            faults.append(f"{where}: links {target}, which no product CMake file defines")
            continue
        names = link_names(argument, variables)
        if names is None:
            faults.append(f"{where}: {argument} is set nowhere the rule can see, "
                          "so what it links cannot be checked")
            continue
        rule = LAYERS[layer]
        for name in names:
            other = targets.get(name)
            if other is None or other == layer or other == PUBLIC or other in rule.uses:
                continue  # a system library, or a permitted layer
            if name in rule.headers.values():
                continue  # the one target that builds a header granted by name
            faults.append(f"{where}: {layer} may not link {name} of {other} "
                          "(layers use only downward)")


def check(root):
    faults = []
    files = walk(root, faults)
    sources = [(rel, layer) for rel, layer in files if is_source(os.path.basename(rel))]
    if not sources:
        faults.append(f"{root}: no C or C++ source found under any layer; nothing was checked")
    for layer in LAYERS:
        if not any(l == layer for _, l in sources) and os.path.isdir(root):
            faults.append(f"{layer}/: in LAYERS but holds no C or C++ source; "
                          "update the table")
    for rule_layer, rule in LAYERS.items():
        for header, target in rule.headers.items():
            if not os.path.isfile(os.path.join(root, header)) and os.path.isdir(root):
                faults.append(f"LAYERS[{rule_layer}]: {header} does not exist; update the table")
    for template, _layer in GENERATED.values():
        if not os.path.isfile(os.path.join(root, template)) and os.path.isdir(root):
            faults.append(f"GENERATED: {template} does not exist; update the table")
    for rel, layer in sources:
        check_file(root, rel, layer, faults)
    check_links(root, files, faults)
    return faults


# --- self-test -------------------------------------------------------------

# (files to write, relative path -> text; words the fault must hold). Each is
# planted alone in a clean copy; "APPEND:" before a path adds to that file.
PLANTS = [
    ({"passtoken/zz_planted.cpp": '#include "request/request.h"\n'}, "passtoken may not include request"),
    ({"codec/zz_planted.cpp": "#include <unistd.h>\n"}, "operating-system"),
    ({"request/zz_planted.h": "#include <windows.h>\n"}, "operating-system"),
    ({"module/zz_planted.cpp": "#include <sys/stat.h>\n"}, "operating-system"),
    ({"codec/zz_planted.cpp": '#include "passtoken/token/token.h"\n'}, "codec may not include passtoken/token"),
    # Inside the facility the folders use only downward too.
    ({"passtoken/tables/zz_planted.cpp": '#include "passtoken/token/token.h"\n'},
     "passtoken/tables may not include passtoken/token"),
    ({"passtoken/facility/zz_planted.cpp": '#include "passtoken/words/outcome_words.h"\n'},
     "passtoken/facility may not include passtoken/words"),
    ({"codec/zz_planted.cpp": '#include <passtoken/token/token.h>\n'}, "codec may not include passtoken/token"),
    ({"userfile/zz_planted.cpp": '#include "request/text.h"\n'}, "userfile may not include request"),
    ({"host/zz_planted.cpp": '#include "module/module.h"\n'}, "host may not include module"),
    ({"tools/zz_planted.cpp": '#include "module/module.h"\n'}, "tools may not include module"),
    ({"platform/zz_planted.cpp": '#include "codec/sha1.h"\n'}, "platform may not include codec"),
    ({"include/qvesm/zz_planted.h": '#include "codec/sha1.h"\n'}, "include/qvesm may not include codec"),
    ({"module/zz_planted.cpp": '#include "../request/text.h"\n'}, "relative path"),
    ({"codec/zz_planted.cpp": "#include PLANTED_HEADER\n"}, "not a plain"),
    # A quoted name found nowhere is not taken for a system header.
    ({"passtoken/zz_planted.cpp": '#include "pthread.h"\n'}, "found neither"),
    ({"codec/zz_planted.cpp": '#include "elsewhere/thing.h"\n'}, "found neither"),
    # A header granted by name is granted alone, not every name it begins.
    ({"passtoken/words/zz_planted_outcome_words.h": "#pragma once\n",
      "qvhost/zz_planted.cpp": '#include "passtoken/words/zz_planted_outcome_words.h"\n'},
     "qvhost may not include passtoken"),
    ({"passtoken/words/outcome_words.hh": "#pragma once\n",
      "qvhost/zz_planted.cpp": '#include "passtoken/words/outcome_words.hh"\n'},
     "qvhost may not include passtoken"),
    # What the preprocessor reads through: comments, continued lines.
    ({"passtoken/zz_planted.cpp": '#include /* planted */ "request/request.h"\n'},
     "passtoken may not include request"),
    ({"passtoken/zz_planted.cpp": '# /* a */ include \\\n  "request/request.h"\n'},
     "passtoken may not include request"),
    ({"passtoken/zz_planted.cpp": '/* a comment\n */ #include "request/request.h" // trailing\n'},
     "passtoken may not include request"),
    ({"passtoken/zz_planted.cpp": '#include_next "request/request.h"\n'},
     "passtoken may not include request"),
    # Every C and C++ suffix is scanned.
    ({"passtoken/zz_planted.inc": '#include "request/request.h"\n'}, "passtoken may not include request"),
    ({"passtoken/zz_planted.hh": '#include "request/request.h"\n'}, "passtoken may not include request"),
    ({"passtoken/zz_planted.cxx": '#include "request/request.h"\n'}, "passtoken may not include request"),
    ({"passtoken/zz_planted.h.in": '#include "request/request.h"\n'}, "passtoken may not include request"),
    # A folder the table does not know is a fault, not skipped.
    ({"zz_planted/thing.cpp": '#include "platform/memory.h"\n'}, "in no layer"),
    ({"zz_planted/README": "words\n"}, "in no layer"),
    ({"zz_planted/CMakeLists.txt": "add_library(zz_planted STATIC a.cpp)\n"}, "in no layer"),
    ({"include/zz_planted/thing.h": "#pragma once\n"}, "in no layer"),
    ({"zz_planted.cpp": "int planted;\n"}, "in no layer"),
    ({"codec/zz_planted.cpp": '#include "tests/pam_sandbox_limit.h"\n', "tests/pam_sandbox_limit.h": ""},
     "in no layer"),
    # Link edges follow the same table.
    ({"APPEND:codec/CMakeLists.txt": "target_link_libraries(qvesm_codec PUBLIC qvesm_passtoken)\n"},
     "codec may not link qvesm_passtoken"),
    ({"APPEND:passtoken/CMakeLists.txt":
      "set(_zz_planted qvesm_request)\nqvesm_library(zz_planted SOURCES a.cpp LIBS ${_zz_planted})\n"},
     "passtoken may not link qvesm_request"),
    ({"APPEND:pam_qvesm/CMakeLists.txt": "target_link_libraries(pam_qvesm PRIVATE qvhost_cli)\n"},
     "pam_qvesm may not link qvhost_cli"),
    ({"APPEND:tools/CMakeLists.txt": "target_link_libraries(vrbusers PRIVATE $<$<BOOL:ON>:qvesm_module>)\n"},
     "tools may not link qvesm_module"),
    ({"APPEND:codec/CMakeLists.txt": "target_link_libraries(qvesm_codec PUBLIC ${ZZ_PLANTED_NOWHERE})\n"},
     "set nowhere"),
    ({"APPEND:platform/CMakeLists.txt": "add_library(zz_planted STATIC $<TARGET_OBJECTS:vrbsec_objects>)\n"},
     "platform may not link vrbsec_objects"),
    ({"APPEND:passtoken/CMakeLists.txt": "add_library(zz_planted ALIAS qvesm_request)\n"
      "target_link_libraries(qvesm_passtoken PUBLIC zz_planted)\n"},
     "passtoken may not link zz_planted of request"),
]
# Whole-tree faults: (what to do to the copy, words the fault must hold).
REMOVALS = [
    ("tools", "in LAYERS but holds no C or C++ source"),
    ("tools/prompt/prompt.h", "tools/prompt/prompt.h does not exist"),
]


def copy_tree(root, copy):
    for entry in os.listdir(root):
        if entry in LAYERS or entry == "include" or any(k.startswith(entry + "/") for k in LAYERS):
            shutil.copytree(os.path.join(root, entry), os.path.join(copy, entry))
    for template, _layer in GENERATED.values():
        os.makedirs(os.path.dirname(os.path.join(copy, template)), exist_ok=True)
        shutil.copy(os.path.join(root, template), os.path.join(copy, template))


def self_test(root):
    failures = []
    for missing in ("/nonexistent-" + str(os.getpid()), None):
        with tempfile.TemporaryDirectory() as empty:
            where = missing or empty
            if not any("nothing was checked" in f for f in check(where)):
                failures.append(f"a walk of {'a missing' if missing else 'an empty'} tree passed")
    with tempfile.TemporaryDirectory() as temp:
        copy = os.path.join(temp, "tree")
        os.mkdir(copy)
        copy_tree(root, copy)
        clean = check(copy)
        if clean:
            return ["the unchanged copy does not pass:\n  " + "\n  ".join(clean)]
        for plant, expected in PLANTS:
            saved = {}
            for rel, text in plant.items():
                append = rel.startswith("APPEND:")
                rel = rel[len("APPEND:"):] if append else rel
                path = os.path.join(copy, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                saved[path] = open(path, encoding="utf-8").read() if os.path.exists(path) else None
                with open(path, "a" if append else "w", encoding="utf-8") as out:
                    out.write(text if append else "// planted\n" + text)
            found = check(copy)
            for path, before in saved.items():
                if before is None:
                    os.remove(path)
                else:
                    with open(path, "w", encoding="utf-8") as out:
                        out.write(before)
            for path in saved:
                parent = os.path.dirname(path)
                while parent != copy and not os.listdir(parent):
                    os.rmdir(parent)
                    parent = os.path.dirname(parent)
            if not any(expected in f for f in found):
                failures.append(f"planted {plant} was not caught as '{expected}'; saw: {found}")
        for rel, expected in REMOVALS:
            scratch = os.path.join(temp, "scratch")
            shutil.copytree(copy, scratch)
            target = os.path.join(scratch, rel)
            shutil.rmtree(target) if os.path.isdir(target) else os.remove(target)
            found = check(scratch)
            shutil.rmtree(scratch)
            if not any(expected in f for f in found):
                failures.append(f"removing {rel} was not caught as '{expected}'; saw: {found}")
        if check(copy):
            failures.append("the copy does not pass again after the plants were removed")
    return failures


def graph(root):
    """The include edges between layers that the tree really has, in dot."""
    edges = {}
    for rel, layer in walk(root, []):
        if not is_source(os.path.basename(rel)):
            continue
        dirpath = os.path.dirname(os.path.join(root, rel))
        for _number, angle, name, _raw in includes(os.path.join(root, rel)):
            if name is None:
                continue
            reached = resolve(root, dirpath, angle, name)
            if reached is None:
                continue
            target = GENERATED[name][1] if name in GENERATED else layer_of(reached)
            if target is not None and target != layer:
                edges[(layer, target)] = edges.get((layer, target), 0) + 1
    lines = ["digraph layers {", "  rankdir=TB;"]
    for (a, b), n in sorted(edges.items()):
        lines.append(f'  "{a}" -> "{b}" [label={n}];')
    lines.append("}")
    return "\n".join(lines)


def main(argv):
    if len(argv) == 3 and argv[1] == "--graph":
        print(graph(argv[2]))
        return 0
    if len(argv) == 3 and argv[1] == "--self-test":
        failures = self_test(argv[2])
        for f in failures:
            print(f)
        print("self-test:", "failed" if failures else
              f"each of {len(PLANTS) + len(REMOVALS) + 2} planted faults was caught")
        return 1 if failures else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    faults = check(argv[1])
    for f in faults:
        print(f)
    print(f"layer rule: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
