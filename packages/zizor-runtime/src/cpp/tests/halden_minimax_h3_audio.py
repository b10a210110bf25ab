#!/usr/bin/env python3
"""The "minimax-h3" audio stage of halden over frames.

The full-size audio autoencoder file of the fixture writer
("minimax-h3-avae", from DV_H3_AVAE_DIR where the CTest fixture wrote it,
or written here) loads as an avae stage, decode-only and with its encoder.
"avae_decode" of seeded latents [2, 2, 32] answers the 32 kHz stereo
waveform of numpy minimax_h3_audio_reference.py within 2e-5, "avae_encode"
of 1,600 samples a channel answers numpy's latents [2, 2, 32]; the
refusals of the latent shape, of the longest latent and of "chunkFrames",
and of an encode on a decode-only stage, carry their texts.

    halden_minimax_h3_audio.py <halden> <fixture_writer>
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import minimax_h3_audio_reference as ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
FIXTURE_WRITER = sys.argv[2] if len(sys.argv) > 2 else "fixture_writer"


class H3AudioStage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = os.environ.get("DV_H3_AVAE_DIR", "")
        if not folder:
            folder = cls.tmp.name
            subprocess.run([FIXTURE_WRITER, "minimax-h3-avae", folder], check=True, stdout=subprocess.DEVNULL)
        path = os.path.join(folder, "minimax-h3-avae.safetensors")
        cls.weights = ref.Weights(path)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        for sid, extra in (("a", {}), ("enc", {"vaeDecodeOnly": False})):
            req = {"type": "load_stage", "stageId": sid, "role": "avae", "modelPath": path, "version": "minimax-h3",
                   "requireGpu": False}
            req.update(extra)
            obj, _ = cls.w.request(req)
            assert obj["type"] == "stage_ready", obj["_text"]

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_decode_equals_numpy(self):
        z = np.random.default_rng(3).standard_normal((32, 2, 2)).astype(np.float32)
        want = ref.decode(self.weights, z.astype(np.float64))
        _, obj, data = self.w.call({"type": "avae_decode", "stageId": "a", "shape": [2, 2, 32]}, z.tobytes())
        self.assertEqual((obj["type"], obj["name"], obj["dtype"], obj["sampleRate"]),
                         ("stage_result", "waveform", "f32", 32000), obj["_text"])
        got = np.frombuffer(data, np.float32).reshape(2, 1600)
        self.assertLess(float(np.abs(got - want).max()), 2e-5)
        self.assertGreater(float(np.abs(want).max()), 0.1)

    def test_encode_equals_numpy(self):
        wave = (0.5 * np.random.default_rng(4).standard_normal((2, 1600))).astype(np.float32)
        _, _, want = ref.encode(self.weights, wave.astype(np.float64))
        _, obj, data = self.w.call({"type": "avae_encode", "stageId": "enc", "samples": 1600}, wave.tobytes())
        self.assertEqual((obj["type"], obj["name"], obj["dtype"], obj["shape"]),
                         ("stage_result", "latents", "f32", [2, 2, 32]), obj["_text"])
        got = np.frombuffer(data, np.float32).reshape(32, 2, 2)
        self.assertLess(float(np.abs(got - want).max()), 2e-5 * max(1.0, float(np.abs(want).max())))

    def test_refusals(self):
        z = bytes(4 * 64)
        shape = "avae_decode: shape must be [nSound, 2, 32]"
        for extra, payload, want in (
                ({"stageId": "a", "shape": [0, 2, 32]}, b"", shape),
                ({"stageId": "a", "shape": [1, 2, 16]}, z, shape),
                ({"stageId": "a", "shape": [1, 1, 32]}, z, shape),
                ({"stageId": "a", "shape": [801, 2, 32]}, b"",
                 "avae_decode: nSound must be at most 800 latent frames (640000 samples, the longest clip the stage "
                 "encodes), got 801"),
                ({"stageId": "a", "shape": [1, 2, 32], "chunkFrames": 4}, z,
                 "avae_decode: chunkFrames is Varozi3-Nano's chunked decode; MiniMax-H3's audio VAE decodes a clip "
                 "in one graph")):
            req = {"type": "avae_decode"}
            req.update(extra)
            _, obj, _ = self.w.call(req, payload)
            self.assertEqual((obj["type"], obj["message"]), ("error", want), req)
        _, obj, _ = self.w.call({"type": "avae_encode", "stageId": "a", "samples": 800}, struct.pack("<1600f",
                                                                                                    *([0.0] * 1600)))
        self.assertEqual((obj["type"], obj["message"]),
                         ("error", "avae_encode: stage 'a' was loaded with vaeDecodeOnly=true, so the diffusion "
                                   "engine never built the audio encoder"))
        # the stage answers again after every refusal
        _, obj, _ = self.w.call({"type": "avae_decode", "stageId": "a", "shape": [1, 2, 32]}, z)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
