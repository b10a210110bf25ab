#!/usr/bin/env python3
"""The qwen-image-2.1 transformer as real halden stages over frames.

The fixture writer's "qwen-image-2.1-dit" (hidden 256 = 2 heads of 128, 3
blocks, gated MLP, context 64) is loaded on the CPU three times: one stage
holding every block with the embedders and the final layer, and a chain
of two, blocks [0, 1) with the embedders and blocks [1, 3) with the final
layer. The host (this test) carries the hop from one "run_stage" reply to
the next. The chain's velocity equals the single stage's (1e-5) and the
numpy transformer (tests/reference/qwen_image_21_reference.py, 1e-4),
without a reference and with one reference behind its run of vision
tokens; every reply says "hopExtraRows":10.

    halden_qwen_image_21_stages.py <halden> <fixture_writer>
"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import flux_reference as fref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import frame_client as fc  # on PYTHONPATH: tests/reference
import qwen_image_21_reference as qref

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
FIXTURE_WRITER = sys.argv[2] if len(sys.argv) > 2 else "fixture_writer"

HIDDEN, CONTEXT, CHANNELS, LAYERS = 256, 64, 64, 3
# (stage id, blocks, owned groups)
STAGES = [("whole", (0, 3), ["embedders", "final_layer"]),
          ("a", (0, 1), ["embedders"]),
          ("b", (1, 3), ["final_layer"])]


def load_request(sid, path, blocks, owns):
    return {"type": "load_stage", "stageId": sid, "role": "dit", "modelPath": path, "version": "qwen-image-2.1",
            "requireGpu": False,
            "ranges": [{"list": "blocks", "begin": blocks[0], "end": blocks[1], "total": LAYERS}],
            "owns": owns,
            "dims": [{"name": "hidden_size", "value": HIDDEN}, {"name": "context_in_dim", "value": CONTEXT}]}


def close(got, want):
    return float((np.abs(got.astype(np.float64) - want) / np.maximum(1.0, np.abs(want))).max())


class Case:
    """A latent [w, h, 64], a context [64, n_txt], the timestep, the
    reference latents (w, h) and the prompt's slot ids."""

    def __init__(self, w, h, n_txt, refs, slots, seed):
        rng = np.random.default_rng(seed)
        self.w, self.h, self.n_txt, self.slots = w, h, n_txt, slots
        self.x = rng.uniform(-1, 1, (CHANNELS, h, w)).astype(np.float32)
        self.context = rng.uniform(-1, 1, (n_txt, CONTEXT)).astype(np.float32)
        self.t = 650.0
        self.refs = [rng.uniform(-1, 1, (CHANNELS, rh, rw)).astype(np.float32) for rw, rh in refs]

    def request(self, sid, inputs):
        descs, payload = fc.stage_inputs(inputs)
        req = {"type": "run_stage", "stageId": sid, "timestep": self.t, "inputs": descs,
               "latentW": self.w, "latentH": self.h, "nTxt": self.n_txt}
        if self.refs:
            req["refHw"] = [{"w": r.shape[2], "h": r.shape[1]} for r in self.refs]
            req["imageSlots"] = self.slots
        return req, payload

    def tokens(self):
        return self.n_txt + self.w * self.h + sum(r.shape[1] * r.shape[2] * 3 // 4 for r in self.refs)

    def first_inputs(self):
        return [("x", self.x), ("context", self.context)] + [("ref", r) for r in self.refs]


class QwenImage21Stages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([FIXTURE_WRITER, "qwen-image-2.1-dit", cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
        cls.path = os.path.join(cls.tmp.name, "qwen-image-2.1-dit.safetensors")
        cls.weights = fref.Weights(fref.load_tensors(cls.path), qref.PREFIX)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = {}
        for sid, blocks, owns in STAGES:
            obj, _ = cls.w.request(load_request(sid, cls.path, blocks, owns))
            cls.ready[sid] = obj

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def step(self, case, sid, inputs):
        _, obj, got = self.w.call(*case.request(sid, inputs))
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual(obj["hopExtraRows"], 10)
        return obj, np.frombuffer(got, "<f4")

    def numpy_model(self, case):
        inp = {"x": case.x[None].astype(np.float64), "context": case.context.astype(np.float64),
               "timesteps": np.array([case.t])}
        for i, r in enumerate(case.refs):
            inp["ref.%d" % i] = r[None].astype(np.float64)
        sizes = [(r.shape[1], r.shape[2]) for r in case.refs] + [(case.h, case.w)]
        words = {"hidden": HIDDEN, "head_dim": 128, "mlp": 512, "layers": LAYERS, "n_txt": case.n_txt,
                 "ids": ",".join(str(v) for v in case.slots) if case.refs else "",
                 "sizes": ",".join("%d:%d" % s for s in sizes)}
        return qref.model(words, self.weights, inp).reshape(-1)

    def test_stages_are_ready(self):
        for sid, _, _ in STAGES:
            obj = self.ready[sid]
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
            self.assertEqual((obj["hopExtraRows"], obj["patchSize"], obj["hiddenSize"]), (10, 1, HIDDEN))

    def test_two_chained_stages_equal_one_stage_and_numpy(self):
        cases = (("no reference", Case(4, 3, 6, [], [], 85)),
                 ("one reference", Case(3, 3, 7, [(4, 2)], [0, 0, 1, 1, 0, 0, 0], 86)))
        for name, case in cases:
            with self.subTest(name):
                obj, whole = self.step(case, "whole", case.first_inputs())
                self.assertEqual((obj["name"], obj["shape"]), ("velocity", [case.w, case.h, CHANNELS, 1]))
                obj, hop = self.step(case, "a", case.first_inputs())
                self.assertEqual((obj["name"], obj["shape"]), ("hop", [HIDDEN, case.tokens() + 10, 1]))
                obj, out = self.step(case, "b", [("hop", hop.reshape(-1, HIDDEN))])
                self.assertEqual((obj["name"], obj["shape"]), ("velocity", [case.w, case.h, CHANNELS, 1]))
                self.assertLess(close(out, whole), 1e-5)
                self.assertLess(close(out, self.numpy_model(case)), 1e-4)
                self.assertGreater(float(np.abs(out).max()), 0.05)

    def test_a_declaration_that_disagrees_with_the_weights_fails_the_load(self):
        req = load_request("bad", self.path, (0, 1), ["embedders"])
        req["dims"][0]["value"] = 128
        obj, _ = self.w.request(req)
        self.assertEqual(obj["type"], "error", obj["_text"])
        self.assertIn("hidden_size == spec.hidden_size does not hold (weights 256, declared 128)", obj["message"])
        # the worker keeps serving
        case = Case(4, 3, 6, [], [], 88)
        obj, _ = self.step(case, "whole", case.first_inputs())
        self.assertEqual(obj["name"], "velocity")

    def test_a_step_without_slots_is_refused(self):
        case = Case(3, 3, 7, [(4, 2)], [0, 0, 1, 1, 0, 0, 0], 87)
        req, payload = case.request("a", case.first_inputs())
        del req["imageSlots"]
        _, obj, got = self.w.call(req, payload)
        self.assertEqual(obj["type"], "error", obj["_text"])
        self.assertIn("no imageSlots", obj["message"])
        self.assertEqual(len(got), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
