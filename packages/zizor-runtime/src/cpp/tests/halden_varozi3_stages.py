#!/usr/bin/env python3
"""Varozi3-Nano's text and generation stages on the real halden, over frames.

The fixture writer's "varozi3-nano" set (hidden 256 = 2 query heads and 1
key/value head of 128, feed-forward 512, 36 layers, the 151,936-row
embedding in F16, F32 matrices) is loaded on the CPU as one whole text
stage and as three text stages [0, 12) with the embedding, [12, 24) and
[24, 36); and as one whole generation stage and two, [0, 18) owning
"embedders" and [18, 36) owning "final_layer".

- "encode_stages" over the three text stages answers the hidden state and
  every layer's "kv.<i>.k" and "kv.<i>.v" of the whole stage byte for byte;
  those equal the numpy model (durora-vodizodaz.ara/tests/reference/
  varozi3_reference.py) reading the same file: the hidden state within 1e-4
  relative, the half-precision keys and values within 1e-4 plus half a unit
  of their last place. The prompt's token ids are the independent Qwen2
  tokenizer's of the chat-formatted text, then 151645 and 151652.
- "run_stage" on the two generation stages (the host carries the hop) gives
  "velocity" and "velocitySound" equal to the whole stage within 1e-5 and to
  numpy within 1e-4, with a clean frame and an odd latent size.
- A refused step quotes its own logged reason, never an earlier request's.

    halden_varozi3_stages.py <halden> <fixture_writer> <tokenizer data dir>
"""
import os
import sys
import tempfile
import unittest

import numpy as np

import bpe_tokenizer_ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import frame_client as fc  # on PYTHONPATH: tests/reference
import varozi3_reference as v3

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
WRITER = sys.argv[2] if len(sys.argv) > 2 else "fixture_writer"
DATA_DIR = sys.argv[3] if len(sys.argv) > 3 else "."
HIDDEN = 256
PROMPT = "a red fox trots through fresh snow."
CLIP = {"numFrames": 121, "fps": 24, "width": 832, "height": 480}
TEXT = [("tw", None, []), ("t0", (0, 12), ["embed"]), ("t1", (12, 24), []), ("t2", (24, 36), [])]
GEN = [("gw", (0, 36), ["embedders", "final_layer"]), ("g0", (0, 18), ["embedders"]), ("g1", (18, 36), ["final_layer"])]


def rel(got, want):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    return float((np.abs(got - want) / np.maximum(1.0, np.abs(want))).max())


