#!/usr/bin/env python3
"""Every benchmark program answers --help with its usage and status 0, and
an option that neither it nor the benchmark library knows with status 2 and
the option named, before any benchmark runs.

Usage: test_bench_options.py PROGRAM ...
"""
import os
import subprocess
import sys
import unittest

PROGRAMS = []
UNKNOWN = "--no-such-option-here"


def run(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=120)


class BenchOptions(unittest.TestCase):
    def test_help(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                r = run(program, "--help")
                self.assertEqual(r.returncode, 0, r.stderr[-400:])
                self.assertRegex(r.stdout + r.stderr, r"(?i)usage|benchmark_filter")

    def test_unknown_option(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                r = run(program, UNKNOWN)
                self.assertEqual(r.returncode, 2, r.stderr[-400:])
                self.assertIn(UNKNOWN, r.stderr)
                self.assertNotIn("Iterations", r.stdout)  # no benchmark ran


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help") and len(sys.argv) == 2:
        print(__doc__.strip())
        sys.exit(0)
    PROGRAMS = [a for a in sys.argv[1:]]
    if not PROGRAMS:
        print("test_bench_options.py: give the programs; see --help", file=sys.stderr)
        sys.exit(2)
    unittest.main(argv=[sys.argv[0]])
