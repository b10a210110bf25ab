#!/usr/bin/env python3
"""halden's "ltx-2.5" up stage and the "latent_upscale" verb over frames.

A real up stage on a seeded spatial x2 upsampler (128 channels, 32 working,
one residual block a stage, the latent statistics copied in) upscales a
normalised [4, 4, 3, 128] latent to [8, 8, 3, 128] equal to the numpy
upsampler (ltx_upsampler_reference.py: un-normalise, convolutions, group
norms, pixel shuffle, normalise; the tolerance is close()'s); files of another kind or with missing or malformed tensors are refused at
"load_stage" with the stage's sentence, and the worker serves on. The test
worker's fake stages (an up stage answering in[i] + w[i mod 4] over the
weight file's w = 0, 1, 2, 3) answer the verb's refusals in order, each
before any progress frame.

    halden_ltx_upscale.py <halden> <halden_test>
"""
import json
import os
import sys
import tempfile
import unittest
from collections import OrderedDict

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import gguf_reader
import ltx_upsampler_reference as ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
HALDEN_TEST = sys.argv[2] if len(sys.argv) > 2 else "halden_test"
P = ref.PREFIX


def error(message):
    return '{"type":"error","message":%s}' % json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def opening(sid):
    return ('{"type":"progress","phase":"latent_upscale","stageId":"%s","step":0,"steps":0,"stepMs":0.000}' % sid)


def upscale_request(sid, shape, **extra):
    req = {"type": "latent_upscale", "stageId": sid, "shape": shape}
    req.update(extra)
    return req


def close(case, got, want):
    """Every convolution input is rounded to binary16 on both sides, and a
    value near a rounding boundary may fall either way: moving the numpy
    model's activations by one part in 10^7 moves its output by 5e-4 of its
    scale. So the largest difference is held to 2e-3 of the scale and the
    mean one to 1e-4 (measured: 4.5e-4 and 4.7e-5); a misplaced channel or
    pixel is off by the scale itself."""
    scale = np.abs(want).max()
    err = np.abs(got - want)
    case.assertLessEqual(err.max(), 2e-3 * scale)
    case.assertLessEqual(err.mean(), 1e-4 * scale)


