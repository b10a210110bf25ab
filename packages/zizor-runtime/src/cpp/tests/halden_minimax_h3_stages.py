#!/usr/bin/env python3
"""The MiniMax-H3 transformer as real halden stages over frames.

The fixture writer's "minimax-h3-dit" (hidden 64 = 2 heads of 32, feed-
forward 96, an AdaLN curve of 17 rows, 3 blocks) is loaded on the CPU three
times: one stage holding every block with the embedders and the final
layer, and a chain of two, blocks [0, 1) with the embedders and [1, 3) with
the final layer. A step with 3 text spans (tokenTags), a one-frame
condition video at keyframe 0 and 4 sound latents runs on the single
stage, on the chain with the host carrying the hop, and as one
"run_stages" request whose first link leaves the hop on the device. Both
chains equal the single stage (1e-5) and the numpy stage step
(durora-vodizodaz.ara/tests/reference/minimax_h3_reference.py, reading the
same file, 1e-4 relative), and so does a step with reference blocks (an
image, then a video with its audio); with equal flow shifts the sound
answered is the model's sound velocity unchanged.

    halden_minimax_h3_stages.py <halden> <fixture_writer>
"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import flux_reference as fref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import frame_client as fc  # on PYTHONPATH: tests/reference
import minimax_h3_reference as h3

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
FIXTURE_WRITER = sys.argv[2] if len(sys.argv) > 2 else "fixture_writer"

HIDDEN = 64
STAGES = [("whole", (0, 3), ["embedders", "final_layer"]),
          ("a", (0, 1), ["embedders"]),
          ("b", (1, 3), ["final_layer"])]


def load_request(sid, path, blocks, owns):
    return {"type": "load_stage", "stageId": sid, "role": "dit", "modelPath": path, "version": "minimax-h3",
            "requireGpu": False, "flashAttn": False,
            "ranges": [{"list": "blocks", "begin": blocks[0], "end": blocks[1], "total": 50}],
            "owns": owns, "dims": [{"name": "time_embed_dim", "value": 8}]}


def rel(got, want):
    got, want = np.asarray(got, np.float64).reshape(-1), np.asarray(want, np.float64).reshape(-1)
    return float(np.abs(got - want).max() / max(1e-30, float(np.abs(want).max())))


class Case:
    W, H, T, S, N = 6, 4, 2, 4, 5
    TAGS = [1, 1, 0, 0, 1]  # three text spans

    def __init__(self, seed, shifts):
        rng = np.random.default_rng(seed)
        self.X, self.Y = shifts
        self.x = rng.uniform(-1, 1, (24, self.T, self.H, self.W)).astype(np.float32)
        self.sound = rng.uniform(-1, 1, (32, 2, self.S)).astype(np.float32)
        self.context = rng.uniform(-1, 1, (self.N, HIDDEN)).astype(np.float32)
        self.ref = rng.uniform(-1, 1, (24, 1, 2, 4)).astype(np.float32)
        self.timestep = 640.0

    def keys(self):
        return {"latentW": self.W, "latentH": self.H, "latentT": self.T, "nSound": self.S, "nTxt": self.N,
                "timestep": self.timestep, "videoShift": self.X, "audioShift": self.Y, "tokenTags": self.TAGS,
                "conditionVideos": [{"w": 4, "h": 2, "t": 1}], "keyframeIndices": [0],
                "refHw": [{"w": 4, "h": 2}]}

    def first(self):
        return [("x", self.x), ("sound", self.sound), ("context", self.context), ("ref", self.ref)]

    def tokens(self):
        return self.N + 2 + 2 * self.S + (self.W // 2) * (self.H // 2) * self.T

    def geometry(self):
        return {"W": self.W, "H": self.H, "T": self.T, "S": self.S, "N": self.N, "X": self.X, "Y": self.Y,
                "timestep": self.timestep, "videos": [(4, 2, 1)], "keys": [0], "tags": self.TAGS}


class MiniMaxH3Stages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([FIXTURE_WRITER, "minimax-h3-dit", cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
        cls.path = os.path.join(cls.tmp.name, "minimax-h3-dit.safetensors")
        cls.model = h3.Model(fref.load_tensors(cls.path))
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
        descs, payload = fc.stage_inputs(inputs)
        req = dict(case.keys(), type="run_stage", stageId=sid, inputs=descs)
        _, obj, got = self.w.call(req, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        return obj, fc.stage_result(obj, got)

    def test_stages_are_ready(self):
        for sid, blocks, owns in STAGES:
            obj = self.ready[sid]
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
            self.assertEqual((obj["patchSize"], obj["hiddenSize"]), (2, HIDDEN))

    def test_chains_equal_one_stage_and_numpy(self):
        case = Case(158, (3.0, 5.0))
        obj, one = self.step(case, "whole", case.first())
        self.assertEqual((obj["name"], obj["shape"]), ("velocity", [case.W, case.H, case.T, 24]))
        self.assertEqual([(e["name"], e["shape"]) for e in obj["extras"]], [("velocitySound", [case.S, 2, 32])])
        velocity = np.array(one["velocity"][2], np.float32)
        sound = np.array(one["velocitySound"][2], np.float32)

        obj, hop = self.step(case, "a", case.first())
        self.assertEqual((obj["name"], obj["shape"]), ("hop", [HIDDEN, case.tokens()]))
        hop = np.array(hop["hop"][2], np.float32).reshape(case.tokens(), HIDDEN)
        obj, two = self.step(case, "b", [("hop", hop), ("sound", case.sound)])
        self.assertEqual(obj["name"], "velocity")
        self.assertLess(rel(two["velocity"][2], velocity), 1e-5)
        self.assertLess(rel(two["velocitySound"][2], sound), 1e-5)

        descs, payload = fc.stage_inputs(case.first())
        tail, tail_payload = fc.stage_inputs([("sound", case.sound)])
        for d in tail:
            d["byteOffset"] += len(payload)
        req = dict(case.keys(), type="run_stages", stages=[{"stageId": "a", "inputs": descs},
                                                           {"stageId": "b", "inputs": tail}])
        _, obj, got = self.w.call(req, payload + tail_payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertTrue(obj["stageResults"][0].get("hopOnDevice"), obj["_text"])
        chained = fc.stage_result(obj, got)
        self.assertLess(rel(chained["velocity"][2], velocity), 1e-5)
        self.assertLess(rel(chained["velocitySound"][2], sound), 1e-5)

        want, want_sound = h3.step(self.model, 0, 3, True, True, case.geometry(), x=case.x, sound=case.sound,
                                   context=case.context, refs=[case.ref])
        self.assertLess(rel(velocity.reshape(24, case.T, case.H, case.W), want), 1e-4)
        self.assertLess(rel(sound.reshape(32, 2, case.S), want_sound), 1e-4)
        self.assertGreater(float(np.abs(want).max()), 0.05)

    def test_reference_blocks_against_numpy(self):
        # an image block, then a video_audio block (its audio tokens first)
        case = Case(160, (3.0, 2.0))
        rng = np.random.default_rng(161)
        clip = rng.uniform(-1, 1, (24, 2, 2, 2)).astype(np.float32)
        audio = rng.uniform(-1, 1, (32, 2, 3)).astype(np.float32)
        keys = dict(case.keys(), conditionVideos=[{"w": 4, "h": 2, "t": 1}, {"w": 2, "h": 2, "t": 2}],
                    conditionAudios=[3], refHw=[{"w": 4, "h": 2}, {"w": 2, "h": 2}],
                    referenceBlocks=[{"kind": "image", "video": 0}, {"kind": "video_audio", "video": 1, "audio": 0}])
        del keys["keyframeIndices"]
        descs, payload = fc.stage_inputs(case.first() + [("ref", clip), ("refAudio", audio)])
        _, obj, got = self.w.call(dict(keys, type="run_stage", stageId="whole", inputs=descs), payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        out = fc.stage_result(obj, got)
        g = dict(case.geometry(), videos=[(4, 2, 1), (2, 2, 2)], audios=[3], keys=[],
                 blocks=[(h3.IMAGE, 0, -1), (h3.VIDEO_AUDIO, 1, 0)])
        want, want_sound = h3.step(self.model, 0, 3, True, True, g, x=case.x, sound=case.sound, context=case.context,
                                   refs=[case.ref, clip], ref_audio=[audio])
        self.assertLess(rel(np.array(out["velocity"][2]).reshape(want.shape), want), 1e-4)
        self.assertLess(rel(np.array(out["velocitySound"][2]).reshape(want_sound.shape), want_sound), 1e-4)

    def test_equal_shifts_answer_the_sound_velocity(self):
        case = Case(159, (4.0, 4.0))
        _, one = self.step(case, "whole", case.first())
        _, raw = h3.step(self.model, 0, 3, True, True, case.geometry(), x=case.x, sound=case.sound,
                         context=case.context, refs=[case.ref], raw_sound=True)
        self.assertLess(rel(np.array(one["velocitySound"][2]).reshape(32, 2, case.S), raw), 1e-4)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
