#!/usr/bin/env python3
"""IDOL's matte network as a real halden "mat" stage over frames.

A tiny BiRefNet (embed 8, depths 1, 1, 2, 1, heads 1, 1, 2, 2, window 3,
patch 2, MLP ratio 2, inner widths 8, ASPP 4 wide with kernels 1 and 3,
gradient 4, image blocks 8; the relative position indices beside each bias
table, as the files carry them) is written by the numpy reference's writer.
On 64 x 64 and 128 x 64 pictures the matte is [W, H] in [0, 1] and equals
the numpy network (durora-vodizodaz.ara/tests/reference/idol_matte_reference.py:
windows padded, rolled and partitioned the plain way, bilinear deformable
sampling) within 1e-3; the stage's refusals reach the host as error frames.

    halden_idol_matte.py <halden>
"""
import os
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import idol_matte_reference as ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
from idol_reference import rel

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"


class IdolMatte(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.m = ref.Matte()
        cls.t = ref.seeded(cls.m, 252)
        cls.path = os.path.join(cls.tmp.name, "matte-tiny.gguf")
        ref.write(cls.path, cls.t)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""},
                          stderr=sys.stderr if os.environ.get("IDOL_TEST_STDERR") else None)
        cls.ready, _ = cls.w.request({"type": "load_stage", "stageId": "mat", "role": "mat", "modelPath": cls.path,
                                      "version": "idol", "requireGpu": False, "flashAttn": False})

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def call(self, inputs):
        descs, payload = fc.stage_inputs(inputs)
        _, obj, got = self.w.call({"type": "encode_prompt", "stageId": "mat", "inputs": descs}, payload)
        return obj, got

    def test_mattes_equal_numpy(self):
        self.assertEqual(self.ready["type"], "stage_ready", self.ready["_text"])
        rng = np.random.default_rng(2520)
        for w, h in ((64, 64), (128, 64)):
            image = rng.uniform(0, 1, (3, h, w)).astype(np.float32)
            obj, got = self.call([("image", image)])
            self.assertEqual(obj["type"], "stage_result", obj["_text"])
            self.assertEqual((obj["name"], obj["shape"]), ("alpha", [w, h]))
            alpha = np.array(fc.stage_result(obj, got)["alpha"][2]).reshape(h, w)
            self.assertGreaterEqual(alpha.min(), 0.0)
            self.assertLessEqual(alpha.max(), 1.0)
            want = ref.matte(self.t, self.m, image)
            self.assertGreater(float(want.std()), 0.05)
            self.assertLess(rel(alpha, want), 1e-3, (w, h))

    def test_refusals_reach_the_host(self):
        sides = ("reads `image` as [W, H, 3] in [0, 1]: the image sides must be positive multiples of 32 (three patch "
                 "mergings and the half-resolution run need even grids), not 48 by 64")
        cases = [
            ([("image", np.zeros((3, 64, 48), np.float32))], sides),
            ([("image", np.zeros((4, 64, 64), np.float32))],
             "reads `image` as [W, H, 3] in [0, 1]: the image must be [W, H, 3] or [W, H, 3, 1]"),
            ([("image", np.full((3, 64, 64), np.inf, np.float32))], "`image` holds a value that is not finite"),
        ]
        for inputs, text in cases:
            obj, _ = self.call(inputs)
            self.assertEqual(obj["type"], "error", text)
            self.assertIn(text, obj["_text"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
