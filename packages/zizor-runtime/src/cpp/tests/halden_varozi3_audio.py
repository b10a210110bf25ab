#!/usr/bin/env python3
"""halden's audio autoencoder verbs over frames.

A real "varozi3-nano" avae stage on the fixture writer's decoder of channel
base 8 ("varozi3-avae", and "varozi3-avae-f16" with half-precision
convolution weights) decodes sound latents to the numpy decoder's
waveform (varozi3_audio_reference.py, transposed convolutions as explicit
sums), whole and in chunks, trims it channel by channel, and answers every
refusal as the verb's error reply, serving on afterwards. The test
worker's fake audio adapters (a "minimax-h3" stage whose encoder has a hop
of 800 samples, its latents and waveforms in[i] * w[i mod 4] over the
weight file's w = 1, 2, 3, 4) answer the encode verb's members, the refusals
of its request in order (each before any progress frame) and the failures
after it.

    halden_varozi3_audio.py <halden> <fixture_writer> <halden_test>
"""
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
from collections import OrderedDict

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import safetensors_ref
import varozi3_audio_reference as ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
FIXTURE_WRITER = sys.argv[2] if len(sys.argv) > 2 else "fixture_writer"
HALDEN_TEST = sys.argv[3] if len(sys.argv) > 3 else "halden_test"

REPLY_KEYS = ["type", "stageId", "name", "phase", "dtype", "shape", "evalMs"]


def error(message):
    return '{"type":"error","message":%s}' % json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def logged(obj):
    """An error reply's message without the " --- file:line" that the
    quoted log line ends with."""
    return re.sub(r" --- [\w.]+:\d+$", "", obj["message"])


def keys(obj):
    return list(json.loads(obj["_text"], object_pairs_hook=OrderedDict).keys())


def opening(phase, sid):
    return '{"type":"progress","phase":"%s","stageId":"%s","step":0,"steps":0,"stepMs":0.000}' % (phase, sid)


def latents(T, seed):
    """(64, T) seeded sound latents, float32."""
    return np.random.default_rng(seed).standard_normal((64, T)).astype(np.float32)


