#!/usr/bin/env python3
"""IDOL's picture side as real halden stages over frames: the DINOv3 "vis"
stages and the encoder "vae" stage against numpy.

A tiny DINOv3 (C 16 as 2 heads of 8, MLP 24, patch 4, 2 registers, 2
layers, metadata under "idol.dinov3.") is written by the numpy reference's
writer; a 16 x 12 picture through the whole tower equals the numpy tower
(durora-vodizodaz.ara/tests/reference/idol_vision_reference.py, its rotary
table rebuilt from the formula) within 1e-4 relative, and the split
[0, 1) then [1, 2) through the hop with "patchGrid" equals the whole tower.
Each of the three activations, gated and not, equals numpy; a head whose
norm has weight 2 and bias 1 still answers tokens of mean 0 and variance
about 1.

The encoder (width 32, quant_conv, batch-norm statistics, bare names)
encodes 16 x 16 and 48 x 32 pictures sent as bytes: the latent and the
extra "posteriorStd" equal numpy's folded, normalised posterior with the
file's idol.vae.batch_norm_eps (0.05, large enough that the default 0.0001
would fail the comparison) within 3e-3 relative. Every product of the
stage rounds its input to half precision; the stage sums in float, numpy in
double, and where that last-bit difference moves one rounding, the steps
after it grow it to about 1e-3 of the moments (1.1e-3 and 1.5e-3 here; a
numpy encoder whose every convolution output is perturbed by 1e-8 moves as
far from itself). Each step of the encoder on the same input equals numpy
within 1e-5 (test_dv_stage_idol_vision.cpp).

    halden_idol_vision.py <halden>
"""
import os
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import idol_vision_reference as ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
from idol_reference import rel

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
W, H = 16, 12


def worker():
    return fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""},
                     stderr=sys.stderr if os.environ.get("IDOL_TEST_STDERR") else None)


def vis_stage(w, sid, path, begin, end, total, owns):
    obj, _ = w.request({"type": "load_stage", "stageId": sid, "role": "vis", "modelPath": path, "version": "idol",
                        "requireGpu": False, "flashAttn": False, "owns": owns,
                        "ranges": [{"list": "layers", "begin": begin, "end": end, "total": total}]})
    return obj


def call(w, sid, inputs):
    descs, payload = fc.stage_inputs(inputs)
    _, obj, got = w.call({"type": "encode_prompt", "stageId": sid, "inputs": descs}, payload)
    return obj, (fc.stage_result(obj, got) if obj["type"] == "stage_result" else None)


