#!/usr/bin/env python3
"""scripts/corrow_chat.py on SmolLM2-135M-Instruct, 16 tokens at most: the
answer comes on standard output as it is generated and names Paris, the
closing line on standard error counts the prompt and the generated tokens
and gives their rate; the thread count asked for is the one the init
request carries and the one the "model:" line prints. Refused by name, with
status 2: a folder that holds no checkpoint, a hub name the hub does not
have (never taken for an unreachable hub, which is status 77); and before
the hub is asked (these run first, with or without it), a path that names
nothing or a file, a thread or token count below 1 or not a number, a
mistyped option. Skips (code 77) when the hub does not serve the model.

usage: test_corrow_chat.py CORROW"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corrow_chat.py")
CORROW = None


def chat(*args, corrow=None):
    return subprocess.run([sys.executable, SCRIPT, "--corrow", corrow or CORROW, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300)


def requests(data):
    # the JSON of each frame a host wrote
    out, i = [], 0
    while i + 12 <= len(data):
        jl, pl = struct.unpack_from("<IQ", data, i)
        out.append(json.loads(data[i + 12:i + 12 + jl]))
        i += 12 + jl + pl
    return out


class CorrowChat(unittest.TestCase):
    def test_sixteen_tokens_of_an_answer_and_their_rate(self):
        p = chat("What is the capital of France?", "--max-tokens", "16")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("Paris", p.stdout)
        m = re.search(r"(\d+) prompt tokens in [0-9.]+ s; (\d+) tokens generated, ([0-9.]+) tokens/s", p.stderr)
        self.assertIsNotNone(m, p.stderr)
        self.assertGreater(int(m.group(1)), 20)  # the template's system and user turns
        self.assertTrue(1 <= int(m.group(2)) <= 16)
        # the default: the processors it may use, at most 8
        threads = min(len(os.sched_getaffinity(0)), 8)
        self.assertIn("model: HuggingFaceTB/SmolLM2-135M-Instruct (f16, %d threads)" % threads, p.stderr)
        print(p.stdout.strip(), "|", m.group(0))

    def test_the_threads_asked_for_are_the_inits(self):
        with tempfile.TemporaryDirectory() as tmp:
            # corrow behind a tap that keeps what the host sent
            tap, log = os.path.join(tmp, "corrow-tap"), os.path.join(tmp, "frames")
            with open(tap, "w") as f:
                f.write('#!/bin/sh\ntee "%s" | exec "%s"\n' % (log, CORROW))
            os.chmod(tap, 0o755)
            p = chat("Hi", "--max-tokens", "2", "--threads", "3", corrow=tap)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("(f16, 3 threads)", p.stderr)
            with open(log, "rb") as f:
                inits = [r for r in requests(f.read()) if r["type"] == "init"]
            self.assertEqual([r.get("nThreads") for r in inits], [3])

    def test_refusals_name_the_model(self):
        cases = [
            # (model, what stderr says)
            (os.path.dirname(SCRIPT), "config.json"),
            ("HuggingFaceTB/SmolLM2-135M-Instruk",
             "the model 'HuggingFaceTB/SmolLM2-135M-Instruk' was not found on the hub (HTTP "),
        ]
        for model, said in cases:
            with self.subTest(model):
                p = chat("Hi", "--model", model)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(said, p.stderr)
                self.assertNotIn("internet connection", p.stderr)
                self.assertNotIn("Traceback", p.stderr)


class BeforeTheHub(unittest.TestCase):
    """What is refused before anything is fetched or started: one line on
    standard error, status 2 (these run with or without the hub)."""

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            a_file = os.path.join(tmp, "weights.safetensors")
            open(a_file, "w").close()
            cases = [
                (["--model", "/path/that/does/not/exist"], "no such folder: /path/that/does/not/exist"),
                (["--model", "./no-such-checkpoint"], "no such folder: ./no-such-checkpoint"),
                (["--model", "~/no-such-checkpoint-here"], "no such folder: ~/no-such-checkpoint-here"),
                (["--model", a_file], "--model %s is a file, not a checkpoint folder" % a_file),
                (["--threads", "0"], "--threads: 0 is below 1"),
                (["--threads", "four"], "--threads: 'four' is not a whole number"),
                (["--max-tokens", "0"], "--max-tokens: 0 is below 1"),
                (["--treads", "2"], "unknown option '--treads' (did you mean '--threads'?); see --help"),
            ]
            for args, said in cases:
                with self.subTest(args):
                    p = chat("Hi", *args)
                    self.assertEqual((p.returncode, p.stdout, p.stderr), (2, "", "corrow-chat: %s\n" % said))
            p = chat()
            self.assertEqual(p.returncode, 2)
            self.assertIn("the QUESTION is missing", p.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__ + "\n")
        sys.exit(2)
    CORROW = sys.argv[1]
    sys.path.insert(0, os.path.join(os.path.dirname(SCRIPT), "..", "tests", "reference"))
    import hub_models

    runner = unittest.TextTestRunner(verbosity=2)
    if not runner.run(unittest.defaultTestLoader.loadTestsFromTestCase(BeforeTheHub)).wasSuccessful():
        sys.exit(1)
    hub_models.fetch("HuggingFaceTB/SmolLM2-135M-Instruct", hub_models.CHECKPOINT_FILES)  # skips when refused
    sys.exit(0 if runner.run(unittest.defaultTestLoader.loadTestsFromTestCase(CorrowChat)).wasSuccessful() else 1)
