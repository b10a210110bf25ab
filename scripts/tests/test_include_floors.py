#!/usr/bin/env python3
"""Checks that the lower floors of the tree include nothing from the workers.

Usage: test_include_floors.py SOURCE_ROOT

The tensor library (dade/), the language-model core (dezer.are/) and the
image worker's runtime (durora-vodizodaz.ara/) sit below the workers in
packages/: an include line of their code that names a header found only
under packages/ makes a lower floor depend on an upper one. Each such line
is printed with its file and line number, and the check fails. Their tests
(folders named tests/) are held to the same rule: a test includes its own
floor, what lies below it and the shared fixture libraries; a test that
holds a floor's code to a worker's belongs to the worker's tests.
"""
import os
import re
import sys

FLOORS = ("dade", "dezer.are", "durora-vodizodaz.ara")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def headers_under(root, top):
    """Relative header paths under root/top, as suffixes an include could name."""
    found = set()
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                parts = rel.split("/")
                for i in range(len(parts)):
                    found.add("/".join(parts[i:]))
    return found


def main(argv):
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    for arg in argv[1:]:
        if arg.startswith("-"):
            print(f"test_include_floors.py: unknown option '{arg}'", file=sys.stderr)
            return 2
    if len(argv) != 2:
        print("test_include_floors.py: give the source root; see --help", file=sys.stderr)
        return 2
    root = argv[1]
    upper = headers_under(root, "packages")
    lower = set()
    for top in FLOORS + ("dade-additions", "tests", "common", "audio", "desktop-helper"):
        lower |= headers_under(root, top)
    bad = []
    for top in FLOORS:
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in upper and m.group(1) not in lower:
                            bad.append(f"{os.path.relpath(path, root)}:{number}: includes {m.group(1)} from packages/")
    for line in bad:
        print(line, file=sys.stderr)
    if bad:
        return 1
    print(f"no include of {', '.join(FLOORS)} names a header under packages/")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