class IdolVision(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.d = ref.Dino()
        cls.t = ref.seeded_dinov3(cls.d, 231)
        cls.path = os.path.join(cls.tmp.name, "dinov3-tiny.gguf")
        ref.write_dinov3(cls.path, cls.d, cls.t)
        cls.w = worker()
        cls.ready = {
            "whole": vis_stage(cls.w, "whole", cls.path, 0, 2, 2, ["patch_embed", "final_norm"]),
            "a": vis_stage(cls.w, "a", cls.path, 0, 1, 2, ["patch_embed"]),
            "b": vis_stage(cls.w, "b", cls.path, 1, 2, 2, ["final_norm"]),
        }
        cls.image = np.random.default_rng(2310).uniform(0, 1, (3, H, W)).astype(np.float32)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_whole_tower_and_the_split_equal_numpy(self):
        for sid, obj in self.ready.items():
            self.assertEqual(obj["type"], "stage_ready", (sid, obj["_text"]))
        T = 1 + self.d.R + (H // 4) * (W // 4)
        obj, whole = call(self.w, "whole", [("image", self.image)])
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual((obj["name"], obj["shape"]), ("tokens", [16, T]))
        got = np.array(whole["tokens"][2]).reshape(T, 16)
        want = ref.tokens(self.t, self.d, image=self.image)
        self.assertLess(rel(got, want), 1e-4)
        # the class and register tokens matter: a tower without them differs
        self.assertGreater(float(np.abs(want[0] - want[-1]).max()), 0.1)

        obj, first = call(self.w, "a", [("image", self.image)])
        self.assertEqual((obj["name"], obj["shape"]), ("hidden", [16, T]))
        hop = np.array(first["hidden"][2], np.float32).reshape(T, 16)
        self.assertLess(rel(hop, ref.tokens(self.t, self.d, image=self.image, end=1, head=False)), 1e-4)
        grid = np.array([H // 4, W // 4], np.float32)
        obj, second = call(self.w, "b", [("hidden", hop), ("patchGrid", grid)])
        self.assertEqual((obj["name"], obj["shape"]), ("tokens", [16, T]))
        self.assertLess(rel(second["tokens"][2], got), 1e-5)

    def test_refusals_reach_the_host(self):
        T = 1 + self.d.R + (H // 4) * (W // 4)
        hop = np.zeros((T, 16), np.float32)
        cases = [
            ("whole", [("image", np.zeros((3, 12, 14), np.float32))],
             "reads `image` as [W, H, 3] in [0, 1]: the image sides must be positive multiples of the patch size 4, "
             "not 14 by 12"),
            ("whole", [("image", np.full((3, H, W), np.nan, np.float32))],
             "`image` holds a value that is not finite (element 0)"),
            ("b", [("hidden", hop), ("patchGrid", np.array([3, 5], np.float32))],
             "reads `hidden` as the hop of the stage before it: the hop must be [16, 18] for a 3 by 5 patch grid"),
            ("b", [("hidden", hop), ("patchGrid", np.array([3, 4.5], np.float32))],
             "reads `patchGrid` as [2], the image's (rows, cols) of patches: whole numbers of at least 1"),
        ]
        for sid, inputs, text in cases:
            obj, _ = call(self.w, sid, inputs)
            self.assertEqual(obj["type"], "error", text)
            self.assertIn(text, obj["_text"])

    def test_each_activation_gated_and_not_and_the_head_statistics(self):
        cases = [(act, gated) for act in ("silu", "gelu", "gelu_pytorch_tanh") for gated in (True, False)]
        for i, (act, gated) in enumerate(cases):
            d = ref.Dino(act=act, gated=gated)
            t = ref.seeded_dinov3(d, 240 + i)
            if i == 0:
                t["norm.weight"][:] = 2.0
                t["norm.bias"][:] = 1.0
            path = os.path.join(self.tmp.name, "dinov3-%d.gguf" % i)
            ref.write_dinov3(path, d, t)
            sid = "act%d" % i
            obj = vis_stage(self.w, sid, path, 0, 2, 2, ["patch_embed", "final_norm"])
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
            obj, out = call(self.w, sid, [("image", self.image)])
            self.assertEqual(obj["type"], "stage_result", obj["_text"])
            got = np.array(out["tokens"][2]).reshape(-1, 16)
            want = ref.tokens(t, d, image=self.image)
            self.assertLess(rel(got, want), 1e-4, (act, gated))
            if i == 0:
                np.testing.assert_allclose(got.mean(axis=1), 0.0, atol=1e-5)
                np.testing.assert_allclose(got.var(axis=1), 1.0, atol=1e-3)
            self.w.request({"type": "unload_stage", "stageId": sid})


class IdolEncoder(unittest.TestCase):
    EPS = 0.05

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.t = ref.seeded_vae(32, 232)
        cls.path = os.path.join(cls.tmp.name, "vae-tiny.gguf")
        ref.write_vae(cls.path, cls.t, kvs=[("idol.vae.batch_norm_eps", ref.F32, cls.EPS)])
        cls.w = worker()
        cls.ready, _ = cls.w.request({"type": "load_stage", "stageId": "vae", "role": "vae", "modelPath": cls.path,
                                      "version": "idol", "requireGpu": False, "vaeDecodeOnly": False,
                                      "flashAttn": False})

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_pictures_equal_the_numpy_encoder(self):
        self.assertEqual(self.ready["type"], "stage_ready", self.ready["_text"])
        rng = np.random.default_rng(2320)
        for w, h in ((16, 16), (48, 32)):
            rgb = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
            _, obj, got = self.w.call({"type": "vae_encode", "stageId": "vae", "width": w, "height": h,
                                       "channels": 3, "byteOffset": 0}, rgb.tobytes())
            self.assertEqual(obj["type"], "stage_result", obj["_text"])
            out = fc.stage_result(obj, got)
            shape = [w // 16, h // 16, 128, 1]
            self.assertEqual(obj["shape"], shape)
            self.assertEqual(out["posteriorStd"][1], shape)
            image = (rgb.astype(np.float32) / np.float32(255.0)).transpose(2, 0, 1)
            mean, std = ref.latent(self.t, image, self.EPS)
            self.assertLess(rel(out["latents"][2], mean), 3e-3, (w, h))
            self.assertLess(rel(out["posteriorStd"][2], std), 3e-3, (w, h))
            self.assertGreater(float(np.abs(mean).max()), 0.1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
