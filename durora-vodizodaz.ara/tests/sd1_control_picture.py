"""An SD 1.x picture that follows a control image, through the library: the
tiny SD 1.x set with the tiny control network of its UNet (width 32,
"sd1-control.safetensors" through control_net_path), the Canny edge map of
a drawn square (64 x 64, made by the request's image preprocessing), control
strength 0.9, seed 42, 4 euler steps, guidance 5. The picture equals the
numpy pipeline (reference/sd1_pipeline_reference.py with the numpy control
network reading the same file, on the edge map of reference/canny_ref.py)
within 2 levels per sample and 0.25 on average, and differs from the
picture without the network in at least 10% of its samples; at strength 0
the network changes nothing, to the byte.

usage: sd1_control_picture.py SD1_GENERATE SD1_DIR MERGES WORK_DIR
"""

import os
import subprocess
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "reference"))
sys.path.insert(0, HERE)

import canny_ref  # noqa: E402
import sd1_picture  # noqa: E402

GENERATE = SD1_DIR = MERGES = WORK = None
ARGS = ["a red fox", "blurry", "42", "4", "5", "euler", "64", "64"]


def path(name):
    return os.path.join(WORK, "sd1-control-" + name)


class Sd1ControlPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        square = np.zeros((64, 64, 3), dtype=np.uint8)
        square[16:48, 16:48, :] = 255
        square.tofile(path("square.bin"))
        edges, uncertain = canny_ref.canny(square, 0.08, 0.08, 0.8, 1.0, False)
        assert not uncertain.any()
        edges.tofile(path("edges.bin"))
        cls.edge_share = float(np.mean(edges[:, :, 0] > 0))
        ckpt = os.path.join(SD1_DIR, "sd1.safetensors")
        control = os.path.join(SD1_DIR, "sd1-control.safetensors")
        subprocess.run([sys.executable, os.path.join(HERE, "reference", "sd1_pipeline_reference.py"), ckpt, MERGES]
                       + ARGS + [path("reference.bin"), "--control", control, path("edges.bin"), "0.9"], check=True, timeout=280)

        def generate(out, strength, network):
            options = ["--control", path("square.bin"), strength] + (["--control-net", network] if network else [])
            run = subprocess.run([GENERATE] + options + [ckpt] + ARGS + [path(out)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
            if run.returncode != 0 or "image 64 64 3" not in run.stdout.split("\n"):
                raise AssertionError(run.stderr)
            return np.fromfile(path(out), dtype=np.uint8).astype(np.int32)

        cls.controlled = generate("library.bin", "0.9", control)
        cls.zero = generate("zero.bin", "0", control)
        cls.plain = generate("plain.bin", "0.9", "")
        cls.reference = np.fromfile(path("reference.bin"), dtype=np.uint8).astype(np.int32)

    def test_edge_map_of_the_square(self):
        # the square's outline, not its area: a few percent of the pixels
        self.assertGreater(self.edge_share, 0.02)
        self.assertLess(self.edge_share, 0.2)

    def test_equals_numpy(self):
        sd1_picture.check_picture(self, self.controlled, self.reference)

    def test_network_steers_the_picture(self):
        self.assertGreaterEqual(np.mean(np.abs(self.controlled - self.plain) > 2), 0.10)

    def test_strength_zero_is_the_plain_picture(self):
        self.assertTrue(np.array_equal(self.zero, self.plain))


if __name__ == "__main__":
    GENERATE, SD1_DIR, MERGES, WORK = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=1)
