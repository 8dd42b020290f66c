#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks 32-bit Windows binaries as they ship: the names a DLL exports, and
the version resource of every file (fixed file and product version, and the
FileVersion, ProductVersion and OriginalFilename strings).

  check_pe.py --version X.Y.Z [--exports NAME... FILE] [--exports-def DEF FILE]
              [--exe FILE]...

Reads the PE format directly (export directory, resource section), so the
check does not depend on the tool that made the files. Exits 1 on the first
file that is not right, naming what is wrong."""
import os
import struct
import sys


class PE:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("not an MZ file")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        machine, nsections = struct.unpack_from("<HH", d, pe + 4)
        if machine != 0x14C:
            raise ValueError("machine 0x%x, not i386" % machine)
        opt_size = struct.unpack_from("<H", d, pe + 20)[0]
        opt = pe + 24
        if struct.unpack_from("<H", d, opt)[0] != 0x10B:
            raise ValueError("not a PE32 optional header")
        self.dirs = [struct.unpack_from("<II", d, opt + 96 + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(nsections):
            s = opt + opt_size + 40 * i
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", d, s + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA 0x%x in no section" % rva)

    def cstr(self, rva):
        o = self.offset(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("ascii")

    def exports(self):
        rva, size = self.dirs[0]
        if rva == 0:
            return []
        o = self.offset(rva)
        nnames = struct.unpack_from("<I", self.data, o + 24)[0]
        names = struct.unpack_from("<I", self.data, o + 32)[0]
        return sorted(self.cstr(struct.unpack_from("<I", self.data, self.offset(names) + 4 * i)[0])
                      for i in range(nnames))

    def resources(self):
        rva, size = self.dirs[2]
        if rva == 0:
            return b""
        o = self.offset(rva)
        return self.data[o:o + size]


def version_strings(rsrc, key):
    """The value of a StringFileInfo entry: UTF-16 key, NUL, padding to 32
    bits, UTF-16 value."""
    needle = key.encode("utf-16le") + b"\0\0"
    at = rsrc.find(needle)
    if at < 0:
        return None
    at += len(needle)
    while at % 4:
        at += 1
    end = at
    while rsrc[end:end + 2] != b"\0\0":
        end += 2
    return rsrc[at:end].decode("utf-16le")


def check_version(pe, version, problems):
    major, minor, patch = (int(x) for x in version.split("."))
    rsrc = pe.resources()
    at = rsrc.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        problems.append("no version resource")
        return
    file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<IIII", rsrc, at + 8)
    want = ((major << 16) | minor, patch << 16)
    if (file_ms, file_ls) != want:
        problems.append("file version %d.%d.%d.%d" % (file_ms >> 16, file_ms & 0xFFFF,
                                                    file_ls >> 16, file_ls & 0xFFFF))
    if (prod_ms, prod_ls) != want:
        problems.append("product version differs")
    for key, expected in (("FileVersion", version), ("ProductVersion", version),
                          ("OriginalFilename", os.path.basename(pe.path))):
        got = version_strings(rsrc, key)
        if got != expected:
            problems.append("%s is %r, not %r" % (key, got, expected))


def def_exports(path):
    names, in_exports = [], False
    for line in open(path):
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
        elif in_exports:
            names.append(line.split()[0])
    return sorted(names)


def main(argv):
    version, checks, i = None, [], 0
    while i < len(argv):
        a = argv[i]
        if a == "--version":
            version = argv[i + 1]
            i += 2
        elif a == "--exports":
            j = i + 1
            while j < len(argv) and not argv[j].startswith("--"):
                j += 1
            # NAME... then FILE, up to the next option.
            checks.append((argv[j - 1], sorted(argv[i + 1:j - 1])))
            i = j
        elif a == "--exports-def":
            checks.append((argv[i + 2], def_exports(argv[i + 1])))
            i += 3
        elif a == "--exe":
            checks.append((argv[i + 1], None))
            i += 2
        else:
            print("check_pe: unknown argument " + a, file=sys.stderr)
            return 2
    if version is None or not checks:
        print(__doc__, file=sys.stderr)
        return 2
    status = 0
    for path, exports in checks:
        problems = []
        try:
            pe = PE(path)
            if exports is not None and pe.exports() != exports:
                problems.append("exports %s, not %s" % (pe.exports(), exports))
            check_version(pe, version, problems)
        except (OSError, ValueError, struct.error) as e:
            problems.append(str(e))
        name = os.path.basename(path)
        if problems:
            print("%s: %s" % (name, "; ".join(problems)), file=sys.stderr)
            status = 1
        else:
            print("%s: i386, version %s%s" % (name, version,
                  "" if exports is None else ", exports " + " ".join(exports)))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
