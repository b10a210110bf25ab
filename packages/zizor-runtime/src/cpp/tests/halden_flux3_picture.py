"""FLUX.3 klein makes a picture both ways over frames, on the fixture
writer's tiny sets ("requireGpu": false).

The classic road: "flux3" (transformer of hidden 256 as two heads of 128,
one block per early stack and two joint blocks, the flow map's ref_time_in;
the 32-layer Qwen3-VL text encoder of the family's template; the
32-channel KL autoencoder) loaded with "load"; a 64 x 64 "generate" (seed
7, 4 steps, cfg 4) sends progress frames and a "result" whose bytes equal
the numpy pipeline's (flux3_pipeline_reference.py: tokenizer, text
encoder, transformer, schedule, guidance, Euler and decoder composed from
the component references) within 2 levels per sample and 0.25 on average;
the reference picture spans at least 64 levels with under 5% of its samples
at 0 or 255, so the comparison can fail.

The staged road: "flux3-stages" (the same weights as stage files) loaded as
a "te" stage, two "dit" stages (the embedders, the modulation and the three
early stacks; the joint stack with the final layer) and a decode-only
"vae"; the frame client's host loop (flux3_stage_picture, one "run_stages"
over both transformer stages per step, the next sigma as the target
timestep) from the classic road's own start latent gives the classic
picture's bytes (cfg 1, one evaluation a step) within 1 level, and the two
chained stages give one whole-model stage's velocity within 1e-5.

scripts/halden-demo --family flux3 writes the set, drives the classic road
and writes a PNG whose bytes are the numpy pipeline's picture, as the
Z-Image demo's are.

usage: halden_flux3_picture.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR DEMO BUILD_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import halden_picture_kit as kit  # beside this file: the whole-model picture checks
import rng_reference  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference

HALDEN = WRITER = DATA_DIR = DEMO = BUILD_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
PIPELINE = os.path.join(HERE, "..", "..", "..", "..", "..", "durora-vodizodaz.ara", "tests", "reference",
                        "flux3_pipeline_reference.py")
PROMPT, SEED, SIZE, STEPS = "a lighthouse at dusk", 7, 64, 4
LATENT = SIZE // 16
CLASSIC = {"diffusionModelPath": "flux3-diffusion-model.safetensors", "llmPath": "flux3-llm.safetensors",
           "vaePath": "flux3-vae.safetensors"}
DIMS = [{"name": "hidden_size", "value": 256}, {"name": "context_in_dim", "value": 512},
        {"name": "channels", "value": 128}]


def lists(early, single):
    return [{"list": name, "begin": early[0], "end": early[1], "total": 1} for name in ("image", "image_cond", "txt")] + \
        [{"list": "single", "begin": single[0], "end": single[1], "total": 2}]


def dit(sid, early, single, owns):
    return (sid, "dit", "flux3-dit.safetensors", {"ranges": lists(early, single), "owns": owns, "dims": DIMS})


STAGES = [("te", "te", "llm-flux3-klein.safetensors", {}),
          dit("s0", (0, 1), (0, 0), ["embedders", "modulation"]),
          dit("s1", (0, 0), (0, 2), ["final_layer"]),
          ("vae", "vae", "flux3-vae-decoder.safetensors", {})]


class Flux3Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        for name in ("flux3", "flux3-stages"):
            subprocess.run([WRITER, name, cls.dir], check=True, stdout=subprocess.DEVNULL)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.reference = kit.numpy_picture(PIPELINE, cls.dir, DATA_DIR, PROMPT, SEED, STEPS, "4", SIZE)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def classic(self, cfg):
        kit.load(self, self.w, self.dir, CLASSIC)
        return self.w.call({"type": "generate", "prompt": PROMPT, "negativePrompt": "", "seed": SEED, "width": SIZE,
                            "height": SIZE, "steps": STEPS, "cfgScale": cfg})

    def test_the_classic_road_equals_the_numpy_pipeline(self):
        progress, reply, payload = self.classic(4.0)
        kit.check_result(self, progress, reply, payload, self.reference, SIZE, STEPS, 0.05, 0.25)

    def test_the_staged_road_gives_the_classic_picture(self):
        _, reply, classic = self.classic(1.0)
        self.assertEqual(reply["type"], "result", reply["_text"])
        ready = fc.load_stages(self.w, self.dir, "flux3-klein", STAGES)
        try:
            self.assertEqual([(r["stageId"], r["hopExtraRows"], r["hiddenSize"]) for r in ready[1:3]],
                             [("s0", 19, 256), ("s1", 19, 256)])
            start = rng_reference.philox_latent(SEED, 128, LATENT, LATENT, 1.0).reshape(-1)
            p = fc.flux3_stage_picture(self.w, "te", ["s0", "s1"], "vae", PROMPT, LATENT, LATENT, start, STEPS)
            self.assertEqual(p["sigmas"], fc.flux3_sigmas(STEPS))
            self.assertEqual((p["width"], p["height"], p["channels"]), (SIZE, SIZE, 3))
            worst, _ = kit.levels(p["pixels"], classic)
            self.assertLessEqual(worst, 1)

            # the chain of two stages against one stage holding everything
            obj, _ = self.w.request(dict(zip(("stageId", "role", "modelPath"), ("all", "dit", os.path.join(
                self.dir, "flux3-dit.safetensors"))), type="load_stage", version="flux3-klein", requireGpu=False,
                ranges=lists((0, 1), (0, 2)), owns=["embedders", "modulation", "final_layer"], dims=DIMS))
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
            values, n_txt = p["context"]
            n = len(start)
            inputs = [{"name": "x", "shape": [LATENT, LATENT, 128, 1], "byteOffset": 0},
                      {"name": "context", "shape": [512, n_txt], "byteOffset": 4 * n}]
            step = {"latentW": LATENT, "latentH": LATENT, "nTxt": n_txt, "timestep": p["sigmas"][0],
                    "targetTimestep": p["sigmas"][1]}
            payload = fc.pack_f32(p["latent"]) + fc.pack_f32(values)
            _, one, got_one = self.w.call(dict(step, type="run_stage", stageId="all", inputs=inputs), payload)
            self.assertEqual(one["name"], "velocity", one["_text"])
            want = np.frombuffer(got_one, "<f4").astype(np.float64)
            chained = np.asarray(p["velocities"][0], np.float64)
            self.assertGreater(float(np.abs(want).max()), 0.1)
            self.assertLess(float(np.abs(chained - want).max()), 1e-5 * float(np.abs(want).max()))
        finally:
            for sid in ("te", "s0", "s1", "vae", "all"):
                self.w.request({"type": "unload_stage", "stageId": sid})

    def test_the_demo_writes_the_numpy_pipelines_picture(self):
        kit.check_demo(self, DEMO, BUILD_DIR, "flux3", PROMPT, SEED, SIZE, self.reference, 0.25)

    def test_the_demo_refuses_an_unknown_family_before_any_work(self):
        r = subprocess.run([DEMO, "--family", "flux4"], env=dict(os.environ, BUILD_DIR="/nonexistent"),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        # the sets named first, then those of the families added since
        self.assertRegex(r.stderr, r"^halden-demo: --family knows the sets z-image, flux3(, [a-z0-9-]+)*, "
                                   r"not 'flux4'\n$")
        r = subprocess.run([DEMO, "--help"], env=dict(os.environ, BUILD_DIR="/nonexistent"), capture_output=True,
                           text=True, timeout=30)
        self.assertIn("--family NAME", r.stdout)
        self.assertIn("(default: z-image)", " ".join(r.stdout.split()))


if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR, DEMO, BUILD_DIR = sys.argv[1:6]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
