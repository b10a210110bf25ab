#!/usr/bin/env python3
"""scripts/corrow_chat.py on SmolLM2-135M-Instruct, 16 tokens at most: the
greedy answer comes on standard output as it is generated and names Paris,
the closing line on standard error counts the prompt and the generated
tokens and gives their rate; the thread count asked for is the one the init
request carries and the one the "model:" line prints; sampling asks for
whole rows, --greedy for the top-1 reply. "Write a haiku about rain." with
the default sampling and seed 7 repeats no line three times (greedy
decoding does), and gives the same text twice. Refused by name, with
status 2: a folder that holds no checkpoint, a hub name the hub does not
have (never taken for an unreachable hub, which is status 77); and before
the hub is asked (these run first, with or without it), a path that names
nothing or a file, a thread or token count below 1 or not a number, a
sampling setting out of its range or given with --greedy, a mistyped
option. Also without the hub: the sampler chain draws the tokens the numpy
forms of tests/reference/sampler_ref.py draw, its generator is numpy's
MT19937, its defaults come from generation_config.json. Skips (code 77)
when the hub does not serve the model.

usage: test_corrow_chat.py CORROW"""
import array
import collections
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corrow_chat.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
sys.path.insert(0, os.path.join(os.path.dirname(SCRIPT), "..", "tests", "reference"))
import corrow_chat  # noqa: E402

CORROW = None
HAIKU = "Write a haiku about rain."


def tool(name):
    """A test-tree tool of the build that holds CORROW (as the wrapper
    finds them; a tap in CORROW's place has none beside it)."""
    here = os.path.dirname(os.path.abspath(CORROW))
    if name == "chat-template":
        return os.path.normpath(os.path.join(here, "..", "..", "..", "..", "tests", name))
    return os.path.join(here, name)


def chat(*args, corrow=None):
    return subprocess.run([sys.executable, SCRIPT, "--corrow", corrow or CORROW, "--chat-template",
                           tool("chat-template"), "--t5-greedy", tool("t5-greedy"), *args], stdout=subprocess.PIPE,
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
        p = chat("What is the capital of France?", "--max-tokens", "16", "--greedy")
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
            for extra, top_k in (([], None), (["--greedy"], 1)):
                p = chat("Hi", "--max-tokens", "2", "--threads", "3", *extra, corrow=tap)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("(f16, 3 threads)", p.stderr)
                with open(log, "rb") as f:
                    sent = requests(f.read())
                self.assertEqual([r.get("nThreads") for r in sent if r["type"] == "init"], [3])
                # sampling draws from whole rows, greedy takes the top-1 reply
                runs = [r for r in sent if r["type"] == "run"]
                self.assertTrue(runs)
                self.assertEqual({r.get("sampleTopK") for r in runs}, {top_k})

    def test_haiku_sampled_repeats_no_line_and_its_seed_repeats_it(self):
        def lines(text):
            return collections.Counter(line.strip() for line in text.splitlines() if line.strip())

        answers = []
        for _ in range(2):
            p = chat(HAIKU, "--seed", "7")
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("sampling: temperature 0.7, top-p 0.9, min-p 0, repeat penalty 1.1, seed 7\n", p.stderr)
            answers.append(p.stdout)
        self.assertEqual(answers[0], answers[1])
        self.assertTrue(answers[0].strip())
        self.assertLess(max(lines(answers[0]).values()), 3, answers[0])
        # what the sampling mends: greedy decoding loops on one line
        p = chat(HAIKU, "--greedy")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("sampling:", p.stderr)
        self.assertGreaterEqual(max(lines(p.stdout).values()), 3, p.stdout)
        print(answers[0].strip())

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
                (["--temperature", "-0.5"], "--temperature: -0.5 is below 0"),
                (["--temperature", "warm"], "--temperature: 'warm' is not a number"),
                (["--top-p", "0"], "--top-p: 0 is not above 0"),
                (["--top-p", "1.5"], "--top-p: 1.5 is above 1"),
                (["--min-p", "nan"], "--min-p: nan is not a finite number"),
                (["--min-p", "-0.1"], "--min-p: -0.1 is below 0"),
                (["--repeat-penalty", "0"], "--repeat-penalty: 0 is not above 0"),
                (["--repeat-penalty", "inf"], "--repeat-penalty: inf is not a finite number"),
                (["--seed", "4294967296"], "--seed: 4294967296 is not in 0..4294967295"),
                (["--seed", "-1"], "--seed: -1 is not in 0..4294967295"),
                (["--greedy", "--seed", "3"], "--greedy takes no --seed: greedy decoding draws nothing"),
                (["--greedy", "--top-p", "0.5"], "--greedy takes no --top-p: greedy decoding draws nothing"),
                (["--top_p", "0.5"], "unknown option '--top_p' (did you mean '--top-p'?); see --help"),
            ]
            for args, said in cases:
                with self.subTest(args):
                    p = chat("Hi", *args)
                    self.assertEqual((p.returncode, p.stdout, p.stderr), (2, "", "corrow-chat: %s\n" % said))
            p = chat()
            self.assertEqual(p.returncode, 2)
            self.assertIn("the QUESTION is missing", p.stderr)


