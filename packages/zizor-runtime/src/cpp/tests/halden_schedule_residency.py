#!/usr/bin/env python3
"""halden's "stage_schedule" and "stage_residency" over frames.

The schedule of every staged family is checked against an independent
Python port of the flow denoisers (timestep and the three scalings of each
sigma) and of the schedulers the families name ("flux2", "flux", FLUX.3's
discrete schedule, the UniPC curve), each exact text of the verb's examples
and refusals, in the order the verb tests them; the family choice with held
stages runs on the test worker's fake families. The residency report runs
on the real worker with two real audio stages of the fixture writer (their
calls leave a real activation peak), and on the test worker's mock GPU for
the device reading.

    halden_schedule_residency.py <halden> <halden_test> <fixture_writer>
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
import gguf_reader

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
HALDEN_TEST = sys.argv[2] if len(sys.argv) > 2 else "halden_test"
FIXTURE_WRITER = sys.argv[3] if len(sys.argv) > 3 else "fixture_writer"
REGISTERED = "flux2-klein, qwen-image-2.1, varozi3-nano, ltx-2.5, minimax-h3, flux3-klein, fibo2-edit, idol"
MIB = 1 << 20


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def error(message):
    return '{"type":"error","message":%s}' % json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def ordered(text):
    return json.loads(text, object_pairs_hook=OrderedDict)


# ---- the reference: the flow denoisers and schedulers, written from their definitions

def flux_sigmas(steps, tokens):
    """The "flux" scheduler: the exponential time shift whose exponent runs
    linearly from 0.5 at 256 tokens to 1.15 at 4096, in single precision."""
    k = f32(f32(f32(1.15) - f32(0.5)) / f32(3840.0))
    mu = f32(f32(f32(tokens) * k) + f32(f32(0.5) - f32(f32(256.0) * k)))
    e = f32(math.exp(mu))
    out = []
    for i in range(steps + 1):
        t = f32(1.0 - f32(f32(i) / f32(steps)))
        out.append(0.0 if t <= 0 else f32(e / f32(f32(f32(1.0 / t) - 1.0) + e)))
    out[steps] = 0.0
    return out


def denoiser_rows(kind, sigmas):
    """timesteps, cSkip, cOut, cIn of a flow denoiser: kinds 0 and 3 take the
    sigma as the timestep, kind 1 the sigma times 1000; every flow denoiser
    keeps the latent (skip 1), subtracts the velocity scaled by sigma and
    feeds the latent unscaled."""
    steps = sigmas[:-1]
    t = [f32(s * 1000.0) if kind == 1 else s for s in steps]
    return t, [1.0] * len(steps), [-s for s in steps], [1.0] * len(steps)


FAMILIES = [  # name, latent scale, channels, schedule kind, the reference's sigmas (None: the host sends them)
    ("flux2-klein", 16, 128, 0, lambda S, L: fc.flux2_sigmas(S, L)),
    ("qwen-image-2.1", 16, 64, 1, lambda S, L: flux_sigmas(S, L)),
    ("ltx-2.5", 32, 128, 0, None),
    ("minimax-h3", 16, 24, 1, None),
    ("flux3-klein", 16, 128, 3, lambda S, L: fc.flux3_sigmas(S)),
    ("fibo2-edit", 16, 128, 0, lambda S, L: flux_sigmas(S, L)),
    ("idol", 16, 16, 1, None),
]
SCHEDULE_KEYS = ["type", "steps", "sigmas", "timesteps", "cSkip", "cOut", "cIn", "latentW", "latentH",
                 "latentChannels", "vaeScaleFactor", "imageSeqLen"]


def schedule(version=None, steps=4, width=1024, height=768, **extra):
    req = {"type": "stage_schedule"}
    if version is not None:
        req["version"] = version
    req.update(steps=steps, width=width, height=height, **extra)
    return req


class Schedule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": "1"})

    @classmethod
    def tearDownClass(cls):
        assert cls.w.close()[0] == 0

    def reply(self, req):
        obj, payload = self.w.request(req)
        self.assertEqual(payload, b"", req)
        return obj["_text"]

    def test_every_family_against_the_denoiser_port(self):
        host = [1.0, 0.9, 0.55, 0.3, 0.12, 0.0]
        for name, scale, channels, kind, ref in FAMILIES:
            for S, W, H in ((5, 40 * scale, 24 * scale), (1, scale, 3 * scale)):
                L = (W // scale) * (H // scale)
                extra = {} if ref else {"sigmas": host[:S] + [0.0]}
                text = self.reply(schedule(name, S, W, H, **extra))
                got = ordered(text)
                self.assertEqual(list(got), SCHEDULE_KEYS, text)
                self.assertEqual((got["steps"], got["latentW"], got["latentH"], got["latentChannels"],
                                  got["vaeScaleFactor"], got["imageSeqLen"]),
                                 (S, W // scale, H // scale, channels, scale, L), name)
                # every row with six decimals
                for key in SCHEDULE_KEYS[2:7]:
                    row = re.search('"%s":\\[([^]]*)\\]' % key, text).group(1).split(",")
                    self.assertTrue(all(re.fullmatch(r"-?\d+\.\d{6}", v) for v in row), (name, key, row))
                sig = [f32(v) for v in (ref(S, L) if ref else extra["sigmas"])]
                self.assertEqual(len(got["sigmas"]), S + 1)
                np.testing.assert_allclose(got["sigmas"], sig, rtol=0, atol=1.5e-6, err_msg=name)
                for key, want in zip(("timesteps", "cSkip", "cOut", "cIn"), denoiser_rows(kind, sig)):
                    np.testing.assert_allclose(got[key], want, rtol=0, atol=1.5e-6 if kind != 1 else 1e-4,
                                               err_msg="%s %s" % (name, key))

    def test_the_worked_examples(self):
        sig = fc.flux2_sigmas(4, 3072)
        self.assertGreater(sig[1] - 0.75, 0.05)  # the shift shows: not a plain ramp
        rows = ",".join("%.6f" % s for s in sig[:4])
        self.assertEqual(self.reply(schedule("flux2-klein", 4, 1024, 768)),
                         '{"type":"schedule","steps":4,"sigmas":[%s,0.000000],"timesteps":[%s],'
                         '"cSkip":[1.000000,1.000000,1.000000,1.000000],"cOut":[%s],'
                         '"cIn":[1.000000,1.000000,1.000000,1.000000],"latentW":64,"latentH":48,'
                         '"latentChannels":128,"vaeScaleFactor":16,"imageSeqLen":3072}'
                         % (rows, rows, ",".join("%.6f" % -s for s in sig[:4])))
        unipc = ('{"type":"schedule","steps":%d,"sampler":"unipc","sigmas":[%s],"timesteps":[%s],"cSkip":[%s],'
                 '"cOut":[%s],"cIn":[%s],"latentW":2,"latentH":3,"latentChannels":48,"vaeScaleFactor":16,'
                 '"imageSeqLen":6}')
        for S, sigmas, steps in (
                (4, "0.995024860,0.973633111,0.798596919,0.128160417,0.000000000", "995,973,798,128"),
                (1, "0.995024860,0.000000000", "995"),
                (2, "0.995024860,0.128160417,0.000000000", "995,128")):
            zeros, ones = ",".join(["0.000000"] * S), ",".join(["1.000000"] * S)
            self.assertEqual(self.reply(schedule("varozi3-nano", S, 32, 48)),
                             unipc % (S, sigmas, steps, zeros, ones, ones))
        # the shared UniPC reference agrees at a step count of its own
        got = json.loads(self.reply(schedule("varozi3-nano", 9, 32, 48)))
        sigmas, timesteps = fc.varozi3_schedule(9)
        np.testing.assert_allclose(got["sigmas"], sigmas, rtol=0, atol=6e-10)
        self.assertEqual(got["timesteps"], timesteps)
        self.assertEqual(self.reply(schedule("minimax-h3", 4, 64, 32, sigmas=[1, 0.75, 0.5, 0.25, 0])),
                         '{"type":"schedule","steps":4,"sigmas":[1.000000,0.750000,0.500000,0.250000,0.000000],'
                         '"timesteps":[1000.000000,750.000000,500.000000,250.000000],'
                         '"cSkip":[1.000000,1.000000,1.000000,1.000000],'
                         '"cOut":[-1.000000,-0.750000,-0.500000,-0.250000],'
                         '"cIn":[1.000000,1.000000,1.000000,1.000000],"latentW":4,"latentH":2,'
                         '"latentChannels":24,"vaeScaleFactor":16,"imageSeqLen":8}')

    def test_qwen_image_takes_the_host_sigmas_when_sent(self):
        got = json.loads(self.reply(schedule("qwen-image-2.1", 2, 64, 64, sigmas=[0.8, 0.4, 0])))
        self.assertEqual(got["sigmas"], [0.8, 0.4, 0.0])
        self.assertEqual(got["timesteps"], [800.0, 400.0])
        self.assertEqual(self.reply(schedule("qwen-image-2.1", 2, 64, 64, sigmas=[0.8, 0])),
                         error("stage_schedule: a 'qwen-image-2.1' schedule is the checkpoint's own sigmas; send all "
                               "3 of them (got 2)"))
        # without them, the "flux" scheduler: not the host's
        got = json.loads(self.reply(schedule("qwen-image-2.1", 2, 64, 64)))
        np.testing.assert_allclose(got["sigmas"], flux_sigmas(2, 16), rtol=0, atol=1.5e-6)

    def test_refusals_in_order(self):
        def sigma_order(i, v):
            return error("stage_schedule: sigmas must fall from at most 1 to at least 0; element %d is %s" % (i, v))

        steps = error("stage_schedule: steps out of range")
        size = error("stage_schedule: width/height out of range")
        cases = [
            (schedule("minimax-h3"), error("stage_schedule: a 'minimax-h3' schedule is the checkpoint's own sigmas; "
                                           "send all 5 of them (got 0)")),
            (schedule("ltx-2.5", sigmas=[1, 0.5, 0.7, 0.2, 0]), sigma_order(2, "0.700000")),
            (schedule("ltx-2.5", sigmas=[1.2, 0.5, 0.4, 0.2, 0]), sigma_order(0, "1.200000")),
            (schedule("ltx-2.5", sigmas=[1, 0.5, 0.4, 0.2, -0.25]), sigma_order(4, "-0.250000")),
            (schedule("idol", sigmas=[1, 0.5, 0.4, 0.2]), error(
                "stage_schedule: a 'idol' schedule is the checkpoint's own sigmas; send all 5 of them (got 4)")),
            (schedule("ltx-2.5", width=1000), error("stage_schedule: width/height must be multiples of 32")),
            (schedule("flux2-klein", width=1000), error("stage_schedule: width/height must be multiples of 16")),
            (schedule("ltx-2.5", width=1024, height=4097), size),
            (schedule("ltx-2.5", width=0), size),
            (schedule("ltx-2.5", width=-32), size),
            (schedule("ltx-2.5", steps=0, width=1000), steps),  # tested before the size
            (schedule("ltx-2.5", steps=201, height=5000), steps),
            (schedule("ltx-2.5", steps=-1), steps),
            ({"type": "stage_schedule", "version": "flux2-klein", "width": 64, "height": 64}, steps),
            (schedule(""), error("stage_schedule: version is required \u2014 a staged shard carries no family "
                                 "marker, so the family must be declared (registered: %s)" % REGISTERED)),
            (schedule("LTX-2.5"), error("stage_schedule: unknown staged diffusion family 'LTX-2.5'; registered: " +
                                        REGISTERED)),
            (schedule(steps=0), error("stage_schedule: this host holds no stage, so it cannot say which family's "
                                      "schedule to compute; load a stage first or declare a version (registered: %s)"
                                      % REGISTERED)),
        ]
        for req, want in cases:
            self.assertEqual(self.reply(req), want, req)
        # a negative zero ends the schedule; 4096 is the largest size
        got = json.loads(self.reply(schedule("ltx-2.5", width=4096, height=32, sigmas=[1, 0.5, 0.5, 0.2, -0.0])))
        self.assertEqual(got["sigmas"], [1.0, 0.5, 0.5, 0.2, 0.0])
        self.assertEqual((got["latentW"], got["latentH"]), (128, 1))
        self.assertEqual(json.loads(self.reply(schedule("flux2-klein", steps=200, width=16, height=16)))["steps"],
                         200)
        # a payload is ignored, and the worker serves on
        obj, _ = self.w.request(schedule("fibo2-edit", 1, 16, 16), b"\x01" * 7)
        self.assertEqual(obj["type"], "schedule")


def write_gguf(path, name):
    gguf_reader.write_gguf(path, [], [(name, 0, [4], 16, np.arange(4, dtype=np.float32).tobytes())])


class HeldFamilies(unittest.TestCase):
    """The family comes from the held stages (the test worker's fakes)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "dit.gguf")
        write_gguf(self.path, "model.diffusion_model.blocks.0.w")
        self.w = fc.Worker([HALDEN_TEST], env={"HALDEN_TEST_MTL": "1", "HALDEN_TEST_DEVICES": ""})
        self.assertEqual(self.w.request({"type": "test_fake", "caps": {}})[0]["type"], "test_fake")

    def tearDown(self):
        self.assertEqual(self.w.close()[0], 0)
        self.tmp.cleanup()

    def load(self, sid, version):
        obj, _ = self.w.request({"type": "load_stage", "stageId": sid, "role": "dit", "modelPath": self.path,
                                 "version": version})
        self.assertEqual(obj["type"], "stage_ready", obj["_text"])

    def text(self, req):
        return self.w.request(req)[0]["_text"]

    def test_held_family_decides(self):
        self.load("b", "ltx-2.5")
        sent = {"sigmas": [1, 0.6, 0]}
        self.assertEqual(self.text(schedule("idol", 2, 64, 64, **sent)),
                         error("stage_schedule: asked for a 'idol' schedule on a host holding 'ltx-2.5' stages"))
        # the declared family is checked against the held one before steps and size
        self.assertEqual(self.text(schedule("idol", 0, 1, 1)),
                         error("stage_schedule: asked for a 'idol' schedule on a host holding 'ltx-2.5' stages"))
        text = self.text(schedule(None, 2, 64, 96, **sent))
        held = json.loads(text)
        self.assertEqual((held["latentW"], held["latentH"], held["latentChannels"], held["vaeScaleFactor"],
                          held["sigmas"], held["timesteps"]), (2, 3, 128, 32, [1.0, 0.6, 0.0], [1.0, 0.6]))
        self.assertEqual(self.text(schedule("ltx-2.5", 2, 64, 96, **sent)), text)
        # a second family: the first in id order is named first, also with a version declared
        self.load("a", "flux2-klein")
        two = error("stage_schedule: this host holds stages of two families ('flux2-klein' and 'ltx-2.5'), so there "
                    "is no one schedule to answer with")
        self.assertEqual(self.text(schedule(None)), two)
        self.assertEqual(self.text(schedule("flux2-klein")), two)
        self.assertEqual(self.text(schedule("nope")), two)
        self.assertEqual(self.text({"type": "unload_stage", "stageId": "b"})[:22], '{"type":"stage_unloade')
        self.assertEqual(json.loads(self.text(schedule(None, 1, 16, 16)))["latentChannels"], 128)

    def test_device_reading(self):
        self.assertEqual(self.text({"type": "test_mtl", "freeBytes": 40 * MIB}),
                         '{"type":"mtl","backendRefs":0,"liveBackends":0}')
        got = ordered(self.text({"type": "stage_residency"}))
        self.assertEqual(list(got)[:5], ["type", "stages", "totalWeightsBytes", "gpuFreeBytes",
                                         "hostFootprintBytes"])
        self.assertEqual((got["stages"], got["totalWeightsBytes"], got["gpuFreeBytes"], got["backend"]),
                         ([], 0, 40 * MIB, "metal"))
        self.load("d", "flux2-klein")
        self.text({"type": "test_mtl", "freeBytes": 30 * MIB})
        got = ordered(self.text({"type": "stage_residency"}))
        self.assertEqual((got["gpuFreeBytes"], got["totalWeightsBytes"]), (30 * MIB, 32))
        stage = got["stages"][0]
        self.assertEqual((stage["stageId"], stage["weightsBytes"]), ("d", 32))

    def test_a_fall_after_the_last_call_is_that_stages_scratch(self):
        path = os.path.join(self.tmp.name, "up.gguf")
        write_gguf(path, "ltx_latent_upsampler.initial_conv.weight")
        self.text({"type": "test_mtl", "freeBytes": 40 * MIB})
        for sid, role, file in (("d", "dit", self.path), ("u", "up", path)):
            obj, _ = self.w.request({"type": "load_stage", "stageId": sid, "role": role, "modelPath": file,
                                     "version": "ltx-2.5"})
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
        self.assertEqual(self.w.call({"type": "latent_upscale", "stageId": "u", "shape": [1, 1, 1, 128]},
                                     bytes(512))[1]["type"], "stage_result")
        self.text({"type": "test_mtl", "freeBytes": 37 * MIB})
        got = ordered(self.text({"type": "stage_residency"}))
        self.assertEqual(got["gpuFreeBytes"], 37 * MIB)
        by_id = {s["stageId"]: s for s in got["stages"]}
        self.assertEqual((by_id["u"]["scratchMb"], by_id["u"]["scratchSource"]), (3.0, "device-free-delta"))
        self.assertIn('"scratchMb":3.00,', self.text({"type": "stage_residency"}))
        self.assertNotIn("scratchMb", by_id["d"])  # ran no call
        # settled once: a second report charges nothing more
        self.assertEqual(ordered(self.text({"type": "stage_residency"}))["stages"][1]["scratchMb"], 3.0)


HOST_KEYS = ["hostFootprintBytes", "hostPeakFootprintBytes", "hostFootprintSource"]


class Residency(unittest.TestCase):
    """Two real varozi3-nano avae stages, without a GPU."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([FIXTURE_WRITER, "varozi3-avae", cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
        cls.path = os.path.join(cls.tmp.name, "varozi3-avae.safetensors")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": "1"})

    def tearDown(self):
        self.assertEqual(self.w.close()[0], 0)

    def residency(self, **extra):
        obj, payload = self.w.request(dict({"type": "stage_residency"}, **extra))
        self.assertEqual(payload, b"")
        return obj["_text"]

    def check_tail(self, got):
        keys = list(got)
        self.assertEqual(keys[:4], ["type", "stages", "totalWeightsBytes", "gpuFreeBytes"])
        host = [k for k in keys[4:] if k.startswith("host")]
        self.assertIn(host, ([], HOST_KEYS))
        self.assertEqual(keys[4 + len(host):], ["backend"])  # no CPU fallback seen
        self.assertEqual((got["gpuFreeBytes"], got["backend"]), (0, "cpu"))
        if host:
            self.assertEqual(got["hostFootprintSource"], "phys-footprint")

    def test_no_stage(self):
        text = self.residency()
        self.assertTrue(text.startswith('{"type":"residency","stages":[],"totalWeightsBytes":0,"gpuFreeBytes":0'),
                        text)
        self.check_tail(ordered(text))
        # "stageId" and a payload are ignored
        obj, _ = self.w.request({"type": "stage_residency", "stageId": "x"}, b"\0" * 9)
        self.assertEqual(obj["type"], "residency")

    def test_stages_in_id_order_and_the_peak_reset(self):
        for sid in ("b", "a"):
            obj, _ = self.w.request({"type": "load_stage", "stageId": sid, "role": "avae", "modelPath": self.path,
                                     "version": "varozi3-nano", "requireGpu": False, "nThreads": 2})
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
            size = obj["weightsBytes"]
        self.assertGreater(size, 0)
        _, res, _ = self.w.call({"type": "avae_decode", "stageId": "b", "shape": [2, 64]}, bytes(2 * 64 * 4))
        self.assertIn("activationMb", res)
        peak = res["activationMb"]
        reports = []
        for reset in (False, "yes", True, True):
            got = ordered(self.residency(**({} if reset is False else {"resetActivationPeak": reset})))
            self.check_tail(got)
            self.assertEqual(got["totalWeightsBytes"], 2 * size)
            self.assertEqual([s["stageId"] for s in got["stages"]], ["a", "b"])
            for s in got["stages"]:
                self.assertEqual((s["vramSource"], s["peakVramSource"], s["version"]),
                                 ("none", "none", "varozi3-nano"))
                self.assertNotIn("scratchMb", s)
            reports.append([s.get("activationMb") for s in got["stages"]])
        # shown until the reset, by the reply that resets it too; gone after
        self.assertEqual(reports, [[None, peak], [None, peak], [None, peak], [None, None]])
        # a later call shows its own peak again
        self.w.call({"type": "avae_decode", "stageId": "a", "shape": [2, 64]}, bytes(2 * 64 * 4))
        got = ordered(self.residency())
        self.assertEqual([s.get("activationMb") for s in got["stages"]], [peak, None])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
