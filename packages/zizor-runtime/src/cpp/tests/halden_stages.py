"""halden's "load_stage" and "unload_stage" over frames.

The real worker ("requireGpu": false where the step needs it) answers every
refusal that precedes the family adapter, each text exact, and then the
stand-in adapter's. The test worker (fake families, the mock "MTL" device)
answers the rest: vision-tower texts, the admission text with its three MB
figures, byte counts, hop-row and scale mismatches, "stage_ready" member by
member, the attention budget, "wtype", two stages on one backend, a failed
load beside a working stage, the three "unload_stage" replies, and a weight
file's values loaded into the fake's tensors. Weight files come from the
shared Python writers (tests/reference); the expected byte counts are
computed here from what was written.

usage: halden_stages.py HALDEN HALDEN_TEST
"""

import json
import os
import stat
import struct
import sys
import tempfile
import unittest
from collections import OrderedDict

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import gguf_reader
import safetensors_ref

HALDEN = HALDEN_TEST = None
MIB = 1 << 20
REGISTERED = "flux2-klein, qwen-image-2.1, varozi3-nano, ltx-2.5, minimax-h3, flux3-klein, fibo2-edit, idol"
ROLES = "te, vis, tr, tcv, tca, dit, up, vae, avae, oct, gsd or mat"


def error(message):
    return '{"type":"error","message":%s}' % json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def ordered(text):
    return json.loads(text, object_pairs_hook=OrderedDict)


def write_gguf(path, tensors):
    """tensors: (name, numpy array); dims written innermost first."""
    entries = []
    for name, a in tensors:
        ttype = {np.float32: 0, np.float16: 1}[a.dtype.type]
        raw = a.tobytes()
        entries.append((name, ttype, list(reversed(a.shape)), len(raw), raw))
    gguf_reader.write_gguf(path, [], entries)


def write_safetensors(path, tensors):
    entries = []
    for name, a in tensors:
        dtype = {np.float32: b"F32", np.float16: b"F16"}[a.dtype.type]
        entries.append((name.encode(), dtype, list(a.shape), a.tobytes()))
    safetensors_ref.write_file(path, entries)


def aligned(n, a=32):
    return (n + a - 1) // a * a


class Files:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def gguf(self, name, tensors):
        path = os.path.join(self.dir, name + ".gguf")
        write_gguf(path, tensors)
        return path

    def one(self, name="w", tensor="model.diffusion_model.blocks.0.w", n=4):
        return self.gguf(name, [(tensor, np.arange(n, dtype=np.float32))])


def load(sid, role, path, version="flux2-klein", **extra):
    req = {"type": "load_stage", "stageId": sid, "role": role, "modelPath": path, "version": version}
    req.update(extra)
    return req


