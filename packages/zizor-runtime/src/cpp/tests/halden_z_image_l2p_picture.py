"""Z-Image L2P generates over frames: the real worker loads the fixture
writer's tiny "z-image-l2p" set on the classic road (the pixel-space
transformer, hidden 256 as two heads of 128, one block of each kind, with
its local decoder, as "diffusionModelPath"; the Z-Image set's 36-layer
Qwen3 as "llmPath"; no "vaePath": the family has no autoencoder) and a
64 x 64 "generate" (a negative prompt, seed 7, 4 steps, cfgScale 4) sends a
"result" whose payload is the picture of the numpy pipeline
(durora-vodizodaz.ara/tests/reference/l2p_reference.py: the Z-Image road's
template, text encoder, flow schedule with shift 3, 1000 - t, separate
guided evaluations and euler, over the noisy image itself, then the byte
rule) within 2 levels per sample and 0.25 on average. The reference
picture spans at least 64 levels with under half its samples at 0 or 255
(the tiny random model leaves much of the starting noise beyond the
range), so the comparison can fail. A width that is not a multiple of 16
(72) is rounded up to whole patches by the image road (an 80 x 64
picture) and the worker serves on; scripts/halden-demo --family
z-image-l2p writes the same picture as a PNG.

usage: halden_z_image_l2p_picture.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR DEMO BUILD_DIR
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
ROOT = os.path.join(HERE, "..", "..", "..", "..", "..")
PIPELINE = os.path.join(ROOT, "durora-vodizodaz.ara", "tests", "reference", "l2p_reference.py")
PROMPT, NEGATIVE, SEED, STEPS, CFG, SIZE = "a red fox", "blurry", 7, 4, 4.0, 64

sys.path.insert(0, os.path.join(ROOT, "scripts"))
import halden_demo  # noqa: E402  the demo's host side: the load and generate requests


def numpy_picture(set_dir, prompt, negative, seed, out):
    subprocess.run([sys.executable, PIPELINE, "pipeline", set_dir, DATA_DIR, prompt, negative, str(seed), str(STEPS),
                    str(CFG), str(SIZE), str(SIZE), out], check=True, timeout=120)
    return np.fromfile(out, dtype=np.uint8).astype(np.int64)


def levels(a, b):
    d = np.abs(np.frombuffer(a, np.uint8).astype(np.int64) - np.asarray(b, dtype=np.int64))
    return int(d.max()), float(d.mean())


class ZImageL2PPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.set_dir = os.path.join(cls.tmp.name, "set")
        os.mkdir(cls.set_dir)
        subprocess.run([WRITER, "z-image-l2p", cls.set_dir], check=True, stdout=subprocess.DEVNULL, timeout=120)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = halden_demo.load(cls.w, cls.set_dir, "z-image-l2p")
        cls.progress, cls.reply, cls.payload = halden_demo.generate(cls.w, PROMPT, NEGATIVE, SEED, SIZE, SIZE, STEPS,
                                                                    CFG)
        cls.reference = numpy_picture(cls.set_dir, PROMPT, NEGATIVE, SEED, os.path.join(cls.tmp.name, "ref.bin"))

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_the_load_names_no_autoencoder(self):
        self.assertEqual(self.ready["type"], "ready")
        self.assertEqual(self.ready["backend"], "cpu")

    def test_the_result_is_a_64_by_64_picture(self):
        self.assertEqual((self.reply["width"], self.reply["height"], self.reply["channels"]), (SIZE, SIZE, 3))
        self.assertEqual(len(self.payload), SIZE * SIZE * 3)
        self.assertEqual([(p["phase"], p["step"]) for p in self.progress if p["phase"] == "sample"],
                         [("sample", i) for i in range(STEPS + 1)])

    def test_the_reference_picture_can_fail_the_comparison(self):
        ref = self.reference
        self.assertEqual(ref.size, SIZE * SIZE * 3)
        self.assertGreaterEqual(len(np.unique(ref)), 64)
        self.assertLess(float(np.mean((ref == 0) | (ref == 255))), 0.5)

    def test_the_picture_equals_the_numpy_pipeline(self):
        most, mean = levels(self.payload, self.reference)
        self.assertLessEqual(most, 2)
        self.assertLessEqual(mean, 0.25)

    def test_a_size_off_the_patches_is_rounded_up_to_whole_patches(self):
        # the image road rounds the size before the transformer sees it (the
        # runner's own refusal of such a size is held by its library test)
        _, reply, payload = self.w.call({"type": "generate", "prompt": PROMPT, "negativePrompt": NEGATIVE,
                                         "seed": SEED, "width": 72, "height": 64, "steps": 1, "cfgScale": CFG})
        self.assertEqual(reply["type"], "result", reply["_text"])
        self.assertEqual((reply["width"], reply["height"]), (80, 64))
        self.assertEqual(len(payload), 80 * 64 * 3)
        _, _, again = halden_demo.generate(self.w, PROMPT, NEGATIVE, SEED, SIZE, SIZE, STEPS, CFG)
        self.assertEqual(again, self.payload)

    def test_the_demo_writes_the_same_picture(self):
        with tempfile.TemporaryDirectory() as out:
            env = dict(os.environ, HALDEN_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR)
            r = subprocess.run([DEMO, PROMPT, out, "--family", "z-image-l2p", "--negative", NEGATIVE, "--seed",
                                str(SEED)], env=env, capture_output=True, text=True, timeout=180)
            self.assertEqual(r.returncode, 0, r.stderr)
            png = os.path.join(out, "halden-demo.png")
            self.assertEqual(r.stdout.splitlines()[-2:], ["%s %d" % (png, os.path.getsize(png)), "outputs in " + out])
            self.assertIn("halden-demo: writing the tiny z-image-l2p set\n", r.stderr)
            w, h, c, pixels = png_reader.read(png)
            self.assertEqual((w, h, c), (SIZE, SIZE, 3))
            self.assertEqual(pixels, self.payload)


if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR, DEMO, BUILD_DIR = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=1)
