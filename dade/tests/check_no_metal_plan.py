#!/usr/bin/env python3
"""Checks that no program given on the command line links the Metal planner.

Usage: check_no_metal_plan.py PROGRAM...

Lists each program's symbols with `nm` and fails, naming the program and the
first symbols found, when any of them belongs to the Metal backend (names
beginning with dade_metal or dade_backend_metal).
"""
import subprocess
import sys


def main(argv):
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    for arg in argv[1:]:
        if arg.startswith("-"):
            print(f"check_no_metal_plan.py: unknown option '{arg}'", file=sys.stderr)
            return 2
    if len(argv) < 2:
        print("check_no_metal_plan.py: no program given", file=sys.stderr)
        return 2
    failed = False
    for program in argv[1:]:
        run = subprocess.run(["nm", "-C", program], capture_output=True, text=True)
        if run.returncode != 0:
            print(f"{program}: nm failed: {run.stderr.strip()}", file=sys.stderr)
            failed = True
            continue
        found = [line.split(None, 2)[-1] for line in run.stdout.splitlines()
                 if " dade_metal" in line or " dade_backend_metal" in line]
        if found:
            print(f"{program}: links the Metal planner: {', '.join(found[:5])}", file=sys.stderr)
            failed = True
        else:
            print(f"{program}: no Metal planner symbol")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
