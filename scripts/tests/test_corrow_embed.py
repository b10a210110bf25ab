#!/usr/bin/env python3
"""scripts/corrow_embed.py on all-MiniLM-L6-v2: each sentence's line and
its first values come on standard output, every pair's cosine follows and
the guitar sentence is closer to the instrument than to the stock market,
and the closing line on standard error gives the rate (the embeddings'
values themselves are packages/zidi-vurorure-rorivav/src/cpp/tests/
corrow_hub_bert.py's). Before the hub (with or without it): no
sentence, an empty one, a thread count below 1, a folder that names
nothing, and a pooling configuration this script does not pool are each
refused in one line with status 2. Skips (code 77) when the hub does not
serve the model.

usage: test_corrow_embed.py CORROW"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corrow_embed.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
sys.path.insert(0, os.path.join(os.path.dirname(SCRIPT), "..", "tests", "reference"))
import corrow_embed  # noqa: E402

CORROW = None
SENTENCES = ["A man is playing a guitar.", "Someone plays an instrument.", "The stock market fell today."]


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=300)


class BeforeTheHub(unittest.TestCase):
    def test_refusals_name_the_fault(self):
        cases = [([], "no SENTENCE given"), (["  "], "an empty SENTENCE"),
                 (["a", "--threads", "0"], "--threads: 0 is below 1"),
                 (["a", "--model", "/no/such/folder"], "no such folder: /no/such/folder")]
        for args, words in cases:
            with self.subTest(args=args):
                got = run("--check", *args)
                self.assertEqual(got.returncode, 2, got.stderr)
                self.assertIn(words, got.stderr)
                self.assertEqual(len(got.stderr.strip().splitlines()), 1, got.stderr)

    def test_pooling_configuration(self):
        ap = corrow_embed.parser()
        with tempfile.TemporaryDirectory() as tmp:
            self.assertEqual(corrow_embed.pooling(ap, tmp), "mean")  # no file: the mean
            os.makedirs(os.path.join(tmp, "1_Pooling"))
            for cfg, want in (({"pooling_mode_mean_tokens": True}, "mean"),
                              ({"pooling_mode_cls_token": True}, "cls")):
                with open(os.path.join(tmp, "1_Pooling", "config.json"), "w") as f:
                    json.dump(cfg, f)
                self.assertEqual(corrow_embed.pooling(ap, tmp), want)
            with open(os.path.join(tmp, "1_Pooling", "config.json"), "w") as f:
                json.dump({"pooling_mode_max_tokens": True}, f)
            with self.assertRaises(SystemExit) as e:
                corrow_embed.pooling(ap, tmp)
            self.assertEqual(e.exception.code, 2)
        # the pooled rows, divided by their length
        v = corrow_embed.embed([1.0, 2.0, 3.0, 6.0], 2, "mean")
        self.assertAlmostEqual(v[0], 2.0 / (2.0 ** 2 + 4.0 ** 2) ** 0.5)
        self.assertEqual(corrow_embed.embed([3.0, 4.0, 9.0, 9.0], 2, "cls"), [0.6, 0.8])


class CorrowEmbed(unittest.TestCase):
    def test_embeddings_and_similarities(self):
        got = run("--corrow", CORROW, "--threads", "2", *SENTENCES)
        if got.returncode == 77:
            self.skipTest(got.stderr)
        self.assertEqual(got.returncode, 0, got.stderr)
        lines = got.stdout.splitlines()
        for i, s in enumerate(SENTENCES):
            self.assertIn("%d. %s" % (i + 1, s), lines)
        self.assertEqual(len(re.findall(r"\(384 values, mean pooling\)", got.stdout)), 3)
        cos = {(int(a), int(b)): float(c) for a, b, c in re.findall(r"^  (\d) ~ (\d)  (-?[0-9.]+)$", got.stdout, re.M)}
        self.assertEqual(sorted(cos), [(1, 2), (1, 3), (2, 3)])
        self.assertGreater(cos[1, 2], cos[1, 3] + 0.2)
        self.assertRegex(got.stderr, r"3 sentences in [0-9.]+ s, [0-9.]+ embeddings/s")
        self.assertIn("model: sentence-transformers/all-MiniLM-L6-v2 (f32, 2 threads)", got.stderr)

    def test_a_chat_model_is_refused_before_it_is_converted(self):
        got = run("--corrow", CORROW, "Hello", "--model", "HuggingFaceTB/SmolLM2-135M-Instruct")
        if got.returncode == 77:
            self.skipTest(got.stderr)
        self.assertEqual((got.returncode, got.stdout), (2, ""), got.stderr)
        said = got.stderr.splitlines()[1:]
        self.assertEqual(len(said), 1, got.stderr)
        # (the model type and class as its config.json names them)
        self.assertRegex(said[0], r"^corrow-embed: HuggingFaceTB/SmolLM2-135M-Instruct is a '\w+' model "
                         r"\(\w+ForCausalLM\), not an encoder: embeddings come from encoder models \(model type "
                         r"bert\), e\.g\. sentence-transformers/all-MiniLM-L6-v2$")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__ + "\n")
        sys.exit(2)
    CORROW = sys.argv[1]
    import hub_models

    runner = unittest.TextTestRunner(verbosity=2)
    if not runner.run(unittest.defaultTestLoader.loadTestsFromTestCase(BeforeTheHub)).wasSuccessful():
        sys.exit(1)
    hub_models.fetch(corrow_embed.DEFAULT_MODEL, corrow_embed.FILES)  # skips when refused
    sys.exit(0 if runner.run(unittest.defaultTestLoader.loadTestsFromTestCase(CorrowEmbed)).wasSuccessful() else 1)
