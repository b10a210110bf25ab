"""The README's main job: scripts/halden-demo "<prompt>" OUT_DIR (the
programs already built, as the test command leaves them) writes the tiny
Z-Image set with the fixture writer, drives the real halden through the
frame client (load, generate with prompt, seed and size, progress frames,
the image reply) and writes a PNG, with the reply's payload beside it. The
separate standard-library PNG reader reads the PNG back into exactly the
payload's bytes, and they equal the numpy pipeline's picture
(z_image_pipeline_reference.py, over this run's copy of the same set)
within 2 levels per sample and 0.25 on average. A host that cannot load
the set ends with the worker's message, a non-zero status and no PNG; the
hub road (--hub sd15) without the hub says so, with status 3 and no PNG.

usage: halden_main_job_demo.py DEMO BUILD_DIR HALDEN SET_DIR TOKENIZER_DATA_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import png_reader  # on PYTHONPATH: tests/reference

DEMO = BUILD_DIR = HALDEN = SET_DIR = DATA_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..", "..", "..")
PIPELINE = os.path.join(ROOT, "durora-vodizodaz.ara", "tests", "reference", "z_image_pipeline_reference.py")
PROMPT, SEED = "a lighthouse at dusk", 7


class MainJobDemo(unittest.TestCase):
    def test_the_demo_writes_the_picture_of_the_numpy_pipeline(self):
        with tempfile.TemporaryDirectory() as out:
            env = dict(os.environ, HALDEN_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR, HALDEN_DEMO_SEED=str(SEED))
            r = subprocess.run([DEMO, PROMPT, out], env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            png = os.path.join(out, "halden-demo.png")
            lines = r.stdout.split("\n")
            self.assertEqual(lines[:7], ["sample %d/4" % i for i in range(5)] + ["vae_decode 0/1", "vae_decode 1/1"])
            self.assertEqual(lines[7:], ["%s %d" % (png, os.path.getsize(png)), ""])
            w, h, c, pixels = png_reader.read(png)
            self.assertEqual((w, h, c), (64, 64, 3))
            with open(os.path.join(out, "halden-demo.rgb"), "rb") as f:
                payload = f.read()
            self.assertEqual(pixels, payload)

            ref_path = os.path.join(out, "reference.bin")
            subprocess.run([sys.executable, PIPELINE, SET_DIR, DATA_DIR, PROMPT, "", str(SEED), "4", "4", "64", "64",
                            ref_path], check=True, timeout=120)
            ref = np.fromfile(ref_path, dtype=np.uint8).astype(np.int64)
            self.assertGreaterEqual(len(np.unique(ref)), 64)
            self.assertLess(float(np.mean((ref == 0) | (ref == 255))), 0.05)
            diff = np.abs(np.frombuffer(pixels, dtype=np.uint8).astype(np.int64) - ref)
            self.assertLessEqual(int(diff.max()), 2)
            self.assertLessEqual(float(diff.mean()), 0.25)

    def test_a_set_that_cannot_load_ends_the_host_with_the_message(self):
        host = os.path.join(ROOT, "scripts", "halden_demo.py")
        with tempfile.TemporaryDirectory() as empty:
            r = subprocess.run([sys.executable, host, HALDEN, empty, PROMPT, empty], capture_output=True, text=True,
                               timeout=120)
            self.assertNotEqual(r.returncode, 0)
            self.assertTrue(r.stderr.startswith("halden-demo: load: "), r.stderr)
            self.assertFalse(os.path.exists(os.path.join(empty, "halden-demo.png")))

    def test_usage(self):
        r = subprocess.run([DEMO], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, 'usage: scripts/halden-demo [--hub sd15 [--lora FILE[:MULT]]...] "<prompt>" [OUT_DIR]\n')
        r = subprocess.run([DEMO, "--hub", "sdxl", PROMPT], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "halden-demo: --hub knows the model sd15, not 'sdxl'\n")
        r = subprocess.run([DEMO, "--lora", "x.safetensors", PROMPT], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, 'halden-demo: --lora needs the library road (--hub sd15): over frames "generate" '
                                   'has no LoRA member\n')

    def test_the_hub_road_says_when_the_hub_does_not_serve_the_checkpoint(self):
        with tempfile.TemporaryDirectory() as out:
            env = dict(os.environ, HALDEN_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR, RUNTIME_NO_HUB="1")
            env.pop("HALDEN_SD15_CHECKPOINT", None)
            r = subprocess.run([DEMO, "--hub", "sd15", PROMPT, out], env=env, capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertEqual(r.stderr, "halden-demo: the model hub does not serve stable-diffusion-v1-5/"
                             "stable-diffusion-v1-5/v1-5-pruned-emaonly.safetensors here: RUNTIME_NO_HUB=1\n")
            self.assertFalse(os.path.exists(os.path.join(out, "halden-demo.png")))


if __name__ == "__main__":
    DEMO, BUILD_DIR, HALDEN, SET_DIR, DATA_DIR = sys.argv[1:6]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