class RealAudioStage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        for name in ("varozi3-avae", "varozi3-avae-f16"):
            subprocess.run([FIXTURE_WRITER, name, cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
        path = os.path.join(cls.tmp.name, "varozi3-avae.safetensors")
        half = os.path.join(cls.tmp.name, "varozi3-avae-f16.safetensors")
        cls.weights = ref.load(path)
        cls.half_weights = ref.load(half)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        for sid, extra, file in (("a", {}, path), ("enc", {"vaeDecodeOnly": False}, path), ("f16", {}, half)):
            req = {"type": "load_stage", "stageId": sid, "role": "avae", "modelPath": file, "version": "varozi3-nano",
                   "requireGpu": False, "nThreads": 2}
            req.update(extra)
            obj, _ = cls.w.request(req)
            assert obj["type"] == "stage_ready", obj["_text"]

    @classmethod
    def tearDownClass(cls):
        assert cls.w.close()[0] == 0
        cls.tmp.cleanup()

    def decode(self, z, **extra):
        req = {"type": "avae_decode", "stageId": "a", "shape": [z.shape[1], 64]}
        req.update(extra)
        progress, obj, data = self.w.call(req, z.tobytes())
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual([p["_text"] for p in progress], [opening("avae_decode", req["stageId"])])
        return obj, np.frombuffer(data, "<f4").reshape(obj["shape"][1], obj["shape"][0])

    def test_decode_matches_numpy(self):
        z = latents(4, 11)
        obj, got = self.decode(z)
        self.assertEqual(obj["shape"], [4 * 1920, 2])
        self.assertEqual(keys(obj)[:8], REPLY_KEYS + ["sampleRate"])
        self.assertNotIn("extras", obj)
        self.assertEqual((obj["name"], obj["phase"], obj["dtype"], obj["sampleRate"]),
                         ("waveform", "avae_decode", "f32", 48000))
        want = ref.decode(self.weights, z)
        self.assertGreater(np.abs(want).max(), 0.05)  # not a silent clip
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)
        # chunks of one frame decode the same clip
        _, chunked = self.decode(z, chunkFrames=1)
        np.testing.assert_allclose(chunked, got, rtol=0, atol=1e-5)

    def test_half_precision_weights_decode_as_stored(self):
        z = latents(2, 15)
        obj, got = self.decode(z, stageId="f16")
        self.assertEqual(obj["shape"], [2 * 1920, 2])
        want = ref.decode(self.half_weights, z)
        self.assertGreater(np.abs(want - ref.decode(self.weights, z)).max(), 1e-4)  # the rounding shows
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)

    def test_trim_keeps_the_first_samples_of_each_channel(self):
        z = latents(25, 12)
        obj, whole = self.decode(z)
        self.assertEqual(obj["shape"], [48000, 2])
        progress, obj, data = self.w.call({"type": "avae_decode", "stageId": "a", "shape": [25, 64],
                                           "trimSamples": 1000}, z.tobytes())
        self.assertEqual(obj["shape"], [1000, 2], obj["_text"])
        self.assertEqual(len(data), 8000)
        np.testing.assert_array_equal(np.frombuffer(data, "<f4"), np.concatenate([whole[0, :1000], whole[1, :1000]]))
        for trim in (0, -1, 48000):
            obj, got = self.decode(z, trimSamples=trim)
            self.assertEqual(obj["shape"], [48000, 2], trim)

    def test_refusals_reach_the_host_and_the_worker_serves_on(self):
        z = latents(4, 13).tobytes()
        cases = [
            # (request members, payload, message, whether the opening progress frame came first)
            ({"shape": [4, 64, 1]}, z, "avae_decode: shape must be [nSound, 64]", False),
            ({"shape": [64, 4]}, z, "avae_decode: shape must be [nSound, 64]", False),
            # refused before the payload is looked at: none is sent
            ({"shape": [90001, 64]}, b"", "avae_decode: nSound must be at most 90000 latent frames (one hour of "
             "sound), got 90001", False),
            ({"shape": [1 << 61, 64]}, b"", "avae_decode: nSound must be at most 90000 latent frames (one hour of "
             "sound), got 2305843009213693952", False),
            ({"shape": [4, 64]}, z[:1020], "avae_decode: input 'latents' declares 1024 bytes at offset 0 but the "
             "payload is 1020 bytes", False),
            ({"shape": [4, 64], "chunkFrames": -1}, z, "avae_decode: chunkFrames must be 0 (whole) or a positive "
             "latent frame count", False),
            ({"shape": [0, 64]}, z, "avae_decode: the audio decoder failed: Varozi3 audio decoder: expects [T, 64] "
             "latents", True),
        ]
        for members, payload, want, opened in cases:
            req = {"type": "avae_decode", "stageId": "a"}
            req.update(members)
            progress, obj, _ = self.w.call(req, payload)
            self.assertEqual(obj["type"], "error", members)
            self.assertEqual(logged(obj) if opened else obj["_text"], want if opened else error(want), members)
            self.assertEqual(len(progress), 1 if opened else 0, members)
        for sid, want in (("a", "avae_encode: stage 'a' was loaded with vaeDecodeOnly=true, so the diffusion engine "
                                "never built the audio encoder"),
                          ("enc", "avae_encode: this component encodes no sound")):
            progress, obj, _ = self.w.call({"type": "avae_encode", "stageId": sid, "samples": 1600}, bytes(12800))
            self.assertEqual((progress, obj["_text"]), ([], error(want)))
        obj, got = self.decode(latents(1, 14))
        self.assertEqual(obj["shape"], [1920, 2])


