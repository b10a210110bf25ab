"""The decisive check of the library interface: the tiny SD 1.x set loads
through new_dv_ctx with model_path, and a 64 x 64 generate_image with a
prompt, a negative prompt, seed 42, 4 steps and guidance 5, with "euler" and
with "euler_a", reports sampling progress for steps 0 to 4 of 4 and returns
the picture of the numpy pipeline (reference/sd1_pipeline_reference.py)
within 2 levels per sample and 0.25 on average. The reference picture
spans at least 64 levels with under 5% of its samples at 0 or 255, so the
comparison can fail.

usage: sd1_picture.py SD1_GENERATE SD1_DIR MERGES WORK_DIR
"""

import os
import subprocess
import sys
import unittest

import numpy as np

GENERATE = SD1_DIR = MERGES = WORK = None
HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = ["a red fox", "blurry", "42", "4", "5"]


METHODS = ["euler", "euler_a"]


def check_picture(case, lib, ref):
    """lib within 2 levels of ref per sample and 0.25 on average, ref a
    64 x 64 picture with at least 64 levels and under 5% of its samples at 0
    or 255 (so that the comparison can fail)."""
    case.assertEqual(lib.size, 64 * 64 * 3)
    case.assertEqual(ref.size, lib.size)
    case.assertGreaterEqual(len(np.unique(ref)), 64)
    case.assertLess(np.mean((ref == 0) | (ref == 255)), 0.05)
    diff = np.abs(lib - ref)
    case.assertLessEqual(diff.max(), 2)
    case.assertLessEqual(diff.mean(), 0.25)


def reference_out(method):
    return os.path.join(WORK, "sd1-%s-reference.bin" % method)


class Sd1Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # the numpy pictures of both methods in one run, which reads the
        # checkpoint and encodes the prompts once
        ckpt = os.path.join(SD1_DIR, "sd1.safetensors")
        subprocess.run([sys.executable, os.path.join(HERE, "reference", "sd1_pipeline_reference.py"), ckpt, MERGES]
                       + ARGS + [",".join(METHODS), "64", "64", ",".join(reference_out(m) for m in METHODS)],
                       check=True, timeout=240)

    def picture(self, method):
        ckpt = os.path.join(SD1_DIR, "sd1.safetensors")
        lib_out = os.path.join(WORK, "sd1-%s-library.bin" % method)
        ref_out = reference_out(method)
        run = subprocess.run([GENERATE, ckpt] + ARGS + [method, "64", "64", lib_out], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.split("\n")
        self.assertIn("image 64 64 3", lines)
        # the sampler's reports, in order, among the loader's and the tiler's
        sampling = [l for l in lines if l.startswith("progress ") and l.endswith(" 4")]
        self.assertEqual(sampling, ["progress %d 4" % i for i in range(5)])
        lib = np.fromfile(lib_out, dtype=np.uint8).astype(np.int32)
        ref = np.fromfile(ref_out, dtype=np.uint8).astype(np.int32)
        check_picture(self, lib, ref)

    def test_euler(self):
        self.picture("euler")

    def test_euler_a(self):
        self.picture("euler_a")


if __name__ == "__main__":
    GENERATE, SD1_DIR, MERGES, WORK = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=1)
