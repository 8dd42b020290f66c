#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The manual pages say what the programs take, no more and no less.

  --help PROGRAM PAGE   every option, command and exit code that PROGRAM --help
                        prints is documented in PAGE (an scdoc source), and
                        every option, command and exit code PAGE documents is
                        printed by --help
  --keys PRINTER PAGE   every setting PRINTER lists ("Section Key" lines, from
                        the module's own table) has its entry in PAGE under
                        "# SECTION [Section]", and PAGE has no entry for a
                        setting nobody reads
  --pam SOURCE PAGE     the options between the markers of SOURCE's options
                        table are the ones PAGE's OPTIONS section documents

Each failure line names the page, the item and which side lacks it.
"""
import re
import subprocess
import sys

failures = []


def fail(message):
    failures.append(message)
    print(message, file=sys.stderr)


def sections(text):
    """scdoc "# HEADING" -> the lines under it."""
    out, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^#\s+(.*\S)\s*$", line)
        if m:
            current = m.group(1)
            out[current] = []
        elif current is not None:
            out[current].append(line)
    return out


def help_block(lines, header):
    """The lines after a "header:" line (any case) up to a blank line."""
    block, inside = [], False
    for line in lines:
        if inside:
            if not line.strip():
                break
            block.append(line)
        elif line.strip().lower() == header + ":":
            inside = True
    return block


OPTION = r"--?[A-Za-z][A-Za-z0-9-]*"


def help_items(program):
    run = subprocess.run([program, "--help"], capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"{program} --help: exit code {run.returncode}, stderr: {run.stderr.strip()!r}")
    lines = run.stdout.splitlines()
    options = set()
    # An option line starts, after its indent, with the option (and its other
    # spelling after ", "): "  -h, --help  this text", "  --log syslog ...".
    for line in lines:
        m = re.match(rf"^\s+((?:{OPTION})(?:,\s*{OPTION})*)(?:[\s=]|$)", line)
        if m:
            options.update(o.strip() for o in m.group(1).split(","))
    if re.search(r'"--"', run.stdout):
        options.add("--")
    commands = set()
    for line in help_block(lines, "commands"):
        m = re.match(r"^  ([a-z][a-z-]*)\b", line)
        if m:
            commands.add(m.group(1))
    codes = set()
    for line in help_block(lines, "exit codes"):
        m = re.match(r"^\s+(\d+)\s", line)
        if m:
            codes.add(m.group(1))
    return options, commands, codes, run.stdout


def page_items(page_text):
    """What the page defines (an entry's term: a line that begins with the
    option in bold, or a command's line in COMMANDS with its options), and
    every option it mentions anywhere in bold (*--config* _FILE_, *-h*, *--*)."""
    bold = re.compile(rf"\*({OPTION}|--)(?=[\s*=])")
    mentioned = set(bold.findall(page_text))
    defined = set()
    for line in page_text.splitlines():
        if line.startswith("*-"):
            defined.update(bold.findall(line))
    parts = sections(page_text)
    commands = set()
    for line in parts.get("COMMANDS", []):
        m = re.match(r"^\*([a-z][a-z-]*)\*", line)
        if m:
            commands.add(m.group(1))
            defined.update(bold.findall(line))
    codes = set()
    for line in parts.get("EXIT STATUS", []):
        m = re.match(r"^\*(\d+)\*\s*$", line)
        if m:
            codes.add(m.group(1))
    return defined, mentioned, commands, codes


def compare(page, what, printed, documented, source):
    for item in sorted(printed - documented):
        fail(f"{page}: {what} {item} is printed by {source} but not documented")
    for item in sorted(documented - printed):
        fail(f"{page}: documents {what} {item}, which {source} does not print")


def check_help(program, page):
    text = open(page, encoding="utf-8").read()
    h_opts, h_cmds, h_codes, raw = help_items(program)
    if not h_opts or not h_codes:
        fail(f"{program} --help: found options {sorted(h_opts)} and exit codes "
             f"{sorted(h_codes)} in {raw[:200]!r}...; the help's layout is not the one read here")
    defined, mentioned, p_cmds, p_codes = page_items(text)
    source = f"{program} --help"
    for item in sorted(h_opts - defined):
        fail(f"{page}: option {item} is printed by {source} but has no entry")
    for item in sorted(mentioned - h_opts):
        fail(f"{page}: names option {item}, which {source} does not print")
    compare(page, "command", h_cmds, p_cmds, source)
    compare(page, "exit code", h_codes, p_codes, source)


def check_keys(printer, page):
    run = subprocess.run([printer], capture_output=True, text=True)
    if run.returncode != 0 or not run.stdout.strip():
        fail(f"{printer}: exit code {run.returncode}, output {run.stdout!r}")
        return
    table = {}
    for line in run.stdout.splitlines():
        section, key = line.split()
        table.setdefault(section, set()).add(key)
    parts = sections(open(page, encoding="utf-8").read())
    for section in sorted(table):
        heading = f"SECTION [{section}]"
        if heading not in parts:
            fail(f"{page}: no '# {heading}' for the settings the module reads there")
            documented = set()
        else:
            # An entry's term: "*Key* = ..." at the start of a line, with
            # the keys it shares the entry with after ", ".
            documented = {key for line in parts[heading] if line.startswith("*")
                          for key in re.findall(r"\*([A-Za-z]+)\* =", line)}
        for key in sorted(table[section] - documented):
            fail(f"{page}: setting {key} of [{section}] is read by the module but has no entry")
        for key in sorted(documented - table[section]):
            fail(f"{page}: entry {key} in [{section}] is no setting the module reads")
    for heading in parts:
        m = re.match(r"^SECTION \[(.*)\]$", heading)
        if m and m.group(1) not in table:
            fail(f"{page}: section [{m.group(1)}] is no section the module reads")


def check_pam(source, page):
    text = open(source, encoding="utf-8").read()
    m = re.search(r"// options-table-begin\n(.*?)// options-table-end", text, re.S)
    if not m:
        fail(f"{source}: no options-table-begin/options-table-end markers")
        return
    table = set(re.findall(r'"([^"]+)"', m.group(1)))
    if not table:
        fail(f"{source}: the options table holds no option")
    parts = sections(open(page, encoding="utf-8").read())
    documented = {m.group(1) for line in parts.get("OPTIONS", [])
                  if (m := re.match(r"^\*([a-z_]+=?)\*", line))}
    compare(page, "option", table, documented, f"the options table of {source}")


def main(argv):
    checks = {"--help": check_help, "--keys": check_keys, "--pam": check_pam}
    i = 0
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    while i < len(argv):
        if argv[i] not in checks or i + 2 >= len(argv):
            print(f"usage: {__doc__}", file=sys.stderr)
            return 2
        checks[argv[i]](argv[i + 1], argv[i + 2])
        i += 3
    if failures:
        return 1
    print("manual pages: options, commands, exit codes and settings match the programs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
