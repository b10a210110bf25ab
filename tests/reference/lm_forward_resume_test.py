#!/usr/bin/env python3
"""The tie search of lm_forward.py resumed at a layer (layers(), Resume)
gives the same bytes as running every choice's whole step again from a
whole copy of the state, as it once did.

- Resumed: for each family whose step runs its layers through layers()
  (Gemma 3n, Gemma 4, Inkling2 with its loop, Qwen4exp, hrm_text's
  stacks, Model's own step and hybrid step, here Gemma 3 and Qwen3.5, and
  the switch-built decoders, here AFMoE and Hunyuan dense, the latter also
  with its keys shifted before a step's layers, whose choices then run
  whole, and the plain decoders of their own modules, here Step-3.5, whose
  layers set attributes they read, and Muse Spark, whose step norms its
  input before its layers) or whose encoder does (Model's own, here EmbeddingGemma, and
  EmbeddingGemma 2's and kokoro's), a pass over q8_0
  weights and an f16 cache, against runtime rows a little off the numpy's
  own and twice the usual tie margin (steps with ties), writes the same
  rows both ways, and the resumed way does resume; and every choice's run
  gives the rows and leaves the state it gives and leaves run whole.
- Kept rows: a saved state shares the cached key and value rows, read-only,
  so that changing one fails rather than changes a kept state; a row that
  is a view of another array is kept as a copy; state_at takes the run's
  state for the layers already run and the step's for the rest.

usage: lm_forward_resume_test.py WRITER
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import numpy as np

import lm_forward as lf
import lm_forward_families  # noqa: F401  (the family modules, as the script server has them)

WRITER = None
CALLS = [[1, 5], [9]]
ARCHS = ["gemma3n", "gemma4", "inkling2_loop", "qwen4exp", "gemma3", "qwen35",
         "gemma-embedding", "gemma-embedding2", "kokoro", "hrm_text", "afmoe", "hunyuan-dense",
         "hunyuan-dense+shift", "step35", "muse-spark"]  # (inkling2_loop: the Inkling2 class, with its loop)
# a row's spec entries past the model, its cache type and calls, and the
# writer's arguments past the type; the shifted row's ties all fall in its
# shifted step, whose choices must run whole (resumed at a layer, its
# first layers' keys would be shifted twice: other rows)
SPECS = {"hunyuan-dense+shift": {"key_shift": [2, 3]}}
SHAPES = {"hunyuan-dense": ["--layers", "4"]}
WHOLE = {"hunyuan-dense+shift"}


def flat(state):
    # a state's values in order, as bytes (its arrays and plain values)
    if isinstance(state, (list, tuple)):
        return b"[" + b",".join(flat(e) for e in state) + b"]"
    if isinstance(state, dict):
        return b"{" + b",".join(repr(k).encode() + b":" + flat(v) for k, v in sorted(state.items())) + b"}"
    if isinstance(state, np.ndarray):
        return repr(state.shape).encode() + state.tobytes()
    return repr(state).encode()


def rows(d, model, ties=None, extra=None):
    """The pass's OUT file, and the rows and the state left of every run
    of every step's tie search (each choice's, not only the one kept)."""
    spec = dict({"model": model, "kv_f16": True, "calls": CALLS}, **(extra or {}))
    if ties is not None:
        spec.update(q8_ties=ties, q8_tie_margin=2e-4)
    sp, out = os.path.join(d, "spec.json"), os.path.join(d, "out.f32")
    with open(sp, "w") as f:
        json.dump(spec, f)
    runs = []
    settle = lf.settle_ties

    def logged(model, compute, runtime, at):
        def run():
            got = compute()
            runs.append((b"".join(r.tobytes() for r in got), flat(model.save_state())))
            return got
        return settle(model, run, runtime, at)

    lf.Q8.margin = 0.0
    with mock.patch.object(lf, "settle_ties", logged):
        assert lf.main(["lm_forward.py", sp, out]) == 0
    with open(out, "rb") as f:
        return f.read(), runs


class Resumed(unittest.TestCase):
    def test_every_adopted_family_writes_the_rows_of_whole_reruns(self):
        with tempfile.TemporaryDirectory() as d:
            for arch in ARCHS:
                with self.subTest(arch=arch):
                    name, extra = arch.split("+")[0], SPECS.get(arch)
                    model = os.path.join(d, name + ".gguf")
                    r = subprocess.run([WRITER, model, "--arch", name, "--type", "q8_0"] + SHAPES.get(name, []),
                                       capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    own = np.frombuffer(rows(d, model, None, extra)[0], dtype="<f4")
                    rng = np.random.default_rng(7)
                    ties = os.path.join(d, arch + ".ties")
                    (own + rng.normal(0.0, 1e-3, own.shape)).astype("<f4").tofile(ties)
                    resumed = []
                    begin = lf.Resume.begin

                    def counted(self, recording=False, at=None):
                        if at is not None:
                            resumed.append(at[1])
                        begin(self, recording, at)

                    with mock.patch.object(lf.Resume, "begin", counted):
                        got = rows(d, model, ties, extra)
                    if arch in WHOLE:
                        self.assertFalse(resumed, "a choice of a shifted step resumed at a layer")
                    else:
                        self.assertTrue(resumed, "no choice resumed at a layer")
                    with mock.patch.object(lf, "resumable", lambda m: False), \
                         mock.patch.object(lf, "copy_cache", lf.copy_state):
                        want = rows(d, model, ties, extra)
                    self.assertEqual(got, want)


class KeptRows(unittest.TestCase):
    def test_saved_rows_are_shared_read_only(self):
        k, v = np.arange(4.0), np.arange(4.0) + 1
        cache = [([(0, k)], [v]), ([], [])]
        kept = lf.copy_cache(cache)
        self.assertIs(kept[0][0][0][1], k)
        self.assertIsNot(kept[0][0], cache[0][0])
        cache[0][0].append((1, k + 1))
        self.assertEqual(len(kept[0][0]), 1)
        with self.assertRaises(ValueError):
            k[0] = 5.0
        self.assertEqual(lf.copy_state(kept)[0][1][0][0], 1.0)

    def test_a_view_row_is_kept_as_a_copy(self):
        base = np.arange(8.0)
        cache = [([], [base[:4]])]
        kept = lf.copy_cache(cache)
        base[0] = 9.0
        self.assertEqual(kept[0][1][0][0], 0.0)
        self.assertEqual(cache[0][1][0][0], 0.0)  # the cache holds the kept copy too

    def test_a_layer_of_another_form_is_copied(self):
        inner = [np.zeros(2)]
        cache = [([inner], [])]
        kept = lf.copy_cache(cache)
        inner[0][0] = 1.0
        inner.append(np.ones(2))
        self.assertEqual(len(kept[0][0][0]), 1)
        self.assertEqual(kept[0][0][0][0][0], 0.0)

    def test_state_at_takes_the_run_for_the_layers_run(self):
        m = mock.Mock(layer_state=(True, False, True))
        saved = (["s0", "s1", "s2"], "whole", {4: "s4", 6: "s6"})
        final = (["f0", "f1", "f2"], "after", {4: "f4", 6: "f6"})
        self.assertEqual(lf.state_at(m, saved, final, {0, 1, 4}), (["f0", "f1", "s2"], "whole", {4: "f4", 6: "s6"}))


if __name__ == "__main__":
    WRITER = sys.argv.pop(1)
    unittest.main()