def half_close(got, want):
    """Half-precision values against float64 ones: 1e-4 relative plus half
    a unit in the last place of the half-precision value."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    ulp = np.spacing(np.abs(want).astype(np.float16)).astype(np.float64)
    return bool(np.all(np.abs(got - want) <= 1e-4 * np.maximum(1.0, np.abs(want)) + 0.5 * ulp))


class Varozi3Stages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        stage_dir = fc.fixture_set(WRITER, "varozi3-nano", cls.tmp.name)
        cls.te = os.path.join(stage_dir, "varozi3-nano-te.safetensors")
        cls.dit = os.path.join(stage_dir, "varozi3-nano-dit.safetensors")
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = {}
        for sid, layers, owns in TEXT:
            req = {"type": "load_stage", "stageId": sid, "role": "te", "modelPath": cls.te, "version": "varozi3-nano",
                   "requireGpu": False, "owns": owns}
            if layers:
                req["ranges"] = [{"list": "und_layers", "begin": layers[0], "end": layers[1], "total": 36}]
            cls.ready[sid] = cls.w.request(req)[0]
        for sid, layers, owns in GEN:
            req = {"type": "load_stage", "stageId": sid, "role": "dit", "modelPath": cls.dit,
                   "version": "varozi3-nano", "requireGpu": False, "owns": owns,
                   "ranges": [{"list": "gen_layers", "begin": layers[0], "end": layers[1], "total": 36}],
                   "dims": [{"name": "hidden_size", "value": HIDDEN}]}
            cls.ready[sid] = cls.w.request(req)[0]
        cls.text_weights = v3.load(cls.te)
        cls.gen_weights = v3.load(cls.dit)
        cls.whole = None

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def encode(self, req, payload=b""):
        _, obj, got = self.w.call(req, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        return obj, fc.stage_result(obj, got)

    def whole_text(self):
        if Varozi3Stages.whole is None:
            Varozi3Stages.whole = self.encode(dict(CLIP, type="encode_prompt", stageId="tw", prompt=PROMPT))
        return Varozi3Stages.whole

    def test_stages_are_ready(self):
        for sid, _, _ in TEXT + GEN:
            self.assertEqual(self.ready[sid]["type"], "stage_ready", self.ready[sid]["_text"])
        for sid, _, _ in GEN:
            self.assertEqual((self.ready[sid]["patchSize"], self.ready[sid]["hiddenSize"]), (2, HIDDEN))
        self.assertEqual((self.ready["t1"]["stage"]["ranges"], self.ready["t1"]["stage"]["owns"]),
                         ([{"list": "und_layers", "begin": 12, "end": 24, "total": 36}], []))
        self.assertEqual((self.ready["g0"]["stage"]["ranges"], self.ready["g0"]["stage"]["owns"]),
                         ([{"list": "gen_layers", "begin": 0, "end": 18, "total": 36}], ["embedders"]))

    def test_three_text_stages_equal_one_and_numpy(self):
        obj, whole = self.whole_text()
        ids = obj["tokenIds"]
        text = v3.prompt_text(PROMPT, 832, 480, 121, 24.0)
        self.assertIn("The video is 5.0 seconds long and is of 24 FPS. This video is of 480x832 resolution.", text)
        self.assertEqual(ids, bpe_tokenizer_ref.qwen2_encoder(DATA_DIR)(text) + [151645, 151652])
        L = len(ids)
        self.assertEqual((obj["name"], obj["nTxt"], obj["conditioning"], obj["shape"]),
                         ("hidden", L, "layer_kv", [HIDDEN, L]))
        names = [e["name"] for e in obj["extras"]]
        self.assertEqual(names, ["kv.%d.%s" % (i, p) for i in range(36) for p in "kv"])
        self.assertEqual({e["dtype"] for e in obj["extras"]}, {"f16"})
        self.assertEqual(obj["extras"][0]["shape"], [128, L, 1])
        self.assertEqual(obj["extras"][1]["shape"], [128, 1, L])

        chain, got = self.encode(dict(CLIP, type="encode_stages", prompt=PROMPT,
                                      stages=[{"stageId": "t0"}, {"stageId": "t1"}, {"stageId": "t2"}]))
        self.assertEqual([r["stageId"] for r in chain["stageResults"]], ["t0", "t1", "t2"])
        self.assertEqual(chain["nTxt"], L)
        self.assertEqual(sorted(got), sorted(whole))
        for name in whole:
            self.assertEqual(got[name], whole[name], name)

        hidden, keys, values = v3.text_stage(self.text_weights, 0, 36, ids=ids)
        self.assertLess(rel(np.array(whole["hidden"][2]).reshape(L, HIDDEN), hidden), 1e-4)
        self.assertGreater(float(np.abs(hidden).max()), 0.5)
        for i in (0, 11, 12, 35):
            k = np.array(whole["kv.%d.k" % i][2]).reshape(1, L, 128)
            v = np.array(whole["kv.%d.v" % i][2]).reshape(L, 1, 128)
            self.assertTrue(half_close(k, keys[i]), i)
            self.assertTrue(half_close(v, values[i]), i)

    def step(self, sid, geometry, inputs, kv_key):
        descs, payload = fc.stage_inputs(inputs)
        req = dict(geometry, type="run_stage", stageId=sid, kvKey=kv_key, inputs=descs)
        _, obj, got = self.w.call(req, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        return obj, fc.stage_result(obj, got)

    def test_two_generation_stages_equal_one_and_numpy(self):
        obj, whole = self.whole_text()
        L = obj["nTxt"]
        keys = [np.array(whole["kv.%d.k" % i][2], np.float32).reshape(1, L, 128) for i in range(36)]
        values = [np.array(whole["kv.%d.v" % i][2], np.float32).reshape(L, 1, 128) for i in range(36)]
        kv = lambda a, b: [("kv.%d.%s" % (i, p), (keys if p == "k" else values)[i]) for i in range(a, b) for p in "kv"]
        rng = np.random.default_rng(150)
        W, H, T, C, S = 5, 3, 3, 1, 4
        x = rng.uniform(-1, 1, (48, T, H, W)).astype(np.float32)
        sound = rng.uniform(-1, 1, (64, S)).astype(np.float32)
        geometry = {"latentW": W, "latentH": H, "latentT": T, "condFrames": C, "nSound": S, "nTxt": L, "fps": 16,
                    "timestep": 700}
        first = [("x", x), ("sound", sound)]
        obj, one = self.step("gw", geometry, first + kv(0, 36), "cond")
        self.assertEqual((obj["name"], obj["shape"]), ("velocity", [W, H, T, 48]))
        self.assertEqual([(e["name"], e["shape"], e["dtype"]) for e in obj["extras"]],
                         [("velocitySound", [S, 64], "f32")])
        obj, hop = self.step("g0", geometry, first + kv(0, 18), "cond")
        P = 3 * 2
        self.assertEqual((obj["name"], obj["shape"], obj.get("extras")), ("hop", [HIDDEN, T * P + S], None))
        hop = np.array(hop["hop"][2], np.float32).reshape(T * P + S, HIDDEN)
        obj, two = self.step("g1", geometry, [("hop", hop)] + kv(18, 36), "cond")
        self.assertEqual(obj["name"], "velocity")
        velocity = np.array(two["velocity"][2]).reshape(48, T, H, W)
        self.assertLess(rel(velocity, np.array(one["velocity"][2]).reshape(48, T, H, W)), 1e-5)
        self.assertLess(rel(two["velocitySound"][2], one["velocitySound"][2]), 1e-5)
        self.assertTrue(np.all(velocity[:, :C] == 0))

        want, want_sound = v3.gen_stage(self.gen_weights, 0, 36, True, True, W, H, T, C, S, L, 16.0,
                                        [k.astype(np.float64) for k in keys], [v.astype(np.float64) for v in values],
                                        700.0, x=x, sound=sound)
        self.assertLess(rel(velocity, want), 1e-4)
        self.assertLess(rel(np.array(two["velocitySound"][2]).reshape(64, S), want_sound), 1e-4)
        self.assertGreater(float(np.abs(want[:, C:]).max()), 0.1)

        # the constants stay resident under their key: a later step sends none
        obj, again = self.step("gw", geometry, first, "cond")
        self.assertEqual(again["velocity"], one["velocity"])

    def test_a_refusal_quotes_its_own_reason(self):
        obj, whole = self.whole_text()
        L = obj["nTxt"]
        # the text stage's own refusal first, then a step whose geometry the
        # stage refuses: the error names that step's reason alone
        descs, payload = fc.stage_inputs([("hidden", np.zeros((L, HIDDEN - 1), np.float32))])
        _, bad, _ = self.w.call(dict(CLIP, type="encode_prompt", stageId="t1", prompt=PROMPT, inputs=descs), payload)
        self.assertRegex(bad["message"], r"^encode_prompt: the text encoder returned nothing: Varozi3 text stage: "
                                         r"needs a \[4096, L\] hidden state$")
        geometry = {"latentW": 2, "latentH": 2, "latentT": 2, "condFrames": 2, "nTxt": L, "kvKey": "refusals",
                    "type": "run_stage", "stageId": "gw"}
        kv = [("kv.%d.%s" % (i, p), np.array(whole["kv.%d.%s" % (i, p)][2], np.float32)) for i in range(36) for p in "kv"]
        descs, payload = fc.stage_inputs([("x", np.zeros((48, 2, 2, 2), np.float32))] + kv)
        _, obj, _ = self.w.call(dict(geometry, inputs=descs), payload)
        self.assertEqual(obj["type"], "error")
        self.assertRegex(obj["message"], r"^run_stage: the stage graph failed: Varozi3 generation stage: latent 2x2x2 "
                                         r"with 2 clean frames is not a geometry it can patchify$")
        # an infinite frame rate is refused before any graph, not answered with NaN
        descs, payload = fc.stage_inputs([("x", np.zeros((48, 1, 2, 2), np.float32))] + kv)
        _, obj, _ = self.w.call(dict(geometry, latentT=1, condFrames=0, fps=1e39, inputs=descs), payload)
        self.assertEqual(obj["type"], "error", obj["_text"])
        self.assertIn("Varozi3 generation stage: 1e+39 fps places no frame in time", obj["message"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