class OtherModels(unittest.TestCase):
    """A model without a chat template continues the text; a T5 model
    answers through the library's encode and greedy decode."""

    def test_gpt2_continues_the_text_as_the_worker_decodes_it(self):
        import frame_client as fc
        import lm_chat

        prompt = "The meaning of life is"
        p = chat(prompt, "--model", "distilbert/distilgpt2", "--greedy", "--max-tokens", "12")
        if p.returncode == 77:
            self.skipTest(p.stderr.strip())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("distilbert/distilgpt2 has no chat template: the text is continued", p.stderr)
        path = hub_models.converted("distilbert/distilgpt2", "f16")
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        w.request({"type": "init", "requireGpu": False, "modelPath": path, "isFirstStage": True,
                   "isLastStage": True, "nCtx": 256})
        ids = w.request({"type": "tokenize", "text": prompt})[0]["ids"]
        out = lm_chat.greedy(w, ids, 12, set())
        want = w.request({"type": "detokenize", "ids": out})[0]["text"]
        self.assertEqual(p.stdout, want + "\n")

    def test_flan_t5_answers_through_the_encoder_decoder(self):
        question = "translate English to German: How old are you?"
        p = chat(question, "--model", "google/flan-t5-small", "--max-tokens", "24")
        if p.returncode == 77:
            self.skipTest(p.stderr.strip())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("(greedy, encoder-decoder)", p.stderr)
        path = hub_models.converted("google/flan-t5-small", "f16")
        want = subprocess.run([tool("t5-greedy"), path, "24", question], capture_output=True, text=True, check=True)
        self.assertEqual(p.stdout, json.loads(want.stdout)["text"].strip() + "\n")
        print("%r -> %r" % (question, p.stdout.strip()))


