#!/usr/bin/env python3
"""The IDOL transformer and its condition refiner as real halden stages over
frames.

A small IDOL file (width 48 as 4 heads, 16 object tokens of 8 channels with
a 5-wide camera, condition widths 8 + 4, 3 joint blocks, 2 refiner blocks,
MLP ratio 4, metadata under "idol.denoiser.") is written by the numpy
reference's writer and loaded on the CPU four times: the "tr" stage, one
"dit" stage holding every block with the front and the head, and a chain of
two, blocks [0, 1) with "embedders" and [1, 3) with "final_layer". The "tr"
stage refines a seeded [12, 5] condition; the step then runs on the single
stage, on the chain with the host carrying the hop, and as one "run_stages"
request whose first link leaves the hop on the device. The chains equal the
single stage (1e-5) and everything equals the numpy model
(durora-vodizodaz.ara/tests/reference/idol_reference.py, 1e-4 relative).

    halden_idol_stages.py <halden>
"""
import os
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import idol_reference as ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
from idol_reference import rel

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
D = ref.Dims()
N_COND = 5
STAGES = [("whole", (0, 3), ["embedders", "final_layer"]), ("a", (0, 1), ["embedders"]),
          ("b", (1, 3), ["final_layer"])]


def load(sid, role, path, ranges, owns):
    return {"type": "load_stage", "stageId": sid, "role": role, "modelPath": path, "version": "idol",
            "requireGpu": False, "flashAttn": False, "ranges": ranges, "owns": owns}


class IdolStages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "idol-tiny.gguf")
        cls.t = ref.seeded(D, 160)
        ref.write_model(cls.path, D, cls.t)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = {}
        obj, _ = cls.w.request(load("tr", "tr", cls.path, [{"list": "refiner_blocks", "begin": 0, "end": 2,
                                                             "total": 2}], ["condition_embed"]))
        cls.ready["tr"] = obj
        for sid, blocks, owns in STAGES:
            obj, _ = cls.w.request(load(sid, "dit", cls.path, [{"list": "blocks", "begin": blocks[0],
                                                                "end": blocks[1], "total": 3}], owns))
            cls.ready[sid] = obj
        rng = np.random.default_rng(161)
        cls.hidden = rng.uniform(-1, 1, (N_COND, D.cond + D.cond2)).astype(np.float32)
        cls.x = rng.uniform(-1, 1, (D.Lq + 1, D.cin)).astype(np.float32)
        cls.timestep = 0.625

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def keys(self, **extra):
        return dict({"latentW": 4, "latentH": 4, "nTxt": N_COND + 1, "timestep": self.timestep, "kvKey": "img"},
                    **extra)

    def step(self, sid, inputs):
        descs, payload = fc.stage_inputs(inputs)
        keys = self.keys()
        if sid == "b":  # only the stage with the front keeps the context under a key
            del keys["kvKey"]
        _, obj, got = self.w.call(dict(keys, type="run_stage", stageId=sid, inputs=descs), payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        return obj, fc.stage_result(obj, got)

    def test_stages_are_ready(self):
        for sid in ["tr"] + [s[0] for s in STAGES]:
            self.assertEqual(self.ready[sid]["type"], "stage_ready", self.ready[sid]["_text"])
        self.assertEqual(self.ready["whole"]["hiddenSize"], D.W)

    def test_refiner_then_split_steps_equal_one_stage_and_numpy(self):
        descs, payload = fc.stage_inputs([("hidden", self.hidden)])
        _, obj, got = self.w.call({"type": "encode_prompt", "stageId": "tr", "inputs": descs}, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        context = np.array(fc.stage_result(obj, got)["context"][2], np.float32).reshape(N_COND, D.W)
        want_context = ref.condition(self.t, D, self.hidden[:, :D.cond].astype(np.float64),
                                     self.hidden[:, D.cond:].astype(np.float64))
        self.assertLess(rel(context, want_context), 1e-4)

        first = [("x", self.x), ("context", context)]
        obj, one = self.step("whole", first)
        self.assertEqual((obj["name"], obj["shape"]), ("velocity", [D.cin, D.Lq + 1]))
        velocity = np.array(one["velocity"][2], np.float32).reshape(D.Lq + 1, D.cin)

        rows = N_COND + D.Lq + 8
        obj, hop = self.step("a", first)
        self.assertEqual((obj["name"], obj["shape"]), ("hop", [D.W, rows]))
        hop = np.array(hop["hop"][2], np.float32).reshape(rows, D.W)
        obj, two = self.step("b", [("hop", hop)])
        self.assertLess(rel(two["velocity"][2], velocity), 1e-5)

        descs, payload = fc.stage_inputs(first)
        req = dict(self.keys(), type="run_stages", stages=[{"stageId": "a", "inputs": descs}, {"stageId": "b"}])
        _, obj, got = self.w.call(req, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertTrue(obj["stageResults"][0].get("hopOnDevice"), obj["_text"])
        self.assertLess(rel(fc.stage_result(obj, got)["velocity"][2], velocity), 1e-5)

        tokens, t_mod, t_emb = ref.front(self.t, D, self.x, context, self.timestep)
        self.assertLess(rel(hop[:N_COND + D.Lq + 1], ref.joint(self.t, D, tokens, t_mod, 0, 1)), 1e-4)
        self.assertLess(rel(hop[N_COND + D.Lq + 1:], ref.hop(tokens, t_mod, t_emb, D)[N_COND + D.Lq + 1:]), 1e-4)
        want = ref.velocity(self.t, D, self.x, context, self.timestep)
        self.assertLess(rel(velocity, want), 1e-4)
        self.assertGreater(float(np.abs(want).max()), 0.05)
        # the camera row past cam_channels is zero
        np.testing.assert_array_equal(velocity[D.Lq, D.cam:], 0.0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