class RealWorkerRefusals(unittest.TestCase):
    """Every refusal before the adapter, in the order of the steps, then the
    stand-in's."""

    def test_refusals_in_step_order(self):
        files = Files()
        path = files.one()
        vae = files.gguf("vae", [("decoder.w", np.ones(4, np.float32))])
        empty = files.gguf("empty", [])
        fifo = os.path.join(files.dir, "fifo")
        notes = os.path.join(files.dir, "notes.txt")
        with open(notes, "w") as f:
            f.write("not a weight file")
        os.mkfifo(fifo)
        nogpu = "load_stage: no GPU device in the dade registry; refusing a CPU-resident stage (backend cpu)"
        cpu = {"requireGpu": False}
        cases = [
            ({"type": "load_stage"}, "load_stage: stageId is required"),
            ({"type": "load_stage", "stageId": ""}, "load_stage: stageId is required"),
            ({"type": "load_stage", "stageId": "d"}, "load_stage: role must be %s, got ''" % ROLES),
            ({"type": "load_stage", "stageId": "d", "role": "DIT"}, "load_stage: role must be %s, got 'DIT'" % ROLES),
            ({"type": "load_stage", "stageId": "d", "role": "dit"}, "load_stage: modelPath is required"),
            ({"type": "load_stage", "stageId": "d", "role": "dit", "modelPath": path},
             "load_stage: version is required \u2014 a staged shard carries no family marker, so the family must "
             "be declared (registered: %s)" % REGISTERED),
            (load("d", "dit", path, ""), "load_stage: version is required \u2014 a staged shard carries no family "
             "marker, so the family must be declared (registered: %s)" % REGISTERED),
            (load("d", "dit", path, "FLUX2-KLEIN"),
             "load_stage: unknown staged diffusion family 'FLUX2-KLEIN'; registered: " + REGISTERED),
            (load("d", "dit", path, "flux2"), "load_stage: unknown staged diffusion family 'flux2'; registered: " +
             REGISTERED),
            (load("d", "dit", path), nogpu),
            (load("d", "dit", path, requireGpu=True), nogpu),
            (load("d", "avae", path, **cpu), "load_stage: the 'flux2-klein' family generates no sound, so it has no "
             "avae stage"),
            (load("d", "oct", path, **cpu), "load_stage: the 'flux2-klein' family does not decode Gaussian splats, "
             "so it has no oct stage"),
            (load("d", "gsd", path, "minimax-h3", **cpu), "load_stage: the 'minimax-h3' family does not decode "
             "Gaussian splats, so it has no gsd stage"),
            (load("d", "vis", path, **cpu), "load_stage: the 'flux2-klein' family runs its vision tower inside its "
             "text encoder, so it has no vis stage"),
            (load("d", "mat", path, "minimax-h3", **cpu), "load_stage: the 'minimax-h3' family does not matte its "
             "input picture, so it has no mat stage"),
            (load("d", "dit", os.path.join(files.dir, "missing.gguf"), **cpu),
             "load_stage: cannot open model file '%s': No such file or directory"
             % os.path.join(files.dir, "missing.gguf")),
            (load("d", "dit", os.path.join(notes, "m.gguf"), **cpu),
             "load_stage: cannot open model file '%s': Not a directory" % os.path.join(notes, "m.gguf")),
            (load("d", "dit", files.dir, **cpu), "load_stage: cannot open model file '%s': Is a directory" % files.dir),
            (load("d", "dit", fifo, **cpu), "load_stage: cannot open model file '%s': not a regular file" % fifo),
            # a file that opens but holds no weights the readers know
            (load("d", "dit", notes, **cpu), "load_stage: could not read '%s'" % notes),
            (load("d", "dit", empty, **cpu), "load_stage: '%s' holds no tensor under 'model.diffusion_model.'" % empty),
            (load("d", "dit", path, ranges=[{"list": "double", "begin": 0, "end": 20, "total": 19}], **cpu),
             "load_stage: stage 'd': range 'double' is [0,20) of 19, which is not a range within the model"),
            (load("d", "dit", path, dims=[{"name": "a"}, {"name": "a"}], **cpu),
             "load_stage: stage 'd': dim 'a' is declared twice"),
            (load("d", "tr", path, **cpu), "load_stage: the 'flux2-klein' family has no token refiner, so it has no "
             "tr stage"),
            (load("d", "te", path, "idol", **cpu), "load_stage: the 'idol' family builds no te stage"),
            (load("d", "up", path, "varozi3-nano", **cpu), "load_stage: the 'varozi3-nano' family has no latent "
             "upscaler, so it has no up stage"),
            (load("d", "vae", vae, ranges=[{"list": "double", "begin": 0, "end": 1, "total": 2}], **cpu),
             "load_stage: stage 'd' is a vae, which is not carved by block; it declared a 'double' range"),
            (load("d", "avae", path, "varozi3-nano", ranges=[{"list": "audio", "begin": 0, "end": 1, "total": 2}],
                  **cpu),
             "load_stage: stage 'd' is an avae, which is not carved by block; it declared a 'audio' range"),
            # the adapters: the fibo2-edit plan needs its three lists; stand-ins name what this build lacks
            (load("d", "dit", path, "fibo2-edit", **cpu), "load_stage: stage 'd' (fibo2-edit): a fibo2 dit stage must "
             "declare the refiner, perceiver and layers lists; an omitted list is the whole list"),
            # (the varozi3-nano text stage reads its widths from a file of another family's names)
            (load("d", "te", path, "varozi3-nano", **cpu), "load_stage: stage 'd' (varozi3-nano): the weights hold "
             "no 2-D self_attn.q_proj, self_attn.k_proj and mlp.gate_proj under text_encoders.llm.model.layers.0 to "
             "read the widths from"),
            # the matte stage is built: a file without its patch embedding states no network
            (load("d", "mat", path, "idol", **cpu), "load_stage: stage 'd' (idol): the file has no "
             "model.matte.bb.patch_embed.proj.weight, which states a dimension of the network"),
            # the decoder stages are built: a gsd stage without its 'blocks' range is refused by its plan
            (load("d", "gsd", path, "idol", **cpu), "load_stage: stage 'd' (idol): an idol gsd stage declares exactly "
             "one list, 'blocks'; an omitted list is the whole list, and the front and the head are not lists"),
            # the encoder stage is built: a decoder's file is not it
            (load("d", "vae", vae, "idol", **cpu), "load_stage: stage 'd' (idol): holds no encoder "
             "(first_stage_model.encoder.conv_in.weight): IDOL's VAE stage is the encoder, quant_conv and the "
             "BatchNorm's statistics, and a file of a decoder alone is not it"),
            # the minimax-h3 audio decoder is built, and names the first anchor the file lacks
            (load("d", "avae", path, "minimax-h3", **cpu), "load_stage: stage 'd' (minimax-h3): the file holds no "
             "'dec_in_proj.weight'; MiniMax-H3's audio VAE is read by the names it is exported with, unprefixed"),
            # the ltx-2.5 audio decoder is built, and names the first anchor the file lacks
            (load("d", "avae", path, "ltx-2.5", **cpu), "load_stage: stage 'd' (ltx-2.5): the file holds no "
             "'audio_vae.decoder.conv_in.conv.weight'; LTX-2.5's audio VAE is read by the names it is exported "
             "with (audio_vae.*, vocoder.*)"),
            # the up stage is built, and names the statistics the file must carry
            (load("d", "up", path, "ltx-2.5", **cpu), "load_stage: stage 'd' (ltx-2.5): the file holds no "
             "'ltx_latent_upsampler.per_channel_statistics.mean-of-means': the upscale un-normalizes the latent "
             "with the video VAE's statistics and normalizes its output with them, so the up stage's file must "
             "carry a copy"),
            # the varozi3-nano audio decoder is built, and names the first weight the file lacks
            (load("d", "avae", path, "varozi3-nano", **cpu), "load_stage: loading weights for 'd' from '%s' failed: "
             "the stage declares 'avae.decoder.block.0.conv_t1.bias' and the file holds no such tensor" % path),
        ]
        w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        for req, want in cases:
            obj, payload = w.request(req)
            self.assertEqual(obj["_text"], error(want), req)
            self.assertEqual(payload, b"")
        self.assertEqual(w.request({"type": "unload_stage"})[0]["_text"], '{"type":"stage_unloaded","dropped":0}')
        self.assertEqual(w.close()[0], 0)
        files.tmp.cleanup()


