"""SenseNova U1.5 through the library: the fixture writer's "sensenova" set
(one file whose names lie at the root: hidden 256, heads of 128, two
layers of each weight set, a patch embedding of 64 channels, every Qwen2
and SenseNova id a row) as new_dv_ctx's model_path loads as "SenseNova
U1.5", and a 64 x 64 generate_image with seed 7, 4 euler steps and cfg 4
reports sampling progress for steps 0 to 4 of 4 and returns the picture
of the numpy pipeline (reference/sensenova_pipeline_reference.py: the
chat query and the SenseNova tokenizer, the Philox pixel noise and its
scale, the family's schedule, the numpy denoiser run jointly over prompt
and image tokens without a cache, guidance, euler and the byte rule)
within 2 levels per sample and 0.25 on average. The reference picture
spans at least 64 levels with under 5% of its samples at 0 or 255, so the
comparison can fail. Another negative prompt gives another picture: the
unconditional prefix is computed and used. scripts/halden-demo --family
sensenova writes the same picture. Over frames the file cannot be named:
"load" has no whole-checkpoint member, and a "load" naming it as
"modelPath" is refused with today's text.

usage: sensenova_picture.py GENERATE SET_DIR TOKENIZER_DATA_DIR HALDEN DEMO BUILD_DIR WORK_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc

GENERATE = SET_DIR = DATA_DIR = HALDEN = DEMO = BUILD_DIR = WORK = None
HERE = os.path.dirname(os.path.abspath(__file__))
SEED, STEPS, CFG, SIZE = "7", "4", "4", "64"
PROMPT = "a lighthouse at dusk"


def reference(prompt, negative, out):
    subprocess.run([sys.executable, os.path.join(HERE, "reference", "sensenova_pipeline_reference.py"), SET_DIR,
                    DATA_DIR, prompt, negative, SEED, STEPS, CFG, SIZE, SIZE, out], check=True, timeout=240)
    return np.fromfile(out, dtype=np.uint8).astype(np.int32)


def library(prompt, negative, out):
    run = subprocess.run([GENERATE, os.path.join(SET_DIR, "sensenova.safetensors"), prompt, negative, SEED, STEPS,
                          CFG, "euler", SIZE, SIZE, out],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    return run, np.fromfile(out, dtype=np.uint8).astype(np.int32) if run.returncode == 0 else None


class SenseNovaPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.call, cls.lib = library(PROMPT, "", os.path.join(WORK, "sensenova-library.bin"))
        cls.ref = reference(PROMPT, "", os.path.join(WORK, "sensenova-reference.bin"))

    def test_loads_as_sensenova_and_reports_the_steps(self):
        self.assertEqual(self.call.returncode, 0, self.call.stderr)
        lines = self.call.stdout.split("\n")
        self.assertIn("version SenseNova U1.5", lines)
        self.assertIn("image 64 64 3", lines)
        sampling = [l for l in lines if l.startswith("progress ") and l.endswith(" 4")]
        self.assertEqual(sampling, ["progress %d 4" % i for i in range(5)])

    def test_the_picture_of_the_numpy_pipeline(self):
        self.assertIsNotNone(self.lib, self.call.stderr)
        self.assertEqual(self.lib.size, 64 * 64 * 3)
        self.assertEqual(self.ref.size, self.lib.size)
        self.assertGreaterEqual(len(np.unique(self.ref)), 64)
        self.assertLess(np.mean((self.ref == 0) | (self.ref == 255)), 0.05)
        diff = np.abs(self.lib - self.ref)
        self.assertLessEqual(diff.max(), 2)
        self.assertLessEqual(diff.mean(), 0.25)

    def test_the_negative_prompt_reaches_the_picture(self):
        run, other = library(PROMPT, "fog", os.path.join(WORK, "sensenova-library-other.bin"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertGreater(np.abs(other - self.lib).max(), 8)

    def test_the_demo_writes_the_same_picture(self):
        with tempfile.TemporaryDirectory() as out:
            env = dict(os.environ, HALDEN_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR)
            r = subprocess.run([DEMO, "--family", "sensenova", PROMPT, out], env=env, capture_output=True, text=True,
                               timeout=240)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.splitlines()[0], "halden-demo: writing the tiny sensenova set")
            self.assertEqual(r.stdout.splitlines()[:5], ["sampling %d/4" % i for i in range(5)])
            png = os.path.join(out, "halden-demo.png")
            self.assertEqual(r.stdout.splitlines()[-2:], ["%s %d" % (png, os.path.getsize(png)), "outputs in " + out])
            self.assertEqual(sorted(os.listdir(out)), ["halden-demo.png", "halden-demo.rgb"])
            with open(os.path.join(out, "halden-demo.rgb"), "rb") as f:
                self.assertEqual(np.frombuffer(f.read(), np.uint8).astype(np.int32).tolist(), self.lib.tolist())

    def test_over_frames_the_file_cannot_be_named(self):
        w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        try:
            _, reply, _ = w.call({"type": "load", "modelPath": os.path.join(SET_DIR, "sensenova.safetensors"),
                                  "requireGpu": False})
        finally:
            w.close()
        self.assertEqual(reply["type"], "error", reply["_text"])
        self.assertEqual(reply["message"], "load: diffusionModelPath is required")


if __name__ == "__main__":
    GENERATE, SET_DIR, DATA_DIR, HALDEN, DEMO, BUILD_DIR, WORK = sys.argv[1:8]
    unittest.main(argv=sys.argv[:1], verbosity=1)
