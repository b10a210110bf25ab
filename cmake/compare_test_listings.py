#!/usr/bin/env python3
"""Compares two listings of a build's tests, test by test.

Usage: compare_test_listings.py BEFORE.json AFTER.json

Each file is what `ctest --show-only=json-v1` prints in a configured build
directory. The tests are compared by name: the command line and every
property (environment, labels, timeout, cost, fixtures, working directory)
must be the same; where in the build files a test was registered is not
compared. Prints each difference and ends with status 1 when there is any.
"""
import json
import sys


def listing(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    tests = {}
    for t in data.get("tests", []):
        props = {p["name"]: p["value"] for p in t.get("properties", []) if p["name"] != "_BACKTRACE_TRIPLES"}
        tests[t["name"]] = {"command": t.get("command"), "properties": props}
    return tests


def main(argv):
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    for arg in argv[1:]:
        if arg.startswith("-"):
            print(f"compare_test_listings.py: unknown option '{arg}'", file=sys.stderr)
            return 2
    if len(argv) != 3:
        print("compare_test_listings.py: give the two listings; see --help", file=sys.stderr)
        return 2
    before, after = listing(argv[1]), listing(argv[2])
    differences = 0
    for name in sorted(set(before) | set(after)):
        if name not in after:
            print(f"{name}: only before")
        elif name not in before:
            print(f"{name}: only after")
        elif before[name] != after[name]:
            for key in ("command", "properties"):
                if before[name][key] != after[name][key]:
                    print(f"{name}: {key} differs:\n  before {before[name][key]}\n  after  {after[name][key]}")
        else:
            continue
        differences += 1
    print(f"{len(before)} tests before, {len(after)} after, {differences} differ")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