class Sampling(unittest.TestCase):
    """The chain of corrow_chat.py against the numpy forms, no hub."""

    def test_the_generator_is_numpys_mt19937(self):
        import sampler_ref

        for seed in (0, 7, 4294967295):
            mine, ref = corrow_chat.mt19937(seed), sampler_ref.Stream(seed)
            self.assertEqual([mine.getrandbits(32) for _ in range(1500)], [ref.raw() for _ in range(1500)])

    def test_chain_draws_the_numpy_forms_tokens(self):
        import numpy as np
        import sampler_ref as ref

        cases = [
            # (temperature, top-p, min-p, repeat penalty, logit scale): the
            # defaults; top-p off (min-p over the unsorted row); greedy;
            # every cut at once
            (0.7, 0.9, 0.0, 1.1, 4.0),
            (1.0, 1.0, 0.05, 1.0, 4.0),
            (0.0, 0.9, 0.0, 1.1, 4.0),
            (1.3, 0.5, 0.2, 1.5, 4.0),
        ]
        g = np.random.default_rng(230)
        n = 3000
        for t, top_p, min_p, rep, scale in cases:
            with self.subTest(temperature=t, top_p=top_p, min_p=min_p, repeat=rep):
                seed = int(g.integers(0, 2 ** 32))
                mine, stream, st = corrow_chat.Sampler(t, top_p, min_p, rep, seed), ref.Stream(seed), {}
                history = []
                for step in range(150):
                    logits = (g.standard_normal(n) * scale).astype(np.float32)
                    # the recent tokens stand out, as a model's would
                    logits[history[-8:]] += np.float32(3.0)
                    r = ref.Row(np.arange(n), logits)
                    ref.penalties(r, st, n, corrow_chat.PENALTY_LAST_N, rep, 0.0, 0.0, history[-1:])
                    ref.top_p(r, st, top_p, 1)
                    ref.min_p(r, st, min_p, 1)
                    ref.temp(r, st, t)
                    ref.softmax(r, False)
                    want = int(r.ids[ref.sample_dist(r, stream)])
                    got = mine.pick(array.array("f", logits.tobytes()))
                    self.assertEqual(got, want, "step %d" % step)
                    history.append(got)

    def test_top_p_on_flat_rows_keeps_the_numpy_forms_prefix(self):
        # thousands of candidates kept, so the single-precision running sum
        # of the numpy form and the double one here may end a few apart
        import numpy as np
        import sampler_ref as ref

        g = np.random.default_rng(7)
        for scale, top_p in ((0.3, 0.95), (0.05, 0.5), (1.0, 0.999)):
            with self.subTest(scale=scale, top_p=top_p):
                for _ in range(10):
                    logits = (g.standard_normal(20000) * scale).astype(np.float32)
                    logits[:50] = np.round(logits[:50])  # equal logits, kept by id
                    r = ref.Row(np.arange(len(logits)), logits)
                    ref.top_p(r, {}, top_p, 1)
                    got = corrow_chat.Sampler(1.0, top_p, 0.0, 1.0, 1).cut_top_p(logits.tolist())
                    self.assertGreater(len(got), 100)
                    self.assertLessEqual(abs(len(got) - len(r.ids)), max(1, len(got) // 500))
                    k = min(len(got), len(r.ids))
                    self.assertEqual(got[:k], [int(i) for i in r.ids[:k]])

    def test_a_row_with_nan_is_refused(self):
        row = array.array("f", [0.5, float("nan"), 1.0])
        with self.assertRaisesRegex(ValueError, "NaN"):
            corrow_chat.Sampler(0.7, 0.9, 0.0, 1.1, 1).pick(row)

    def test_defaults_from_the_generation_configuration(self):
        fallback = {"temperature": 0.7, "top_p": 0.9, "min_p": 0.0, "repeat_penalty": 1.1}
        cases = [
            # (generation_config.json text or None, options, settings, warning)
            (None, [], fallback, ""),
            ('{"bos_token_id": 1}', [], fallback, ""),
            ('{"temperature": 0.3, "top_p": 0.8, "min_p": 0.1, "repetition_penalty": 1.3}', [],
             {"temperature": 0.3, "top_p": 0.8, "min_p": 0.1, "repeat_penalty": 1.3}, ""),
            ('{"temperature": 0.3, "top_p": 0.8}', ["--temperature", "1.2"],
             dict(fallback, temperature=1.2, top_p=0.8), ""),
            ('{"temperature": -2, "top_p": "high"}', [], fallback,
             "corrow-chat: generation_config.json: temperature -2 is below 0; 0.7 is used\n"
             "corrow-chat: generation_config.json: top_p 'high' is not a number; 0.9 is used\n"),
            ("not json", [], fallback, ""),
        ]
        import contextlib
        import io

        for text, options, want, warning in cases:
            with self.subTest(text=text, options=options), tempfile.TemporaryDirectory() as tmp:
                if text is not None:
                    with open(os.path.join(tmp, "generation_config.json"), "w") as f:
                        f.write(text)
                args = corrow_chat.parser().parse_args(["Hi", *options])
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    got = corrow_chat.sampling_settings(args, tmp)
                self.assertEqual(got, want)
                self.assertEqual(err.getvalue(), warning)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__ + "\n")
        sys.exit(2)
    CORROW = sys.argv[1]
    import hub_models

    runner = unittest.TextTestRunner(verbosity=2)
    for case in (BeforeTheHub, Sampling):
        if not runner.run(unittest.defaultTestLoader.loadTestsFromTestCase(case)).wasSuccessful():
            sys.exit(1)
    hub_models.fetch("HuggingFaceTB/SmolLM2-135M-Instruct", hub_models.CHECKPOINT_FILES)  # skips when refused
    ok = all(runner.run(unittest.defaultTestLoader.loadTestsFromTestCase(case)).wasSuccessful()
             for case in (CorrowChat, OtherModels))
    sys.exit(0 if ok else 1)
