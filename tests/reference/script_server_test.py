#!/usr/bin/env python3
"""script_server.run_forked_output against what subprocess.run gives for
the same script in a fresh interpreter: the exit codes (a plain end, an
exit code, argparse's refusal, an uncaught error, a signal), both streams
whole and apart, a child's own child writing into them, output left in a
stream's buffer at exit, and the streams kept even where the test has
put others in place of sys.stdout; a child past its time is killed and
TimeoutExpired raised."""
import io
import os
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import redirect_stdout

import script_server

SCRIPT = r'''
import argparse, os, signal, subprocess, sys, time
what = sys.argv[1]
print("out " + what)
sys.stderr.write("err " + what + "\n")
if what == "code":
    sys.exit(3)
if what == "usage":
    argparse.ArgumentParser().parse_args(["--no-such-option"])
if what == "raise":
    raise ValueError("a fault")
if what == "signal":
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGTERM)
if what == "child":
    subprocess.run([sys.executable, "-c", "import sys; print('grandchild'); sys.stderr.write('grand err\\n')"])
if what == "buffered":
    sys.stdout.write("x" * 100000 + "\n\u00e9 \u2603\n")
if what == "sleep":
    time.sleep(60)
'''


class RunForkedOutput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.script = os.path.join(cls.tmp.name, "probe.py")
        with open(cls.script, "w") as f:
            f.write(SCRIPT)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def fresh(self, what):
        return subprocess.run([sys.executable, self.script, what], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, errors="replace", timeout=60)

    def test_as_a_fresh_interpreter(self):
        for what in ("plain", "code", "usage", "raise", "signal", "child", "buffered"):
            with self.subTest(what):
                want = self.fresh(what)
                got = script_server.run_forked_output([self.script, what], timeout=60)
                self.assertEqual(got.returncode, want.returncode)
                self.assertEqual(got.stdout, want.stdout)
                if what == "raise":
                    # (the traceback's lines name the runner's frames)
                    self.assertTrue(got.stderr.endswith("ValueError: a fault\n"), got.stderr)
                else:
                    self.assertEqual(got.stderr, want.stderr)
        self.assertEqual(script_server.run_forked_output([self.script, "code"]).returncode, 3)

    def test_the_streams_of_the_process_not_the_tests(self):
        held = io.StringIO()
        with redirect_stdout(held):
            got = script_server.run_forked_output([self.script, "plain"], timeout=60)
        self.assertEqual(got.stdout, "out plain\n")
        self.assertEqual(held.getvalue(), "")

    def test_a_child_past_its_time_is_killed(self):
        start = time.monotonic()
        with self.assertRaises(subprocess.TimeoutExpired):
            script_server.run_forked_output([self.script, "sleep"], timeout=0.5)
        self.assertLess(time.monotonic() - start, 30)


if __name__ == "__main__":
    unittest.main()
