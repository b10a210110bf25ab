"""The staged Flux.2 klein road returns a picture: the frame client's host
loop drives the real halden on the fixture writer's "flux2-klein" set
("requireGpu": false) and its picture equals the numpy chain's.

The stages: the whole tiny text encoder ("te"), the whole tiny transformer
("dit") and the decode-only KL autoencoder ("vae"). The host loop encodes
the prompt, draws a seeded standard-normal latent [8, 8, 128, 1], runs one
"run_stage" per sigma of a 4-step "flux2" schedule and decodes the latent
into a 128 x 128 picture. The numpy chain (tests/reference/flux2_chain.py:
the numpy Flux, the host's Euler loop, the numpy KL decoder and the byte
rule) starts from the same latent and the numpy prompt context of the text
encoder's own test (halden_llm_stages.numpy_chain, over the layer-range
files of "llm-flux2-klein"). Every step's velocity equals the chain's
within 1e-3 of its scale, so a mismatch names its step, and the picture is
within 2 levels per sample and 0.25 on average; the reference picture
spans at least 64 levels with under 5% of its samples at 0 or 255, so the
comparison can fail. The same seed gives the same bytes (the demo's
picture, made in another process), another seed another picture; progress frames arrive before each reply and are told
apart from it. In the same process the context feeds the transformer cut
into three stages, equal to the whole stage within 1e-5. The demo command
writes a PNG that the separate PNG reader reads back into the reply's
bytes, and a missing stage file ends it with the worker's message and a
non-zero status.

usage: halden_flux2_picture.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR DEMO BUILD_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import flux2_chain  # on PYTHONPATH: tests/reference
import frame_client as fc
import halden_flux_stages  # on PYTHONPATH: this folder
import halden_llm_stages
import png_reader

HALDEN = WRITER = DATA_DIR = DEMO = BUILD_DIR = None
PROMPT = halden_llm_stages.PROMPT
LATENT = 8
SEED = 7

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..",
                                "scripts"))
import flux2_stage_demo  # noqa: E402  the demo's host side



class Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        subprocess.run([WRITER, "flux2-klein", cls.dir], check=True, stdout=subprocess.DEVNULL)
        # the numpy context over the text encoder's layer-range files (written
        # once for this test and halden_llm_stages under CTest); "flux2-klein"
        # holds the whole encoder the "te" stage loads
        halden_llm_stages.DATA_DIR = DATA_DIR
        _, cls.context = halden_llm_stages.klein_set(WRITER, cls.dir)  # (512, 192)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = flux2_stage_demo.load_stages(cls.w, cls.dir)
        cls.frames = []
        cls.first = fc.flux2_stage_picture(cls.w, "te", "dit", "vae", PROMPT, LATENT, LATENT, SEED,
                                           on_frame=cls.frames.append)
        cls.chain = flux2_chain.Chain(os.path.join(cls.dir, "flux2-klein-dit.safetensors"),
                                      os.path.join(cls.dir, "flux2-klein-vae.safetensors"))
        start = np.asarray(cls.first["latent"], np.float64).reshape(128, LATENT, LATENT)
        cls.latent, cls.velocities = cls.chain.euler(start, cls.context, 4)
        cls.reference = cls.chain.decode(cls.latent)  # (128, 128, 3)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_every_stage_is_ready_on_the_cpu(self):
        self.assertEqual([(r["type"], r["stageId"], r["role"], r["backend"]) for r in self.ready],
                         [("stage_ready", "te", "te", "cpu"), ("stage_ready", "dit", "dit", "cpu"),
                          ("stage_ready", "vae", "vae", "cpu")])
        self.assertEqual((self.ready[1]["hopExtraRows"], self.ready[1]["hiddenSize"]), (16, 256))

    def test_the_reference_picture_is_neither_flat_nor_saturated(self):
        ref = self.reference.astype(np.int64)
        self.assertEqual(ref.shape, (128, 128, 3))
        self.assertGreaterEqual(int(ref.max() - ref.min()), 64)
        self.assertLess(float(np.mean((ref == 0) | (ref == 255))), 0.05)

    def test_context_and_every_step_equal_the_chain(self):
        values, n_txt = self.first["context"]
        self.assertEqual(n_txt, 512)
        ctx = np.asarray(values, np.float64).reshape(512, 192)
        scale = float(np.abs(self.context).max())
        self.assertLess(float(np.abs(ctx - self.context).max()), 1e-4 * scale)
        self.assertEqual(self.first["sigmas"], flux2_chain.sigmas(4, LATENT * LATENT))
        for i, (got, want) in enumerate(zip(self.first["velocities"], self.velocities)):
            with self.subTest(step=i):
                got = np.asarray(got, np.float64).reshape(want.shape)
                scale = float(np.abs(want).max())
                self.assertGreater(scale, 0.1)
                self.assertLess(float(np.abs(got - want).max()), 1e-3 * scale, "step %d" % i)

    def test_the_picture_equals_the_chain(self):
        p = self.first
        self.assertEqual((p["width"], p["height"], p["channels"]), (128, 128, 3))
        got = np.frombuffer(p["pixels"], np.uint8).reshape(128, 128, 3).astype(np.int64)
        diff = np.abs(got - self.reference.astype(np.int64))
        self.assertLessEqual(int(diff.max()), 2)
        self.assertLess(float(diff.mean()), 0.25)

    def test_another_seed_gives_another_picture(self):
        # the same seed again is the demo's picture, from another process
        other = fc.flux2_stage_picture(self.w, "te", "dit", "vae", PROMPT, LATENT, LATENT, SEED + 1)
        a = np.frombuffer(other["pixels"], np.uint8).astype(np.int64)
        b = np.frombuffer(self.first["pixels"], np.uint8).astype(np.int64)
        self.assertGreater(float(np.mean(np.abs(a - b))), 4.0)

    def test_progress_frames_come_before_each_reply(self):
        # the frames of the six calls in their order: each call's progress
        # (one opening frame, tile frames of the decode) and then its reply
        calls, current = [], []
        for f in self.frames:
            current.append(f)
            if f["type"] != "progress":
                calls.append(current)
                current = []
        self.assertEqual(current, [])
        self.assertEqual([c[-1]["type"] for c in calls], ["stage_result"] * 6)
        self.assertEqual([c[-1]["name"] for c in calls], ["context"] + ["velocity"] * 4 + ["image"])
        for c, phase in zip(calls, ["text_encode"] + ["sample"] * 4 + ["vae_decode"]):
            self.assertGreaterEqual(len(c), 2)
            self.assertEqual({f["type"] for f in c[:-1]}, {"progress"})
            self.assertEqual({f["phase"] for f in c[:-1]}, {phase})
            self.assertNotIn("shape" if phase == "vae_decode" else "width", c[-1])
        self.assertEqual([c[0]["step"] for c in calls[1:5]], [0, 1, 2, 3])

    def test_the_context_feeds_three_transformer_stages(self):
        values, n_txt = self.first["context"]
        path = os.path.join(self.dir, "flux2-klein-dit.safetensors")
        for sid, double, single, owns in halden_flux_stages.STAGES:
            obj, _ = self.w.request(halden_flux_stages.load_request(sid, path, double, single, owns))
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
        x = self.first["latent"]
        n = len(x)
        geometry = {"latentW": LATENT, "latentH": LATENT, "nTxt": n_txt, "timestep": self.first["sigmas"][0]}
        inputs = [{"name": "x", "shape": [LATENT, LATENT, 128, 1], "byteOffset": 0},
                  {"name": "context", "shape": [192, n_txt], "byteOffset": 4 * n}]
        _, obj, payload = self.w.call(dict(geometry, type="run_stages",
                                           stages=[{"stageId": "s0", "inputs": inputs}, {"stageId": "s1"},
                                                   {"stageId": "s2"}]),
                                      fc.pack_f32(x) + fc.pack_f32(values))
        self.assertEqual((obj["type"], obj["name"], obj["hopExtraRows"]), ("stage_result", "velocity", 16),
                         obj["_text"])
        got = np.frombuffer(payload, "<f4").astype(np.float64)
        want = np.asarray(self.first["velocities"][0], np.float64)
        self.assertLess(float(np.abs(got - want).max()), 1e-5 * float(np.abs(want).max()))
        for sid, _, _, _ in halden_flux_stages.STAGES:
            self.w.request({"type": "unload_stage", "stageId": sid})

    def demo(self, out_dir, *extra, stage_dir=None):
        env = dict(os.environ, FLUX2_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR)
        if stage_dir is None:
            return subprocess.run([DEMO, PROMPT, os.path.join(out_dir, "fox.png"), "--seed", str(SEED)] + list(extra),
                                  env=env, capture_output=True, text=True, timeout=120)
        return subprocess.run([sys.executable, flux2_stage_demo.__file__, "--halden", HALDEN, "--set-dir", stage_dir,
                               "--into", out_dir, PROMPT, os.path.join(out_dir, "fox.png")] + list(extra),
                              capture_output=True, text=True, timeout=120)

    def test_the_demo_writes_the_reply_as_a_png(self):
        with tempfile.TemporaryDirectory() as out:
            r = self.demo(out)
            self.assertEqual(r.returncode, 0, r.stderr)
            path = os.path.join(out, "fox.png")
            # the positional file the page shows; its folder holds the outputs
            self.assertEqual(r.stdout, "%s %d\noutputs in %s\n" % (path, os.path.getsize(path), out))
            self.assertEqual(os.listdir(out), ["fox.png"])
            # each request told on standard error as it goes
            self.assertEqual(r.stderr.splitlines(), ["flux2-stage-demo: " + line for line in [
                "writing the tiny flux2-klein set",
                "loading stage te (te) from llm-flux2-klein.safetensors",
                "loading stage dit (dit) from flux2-klein-dit.safetensors",
                "loading stage vae (vae) from flux2-klein-vae.safetensors",
                "encoding the prompt on te"] + ["denoising step %d/4 on dit" % i for i in range(1, 5)] + [
                "decoding the picture on vae"]])
            w, h, c, pixels = png_reader.read(path)
            self.assertEqual((w, h, c), (128, 128, 3))
            self.assertEqual(pixels, self.first["pixels"])

    def test_a_missing_stage_file_ends_the_host_with_its_message(self):
        with tempfile.TemporaryDirectory() as empty:
            r = self.demo(empty, stage_dir=empty)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.splitlines()[-1], "flux2-stage-demo: load_stage: cannot open model file '%s': "
                             "No such file or directory" % os.path.join(empty, "llm-flux2-klein.safetensors"))
            self.assertEqual(os.listdir(empty), [])


if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR, DEMO, BUILD_DIR = sys.argv[1:6]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
