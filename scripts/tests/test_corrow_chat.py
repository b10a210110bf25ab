#!/usr/bin/env python3
"""scripts/corrow_chat.py on SmolLM2-135M-Instruct, 16 tokens at most: the
answer comes on standard output as it is generated and names Paris, the
closing line on standard error counts the prompt and the generated tokens
and gives their rate; a folder that holds no checkpoint is refused by name.
Skips (code 77) when the hub does not serve the model.

usage: test_corrow_chat.py CORROW"""
import os
import re
import subprocess
import sys
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corrow_chat.py")
CORROW = None


def chat(*args):
    return subprocess.run([sys.executable, SCRIPT, "--corrow", CORROW, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300)


class CorrowChat(unittest.TestCase):
    def test_sixteen_tokens_of_an_answer_and_their_rate(self):
        p = chat("What is the capital of France?", "--max-tokens", "16")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("Paris", p.stdout)
        m = re.search(r"(\d+) prompt tokens in [0-9.]+ s; (\d+) tokens generated, ([0-9.]+) tokens/s", p.stderr)
        self.assertIsNotNone(m, p.stderr)
        self.assertGreater(int(m.group(1)), 20)  # the template's system and user turns
        self.assertTrue(1 <= int(m.group(2)) <= 16)
        print(p.stdout.strip(), "|", m.group(0))

    def test_a_folder_without_a_checkpoint_is_refused_by_name(self):
        p = chat("Hi", "--model", os.path.dirname(SCRIPT))
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("config.json", p.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__ + "\n")
        sys.exit(2)
    CORROW = sys.argv[1]
    sys.path.insert(0, os.path.join(os.path.dirname(SCRIPT), "..", "tests", "reference"))
    import hub_models

    hub_models.fetch("HuggingFaceTB/SmolLM2-135M-Instruct", hub_models.CHECKPOINT_FILES)  # skips when refused
    unittest.main(argv=[sys.argv[0]], verbosity=2)