class FakeWorkerCase(unittest.TestCase):
    """A test worker with the fake families and the mock device, per test."""

    def setUp(self):
        self.files = Files()
        self.err = tempfile.TemporaryFile()
        self.w = fc.Worker([HALDEN_TEST], env={"HALDEN_TEST_MTL": "1", "HALDEN_TEST_DEVICES": ""}, stderr=self.err)

    def tearDown(self):
        self.assertEqual(self.w.close()[0], 0)
        self.err.close()
        self.files.tmp.cleanup()


class TestWorker(FakeWorkerCase):

    def caps(self, **caps):
        self.assertEqual(self.w.request({"type": "test_fake", "caps": caps})[0]["_text"], '{"type":"test_fake"}')

    def reply(self, req):
        obj, payload = self.w.request(req)
        self.assertEqual(payload, b"")
        return obj["_text"]

    def ready(self, req):
        text = self.reply(req)
        self.assertTrue(text.startswith('{"type":"stage_ready"'), text)
        return ordered(text)

    def mtl(self, **kw):
        return json.loads(self.reply(dict(type="test_mtl", **kw)))

    def weight(self, name):
        obj, payload = self.w.request({"type": "test_weight", "name": name})
        self.assertEqual(obj["type"], "weight", name)
        return obj["dtype"], np.frombuffer(payload, dtype="<f4")

    def test_refusals_after_the_family(self):
        path = self.files.one()
        te = self.files.gguf("te", [("text_encoders.llm.w", np.ones(4, np.float32))])
        vae = self.files.gguf("vae", [("decoder.w", np.ones(4, np.float32))])
        pre = "load_stage: stage 'd' (flux2-klein): "
        cases = [
            ({}, load("d", "dit", path, visionTower=True),
             pre + "visionTower belongs to a text-encoder stage, and this is a dit"),
            ({}, load("d", "te", te, visionTower=True), pre + "visionTower has no vision tower to build"),
            ({"visionTowerBuildable": True, "visionTowerFound": False}, load("d", "te", te, visionTower=True),
             "load_stage: stage 'd' (flux2-klein) was asked for a vision tower and '%s' holds none under "
             "'text_encoders.llm.visual.'" % te),
            ({"refuse": "read_file_metadata", "reason": "no metadata"}, load("d", "dit", path), pre + "no metadata"),
            ({"refuse": "plan", "reason": "blocks 0..8 of 36 hold no final layer"}, load("d", "dit", path),
             pre + "blocks 0..8 of 36 hold no final layer"),
            ({"refuse": "check_weights", "reason": "a weight is missing"}, load("d", "te", te),
             pre + "a weight is missing"),
            ({"refuse": "check_weights", "reason": "bad vae"}, load("d", "vae", vae), pre + "bad vae"),
            ({"plannedBytes": 8912896}, load("d", "dit", path, vramReserveBytes=3 * MIB),
             "load_stage: stage 'd' needs 8.5 MB of weights plus 3.0 MB reserved, and the device reports 10.0 MB "
             "free (fresh reading)"),
            # planned + reserve saturates instead of wrapping to 1 MiB
            ({"plannedBytesText": str((1 << 64) - MIB)}, load("d", "dit", path, vramReserveBytes=2 * MIB),
             "load_stage: stage 'd' needs 17592186044415.0 MB of weights plus 2.0 MB reserved, and the device "
             "reports 10.0 MB free (fresh reading)"),
            ({}, load("d", "dit", path, vramReserveBytes=-1), "load_stage: vramReserveBytes is a byte count"),
            ({}, load("d", "dit", path, offloadParamsToCpu=True),
             "load_stage: offloadParamsToCpu is not supported for a stage; its weights are resident on the compute "
             "device, which is what it was admitted against"),
            ({}, load("d", "dit", path, attentionChunkBytes=-1),
             "load_stage: attentionChunkBytes and maxTensorBytes are byte counts"),
            ({}, load("d", "dit", path, maxTensorBytes=-1),
             "load_stage: attentionChunkBytes and maxTensorBytes are byte counts"),
            ({"hopExtraRows": 5}, load("d", "dit", path),
             "load_stage: the 'flux2-klein' denoiser packs 5 extra rows into a hop but the family row declares 16; "
             "the two must agree"),
            ({"scaleFactor": 8}, load("d", "vae", vae),
             "load_stage: the VAE reports scale factor 8 but the 'flux2-klein' family row declares 16; the two must "
             "agree"),
            ({"throwIn": "build", "reason": "out of blocks"}, load("d", "dit", path),
             "load_stage: C++ exception: out of blocks"),
            ({}, load("d", "te", te, "idol"), "load_stage: the 'idol' family builds no te stage"),
        ]
        self.mtl(freeBytes=10 * MIB)
        for caps, req, want in cases:
            self.caps(**caps)
            self.assertEqual(self.reply(req), error(want), (caps, req))
            # nothing was left behind: no stage, no backend reference
            self.assertEqual(self.mtl(), {"type": "mtl", "backendRefs": 0, "liveBackends": 0}, (caps, req))
        self.assertEqual(self.reply({"type": "unload_stage"}), '{"type":"stage_unloaded","dropped":0}')
        # requireGpu false is not admitted against the reading
        self.caps(plannedBytes=64 * MIB)
        self.ready(load("d", "dit", path, requireGpu=False))

    def test_stage_ready_member_by_member(self):
        path = self.files.one(n=8)  # 32 bytes: one aligned buffer of 32
        self.caps()
        got = self.ready(load("d\"1", "dit", path))
        stage = got.pop("stage")
        load_ms = got.pop("loadMs")
        self.assertIsInstance(load_ms, float)
        self.assertGreaterEqual(load_ms, 0.0)
        self.assertEqual(list(got.items()), [
            ("type", "stage_ready"), ("stageId", 'd"1'), ("role", "dit"), ("backend", "metal"),
            ("gpuDeviceCount", 2), ("weightsBytes", 32), ("hopExtraRows", 16), ("patchSize", 2),
            ("hiddenSize", 64), ("visionTower", False), ("flashAttn", False),
            ("attentionChunkBytes", 536870912), ("maxTensorBytes", 0), ("runStages", True),
            ("encodeStages", False), ("flowShifts", False), ("flowMap", False), ("conditionLayout", False),
            ("vaeTemporalTiles", False), ("keyframes", False), ("conv3dDirect", False), ("protocolVersion", 6)])
        self.assertEqual(list(stage.items()), [
            ("stageId", 'd"1'), ("role", "dit"), ("weightsBytes", 32), ("plannedBytes", 32),
            ("nThreads", stage["nThreads"]), ("version", "flux2-klein"), ("fake", "denoiser"),
            ("vramSource", "none"), ("peakVramSource", "none")])
        self.assertGreaterEqual(stage["nThreads"], 1)
        self.assertLessEqual(stage["nThreads"], fc.usable_cpus())

        # what the adapter says of itself, and what the role says
        self.caps(flowShifts=True, targetTimestep=True, conditionLayout=True, keyframes=True, patchSize=1,
                  hiddenSize=3072)
        got = self.ready(load("d2", "dit", self.files.one("w2", "model.diffusion_model.b2"), "qwen-image-2.1",
                              flashAttn=True, nThreads=100000))
        for key, want in [("hopExtraRows", 10), ("patchSize", 1), ("hiddenSize", 3072), ("flashAttn", True),
                          ("flowShifts", True), ("flowMap", True), ("conditionLayout", True), ("keyframes", True)]:
            self.assertEqual(got[key], want, key)
        self.assertEqual(got["stage"]["nThreads"], fc.usable_cpus())  # capped at the processors it may run

        self.caps(visionTowerBuildable=True)
        te = self.files.gguf("te", [("text_encoders.llm.w", np.ones(4, np.float32))])
        got = self.ready(load("t", "te", te, visionTower=True))
        self.assertEqual([got[k] for k in ("visionTower", "encodeStages", "runStages", "patchSize", "hiddenSize")],
                         [True, True, False, 1, 0])
        self.assertEqual(got["stage"]["fake"], "conditioner")

        vae = self.files.gguf("vae", [("decoder.w", np.ones(4, np.float32))])
        for caps, conv3d in [({"conv3d": True}, True), ({"conv3d": False}, False)]:
            self.caps(**caps)
            got = self.ready(load("v%s" % conv3d, "vae", vae, "ltx-2.5", conv3dDirect=True, convDirect=True,
                                  vaeDecodeOnly=False))
            self.assertEqual([got[k] for k in ("vaeTemporalTiles", "conv3dDirect", "encodeStages", "hopExtraRows")],
                             [True, conv3d, False, 0])
            self.assertNotIn("fake", got["stage"])
            calls = json.loads(self.reply({"type": "test_fake_calls"}))["calls"]
            self.assertIn("autoencoder.decode_only false", calls)
            self.assertIn("autoencoder.conv2d on", calls)
            self.assertIn("autoencoder.conv3d on", calls)

    def test_attention_budget(self):
        path = self.files.one()
        cases = [
            ({}, 536870912, 0),
            ({"attentionChunkBytes": 1}, 16777216, 0),
            ({"attentionChunkBytes": 16777216}, 16777216, 0),
            ({"attentionChunkBytes": 33554433}, 33554433, 0),
            ({"attentionChunkBytes": 8 << 30}, 4294967296, 0),
            ({"maxTensorBytes": 1000000}, 1000000, 1000000),
            ({"attentionChunkBytes": 1, "maxTensorBytes": 1000000}, 1000000, 1000000),
            ({"maxTensorBytes": 8 << 30}, 536870912, 8 << 30),
        ]
        for i, (req, chunk, tmax) in enumerate(cases):
            self.caps()
            got = self.ready(load("d%d" % i, "dit", path, **req))
            self.assertEqual((got["attentionChunkBytes"], got["maxTensorBytes"]), (chunk, tmax), req)
            calls = json.loads(self.reply({"type": "test_fake_calls"}))["calls"]
            self.assertIn("denoiser.budget %d %d" % (chunk, tmax), calls)
            self.reply({"type": "unload_stage", "stageId": "d%d" % i})

    def test_wtype(self):
        values = np.linspace(-1, 1, 64).astype(np.float16)
        path = self.files.gguf("h", [("model.diffusion_model.h", values)])
        for i, (extra, dtype, nbytes) in enumerate([({}, "f16", 128), ({"wtype": 45}, "f16", 128),
                                                    ({"wtype": -3}, "f16", 128), ({"wtype": 0}, "f32", 256)]):
            self.caps()
            got = self.ready(load("d%d" % i, "dit", path, **extra))
            self.assertEqual(got["weightsBytes"], nbytes, extra)
            got_dtype, got_values = self.weight("model.diffusion_model.h")
            self.assertEqual(got_dtype, dtype, extra)
            np.testing.assert_array_equal(got_values, values.astype(np.float32))
            self.reply({"type": "unload_stage", "stageId": "d%d" % i})

    def test_stages_share_one_backend(self):
        a = self.files.one("a", "model.diffusion_model.a")
        b = self.files.one("b", "model.diffusion_model.b")
        self.caps()
        self.ready(load("a", "dit", a))
        self.ready(load("b", "dit", b))
        self.assertEqual(self.mtl(), {"type": "mtl", "backendRefs": 2, "liveBackends": 1})
        self.assertEqual(self.reply(load("a", "dit", b)), error("load_stage: stage 'a' is already loaded"))
        # a load that fails once it holds the backend leaves the others working
        self.caps(hopExtraRows=3)
        self.assertEqual(self.reply(load("c", "dit", self.files.one("c", "model.diffusion_model.c"))), error(
            "load_stage: the 'flux2-klein' denoiser packs 3 extra rows into a hop but the family row declares 16; "
            "the two must agree"))
        self.assertEqual(self.mtl()["backendRefs"], 2)
        self.assertEqual(self.weight("model.diffusion_model.a")[1].tolist(), [0, 1, 2, 3])
        self.assertEqual(self.reply({"type": "unload_stage", "stageId": "a"}),
                         '{"type":"stage_unloaded","stageId":"a","dropped":1}')
        self.assertEqual(self.mtl(), {"type": "mtl", "backendRefs": 1, "liveBackends": 1})
        self.assertEqual(self.reply({"type": "unload_stage", "stageId": "a"}),
                         error("unload_stage: stage 'a' is not loaded"))
        self.assertEqual(self.reply({"type": "unload_stage", "stageId": "b"}),
                         '{"type":"stage_unloaded","stageId":"b","dropped":1}')
        self.assertEqual(self.mtl(), {"type": "mtl", "backendRefs": 0, "liveBackends": 0})
        # all at once, and "unload" of the session too
        self.caps()
        self.ready(load("a", "dit", a))
        self.ready(load("b", "dit", b))
        self.assertEqual(self.reply({"type": "unload_stage"}), '{"type":"stage_unloaded","dropped":2}')
        self.ready(load("a", "dit", a))
        self.assertEqual(self.reply({"type": "unload"}), '{"type":"unloaded"}')
        self.assertEqual(self.mtl(), {"type": "mtl", "backendRefs": 0, "liveBackends": 0})
        self.assertEqual(self.reply({"type": "unload_stage"}), '{"type":"stage_unloaded","dropped":0}')

    def test_a_device_that_fails_to_initialise_blocks_the_cpu_fall_back(self):
        path = self.files.one()
        self.caps()
        self.mtl(initFails=True)
        for extra in ({}, {"requireGpu": False}):
            self.assertEqual(self.reply(load("d", "dit", path, **extra)),
                             error("load_stage: dade_backend_dev_init failed for device MTL1"), extra)
        self.assertEqual(self.mtl(initFails=False)["backendRefs"], 0)
        self.assertEqual(self.ready(load("d", "dit", path))["backend"], "metal")
        self.err.seek(0)
        self.assertIn("stage backend: MTL0 ---", self.err.read().decode())

    def check_round_trip(self, writer, suffix):
        rng = np.random.default_rng(78)
        held = [("model.diffusion_model.double.0.w", rng.standard_normal((3, 5)).astype(np.float32)),
                ("model.diffusion_model.double.0.h", rng.standard_normal(7).astype(np.float16)),
                ("model.diffusion_model.final.b", rng.standard_normal((2, 2, 3)).astype(np.float32))]
        unheld = [("model.diffusion_model.single.0.w", rng.standard_normal(6).astype(np.float32)),
                  ("model.diffusion_model.single.1.w", rng.standard_normal(4).astype(np.float16))]
        path = os.path.join(self.files.dir, "round." + suffix)
        writer(path, held + unheld)
        self.caps(unheld=["model.diffusion_model.single."], undeclared=["model.diffusion_model.single.1.w"],
                  shapeOverride=[{"name": "model.diffusion_model.single.0.w", "shape": [2]}],
                  extraParams=[{"name": "model.diffusion_model.single.9.w", "shape": [3]}])
        got = self.ready(load("r" + suffix, "dit", path))
        for name, a in held:
            dtype, values = self.weight(name)
            self.assertEqual(dtype, "f32" if a.dtype == np.float32 else "f16", name)
            np.testing.assert_array_equal(values, a.astype(np.float32).ravel(), name)
        # declared under the unheld prefix: placed, never read
        self.assertEqual(self.weight("model.diffusion_model.single.0.w")[1].size, 2)
        declared = [a.nbytes for _, a in held] + [2 * 4, 3 * 4]
        self.assertEqual(got["weightsBytes"], sum(aligned(n) for n in declared))
        self.assertEqual(got["stage"]["plannedBytes"], sum(a.nbytes for _, a in held + unheld))
        self.reply({"type": "unload_stage"})

    def test_weights_round_trip(self):
        self.check_round_trip(write_gguf, "gguf")
        self.check_round_trip(write_safetensors, "safetensors")
        self.err.seek(0)
        log = self.err.read().decode("utf-8", "replace")
        self.assertNotIn("model.diffusion_model.single.1.w", log)  # no loader note for the undeclared one
        self.assertNotIn("wrong shape", log)

    def test_a_declared_weight_the_file_lacks_refuses_the_load(self):
        path = self.files.one("m", "model.diffusion_model.a")
        self.caps(extraParams=[{"name": "model.diffusion_model.missing.w", "shape": [4]}])
        self.assertEqual(self.reply(load("d", "dit", path)), error(
            "load_stage: loading weights for 'd' from '%s' failed: the stage declares "
            "'model.diffusion_model.missing.w' and the file holds no such tensor" % path))
        self.assertEqual(self.mtl(), {"type": "mtl", "backendRefs": 0, "liveBackends": 0})
        # a shape the file contradicts, outside the unheld prefixes: the loader
        # refuses, its last error line follows, the tensor's line is in the log
        self.caps(shapeOverride=[{"name": "model.diffusion_model.a", "shape": [3]}])
        text = json.loads(self.reply(load("d", "dit", path)))["message"]
        self.assertTrue(text.startswith("load_stage: loading weights for 'd' from '%s' failed: load tensors from "
                                        "file failed" % path), text)
        self.err.seek(0)
        self.assertIn("tensor 'model.diffusion_model.a' has wrong shape in model file '%s': got [4, 1, 1, 1], "
                      "expected [3, 1, 1, 1]" % path, self.err.read().decode())
        self.assertEqual(self.mtl(), {"type": "mtl", "backendRefs": 0, "liveBackends": 0})