class RealUpStage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.named = ref.tensors("spatial", 21, channels=128, mid=32, blocks=1)
        cls.path = cls.file("up", cls.named)
        cls.model = ref.Model(cls.named)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": "1"})
        obj, _ = cls.w.request({"type": "load_stage", "stageId": "u", "role": "up", "modelPath": cls.path,
                                "version": "ltx-2.5", "requireGpu": False, "nThreads": 2})
        assert obj["type"] == "stage_ready", obj["_text"]
        cls.ready = obj

    @classmethod
    def tearDownClass(cls):
        assert cls.w.close()[0] == 0
        cls.tmp.cleanup()

    @classmethod
    def file(cls, name, named):
        path = os.path.join(cls.tmp.name, name + ".safetensors")
        ref.write(path, named)
        return path

    def latent(self, seed, T=3, H=4, W=4):
        return np.random.default_rng(seed).standard_normal((128, T, H, W)).astype(np.float32)

    def upscale(self, z, payload=None, **extra):
        C, T, H, W = z.shape
        progress, obj, data = self.w.call(upscale_request("u", [W, H, T, C], **extra),
                                          z.tobytes() if payload is None else payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual([p["_text"] for p in progress], [opening("u")])
        return obj, data

    def test_stage_ready(self):
        self.assertEqual(self.ready["role"], "up")
        self.assertEqual(self.ready["stage"]["version"], "ltx-2.5")
        # the weights as loaded: convolutions in half precision, the rest single
        want = sum(a.size * (2 if a.dtype == np.float16 else 4) for a in self.named.values())
        self.assertGreaterEqual(self.ready["weightsBytes"], want)
        self.assertLess(self.ready["weightsBytes"], want + 32 * len(self.named))

    def test_spatial_x2_equals_numpy(self):
        z = self.latent(3)
        obj, data = self.upscale(z)
        self.assertEqual(obj["shape"], [8, 8, 3, 128])
        keys = list(json.loads(obj["_text"], object_pairs_hook=OrderedDict))
        self.assertEqual(keys[:7], ["type", "stageId", "name", "phase", "dtype", "shape", "evalMs"])
        self.assertEqual((obj["name"], obj["phase"], obj["dtype"]), ("latent", "latent_upscale", "f32"))
        self.assertEqual([k for k in keys[7:] if k not in ("activationMb", "cpuFallbackOps")], ["peakVramSource"])
        self.assertEqual(obj["peakVramSource"], "none")
        got = np.frombuffer(data, "<f4").reshape(128, 3, 8, 8)
        want = self.model.upscale_normalised(z.astype(np.float64))
        # the upsample shows: not a nearest-neighbour copy of the input
        self.assertGreater(np.abs(want - z.repeat(2, axis=2).repeat(2, axis=3)).max(), 0.5)
        close(self, got, want)
        # the latent read at an offset, the bytes before it ignored
        _, again = self.upscale(z, payload=b"\x7f" * 12 + z.tobytes(), byteOffset=12)
        self.assertEqual(again, data)

    def test_one_frame_one_pixel(self):
        z = self.latent(4, T=1, H=1, W=1)
        obj, data = self.upscale(z)
        self.assertEqual(obj["shape"], [2, 2, 1, 128])
        close(self, np.frombuffer(data, "<f4").reshape(128, 1, 2, 2), self.model.upscale_normalised(z.astype(np.float64)))

    def test_files_refused_at_load(self):
        def without(*names):
            return {k: v for k, v in self.named.items() if k not in ["%s.%s" % (P, n) for n in names]}

        mean, std = P + ".per_channel_statistics.mean-of-means", P + ".per_channel_statistics.std-of-means"
        stats = "': the upscale un-normalizes the latent with the video VAE's statistics and normalizes its output " \
                "with them, so the up stage's file must carry a copy"
        wide = dict(self.named)
        wide[std] = np.ones(256, np.float32)
        stray = dict(self.named)
        stray[P + ".res_blocks.99999999.conv1.bias"] = np.zeros(32, np.float32)
        narrow = dict(self.named)
        narrow[P + ".initial_conv.weight"] = narrow[P + ".initial_conv.weight"][:16 * 128]
        cases = [
            (without("per_channel_statistics.mean-of-means", "per_channel_statistics.std-of-means"),
             "the file holds no '" + mean + stats),
            (without("per_channel_statistics.std-of-means"), "the file holds no '" + std + stats),
            (wide, "'%s' holds 256 values, not 128" % std),
            (without("initial_conv.weight"),
             "the file holds no '%s.initial_conv.weight', so it is not a latent upsampler" % P),
            (ref.tensors("temporal", 5, mid=32), "the file is a latent upsampler of 128 channels, spatial \u00d72/1, "
             "temporal \u00d72; the up stage runs LTX-2.5's spatial \u00d72 upsampler of 128 channels"),
            (ref.tensors("rational", 5, mid=32), "the file is a latent upsampler of 128 channels, spatial \u00d73/2, "
             "temporal \u00d71; the up stage runs LTX-2.5's spatial \u00d72 upsampler of 128 channels"),
            (dict(ref.tensors("spatial", 5, channels=64, mid=32), **{k: self.named[k] for k in (mean, std)}),
             "the file is a latent upsampler of 64 channels, spatial "
             "\u00d72/1, temporal \u00d71; the up stage runs LTX-2.5's spatial \u00d72 upsampler of 128 channels"),
            (stray, "the file holds no '%s.res_blocks.1.conv1.weight', which its latent upsampler of 128 channels "
             "(32 working, 100000000 residual blocks a stage) needs" % P),
            (narrow, "'%s.initial_conv.weight' holds 55296 values, where the latent upsampler of 128 channels and "
             "32 working channels needs 110592" % P),
        ]
        for i, (named, sentence) in enumerate(cases):
            path = self.file("bad%d" % i, named)
            obj, _ = self.w.request({"type": "load_stage", "stageId": "bad", "role": "up", "modelPath": path,
                                     "version": "ltx-2.5", "requireGpu": False})
            self.assertEqual(obj["_text"], error("load_stage: stage 'bad' (ltx-2.5): " + sentence), i)
        # the worker and its stage serve on
        self.upscale(self.latent(5, T=1, H=2, W=2))

    def test_neither_encodes_nor_decodes(self):
        obj, _ = self.w.request({"type": "vae_decode", "stageId": "u", "shape": [1, 1, 1, 128]}, bytes(512))
        self.assertEqual(obj["_text"], error("stage 'u' has role up, not vae"))


class FakeUpStage(unittest.TestCase):
    """The verb's refusals in their order, on the test worker's fakes."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        up = os.path.join(self.tmp.name, "up.gguf")
        vae = os.path.join(self.tmp.name, "vae.gguf")
        w = np.arange(4, dtype=np.float32).tobytes()
        gguf_reader.write_gguf(up, [], [(P + ".initial_conv.weight", 0, [4], 16, w)])
        gguf_reader.write_gguf(vae, [], [("first_stage_model.decoder.w", 0, [4], 16, w)])
        self.w = fc.Worker([HALDEN_TEST], env={"HALDEN_TEST_MTL": "1", "HALDEN_TEST_DEVICES": ""})
        self.assertEqual(self.w.request({"type": "test_fake", "caps": {}})[0]["type"], "test_fake")
        for sid, role, path in (("up", "up", up), ("v", "vae", vae)):
            obj, _ = self.w.request({"type": "load_stage", "stageId": sid, "role": role, "modelPath": path,
                                     "version": "ltx-2.5"})
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])

    def tearDown(self):
        self.assertEqual(self.w.close()[0], 0)
        self.tmp.cleanup()

    def test_refusals_in_order(self):
        shape = "latent_upscale: shape must be [w, h, latentT, channels]"
        cases = [
            (upscale_request("nope", [1, 1, 1, 64]), b"", "stage 'nope' is not loaded"),
            (upscale_request("v", [1, 1, 1, 64]), b"", "stage 'v' has role vae, not up"),
            (upscale_request("up", [1, 1, 128]), bytes(512), shape),
            (upscale_request("up", [1, 1, 1, 1, 128]), bytes(512), shape),
            (upscale_request("up", [1, 0, 1, 64]), b"", shape),
            (upscale_request("up", [-1, 1, 1, 64]), b"", shape),
            ({"type": "latent_upscale", "stageId": "up"}, bytes(512), shape),
            (upscale_request("up", [1, 1, 1, 64]), bytes(256),
             "latent_upscale: a 'ltx-2.5' latent has 128 channels, got 64"),
            (upscale_request("up", [1, 1, 1, -128]), b"", "latent_upscale: a 'ltx-2.5' latent has 128 channels, got -128"),
            (upscale_request("up", [2, 1, 1, 128]), bytes(1020), None),
            (upscale_request("up", [1, 1, 1, 128], byteOffset=4), bytes(512), None),
        ]
        for req, payload, want in cases:
            progress, obj, data = self.w.call(req, payload)
            self.assertEqual(progress, [], req)  # refused before the call opens
            self.assertEqual(data, b"", req)
            if want is None:  # the payload's own refusal, after the verb
                self.assertTrue(obj["message"].startswith("latent_upscale: "), obj["_text"])
                self.assertNotIn("shape", obj["message"][:22])
            else:
                self.assertEqual(obj["_text"], error(want), req)
        # served on: the fake adds w to the latent read from the payload's start
        x = np.linspace(-1, 1, 2 * 128, dtype=np.float32)
        progress, obj, data = self.w.call(upscale_request("up", [1, 2, 1, 128]), x.tobytes())
        self.assertEqual([p["_text"] for p in progress], [opening("up")])
        self.assertEqual((obj["name"], obj["shape"]), ("latent", [1, 2, 1, 128]))
        np.testing.assert_array_equal(np.frombuffer(data, "<f4"), x + np.resize(np.arange(4, dtype=np.float32), x.size))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
