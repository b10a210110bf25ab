"""SD3 through the library: the fixture writer's "sd3" set, one checkpoint
(the MMDiT of 24 joint blocks at width 192, CLIP-L at its fixed size with
CLIP-G and T5 absent, the 16-channel KL autoencoder with a decoder of
width 32) as new_dv_ctx's model_path, loads as "SD3.x", and a 64 x 64
generate_image with seed 7, 4 euler steps, cfg 4 and a negative prompt
reports sampling progress for steps 0 to 4 of 4 and returns the picture
of the numpy pipeline (reference/sd3_pipeline_reference.py: the CLIP
tokenizer, the SD3 conditioner over CLIP-L alone, the numpy MMDiT, SD3's
flow schedule, euler, the KL decoder and the byte rule) within 2 levels
per sample and 0.25 on average. The reference picture spans at least 64
levels with under 5% of its samples at 0 or 255, so the comparison can
fail; another prompt gives another picture. scripts/halden-demo --family
sd3 writes the same picture. Over frames the checkpoint cannot be named:
"load" has no whole-checkpoint member, and a "load" naming one as
"modelPath" is refused with today's text.

usage: sd3_picture.py GENERATE SET_DIR MERGES HALDEN DEMO BUILD_DIR WORK_DIR
"""

import os
import subprocess
import sys
import unittest

import numpy as np

import library_picture as lp  # beside this file: the checks the library-road picture tests share

GENERATE = SET_DIR = MERGES = HALDEN = DEMO = BUILD_DIR = WORK = None
HERE = os.path.dirname(os.path.abspath(__file__))
SEED, STEPS, CFG, SIZE, NEGATIVE = "7", "4", "4", "64", "blurry"


def checkpoint():
    return os.path.join(SET_DIR, "sd3.safetensors")


def reference(prompt, out):
    subprocess.run([sys.executable, os.path.join(HERE, "reference", "sd3_pipeline_reference.py"), SET_DIR, MERGES,
                    prompt, NEGATIVE, SEED, STEPS, CFG, SIZE, SIZE, out], check=True, timeout=240)
    return np.fromfile(out, dtype=np.uint8).astype(np.int32)


def library(prompt, out):
    return lp.generate(GENERATE, checkpoint(), prompt, NEGATIVE, SEED, STEPS, CFG, SIZE, out)


class SD3Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.call, cls.lib = library("a red fox", os.path.join(WORK, "sd3-library.bin"))
        cls.ref = reference("a red fox", os.path.join(WORK, "sd3-reference.bin"))

    def test_loads_as_sd3_and_reports_the_steps(self):
        lp.check_version_and_steps(self, self.call, "SD3.x")

    def test_the_picture_of_the_numpy_pipeline(self):
        lp.check_picture(self, self.call, self.lib, self.ref, 0.05)

    def test_the_prompt_reaches_the_picture(self):
        run, other = library("a blue boat", os.path.join(WORK, "sd3-library-other.bin"))
        lp.check_other_picture(self, run, other, self.lib)

    def test_the_demo_writes_the_same_picture(self):
        lp.check_demo(self, DEMO, BUILD_DIR, "sd3", ["a red fox", "--negative", NEGATIVE], self.lib)

    def test_over_frames_the_checkpoint_cannot_be_named(self):
        lp.check_frames_refuse_the_checkpoint(self, HALDEN, checkpoint())


if __name__ == "__main__":
    GENERATE, SET_DIR, MERGES, HALDEN, DEMO, BUILD_DIR, WORK = sys.argv[1:8]
    unittest.main(argv=sys.argv[:1], verbosity=1)
