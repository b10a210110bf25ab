"""Krea 2 makes a picture over frames, on the fixture writer's tiny
"krea2" set ("requireGpu": false): the transformer at heads of 16 (the
narrowest its rotary axes admit) with one block of each kind, the 36-layer
Qwen3-VL text encoder with its vision tower, the 16-channel WAN
autoencoder, loaded with "load"; a 64 x 64 "generate" (seed 7, 4 steps,
cfg 4) sends progress frames and a "result" whose bytes equal the numpy
pipeline's (krea2_pipeline_reference.py: tokenizer, text encoder,
transformer, schedule, guidance, Euler and the WAN decoder composed from
the component references) within 2 levels per sample and 0.1 on average
(another prompt moves the picture by 0.4 on average); the reference
picture spans at least 64 levels with under 10% of its samples at 0 or
255, so the comparison can fail. A reference picture sent with the
prompt (the edit road: the vision tower, the autoencoder's encoder, the
reference tokens) gives a picture of its own.

scripts/halden-demo --family krea2 writes the set, drives the same road
and writes a PNG whose bytes are the numpy pipeline's picture.

usage: halden_krea2_picture.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR DEMO BUILD_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import png_reader

HALDEN = WRITER = DATA_DIR = DEMO = BUILD_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
PIPELINE = os.path.join(HERE, "..", "..", "..", "..", "..", "durora-vodizodaz.ara", "tests", "reference",
                        "krea2_pipeline_reference.py")
PROMPT, SEED, SIZE, STEPS, CFG = "a lighthouse at dusk", 7, 64, 4, 4.0
FILES = {"diffusionModelPath": "krea2-diffusion-model.safetensors", "llmPath": "krea2-llm.safetensors",
         "vaePath": "krea2-vae.safetensors"}


def levels(a, b):
    d = np.abs(np.frombuffer(a, np.uint8).astype(np.int64) - np.frombuffer(b, np.uint8).astype(np.int64))
    return int(d.max()), float(d.mean())


class Krea2Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        subprocess.run([WRITER, "krea2", cls.dir], check=True, stdout=subprocess.DEVNULL)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        path = os.path.join(cls.dir, "reference.rgb")
        subprocess.run([sys.executable, PIPELINE, cls.dir, DATA_DIR, PROMPT, "", str(SEED), str(STEPS), str(CFG),
                        str(SIZE), str(SIZE), path], check=True, timeout=240)
        with open(path, "rb") as f:
            cls.reference = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_the_classic_road_equals_the_numpy_pipeline(self):
        req = {"type": "load", "requireGpu": False}
        req.update({k: os.path.join(self.dir, v) for k, v in FILES.items()})
        _, ready, _ = self.w.call(req)
        self.assertEqual(ready["type"], "ready", ready["_text"])
        progress, reply, payload = self.w.call({"type": "generate", "prompt": PROMPT, "negativePrompt": "",
                                                "seed": SEED, "width": SIZE, "height": SIZE, "steps": STEPS,
                                                "cfgScale": CFG})
        self.assertEqual(reply["type"], "result", reply["_text"])
        self.assertEqual((reply["width"], reply["height"], reply["channels"]), (SIZE, SIZE, 3))
        self.assertEqual([(p["phase"], p["step"], p["steps"]) for p in progress if p["phase"] == "sample"],
                         [("sample", i, STEPS) for i in range(STEPS + 1)])
        ref = np.frombuffer(self.reference, np.uint8).astype(np.int64)
        self.assertGreaterEqual(int(ref.max() - ref.min()), 64)
        self.assertLess(float(np.mean((ref == 0) | (ref == 255))), 0.10)
        worst, mean = levels(payload, self.reference)
        self.assertLessEqual(worst, 2)
        self.assertLess(mean, 0.1)

    def test_a_reference_picture_reaches_the_vision_tower_and_the_transformer(self):
        # the edit road: the picture through the tower into the prompt and
        # through the autoencoder into reference tokens modulated at
        # timestep 0; it must change the picture
        req = {"type": "load", "requireGpu": False}
        req.update({k: os.path.join(self.dir, v) for k, v in FILES.items()})
        _, ready, _ = self.w.call(req)
        self.assertEqual(ready["type"], "ready", ready["_text"])
        self.assertTrue(ready["supportsRefImages"])
        picture = bytes((i * 7) % 256 for i in range(SIZE * SIZE * 3))
        _, reply, payload = self.w.call({"type": "generate", "prompt": PROMPT, "negativePrompt": "", "seed": SEED,
                                         "width": SIZE, "height": SIZE, "steps": STEPS, "cfgScale": CFG,
                                         "refImages": [{"width": SIZE, "height": SIZE, "channels": 3}]}, picture)
        self.assertEqual(reply["type"], "result", reply["_text"])
        self.assertGreater(reply["phases"]["vaeEncodeMs"], 0.0)
        self.assertEqual(len(payload), SIZE * SIZE * 3)
        self.assertGreater(levels(payload, self.reference)[0], 2)

    def test_the_demo_writes_the_numpy_pipelines_picture(self):
        with tempfile.TemporaryDirectory() as out:
            env = dict(os.environ, HALDEN_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR)
            r = subprocess.run([DEMO, "--family", "krea2", PROMPT, out, "--seed", str(SEED)], env=env,
                               capture_output=True, text=True, timeout=240)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.splitlines()[0], "halden-demo: writing the tiny krea2 set")
            png = os.path.join(out, "halden-demo.png")
            self.assertEqual(r.stdout.splitlines()[-2:], ["%s %d" % (png, os.path.getsize(png)), "outputs in " + out])
            self.assertEqual(sorted(os.listdir(out)), ["halden-demo.png", "halden-demo.rgb"])
            w, h, c, pixels = png_reader.read(png)
            self.assertEqual((w, h, c), (SIZE, SIZE, 3))
            worst, mean = levels(pixels, self.reference)
            self.assertLessEqual(worst, 2)
            self.assertLess(mean, 0.1)


if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR, DEMO, BUILD_DIR = sys.argv[1:6]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
