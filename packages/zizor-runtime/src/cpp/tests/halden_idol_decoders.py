#!/usr/bin/env python3
"""IDOL's octree and Gaussian decoders as real halden "oct" and "gsd" stages
over frames.

A small decoder (C 12 as 2 heads, condition width 4, 2 blocks, MLP ratio 4,
tensors under "model.octree_decoder.") is written by the numpy reference's
writer and loaded on the CPU twice, with flash attention off and on. One
level of seeded cell centres against seeded condition tokens gives eight
logits per cell, for fewer cells than the decoder is wide and for more (the
level's modulation then taken into the products' weights); both stages
equal the numpy decoder
(durora-vodizodaz.ara/tests/reference/idol_decoder_reference.py) within
1e-4 relative, and the stage's refusals reach the host as error frames.

The Gaussian decoder (the same widths, 2 Gaussians per anchor, under
"model.gaussian_decoder.") runs as one whole "gsd" stage and as a chain of
[0, 1) owning "point_embed" and [1, 2) owning "gaussian_head" through the
hop: the chain equals the whole stage within 1e-5, both equal numpy within
1e-4, and the head's two extra outputs are the file's tensors.

    halden_idol_decoders.py <halden>
"""
import os
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import idol_decoder_reference as ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
from idol_reference import rel

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
D = ref.Dec()
L, N = 9, 5


class IdolOctree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "octree-tiny.gguf")
        cls.t = ref.seeded(D, 161)
        ref.write_octree(cls.path, cls.t)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""}, stderr=sys.stderr if os.environ.get("IDOL_TEST_STDERR") else None)
        cls.ready = {}
        for sid, flash in (("plain", False), ("flash", True)):
            obj, _ = cls.w.request({"type": "load_stage", "stageId": sid, "role": "oct", "modelPath": cls.path,
                                    "version": "idol", "requireGpu": False, "flashAttn": flash})
            cls.ready[sid] = obj
        rng = np.random.default_rng(1610)
        cls.centres = rng.uniform(-0.5, 0.5, (L, 3)).astype(np.float32)
        cls.many = rng.uniform(-0.5, 0.5, (40, 3)).astype(np.float32)
        cls.cond = rng.uniform(-1, 1, (N, D.cond)).astype(np.float32)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def call(self, sid, inputs):
        descs, payload = fc.stage_inputs(inputs)
        _, obj, got = self.w.call({"type": "encode_prompt", "stageId": sid, "inputs": descs}, payload)
        return obj, got

    def test_stages_are_ready(self):
        for sid in self.ready:
            self.assertEqual(self.ready[sid]["type"], "stage_ready", self.ready[sid]["_text"])

    def test_logits_equal_numpy_on_both_attention_paths(self):
        for centres in (self.centres, self.many):
            cells = len(centres)
            want = ref.octree_logits(self.t, D, centres, 4.0, self.cond)
            self.assertGreater(float(np.abs(want).max()), 0.05)
            for sid in ("plain", "flash"):
                obj, got = self.call(sid, [("centres", centres), ("level", np.array([4.0], np.float32)),
                                           ("cond", self.cond)])
                self.assertEqual(obj["type"], "stage_result", obj["_text"])
                self.assertEqual((obj["name"], obj["shape"]), ("logits", [8, cells]))
                logits = np.array(fc.stage_result(obj, got)["logits"][2]).reshape(cells, 8)
                self.assertLess(rel(logits, want), 1e-4, (sid, cells))

    def test_refusals_reach_the_host(self):
        cases = [
            ("an extra input", [("centres", self.centres), ("cond", self.cond), ("level", np.array([2.0])),
                                ("points", self.centres)],
             "reads the named inputs centres, level, cond, not `points`"),
            ("a level below 1", [("centres", self.centres), ("cond", self.cond), ("level", np.array([0.5]))],
             "reads `level` as [1], the octree level's resolution (1 << level): a finite number of at least 1"),
            ("a NaN centre", [("centres", np.full((2, 3), np.nan)), ("cond", self.cond),
                              ("level", np.array([2.0]))],
             "`centres` holds a value that is not finite (element 0)"),
        ]
        for name, inputs, text in cases:
            obj, _ = self.call("plain", inputs)
            self.assertEqual(obj["type"], "error", name)
            self.assertIn(text, obj["_text"], name)


class IdolGaussians(unittest.TestCase):
    G = 2
    STAGES = [("whole", 0, 2, ["point_embed", "gaussian_head"]), ("a", 0, 1, ["point_embed"]),
              ("b", 1, 2, ["gaussian_head"])]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "gaussian-tiny.gguf")
        cls.t = ref.seeded_gaussian(D, cls.G, 1611)
        ref.write_gaussian(cls.path, cls.t)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = {}
        for sid, begin, end, owns in cls.STAGES:
            obj, _ = cls.w.request({"type": "load_stage", "stageId": sid, "role": "gsd", "modelPath": cls.path,
                                    "version": "idol", "requireGpu": False, "flashAttn": False, "owns": owns,
                                    "ranges": [{"list": "blocks", "begin": begin, "end": end, "total": 2}]})
            cls.ready[sid] = obj
        rng = np.random.default_rng(1612)
        cls.points = rng.uniform(-0.5, 0.5, (L, 3)).astype(np.float32)
        cls.cond = rng.uniform(-1, 1, (N, D.cond)).astype(np.float32)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def call(self, sid, inputs):
        descs, payload = fc.stage_inputs(inputs)
        _, obj, got = self.w.call({"type": "encode_prompt", "stageId": sid, "inputs": descs}, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        return obj, fc.stage_result(obj, got)

    def test_whole_stage_equals_the_chain_and_numpy_with_the_head_tensors(self):
        for sid in self.ready:
            self.assertEqual(self.ready[sid]["type"], "stage_ready", self.ready[sid]["_text"])
        obj, whole = self.call("whole", [("points", self.points), ("cond", self.cond)])
        self.assertEqual((obj["name"], obj["shape"]), ("features", [15 * self.G, L]))
        features = np.array(whole["features"][2]).reshape(L, 15 * self.G)
        obj, first = self.call("a", [("points", self.points), ("cond", self.cond)])
        self.assertEqual((obj["name"], obj["shape"]), ("hidden", [D.C, L]))
        self.assertEqual(sorted(first), ["hidden"])  # no extras before the head
        hop = np.array(first["hidden"][2], np.float32).reshape(L, D.C)
        obj, two = self.call("b", [("hidden", hop), ("cond", self.cond)])
        self.assertLess(rel(two["features"][2], features), 1e-5)
        want = ref.gaussian_features(self.t, D, self.points, self.cond)
        self.assertGreater(float(np.abs(want).max()), 0.05)
        self.assertLess(rel(features, want), 1e-4)
        for out in (whole, two):
            self.assertEqual(out["points_offset_perturbation"][1], [3, self.G])
            np.testing.assert_array_equal(np.array(out["points_offset_perturbation"][2], np.float32),
                                          self.t["points_offset_perturbation"].reshape(-1))
            np.testing.assert_array_equal(np.array(out["base_offset_scale"][2], np.float32),
                                          self.t["base_offset_scale"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