class TestWorkerWithoutGpu(unittest.TestCase):
    def test_cpu_backend_when_requireGpu_is_false(self):
        files = Files()
        path = files.one()
        err = tempfile.TemporaryFile()
        w = fc.Worker([HALDEN_TEST], env={"HALDEN_TEST_MTL": "", "HALDEN_TEST_DEVICES": ""}, stderr=err)
        self.assertEqual(w.request({"type": "load_stage", "stageId": "d", "role": "dit", "modelPath": path,
                                    "version": "flux2-klein"})[0]["_text"],
                         error("load_stage: no GPU device in the dade registry; refusing a CPU-resident stage "
                               "(backend cpu)"))
        got = ordered(w.request(load("d", "dit", path, requireGpu=False))[0]["_text"])
        self.assertEqual((got["type"], got["backend"], got["gpuDeviceCount"]), ("stage_ready", "cpu", 0))
        self.assertEqual((got["stage"]["vramSource"], got["stage"]["peakVramSource"]), ("none", "none"))
        self.assertEqual(w.request({"type": "test_weight", "name": "model.diffusion_model.blocks.0.w"})[1],
                         struct.pack("<4f", 0, 1, 2, 3))
        self.assertEqual(w.close()[0], 0)
        err.seek(0)
        self.assertRegex(err.read().decode(), r"stage backend: \S+ \(no GPU device; requireGpu was false\) ---")
        err.close()
        files.tmp.cleanup()


if __name__ == "__main__":
    HALDEN, HALDEN_TEST = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
