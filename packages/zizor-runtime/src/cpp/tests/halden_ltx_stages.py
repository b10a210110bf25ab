#!/usr/bin/env python3
"""The ltx-2.5 transformer as real halden stages over frames.

The fixture writer's "ltx-2.5-dit" (video 2 heads of 32, audio 2 of 16,
blocks 0..2 of the family's 48, every attention gated, cross-attention AdaLN)
is loaded on the CPU as one stage holding the three blocks with the
embedders and the final layer, as a chain of two and as a chain of three.
The host (this test) carries each hop from one "run_stage" reply to the
next; the chains' video velocity and "velocitySound" equal the single
stage's (1e-6), and so does one "run_stages" request over the chain of
three; the single stage equals the numpy transformer
(durora-vodizodaz.ara/tests/reference/ltxv_reference.py) within 1e-4, for a
plain clip, one with a clean first frame and one with a keyframe behind
its targets. Refusals of the load and of a step come back as error replies
with the adapter's sentence, and the worker keeps serving.

    halden_ltx_stages.py <halden> <fixture_writer>
"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import flux_reference as fref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import frame_client as fc  # on PYTHONPATH: tests/reference
import ltxv_reference as lref

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
FIXTURE_WRITER = sys.argv[2] if len(sys.argv) > 2 else "fixture_writer"

D, A, CV, CA, LAYERS = 64, 32, 64, 32, 3
DIMS = [("hidden_size", D), ("audio_hidden_size", A), ("heads", 2), ("audio_heads", 2), ("cross_dim", CV),
        ("audio_cross_dim", CA)]
# (stage id, blocks, owned groups)
STAGES = [("whole", (0, 3), ["embedders", "final_layer"]),
          ("a2", (0, 2), ["embedders"]), ("b2", (2, 3), ["final_layer"]),
          ("a3", (0, 1), ["embedders"]), ("b3", (1, 2), []), ("c3", (2, 3), ["final_layer"])]
CHAINS = {1: ["whole"], 2: ["a2", "b2"], 3: ["a3", "b3", "c3"]}


def load_request(sid, path, blocks, owns, dims=DIMS, total=48):
    return {"type": "load_stage", "stageId": sid, "role": "dit", "modelPath": path, "version": "ltx-2.5",
            "requireGpu": False,
            "ranges": [{"list": "blocks", "begin": blocks[0], "end": blocks[1], "total": total}],
            "owns": owns, "dims": [{"name": n, "value": v} for n, v in dims]}


def close(got, want):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    return float((np.abs(got - want) / np.maximum(1.0, np.abs(want))).max())


class Case:
    def __init__(self, w, h, f, s, n, seed, clean=0, kf=0, ki=0, fps=24.0):
        rng = np.random.default_rng(seed)
        self.w, self.h, self.f, self.s, self.n = w, h, f, s, n
        self.clean, self.kf, self.ki, self.fps = clean, kf, ki, fps
        self.x = rng.uniform(-1, 1, (128, f, h, w)).astype(np.float32)
        self.sound = rng.uniform(-1, 1, (8, s, 16)).astype(np.float32) if s else None
        self.context = rng.uniform(-1, 1, (n, CV)).astype(np.float32)
        self.audio_context = rng.uniform(-1, 1, (n, CA)).astype(np.float32)
        self.sigma = 0.625
        self.key = "k%d" % seed

    def geometry(self):
        g = {"latentW": self.w, "latentH": self.h, "latentT": self.f, "nTxt": self.n, "nSound": self.s,
             "fps": self.fps, "kvKey": self.key}
        if self.clean:
            g["condFrames"] = self.clean
        if self.kf:
            g["keyframeFrames"], g["keyframeIndex"] = self.kf, self.ki
        return g

    def contexts(self):
        return [("context", self.context)] + ([("audioContext", self.audio_context)] if self.s else [])

    def first(self):
        return [("x", self.x)] + ([("sound", self.sound)] if self.s else []) + self.contexts()


class LtxStages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([FIXTURE_WRITER, "ltx-2.5-dit", cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
        cls.path = os.path.join(cls.tmp.name, "ltx-2.5-dit.safetensors")
        cls.model = lref.Model(fref.Weights(fref.load_tensors(cls.path), lref.PREFIX), LAYERS)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = {}
        for sid, blocks, owns in STAGES:
            obj, _ = cls.w.request(load_request(sid, cls.path, blocks, owns))
            cls.ready[sid] = obj

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def run_step(self, case, sid, inputs, **extra):
        descs, payload = fc.stage_inputs(inputs)
        req = {"type": "run_stage", "stageId": sid, "timestep": case.sigma, "inputs": descs}
        req.update(case.geometry())
        req.update(extra)
        _, obj, got = self.w.call(req, payload)
        return obj, got

    def outputs(self, obj, got):
        """(main output, velocitySound or None) of a reply."""
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        main = np.frombuffer(got, "<f4", count=int(np.prod(obj["shape"])))
        sound = None
        for e in obj.get("extras", []):
            if e["name"] == "velocitySound":
                sound = np.frombuffer(got, "<f4", count=int(np.prod(e["shape"])), offset=e["byteOffset"])
        return main, sound

    def chain(self, case, n):
        hop = None
        for i, sid in enumerate(CHAINS[n]):
            inputs = case.first() if i == 0 else [("hop", hop)] + case.contexts()
            obj, got = self.run_step(case, sid, inputs)
            main, sound = self.outputs(obj, got)
            if i + 1 < n:
                self.assertEqual(obj["name"], "hop")
                self.assertIsNone(sound)
                hop = main.copy()
        self.assertEqual((obj["name"], obj["shape"][:4]), ("velocity", [case.w, case.h, case.f, 128]))
        return main, sound

    def run_stages(self, case):
        descs, payload = fc.stage_inputs(case.first())
        ctx = [d for d in descs if d["name"] in ("context", "audioContext")]
        req = {"type": "run_stages", "timestep": case.sigma,
               "stages": [{"stageId": "a3", "inputs": descs}, {"stageId": "b3", "inputs": ctx},
                          {"stageId": "c3", "inputs": ctx}]}
        req.update(case.geometry())
        _, obj, got = self.w.call(req, payload)
        self.assertEqual([r["stageId"] for r in obj.get("stageResults", [])], ["a3", "b3", "c3"], obj["_text"])
        return self.outputs(obj, got)

    def test_stages_are_ready(self):
        for sid, blocks, owns in STAGES:
            obj = self.ready[sid]
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
            self.assertEqual((obj["patchSize"], obj["hiddenSize"], obj["hopExtraRows"]), (1, D, 0))
            self.assertEqual(obj["stage"]["ranges"], [{"list": "blocks", "begin": blocks[0], "end": blocks[1], "total": 48}])
            self.assertEqual(obj["stage"]["owns"], owns)

    def test_split_equals_whole_and_numpy(self):
        cases = (("plain", Case(4, 3, 3, 5, 6, 11)),
                 ("clean first frame", Case(3, 2, 3, 4, 5, 12, clean=1)),
                 ("keyframe", Case(3, 2, 3, 3, 4, 13, kf=1, ki=8)))
        for name, case in cases:
            with self.subTest(name):
                whole, whole_sound = self.chain(case, 1)
                for n in (2, 3):
                    video, sound = self.chain(case, n)
                    self.assertLess(close(video, whole), 1e-6)
                    self.assertLess(close(sound, whole_sound), 1e-6)
                video, sound = self.run_stages(case)
                self.assertLess(close(video, whole), 1e-6)
                self.assertLess(close(sound, whole_sound), 1e-6)
                want, want_sound = self.model.forward(case.x, case.sound, case.context, case.audio_context,
                                                      case.sigma, case.clean, case.kf, case.ki, case.fps)
                self.assertLess(close(whole, want.reshape(-1)), 1e-4)
                self.assertLess(close(whole_sound, want_sound.reshape(-1)), 1e-4)
                # the numbers moved: a chain of zeros would match nothing
                self.assertGreater(float(np.abs(whole).max()), 0.05)

    def test_a_clip_without_sound(self):
        case = Case(4, 3, 2, 0, 6, 14)
        whole, sound = self.chain(case, 1)
        self.assertIsNone(sound)
        video, sound3 = self.chain(case, 3)
        self.assertIsNone(sound3)
        self.assertLess(close(video, whole), 1e-6)
        want, _ = self.model.forward(case.x, None, case.context, None, case.sigma)
        self.assertLess(close(whole, want.reshape(-1)), 1e-4)

    def test_refused_loads(self):
        dims = dict(DIMS)
        no_heads = [(n, v) for n, v in DIMS if n != "heads"]
        cases = [
            (load_request("r", self.path, (0, 3), [], total=47), "blocks declares 47 layers; LTX-2.5 has 48"),
            (load_request("r", self.path, (2, 2), []), "an ltx-2.5 dit stage must hold at least one block"),
            (load_request("r", self.path, (0, 1), [], dims=no_heads), "heads must be 2 for ltx-2.5 (got 0)"),
            (load_request("r", self.path, (2, 4), []),
             "block 3 is declared and the file has no model.diffusion_model.transformer_blocks.3.attn1.to_q.weight"),
        ]
        self.assertEqual(dims["heads"], 2)
        for req, says in cases:
            with self.subTest(says):
                obj, _ = self.w.request(req)
                self.assertEqual(obj["type"], "error", obj["_text"])
                self.assertEqual(obj["message"], "load_stage: stage 'r' (ltx-2.5): " + says)

    def test_refused_steps_keep_the_worker(self):
        case = Case(3, 2, 2, 2, 4, 15)
        short = Case(3, 2, 2, 2, 4, 15)
        short.context = short.context[:3]
        keyframe = Case(3, 2, 3, 2, 4, 16)
        ref = np.zeros((128, 1, 2, 2), np.float32)
        cases = [
            ("whole", case.first() + [("ref", ref)], {"refHw": [{"w": 2, "h": 2}]},
             "ltx-2.5: a reference latent is not part of this family"),
            ("whole", short.first(), {"kvKey": "short"},
             "ltx-2.5: this step declares 4 context tokens, and the contexts it names hold 3"),
            ("whole", keyframe.first(), {"latentT": 3, "keyframeFrames": 1, "keyframeIndex": 1, "fps": 23.976},
             "a keyframe is positioned in whole frames per second, and this step declares 23.976000"),
            ("b3", [("hop", np.zeros(7, np.float32))] + case.contexts(), {},
             "run_stage: hop is 28 bytes but this geometry needs"),
        ]
        for sid, inputs, extra, says in cases:
            with self.subTest(says):
                obj, got = self.run_step(case, sid, inputs, **extra)
                self.assertEqual(obj["type"], "error", obj["_text"])
                self.assertIn(says, obj["message"])
                self.assertEqual(len(got), 0)
        # no timestep: refused, not denoised at sigma 0
        descs, payload = fc.stage_inputs(case.first())
        req = {"type": "run_stage", "stageId": "whole", "inputs": descs}
        req.update(case.geometry())
        _, obj, _ = self.w.call(req, payload)
        self.assertEqual(obj["type"], "error", obj["_text"])
        self.assertEqual(obj["message"], "run_stage: stage 'whole' names no timestep; an ltx-2.5 step denoises at "
                                         "the sigma it declares")
        obj, got = self.run_step(case, "whole", case.first())
        self.assertEqual(obj["name"], "velocity")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
