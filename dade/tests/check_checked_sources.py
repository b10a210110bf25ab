#!/usr/bin/env python3
"""The sources whose objects the shared build compiles for the workers' builds
too (DADE_CHECKED_OBJECT_SOURCES in dade/CMakeLists.txt) read nothing of a
build's configuration but the tensor record their layout check names.

dade.h undefines every switch and extension list for them, and they compile
with -Werror=undef, so a test of a switch after dade.h stops their build;
this check covers the rest, reading each source and the project headers it
includes (comments and strings left out, and the parts a header keeps from
those objects, under "#if !defined(DADE_CHECKED_OBJECT)"):
  - every switch dade.h defaults is among those it undefines for them;
  - no switch, extension list, build name or component definition
    (DADE_HAS_*, DADE_EXT_*, DADE_EXTENSION_*, DADE_VARIANT_*, DADE_USE_*)
    outside a block of declarations kept for them
    ("#if defined(DADE_CHECKED_OBJECT) || ...");
  - no enumerator of dade.h whose value a build's switches or lists move:
    those inside or after a conditional part or an extension list of
    their enumeration, unless given a value of their own.

  check_checked_sources.py <dade source dir> <source> ...
Prints one line per finding and exits 1 if there is any.
"""
import os
import re
import sys

TOKEN = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")
CONFIG_PREFIXES = ("DADE_HAS_", "DADE_EXT_", "DADE_EXTENSION_", "DADE_VARIANT_", "DADE_USE_")
DECLARATIONS_KEPT = re.compile(r"#\s*if\s+defined\s*\(\s*DADE_CHECKED_OBJECT\s*\)\s*\|\|")
# The tensor record's name is as long as the build makes it: the name's
# size, the members after it and the record's size differ per build (the
# name itself is read nowhere there, which keeps its size out of sight).
RECORD_PLACES = {"DADE_MAX_NAME", "DADE_TENSOR_SIZE"}
RECORD_MEMBER = re.compile(r"(?:->|\.)\s*(name|extra|padding)\b")
RECORD_SIZE = re.compile(r"\bsizeof\s*\(\s*(?:struct\s+)?dade_tensor\s*\)")
KEPT_FROM_THEM = re.compile(r"#\s*if\s+!\s*defined\s*\(\s*DADE_CHECKED_OBJECT\s*\)")


def strip_comments(text):
    """The text without comments and string or character literals, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def logical_lines(text):
    """(line number, line) with continued lines joined."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        start = i
        line = lines[i]
        while line.endswith("\\") and i + 1 < len(lines):
            i += 1
            line = line[:-1] + " " + lines[i]
        yield start + 1, line
        i += 1


def visible_lines(text):
    """The lines outside the parts kept from the checked objects."""
    depth_hidden = 0  # nesting inside a hidden part (0: visible)
    for number, line in logical_lines(text):
        s = line.strip()
        if depth_hidden:
            if re.match(r"#\s*if", s):
                depth_hidden += 1
            elif re.match(r"#\s*endif", s):
                depth_hidden -= 1
            elif depth_hidden == 1 and re.match(r"#\s*(else|elif)", s):
                depth_hidden = 0
                yield number, ""  # the other branch is what they see
            continue
        if KEPT_FROM_THEM.match(s):
            depth_hidden = 1
            continue
        yield number, line


def dade_h_facts(path):
    """(switches dade.h defaults, those it undefines for the checked
    objects, enumerators whose value moves with a build's configuration)."""
    text = strip_comments(open(path).read())
    defaulted = set(re.findall(r"#\s*ifndef\s+(DADE_HAS_\w+)", text))
    undefined = set(re.findall(r"#\s*undef\s+(DADE_HAS_\w+)", text))
    moving = set()
    for body in re.findall(r"\benum\s+\w+\s*(?::\s*\w+\s*)?\{(.*?)\};", text, re.S):
        moved = False  # a conditional part or a list came before
        depth = 0
        for line in body.split("\n"):
            s = line.strip()
            if re.match(r"#\s*if", s):
                depth += 1
                moved = True
                continue
            if re.match(r"#\s*endif", s):
                depth -= 1
                continue
            if s.startswith("#"):
                continue
            if re.match(r"DADE_EXT_\w+\s*\(", s):
                moved = True
                continue
            m = re.match(r"(DADE_\w+)\s*(=\s*[^,]+)?,?", s)
            if not m:
                continue
            if depth > 0 or (moved and not m.group(2)):
                moving.add(m.group(1))
    return defaulted, undefined, moving


def includes(path, text, search):
    for name in re.findall(r'#\s*include\s+"([^"]+)"', text):
        for base in [os.path.dirname(path)] + search:
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(candidate):
                yield candidate
                break


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    dade_dir = argv[1]
    search = [os.path.join(dade_dir, "src"), os.path.join(dade_dir, "include")]
    dade_h = os.path.normpath(os.path.join(dade_dir, "include", "dade.h"))
    defaulted, undefined, moving = dade_h_facts(dade_h)
    findings = []
    for name in sorted(defaulted - undefined):
        findings.append(f"{dade_h}: {name} is defaulted but not undefined for the checked objects")
    seen = {}
    for source in argv[2:]:
        todo = [os.path.normpath(source)]
        reached = []
        while todo:
            path = todo.pop()
            if path in reached:
                continue
            reached.append(path)
            raw = open(path).read()
            todo.extend(includes(path, raw, search))
            if path == dade_h:
                continue  # read above: its own parts are the configuration
            if path not in seen:
                hits = []
                for number, line in visible_lines(strip_comments(raw)):
                    declarations = DECLARATIONS_KEPT.match(line.strip())
                    for token in TOKEN.findall(line):
                        if token == "DADE_CHECKED_OBJECT":
                            continue
                        if token.startswith(CONFIG_PREFIXES) and not declarations:
                            hits.append(f"{path}:{number}: {token} (the build's configuration)")
                        elif token in moving:
                            hits.append(f"{path}:{number}: {token} (numbered differently per build)")
                        elif token in RECORD_PLACES:
                            hits.append(f"{path}:{number}: {token} (where the record puts it differs per build)")
                    for member in RECORD_MEMBER.findall(line):
                        hits.append(f"{path}:{number}: .{member} (where the record puts it differs per build)")
                    if RECORD_SIZE.search(line):
                        hits.append(f"{path}:{number}: the record's size (differs per build)")
                seen[path] = hits
            for hit in seen[path]:
                findings.append(f"{source}: {hit}")
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
