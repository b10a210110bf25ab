#!/usr/bin/env python3
"""The image autoencoder verbs of halden over frames, on a tiny KL stage.

The fixture writer makes the stages' files ("kl-flux2-decoder", decoder
width 32, and the full "kl-flux2"); the numpy KL autoencoder of the KL
tests (kl_vae_reference.py) decodes and encodes the same files, and the
latent statistics below are transcribed from the model's description, so
the diffusion latent the verb takes is turned into the autoencoder's
latent independently of the worker.

A tiny "qwen-image-2.1" stage (the WAN writer's five-stage decoder) decodes
pictures and clips through the WAN adapter against the numpy WAN
autoencoder (wan_vae_reference.py): a clip streams in bands of rows, and
the bands of a spatially tiled clip of one frame make the bytes of the same
picture decoded whole by the picture path; loaded with "vaeDecodeOnly":false
it encodes a 3-channel picture (a fourth sample of 255 added) to numpy's
latents. A "varozi3-nano" stage, whose
adapter builds the autoencoder as "Wan 2.2 TI2V", decodes the TI2V file.

A tiny "ltx-2.5" stage (the LTX writer's conditioned decoder of base 8)
decodes a clip of three latent frames, handed over in rows, whole and
streamed in temporal tiles of one latent frame, and a picture latent to the
numpy LTX autoencoder's frames (ltx_vae_reference.py), and loaded with its
encoder encodes a picture to numpy's latent frame; a file without the
latent statistics' "std-of-means", and one whose last modulation table has
the wrong width, are refused at load naming the tensor, the worker serving
on. Its audio stages decode a sound latent with the bandwidth extension
(48 kHz) and without it (16 kHz) to the numpy decoder, vocoder and
extension's waveforms (ltx_audio_reference.py).

The sample adaptation and the decode failure messages run on the test
worker's fake autoencoder, whose encode and decode hand back their input
times its weight (all ones here).

    halden_vae.py <halden> <fixture_writer> <halden_test>
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from collections import OrderedDict

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import kl_vae_reference as klref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import wan_vae_reference as wanref
import ltx_audio_reference as ltx_audio_ref
import ltx_vae_reference as ltxref
import safetensors_ref

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
FIXTURE_WRITER = sys.argv[2] if len(sys.argv) > 2 else "fixture_writer"
HALDEN_TEST = sys.argv[3] if len(sys.argv) > 3 else "halden_test"

FLUX2_MEAN, FLUX2_STD = klref.FLUX2_MEAN, klref.FLUX2_STD


WAN48_MEAN, WAN48_STD = wanref.WAN48_MEAN, wanref.WAN48_STD
WAN64_MEAN, WAN64_STD = wanref.WAN64_MEAN, wanref.WAN64_STD


def error(message):
    return '{"type":"error","message":%s}' % json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def ordered(text):
    return json.loads(text, object_pairs_hook=OrderedDict)


def stage_file(path):
    """The fixture's tensors under the names a vae stage's file holds (the
    component's own, without the model prefix)."""
    _, _, tensors = safetensors_ref.read_file(path)
    entries = [(name[len(b"first_stage_model."):], dtype.encode(), dims, data)
               for name, (dtype, dims, _, _, data) in tensors.items()]
    out = path + ".stage.safetensors"
    safetensors_ref.write_file(out, entries)
    return out


def to_u8(v):
    return np.floor(np.clip(v, 0.0, 1.0) * 255.0 + 0.5).astype(np.int64)


class KLStage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        for name in ("kl-flux2-decoder", "kl-flux2"):
            subprocess.run([FIXTURE_WRITER, name, cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
        cls.decoder = os.path.join(cls.tmp.name, "kl-flux2-decoder.safetensors")
        cls.full = os.path.join(cls.tmp.name, "kl-flux2.safetensors")
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        for sid, path, extra in (("vae", stage_file(cls.decoder), {}),
                                 ("enc", stage_file(cls.full), {"vaeDecodeOnly": False})):
            req = {"type": "load_stage", "stageId": sid, "role": "vae", "modelPath": path,
                   "version": "flux2-klein", "requireGpu": False}
            req.update(extra)
            obj, _ = cls.w.request(req)
            assert obj["type"] == "stage_ready", obj["_text"]

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def until_reply(self, req, payload=b""):
        """The frames before the reply, and the reply."""
        return self.w.call(req, payload)

    def decode_case(self, width, height, seed, **extra):
        rng = np.random.default_rng(seed)
        d = rng.uniform(-1, 1, (1, 128, height, width)).astype(np.float32)
        z = d * FLUX2_STD[None, :, None, None] + FLUX2_MEAN[None, :, None, None]
        want = to_u8((klref.decode(klref.Weights(self.decoder, "first_stage_model"), "flux2",
                                   z.astype(np.float64))[0] + 1.0) / 2.0)
        req = {"type": "vae_decode", "stageId": "vae", "shape": [width, height, 128, 1], "byteOffset": 8}
        req.update(extra)
        return req, b"\0" * 8 + d.tobytes(), want

    def check_picture(self, obj, data, want):
        c, h, w = want.shape
        reply = ordered(obj["_text"])
        self.assertEqual(list(reply)[:9], ["type", "stageId", "name", "phase", "dtype", "width", "height",
                                          "channels", "evalMs"])
        self.assertNotIn("shape", reply)
        self.assertEqual((reply["type"], reply["stageId"], reply["name"], reply["phase"], reply["dtype"]),
                         ("stage_result", "vae", "image", "vae_decode", "u8"))
        self.assertEqual((reply["width"], reply["height"], reply["channels"]), (w, h, c))
        self.assertTrue(obj["_text"].endswith("}"))
        self.assertEqual(len(data), w * h * c)
        got = np.frombuffer(data, np.uint8).reshape(h, w, c).transpose(2, 0, 1).astype(np.int64)
        self.assertLessEqual(int(np.abs(got - want).max()), 1)

    def test_decode_matches_numpy(self):
        req, payload, want = self.decode_case(2, 3, 5, vaeTiling=False, step=4, steps=9)
        before, obj, data = self.until_reply(req, payload)
        self.assertEqual([b["_text"] for b in before],
                         ['{"type":"progress","phase":"vae_decode","stageId":"vae","step":4,"steps":9,'
                          '"stepMs":0.000}'])
        self.check_picture(obj, data, want)

    def test_clip_to_a_stage_that_streams_neither(self):
        before, obj, data = self.until_reply({"type": "vae_decode", "stageId": "vae", "shape": [1, 1, 2, 128],
                                              "latentT": 2}, b"\0" * 1024)
        self.assertEqual([b["phase"] for b in before], ["vae_decode"])
        self.assertEqual(obj["_text"], error(
            "vae_decode: stage 'vae' would decode the clip as one tensor, which past 2 GiB a wasm32 heap cannot "
            "allocate; a video VAE hands its clip over in rows or in frames"))
        self.assertEqual(data, b"")

    def test_tiled_decode_reports_tiles_before_the_reply(self):
        req, payload, _ = self.decode_case(8, 4, 7, vaeTileSizeX=4, vaeTileSizeY=4, vaeTileOverlap=0.0)
        before, obj, data = self.until_reply(req, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual(len(data), 128 * 64 * 3)
        tiles = before[1:]
        self.assertGreater(len(tiles), 1, obj["_text"])
        for t in tiles:
            self.assertEqual(list(ordered(t["_text"])), ["type", "phase", "stageId", "step", "steps", "stepMs"])
            self.assertEqual((t["phase"], t["stageId"]), ("vae_decode", "vae"))
        self.assertEqual((tiles[0]["step"], tiles[-1]["step"]), (0, tiles[-1]["steps"]))

    def test_encode_matches_numpy(self):
        rng = np.random.default_rng(11)
        w, h = 32, 16
        pic = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        x = (pic.astype(np.float64) / 255.0).transpose(2, 0, 1)[None] * 2.0 - 1.0
        mean = klref.encode(klref.Weights(self.full, "first_stage_model"), "flux2", x)
        want = (mean - FLUX2_MEAN[None, :, None, None]) / FLUX2_STD[None, :, None, None]
        before, obj, data = self.until_reply({"type": "vae_encode", "stageId": "enc", "width": w, "height": h,
                                              "vaeTiling": False}, pic.tobytes())
        reply = ordered(obj["_text"])
        self.assertEqual(list(reply)[:7], ["type", "stageId", "name", "phase", "dtype", "shape", "evalMs"])
        self.assertEqual((reply["name"], reply["phase"], reply["dtype"]), ("latents", "vae_encode", "f32"))
        self.assertEqual(reply["shape"], [w // 16, h // 16, 128, 1])
        got = np.frombuffer(data, np.float32).reshape(1, 128, h // 16, w // 16)
        scale = float(np.abs(want).max())
        self.assertLess(float(np.abs(got - want).max()), 2e-2 * scale)

    def test_refusals_in_order(self):
        one = b"\0" * (4 * 2 * 3)
        cases = [
            ({"type": "vae_encode", "stageId": "vae", "width": 4, "height": 2}, one,
             "vae_encode: stage 'vae' was loaded with vaeDecodeOnly=true, so the diffusion engine never built the "
             "encoder"),
            ({"type": "vae_encode", "stageId": "enc", "width": 0, "height": 2, "channels": 9}, one,
             "vae_encode: needs width and height"),
            ({"type": "vae_encode", "stageId": "enc", "height": 2}, one, "vae_encode: needs width and height"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2, "channels": 2}, one,
             "vae_encode: channels must be 3 or 4"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2, "channels": 5}, one,
             "vae_encode: channels must be 3 or 4"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2, "frames": 0}, one,
             "vae_encode: frames must be 1..257, got 0"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2, "frames": 258}, one,
             "vae_encode: frames must be 1..257, got 258"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2, "frames": 257}, one,
             "vae_encode: this family's VAE encodes one picture at a time; it was sent 257 frames"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2, "frames": 2}, one * 2,
             "vae_encode: this family's VAE encodes one picture at a time; it was sent 2 frames"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2}, one[:-1],
             "vae_encode: the image runs past the end of the payload"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2, "byteOffset": 1}, one,
             "vae_encode: the image runs past the end of the payload"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2, "byteOffset": -1}, one,
             "vae_encode: the image runs past the end of the payload"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2}, b"",
             "vae_encode: the image runs past the end of the payload"),
            ({"type": "vae_encode", "stageId": "enc", "width": -1, "height": -1, "channels": 4}, one,
             "vae_encode: width 4294967295 and height 4294967295 give a byte count that does not fit in 64 bits"),
            ({"type": "vae_decode", "stageId": "vae", "shape": [64, 64, 16, 1]}, b"",
             "vae_decode: a 'flux2-klein' latent has 128 channels, got 16"),
            ({"type": "vae_decode", "stageId": "vae", "shape": [64, 64, 128]}, b"",
             "vae_decode: shape must be [w, h, channels, batch]"),
            ({"type": "vae_decode", "stageId": "vae", "shape": [1, 1, 128, 2]}, b"\0" * 1024,
             "vae_decode: a picture latent holds one picture, got batch 2"),
            ({"type": "vae_decode", "stageId": "enc", "shape": [1, 1, 128, 1], "byteOffset": 4}, b"\0" * 515,
             "vae_decode: input 'latents' declares 512 bytes at offset 4 but the payload is 515 bytes"),
            ({"type": "vae_encode", "stageId": "enc", "width": 4, "height": 2, "vaeTileSizeX": 200000000}, one,
             "vae_encode: vaeTileSizeX 200000000 times the scale factor 16 does not fit in 32 bits"),
            ({"type": "vae_decode", "stageId": "vae", "shape": [1, 1, 3, 128, 1], "latentT": 3}, b"",
             "vae_decode: a video latent's shape must be [w, h, latentT, channels]"),
            ({"type": "vae_decode", "stageId": "vae", "shape": [1, 1, 3], "latentT": 3}, b"",
             "vae_decode: a video latent's shape must be [w, h, latentT, channels]"),
            ({"type": "vae_decode", "stageId": "vae", "shape": [1, 1, 3, 64], "latentT": 3}, b"",
             "vae_decode: a 'flux2-klein' latent has 128 channels, got 64"),
            ({"type": "vae_decode", "stageId": "vae", "shape": [1, 1, 21, 128], "latentT": 0}, b"",
             "vae_decode: latentT 0 but the latent holds 21 frames"),
            ({"type": "vae_decode", "stageId": "vae", "shape": [1, 1, 4, 128], "latentT": 5}, b"",
             "vae_decode: latentT 5 but the latent holds 4 frames"),
            ({"type": "vae_decode", "stageId": "vae", "shape": [1, 1, 128, 1], "vaeTileSizeY": -200000000},
             b"\0" * 512, "vae_decode: vaeTileSizeY -200000000 times the scale factor 16 does not fit in 32 bits"),
        ]
        for req, payload, want in cases:
            before, obj, data = self.until_reply(req, payload)
            self.assertEqual(obj["_text"], error(want), req)
            self.assertEqual(before, [], req)
            self.assertEqual(data, b"")