class FakeAudio(unittest.TestCase):
    W = np.array([1, 2, 3, 4], np.float32)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.err = tempfile.TemporaryFile()
        self.w = fc.Worker([HALDEN_TEST], env={"HALDEN_TEST_MTL": "1", "HALDEN_TEST_DEVICES": ""}, stderr=self.err)
        self.path = os.path.join(self.tmp.name, "avae.safetensors")
        safetensors_ref.write_file(self.path, [(b"decoder.w", b"F32", [4], self.W.tobytes())])

    def tearDown(self):
        self.assertEqual(self.w.close()[0], 0)
        self.err.close()
        self.tmp.cleanup()

    def stage(self, decode_only=False, **caps):
        obj, _ = self.w.request({"type": "test_fake", "caps": caps})
        self.assertEqual(obj["_text"], '{"type":"test_fake"}')
        req = {"type": "load_stage", "stageId": "s", "role": "avae", "modelPath": self.path, "version": "minimax-h3"}
        if not decode_only:
            req["vaeDecodeOnly"] = False
        obj, _ = self.w.request(req)
        self.assertEqual(obj["type"], "stage_ready", obj["_text"])

    def coded(self, values):
        return values * np.resize(self.W, values.size)

    def test_encode_answers_the_hops_latents(self):
        self.stage(hopSamples=800)
        wave = np.random.default_rng(5).uniform(-1, 1, 2 * 1600).astype(np.float32)
        progress, obj, data = self.w.call({"type": "avae_encode", "stageId": "s", "samples": 1600, "byteOffset": 4},
                                          b"\0\0\0\0" + wave.tobytes())
        self.assertEqual([p["_text"] for p in progress], [opening("avae_encode", "s")])
        self.assertEqual(obj["shape"], [2, 2, 32], obj["_text"])
        self.assertEqual(keys(obj)[:7], REPLY_KEYS)
        self.assertEqual((obj["name"], obj["phase"]), ("latents", "avae_encode"))
        self.assertNotIn("extras", obj)
        np.testing.assert_array_equal(np.frombuffer(data, "<f4"), self.coded(wave)[:128])
        # the most a request may send
        _, obj, _ = self.w.call({"type": "avae_encode", "stageId": "s", "samples": 640000}, bytes(8 * 640000))
        self.assertEqual(obj["shape"], [800, 2, 32], obj["_text"])

    def test_encode_refusals_come_before_any_frame(self):
        self.stage(hopSamples=800)
        good = np.zeros(3200, np.float32)
        nan, inf = good.copy(), good.copy()
        nan[2345] = math.nan
        inf[17] = -math.inf

        def hops(n):
            return "avae_encode: samples must be a whole number of 800-sample hops, 800..640000, got %d" % n
        past = "avae_encode: the waveform runs past the end of the payload"
        cases = [
            ({"samples": 1000}, good.tobytes(), hops(1000)),
            ({}, good.tobytes(), hops(0)),
            ({"samples": 640800}, good.tobytes(), hops(640800)),
            # eight bytes a sample would overflow 64 bits
            ({"samples": 1 << 62}, good.tobytes(), hops(1 << 62)),
            ({"samples": 1 << 61}, good.tobytes(), hops(1 << 61)),
            ({"samples": 1600}, good.tobytes()[:12799], past),
            ({"samples": 1600}, b"", past),
            ({"samples": 1600, "byteOffset": 1}, good.tobytes(), past),
            ({"samples": 1600, "byteOffset": 12801}, good.tobytes(), past),
            ({"samples": 1600, "byteOffset": -1}, good.tobytes(), past),
            ({"samples": 1600}, nan.tobytes(), "avae_encode: the waveform holds a value that is not finite"),
            ({"samples": 1600}, inf.tobytes(), "avae_encode: the waveform holds a value that is not finite"),
        ]
        for members, payload, want in cases:
            req = {"type": "avae_encode", "stageId": "s"}
            req.update(members)
            progress, obj, _ = self.w.call(req, payload)
            self.assertEqual((progress, obj["_text"]), ([], error(want)), members)

    def test_encode_failures_after_the_opening_frame(self):
        wave = np.ones(3200, np.float32).tobytes()
        # the last case logs nothing: the reason the one before logged is not quoted
        for caps, want in (({"encodeHopsDelta": 1}, "avae_encode: the encoder answered 3 latents for 2 hops"),
                           ({"refuse": "compute"}, "avae_encode: the audio encoder failed: the fake refuses"),
                           ({"refuse": "compute", "reason": ""}, "avae_encode: the audio encoder failed")):
            self.stage(hopSamples=800, **caps)
            progress, obj, _ = self.w.call({"type": "avae_encode", "stageId": "s", "samples": 1600}, wave)
            self.assertEqual(len(progress), 1, caps)
            self.assertEqual(logged(obj), want, caps)
            self.w.request({"type": "unload_stage", "stageId": "s"})

    def test_decode_only_by_default(self):
        self.stage(decode_only=True, hopSamples=800)
        progress, obj, _ = self.w.call({"type": "avae_encode", "stageId": "s", "samples": 1600}, bytes(12800))
        self.assertEqual(obj["_text"], error("avae_encode: stage 's' was loaded with vaeDecodeOnly=true, so the "
                                             "diffusion engine never built the audio encoder"))

    def test_decode_trims_channel_by_channel(self):
        self.stage(sampleRate=24000, decodeShape=[48000, 2])
        z = np.random.default_rng(6).uniform(-1, 1, 1500 * 64).astype(np.float32)
        progress, obj, data = self.w.call({"type": "avae_decode", "stageId": "s", "shape": [1500, 64],
                                           "trimSamples": 1000}, z.tobytes())
        self.assertEqual(obj["shape"], [1000, 2], obj["_text"])
        self.assertEqual(obj["sampleRate"], 24000)
        self.assertEqual(len(data), 8000)
        decoded = self.coded(z)
        np.testing.assert_array_equal(np.frombuffer(data, "<f4"),
                                      np.concatenate([decoded[:1000], decoded[48000:49000]]))
        for caps, want in (({"soundRefusal": "shape must be [nSound, 2, 32]"},
                            "avae_decode: shape must be [nSound, 2, 32]"),
                           ({"refuse": "compute"}, "avae_decode: the audio decoder failed: the fake refuses"),
                           ({"refuse": "compute", "reason": ""}, "avae_decode: the audio decoder failed")):
            self.w.request({"type": "unload_stage", "stageId": "s"})
            self.stage(**caps)
            _, obj, _ = self.w.call({"type": "avae_decode", "stageId": "s", "shape": [10, 2, 16]}, bytes(1280))
            self.assertEqual(logged(obj), want, caps)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
