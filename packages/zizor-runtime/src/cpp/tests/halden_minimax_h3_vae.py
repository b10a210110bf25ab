#!/usr/bin/env python3
"""The "minimax-h3" video autoencoder stage of halden over frames.

The fixture writer makes the tiny autoencoder ("minimax-h3-vae": encoder
base 8, decoder width 128, 2 blocks); the numpy autoencoder of the
autoencoder's tests (minimax_h3_vae_reference.py) decodes the same file
with the same chunking and blends. A clip of 12 latent frames decodes in
two chunks to 39 frames, equal within one level to numpy's, by the
overlapped walk (its frame callback on a worker thread, while the request
thread's tiles report progress) and by the sequential one
(ZORV_VAE_NO_ASYNC_FRAMES), byte for byte alike; every frame the worker
writes meanwhile reads back whole. A picture latent decodes to one image,
and a stage loaded with "vaeDecodeOnly":false encodes a picture to numpy's
latent.

    halden_minimax_h3_vae.py <halden> <fixture_writer>
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import minimax_h3_vae_reference as ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
from halden_vae import stage_file, to_u8  # beside this file: the autoencoder verbs' test

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
FIXTURE_WRITER = sys.argv[2] if len(sys.argv) > 2 else "fixture_writer"


class H3VideoStage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([FIXTURE_WRITER, "minimax-h3-vae", cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
        path = os.path.join(cls.tmp.name, "minimax-h3-vae.safetensors")
        cls.weights = ref.Weights(path)
        cls.stage = stage_file(path)
        cls.workers = {}
        for form, env in (("overlapped", {}), ("sequential", {"ZORV_VAE_NO_ASYNC_FRAMES": ""})):
            env["ZORV_HALDEN_NO_GPU"] = ""
            w = fc.Worker([HALDEN], env=env)
            obj, _ = w.request({"type": "load_stage", "stageId": "vae", "role": "vae", "modelPath": cls.stage,
                                "version": "minimax-h3", "requireGpu": False})
            assert obj["type"] == "stage_ready", obj["_text"]
            cls.workers[form] = w
        obj, _ = cls.workers["overlapped"].request({"type": "load_stage", "stageId": "enc", "role": "vae",
                                                    "modelPath": cls.stage, "version": "minimax-h3",
                                                    "requireGpu": False, "vaeDecodeOnly": False})
        assert obj["type"] == "stage_ready", obj["_text"]

    @classmethod
    def tearDownClass(cls):
        for w in cls.workers.values():
            w.close()
        cls.tmp.cleanup()

    def decode(self, form, d, **extra):
        c, t, h, w = d.shape
        req = {"type": "vae_decode", "stageId": "vae", "shape": [w, h, t, c], "latentT": t}
        req.update(extra)
        return self.workers[form].call(req, d.tobytes())

    def test_clip_decodes_in_two_chunks_to_numpy_frames(self):
        d = np.random.default_rng(41).uniform(-1.5, 1.5, (24, 12, 2, 2)).astype(np.float32)
        want = to_u8(ref.chunked(self.weights, d.astype(np.float64))).transpose(1, 2, 3, 0)
        self.assertEqual(want.shape, (39, 32, 32, 3))
        replies = {}
        for form in ("overlapped", "sequential"):
            # each chunk's tile reports progress from the request thread
            # while the previous chunk's frames are handed on
            before, obj, data = self.decode(form, d)
            self.assertEqual(obj["type"], "stage_result", obj["_text"])
            self.assertEqual((obj["name"], obj["dtype"], obj["width"], obj["height"], obj["channels"],
                              obj["frames"]), ("frames", "u8", 32, 32, 3, 39))
            self.assertTrue(before)
            for b in before:
                self.assertEqual((b["type"], b["phase"], b["stageId"]), ("progress", "vae_decode", "vae"))
                self.assertEqual(json.loads(b["_text"])["type"], "progress")
            got = np.frombuffer(data, np.uint8).reshape(want.shape).astype(np.int64)
            self.assertLessEqual(int(np.abs(got - want).max()), 1, form)
            replies[form] = data
        self.assertEqual(replies["overlapped"], replies["sequential"])

    def test_picture_latent_decodes_to_one_image(self):
        d = np.random.default_rng(42).uniform(-1.5, 1.5, (24, 1, 2, 2)).astype(np.float32)
        z = d * ref.LATENT_STD[:, None, None, None] + ref.LATENT_MEAN[:, None, None, None]
        want = to_u8(ref.decode(self.weights, z)[:, -1]).transpose(1, 2, 0)
        _, obj, data = self.workers["overlapped"].call(
            {"type": "vae_decode", "stageId": "vae", "shape": [2, 2, 24, 1]}, d[:, 0].tobytes())
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual((obj["name"], obj["width"], obj["height"], obj["channels"]), ("image", 32, 32, 3))
        got = np.frombuffer(data, np.uint8).reshape(32, 32, 3).astype(np.int64)
        self.assertLessEqual(int(np.abs(got - want).max()), 1)

    def test_picture_encodes_to_numpy_latents(self):
        pic = np.random.default_rng(43).integers(0, 256, (32, 32, 3), dtype=np.uint8)
        x = (pic.astype(np.float64) / 255.0).transpose(2, 0, 1)[:, None]
        z = ref.encode(self.weights, x)[:, 0]
        want = (z - ref.LATENT_MEAN[:, None, None]) / ref.LATENT_STD[:, None, None]
        _, obj, data = self.workers["overlapped"].call(
            {"type": "vae_encode", "stageId": "enc", "width": 32, "height": 32}, pic.tobytes())
        self.assertEqual((obj["type"], obj["name"], obj["dtype"], obj["shape"]),
                         ("stage_result", "latents", "f32", [2, 2, 24, 1]), obj["_text"])
        got = np.frombuffer(data, np.float32).reshape(24, 2, 2)
        self.assertLess(float(np.abs(got - want).max()), 3e-3 * float(np.abs(want).max()))

    def test_encode_on_a_decode_only_stage_is_refused(self):
        pic = np.zeros((32, 32, 3), np.uint8)
        _, obj, _ = self.workers["overlapped"].call(
            {"type": "vae_encode", "stageId": "vae", "width": 32, "height": 32}, pic.tobytes())
        self.assertEqual(obj["type"], "error", obj["_text"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