class LtxStage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([FIXTURE_WRITER, "ltx-vae", cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
        cls.path = os.path.join(cls.tmp.name, "ltx-vae.safetensors")
        with open(cls.path + ".json") as f:
            cls.cfg = json.load(f)
        cls.weights = ltxref.Weights(cls.path, cls.cfg["prefix"])
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        for sid, decode_only in (("ltx", True), ("ltxenc", False)):
            obj, _ = cls.w.request({"type": "load_stage", "stageId": sid, "role": "vae",
                                    "modelPath": stage_file(cls.path), "version": "ltx-2.5", "requireGpu": False,
                                    "vaeDecodeOnly": decode_only})
            assert obj["type"] == "stage_ready", obj["_text"]

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_clip_streams_in_rows_to_the_numpy_frames(self):
        d = np.random.default_rng(31).uniform(-1, 1, (128, 3, 1, 1)).astype(np.float32)
        want = to_u8((ltxref.decode(self.weights, self.cfg, d.astype(np.float64)) + 1.0) / 2.0).transpose(1, 2, 3, 0)
        before, obj, data = self.w.call({"type": "vae_decode", "stageId": "ltx", "shape": [1, 1, 3, 128],
                                         "latentT": 3, "vaeTiling": False}, d.tobytes())
        self.assertEqual([b["phase"] for b in before], ["vae_decode"])
        reply = ordered(obj["_text"])
        # three temporal doublings: 1 + 8 · 2 frames
        self.assertEqual((reply["name"], reply["dtype"], reply["width"], reply["height"], reply["channels"],
                          reply["frames"]), ("frames", "u8", 32, 32, 3, 17), obj["_text"])
        self.assertEqual(want.shape, (17, 32, 32, 3))
        got = np.frombuffer(data, np.uint8).reshape(want.shape).astype(np.int64)
        self.assertLessEqual(int(np.abs(got - want).max()), 1)

    def test_clip_streamed_in_tiles_of_one_latent_frame_to_the_numpy_tiles(self):
        # the decoder's convolutions see one frame ahead: a tile pads behind
        # with its own last frame, in front with the last of the tile before
        d = np.random.default_rng(34).uniform(-1, 1, (128, 3, 1, 1)).astype(np.float32)
        streamed = ltxref.decode_streamed(self.weights, self.cfg, d.astype(np.float64))
        want = to_u8((streamed + 1.0) / 2.0).transpose(1, 2, 3, 0)
        whole = to_u8((ltxref.decode(self.weights, self.cfg, d.astype(np.float64)) + 1.0) / 2.0).transpose(1, 2, 3, 0)
        _, obj, data = self.w.call({"type": "vae_decode", "stageId": "ltx", "shape": [1, 1, 3, 128], "latentT": 3,
                                    "vaeTiling": False, "vaeTemporalTileFrames": 1}, d.tobytes())
        self.assertEqual((obj["type"], obj["frames"]), ("stage_result", 17), obj["_text"])
        got = np.frombuffer(data, np.uint8).reshape(want.shape).astype(np.int64)
        self.assertLessEqual(int(np.abs(got - want).max()), 1)
        # the first tile's frame alone is the whole decode's
        self.assertGreater(float(np.abs(got[1:] - whole[1:]).mean()), 1.0)

    def test_picture_decode_matches_numpy(self):
        d = np.random.default_rng(33).uniform(-1, 1, (128, 1, 1, 1)).astype(np.float32)
        want = to_u8((ltxref.decode(self.weights, self.cfg, d.astype(np.float64)) + 1.0) / 2.0)[:, 0]
        _, obj, data = self.w.call({"type": "vae_decode", "stageId": "ltx", "shape": [1, 1, 128, 1],
                                    "vaeTiling": False}, d.tobytes())
        self.assertEqual((obj["type"], obj["name"], obj["width"], obj["height"], obj["channels"]),
                         ("stage_result", "image", 32, 32, 3), obj["_text"])
        got = np.frombuffer(data, np.uint8).reshape(32, 32, 3).astype(np.int64)
        self.assertLessEqual(int(np.abs(got - want.transpose(1, 2, 0)).max()), 1)

    def test_picture_encodes_to_one_normalised_latent_frame(self):
        pic = np.random.default_rng(32).integers(0, 256, (64, 32, 3), dtype=np.uint8)
        x = (pic.astype(np.float64) / 255.0).transpose(2, 0, 1)[:, None] * 2.0 - 1.0
        want = ltxref.encode(self.weights, self.cfg, x).reshape(128, 2, 1)
        _, obj, data = self.w.call({"type": "vae_encode", "stageId": "ltxenc", "width": 32, "height": 64,
                                    "vaeTiling": False}, pic.tobytes())
        self.assertEqual((obj["type"], obj["name"], obj["dtype"], obj["shape"]),
                         ("stage_result", "latents", "f32", [1, 2, 1, 128, 1]), obj["_text"])
        got = np.frombuffer(data, np.float32).reshape(128, 2, 1)
        self.assertLess(float(np.abs(got - want).max()), 2e-3 * float(np.abs(want).max()))

    def load_altered(self, sid, alter):
        """load_stage of the fixture's tensors as alter(name, dtype, dims,
        data) leaves them (None drops a tensor)."""
        _, _, tensors = safetensors_ref.read_file(self.path)
        entries = []
        for name, (dtype, dims, _, _, data) in tensors.items():
            e = alter(name[len(b"first_stage_model."):], dtype.encode(), dims, data)
            if e is not None:
                entries.append(e)
        path = os.path.join(self.tmp.name, sid + ".safetensors")
        safetensors_ref.write_file(path, entries)
        obj, _ = self.w.request({"type": "load_stage", "stageId": sid, "role": "vae", "modelPath": path,
                                 "version": "ltx-2.5", "requireGpu": False})
        return obj

    def test_file_without_the_statistics_is_refused(self):
        obj = self.load_altered("nostd", lambda n, t, d, b: None if n.endswith(b"std-of-means") else (n, t, d, b))
        self.assertEqual(obj["type"], "error", obj["_text"])
        self.assertIn("the file holds no 'first_stage_model.per_channel_statistics.std-of-means', which the decode "
                      "un-normalizes the latents with", obj["message"])

    def test_malformed_weights_fail_the_load_and_the_worker_serves_on(self):
        def wide_table(n, t, d, b):
            if n == b"decoder.last_scale_shift_table":
                return n, t, [2, 16], bytes(b) + bytes(b)
            return n, t, d, b
        obj = self.load_altered("badtable", wide_table)
        self.assertEqual(obj["type"], "error", obj["_text"])
        self.assertIn("LTX video VAE decoder: 'first_stage_model.decoder.last_scale_shift_table' holds 32 values in "
                      "rows of 16", obj["message"])
        _, obj, _ = self.w.call({"type": "vae_decode", "stageId": "ltx", "shape": [1, 1, 128, 1], "vaeTiling": False},
                                np.zeros(128, np.float32).tobytes())
        self.assertEqual(obj["type"], "stage_result", obj["_text"])


class LtxAudioStage(unittest.TestCase):
    """"avae_decode" on "ltx-2.5" stages of the LTX writer's audio files,
    with the bandwidth extension (48 kHz) and without it (16 kHz), against
    the numpy decoder, vocoder and extension (ltx_audio_reference.py)."""

    T = 2  # 5 mel frames: 800 samples at 16 kHz

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.paths = {}
        for name in ("ltx-2.5-avae", "ltx-2.5-avae-16k"):
            subprocess.run([FIXTURE_WRITER, name, cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
            cls.paths[name] = os.path.join(cls.tmp.name, name + ".safetensors")
            obj, _ = cls.w.request({"type": "load_stage", "stageId": name, "role": "avae", "modelPath": cls.paths[name],
                                    "version": "ltx-2.5", "requireGpu": False})
            assert obj["type"] == "stage_ready", obj["_text"]

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_waveforms_equal_the_numpy_chain(self):
        z = np.random.default_rng(41).standard_normal((8, self.T, 16)).astype(np.float32)
        mel_frames = 4 * self.T - 3
        # the 16 kHz file holds the same decoder and vocoder values
        w = ltx_audio_ref.load(self.paths["ltx-2.5-avae"])
        wave = ltx_audio_ref.vocoder(w, "vocoder.vocoder.", ltx_audio_ref.decoder(w, z.astype(np.float64)),
                                     (5, 2, 2, 2, 2, 2), True)
        for name, rate, want in (("ltx-2.5-avae-16k", 16000, wave), ("ltx-2.5-avae", 48000,
                                                                      ltx_audio_ref.extend(w, wave))):
            with self.subTest(name):
                _, obj, data = self.w.call({"type": "avae_decode", "stageId": name, "shape": [16, self.T, 8]},
                                           z.tobytes())
                samples = 160 * mel_frames * rate // 16000
                self.assertEqual((obj["type"], obj["name"], obj["phase"], obj["shape"], obj["sampleRate"]),
                                 ("stage_result", "waveform", "avae_decode", [samples, 2], rate), obj["_text"])
                got = np.frombuffer(data, "<f4").reshape(2, samples)
                self.assertEqual(want.shape, got.shape)
                self.assertLessEqual(float(np.abs(got).max()), 1.0)
                # every convolution in F32: float rounding alone, which the
                # seeded vocoder magnifies to about 1e-5 of full scale
                scale = float(np.abs(want).max())
                self.assertGreater(scale, 0.5)
                self.assertLess(float(np.abs(got - want).max()), 1e-4 * scale)
                self.assertLess(float(np.abs(got - want).mean()), 1e-5 * scale)


    def test_twenty_five_frames_give_97_mel_frames_of_sound(self):
        # [16, 25, 8] at 16 kHz: 160 samples for each of 4 · 25 - 3 mel
        # frames (the full-width extension at this length takes about ten
        # seconds here; the runner's test holds its 46,560 samples)
        z = np.random.default_rng(43).standard_normal((8, 25, 16)).astype(np.float32)
        _, obj, data = self.w.call({"type": "avae_decode", "stageId": "ltx-2.5-avae-16k", "shape": [16, 25, 8]},
                                   z.tobytes())
        self.assertEqual((obj["type"], obj["shape"], obj["sampleRate"]), ("stage_result", [15520, 2], 16000),
                         obj["_text"])
        got = np.frombuffer(data, "<f4")
        self.assertEqual(got.size, 2 * 15520)
        self.assertTrue(np.isfinite(got).all())
        self.assertLessEqual(float(np.abs(got).max()), 1.0)
        self.assertGreater(float(np.abs(got).max()), 0.1)


class WanStage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.models = {}
        # "varozi3-nano" builds its autoencoder as "Wan 2.2 TI2V" (48 channels, 2×2 patchify)
        for sid, fixture, version in (("wan", "wan-qwen21", "qwen-image-2.1"), ("v3", "wan-ti2v", "varozi3-nano"),
                                      ("wanenc", "wan-qwen21", "qwen-image-2.1")):
            subprocess.run([FIXTURE_WRITER, fixture, cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
            path = os.path.join(cls.tmp.name, fixture + ".safetensors")
            with open(path + ".json") as f:
                config = json.load(f)
            cfg = wanref.Config(config["layout"], config["two_d"], config["dim"], config["dec_dim"])
            cls.models[sid] = (cfg, wanref.Weights(path, config["prefix"], cfg.scale))
            obj, _ = cls.w.request({"type": "load_stage", "stageId": sid, "role": "vae", "modelPath": stage_file(path),
                                    "version": version, "requireGpu": False, "vaeDecodeOnly": sid != "wanenc"})
            assert obj["type"] == "stage_ready", obj["_text"]

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def reply(self, req, payload):
        return self.w.call(req, payload)

    def latent(self, width, height, frames, seed, sid="wan"):
        """A diffusion latent (C, T, H, W) and numpy's decode of it as bytes
        (T, H, W, C)."""
        cfg, weights = self.models[sid]
        mean, std = (WAN64_MEAN, WAN64_STD) if cfg.z == 64 else (WAN48_MEAN, WAN48_STD)
        d = np.random.default_rng(seed).uniform(-1, 1, (cfg.z, frames, height, width)).astype(np.float32)
        z = d * std[:, None, None, None] + mean[:, None, None, None]
        v = wanref.decode(weights, cfg, z.astype(np.float64))
        return d, to_u8((v + 1.0) / 2.0).transpose(1, 2, 3, 0)

    def test_encode_matches_numpy(self):
        cfg, weights = self.models["wanenc"]
        rng = np.random.default_rng(25)
        w, h = 32, 16
        pic = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        # the family takes 4 samples: a fourth of 255 on every pixel
        x = np.concatenate([pic.astype(np.float64) / 255.0, np.ones((h, w, 1))], axis=2)
        x = x.transpose(2, 0, 1)[:, None] * 2.0 - 1.0
        mean = wanref.encode(weights, cfg, x)[:, 0]
        want = (mean - WAN64_MEAN[:, None, None]) / WAN64_STD[:, None, None]
        _, obj, data = self.reply({"type": "vae_encode", "stageId": "wanenc", "width": w, "height": h,
                                   "vaeTiling": False}, pic.tobytes())
        self.assertEqual((obj["type"], obj["name"], obj["dtype"], obj["shape"]),
                         ("stage_result", "latents", "f32", [w // 16, h // 16, 64, 1]), obj["_text"])
        got = np.frombuffer(data, np.float32).reshape(64, h // 16, w // 16)
        self.assertLess(float(np.abs(got - want).max()), 2e-3 * float(np.abs(want).max()))

    def test_override_stage_decodes_as_wan22(self):
        d, want = self.latent(2, 1, 1, 24, "v3")
        _, obj, data = self.reply({"type": "vae_decode", "stageId": "v3", "shape": [2, 1, 48, 1],
                                   "vaeTiling": False}, d.tobytes())
        self.assertEqual((obj["type"], obj["width"], obj["height"], obj["channels"]), ("stage_result", 32, 16, 3),
                         obj["_text"])
        got = np.frombuffer(data, np.uint8).reshape(16, 32, 3).astype(np.int64)
        self.assertLessEqual(int(np.abs(got - want[0]).max()), 1)

    def test_picture_decode_matches_numpy(self):
        d, want = self.latent(2, 3, 1, 21)
        _, obj, data = self.reply({"type": "vae_decode", "stageId": "wan", "shape": [2, 3, 64, 1],
                                   "vaeTiling": False}, d.tobytes())
        self.assertEqual((obj["type"], obj["name"], obj["width"], obj["height"], obj["channels"]),
                         ("stage_result", "image", 32, 48, 4), obj["_text"])
        got = np.frombuffer(data, np.uint8).reshape(48, 32, 4).astype(np.int64)
        self.assertLessEqual(int(np.abs(got - want[0]).max()), 1)

    def test_clip_streams_in_rows_to_the_numpy_frames(self):
        d, want = self.latent(2, 2, 2, 22)
        before, obj, data = self.reply({"type": "vae_decode", "stageId": "wan", "shape": [2, 2, 2, 64],
                                        "latentT": 2, "vaeTiling": False}, d.tobytes())
        self.assertEqual([b["phase"] for b in before], ["vae_decode"])
        reply = ordered(obj["_text"])
        self.assertEqual(list(reply)[:10], ["type", "stageId", "name", "phase", "dtype", "width", "height",
                                           "channels", "frames", "evalMs"])
        # three temporal doublings: 1 + 8 frames
        self.assertEqual((reply["name"], reply["dtype"], reply["width"], reply["height"], reply["channels"],
                          reply["frames"]), ("frames", "u8", 32, 32, 4, 9))
        self.assertEqual(want.shape, (9, 32, 32, 4))
        got = np.frombuffer(data, np.uint8).reshape(want.shape).astype(np.int64)
        self.assertLessEqual(int(np.abs(got - want).max()), 1)

    def test_tiled_bands_make_the_tiled_picture(self):
        d, _ = self.latent(4, 8, 1, 23)
        tiles = {"vaeTileSizeX": 4, "vaeTileSizeY": 4, "vaeTileOverlap": 0.5}
        req = {"type": "vae_decode", "stageId": "wan", "shape": [4, 8, 64, 1]}
        req.update(tiles)
        _, picture, want = self.reply(req, d.tobytes())
        self.assertEqual((picture["width"], picture["height"], picture["channels"]), (64, 128, 4), picture["_text"])
        req = {"type": "vae_decode", "stageId": "wan", "shape": [4, 8, 1, 64], "latentT": 1}
        req.update(tiles)
        _, clip, got = self.reply(req, d.tobytes())
        self.assertEqual((clip["name"], clip["frames"], clip["height"]), ("frames", 1, 128), clip["_text"])
        self.assertEqual(got, want)


class FakeAutoencoder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.err = tempfile.TemporaryFile()
        self.w = fc.Worker([HALDEN_TEST], env={"HALDEN_TEST_MTL": "1", "HALDEN_TEST_DEVICES": ""}, stderr=self.err)
        self.path = os.path.join(self.tmp.name, "vae.safetensors")
        safetensors_ref.write_file(self.path, [(b"decoder.w", b"F32", [4], np.ones(4, np.float32).tobytes())])

    def tearDown(self):
        self.assertEqual(self.w.close()[0], 0)
        self.err.close()
        self.tmp.cleanup()

    def stage(self, version, **caps):
        obj, _ = self.w.request({"type": "test_fake", "caps": caps})
        self.assertEqual(obj["_text"], '{"type":"test_fake"}')
        obj, _ = self.w.request({"type": "load_stage", "stageId": "v", "role": "vae", "modelPath": self.path,
                                 "version": version, "vaeDecodeOnly": False})
        self.assertEqual(obj["type"], "stage_ready", obj["_text"])

    def reply(self, req, payload=b""):
        _, obj, data = self.w.call(req, payload)
        return obj, data

    def test_samples_adapt_to_the_family_channels(self):
        rng = np.random.default_rng(3)
        w, h = 3, 2
        for version, sent, want_c in (("qwen-image-2.1", 3, 4), ("flux2-klein", 4, 3)):
            self.stage(version)
            pic = rng.integers(0, 256, (h, w, sent), dtype=np.uint8)
            obj, data = self.reply({"type": "vae_encode", "stageId": "v", "width": w, "height": h,
                                    "channels": sent}, pic.tobytes())
            self.assertEqual(obj["shape"], [w, h, want_c, 1], obj["_text"])
            got = np.frombuffer(data, np.float32).reshape(want_c, h, w)
            planes = [pic[:, :, k] / np.float32(255) for k in range(min(sent, want_c))]
            if want_c > sent:
                planes.append(np.ones((h, w), np.float32))
            np.testing.assert_array_equal(got, np.stack(planes).astype(np.float32))
            self.w.request({"type": "unload_stage", "stageId": "v"})

    def test_decode_failure_messages(self):
        latent = np.zeros(64 * 16, np.float32).tobytes()
        req = {"type": "vae_decode", "stageId": "v", "shape": [4, 4, 64, 1]}
        for reason, want in (("", "vae_decode: the VAE decode graph failed"),
                             ("decoder out of memory", "vae_decode: the VAE decode graph failed: decoder out of "
                              "memory")):
            self.stage("qwen-image-2.1", refuse="compute", reason=reason)
            obj, _ = self.reply(req, latent)
            self.assertTrue(obj["message"].startswith(want), obj["_text"])
            if not reason:
                self.assertEqual(obj["message"], want)
            self.w.request({"type": "unload_stage", "stageId": "v"})

    def test_decoded_tensor_the_picture_cannot_take(self):
        latent = np.zeros(4 * 4 * 64, np.float32).tobytes()
        for shape in ([4, 4, 64], [4, 4, 1, 64, 1]):
            self.stage("qwen-image-2.1", decodeShape=shape)
            self.w.send({"type": "vae_decode", "stageId": "v", "shape": [4, 4, 64, 1]}, latent)
            first, _ = self.w.read()
            self.assertEqual(first["type"], "progress", first["_text"])
            obj, data = self.w.read()
            self.assertEqual(obj["_text"], error("vae_decode: could not pack the image"), shape)
            self.assertEqual(data, b"")
            self.w.request({"type": "unload_stage", "stageId": "v"})

    # -- the clip path --

    def delivered(self, shape):
        """A fake delivery [w, rows, frames, c, 1] as clip bytes (frame, row,
        pixel, sample), rounded in single precision."""
        n = int(np.prod(shape))
        v = (np.arange(n, dtype=np.int64) * 7 % 300).astype(np.float32) / np.float32(255) - np.float32(0.1)
        w, rows, frames, c = shape[:4]
        b = np.floor(np.clip(v, 0, 1) * np.float32(255) + np.float32(0.5)).astype(np.uint8)
        return b.reshape(c, frames, rows, w).transpose(1, 2, 3, 0)

    def clip(self, height, deliveries, **caps):
        self.stage("qwen-image-2.1", deliveries=[{"at": a, "count": n, "shape": sh} for a, n, sh in deliveries],
                   **caps)
        shape = [1, height, 2, 64]
        self.w.send({"type": "vae_decode", "stageId": "v", "shape": shape, "latentT": 2},
                    np.zeros(int(np.prod(shape)), np.float32).tobytes())
        first, _ = self.w.read()
        self.assertEqual(first["type"], "progress", first["_text"])
        obj, data = self.w.read()
        self.w.request({"type": "unload_stage", "stageId": "v"})
        return obj, data

    def test_clip_refusals_of_the_callbacks(self):
        failed = "vae_decode: the VAE decode graph failed: "
        rows = {"streamsRows": True}
        frames = {"streamsFrames": True}
        cases = [
            ({}, 32, [], "vae_decode: stage 'v' would decode the clip as one tensor, which past 2 GiB a wasm32 heap "
             "cannot allocate; a video VAE hands its clip over in rows or in frames"),
            (rows, 32, [(0, 480, [4, 480, 2, 3, 1])], failed + "the decode handed over 480 of 512 rows"),
            (rows, 32, [(0, 16, [4, 16, 2, 3, 1]), (32, 16, [4, 16, 2, 3, 1])],
             failed + "the decode handed over rows 32..48 of 512 after row 16"),
            (rows, 32, [(0, 16, [4, 16, 2, 3, 1]), (8, 16, [4, 16, 2, 3, 1])],
             failed + "the decode handed over rows 8..24 of 512 after row 16"),
            (rows, 32, [(0, 16, [4, 16, 2, 3])], failed + "the video decode returned no frame axis"),
            (rows, 32, [(0, 16, [4, 8, 2, 3, 1])], failed + "could not pack rows 0..16"),
            (frames, 1, [], failed + "the decode handed over no frames"),
            (frames, 1, [(0, 32, [4, 16, 16, 3, 1]), (8, 32, [4, 16, 8, 3, 1])],
             failed + "the decode handed over frames 8..16 of 32 after frame 16"),
        ]
        for caps, height, deliveries, want in cases:
            obj, data = self.clip(height, deliveries, **caps)
            self.assertEqual(obj["_text"], error(want), (caps, deliveries))
            self.assertEqual(data, b"")

    def test_rows_make_one_clip(self):
        bands = [(0, 200, [4, 256, 2, 3, 1]), (200, 312, [4, 312, 2, 3, 1])]
        obj, data = self.clip(32, bands, streamsRows=True)
        reply = ordered(obj["_text"])
        self.assertEqual(list(reply)[:10], ["type", "stageId", "name", "phase", "dtype", "width", "height",
                                           "channels", "frames", "evalMs"])
        self.assertEqual((reply["name"], reply["dtype"], reply["width"], reply["height"], reply["channels"],
                          reply["frames"]), ("frames", "u8", 4, 512, 3, 2))
        want = np.concatenate([self.delivered(bands[0][2])[:, :200], self.delivered(bands[1][2])], axis=1)
        self.assertEqual(data, want.tobytes())

    def test_frames_cut_to_what_was_handed_over(self):
        chunks = [(0, 97, [2, 16, 64, 3, 1]), (64, 97, [2, 16, 32, 3, 1])]
        # An adapter streaming both is decoded by frames.
        obj, data = self.clip(1, chunks, streamsFrames=True, streamsRows=True)
        self.assertEqual(obj["frames"], 96, obj["_text"])
        self.assertEqual(obj["height"], 16)
        want = np.concatenate([self.delivered(chunks[0][2]), self.delivered(chunks[1][2])], axis=0)
        self.assertEqual(len(data), 96 * 16 * 2 * 3)
        self.assertEqual(data, want.tobytes())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
