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
import unittest

import numpy as np

import library_picture as lp  # beside this file: the checks the library-road picture tests share

GENERATE = SET_DIR = DATA_DIR = HALDEN = DEMO = BUILD_DIR = WORK = None
HERE = os.path.dirname(os.path.abspath(__file__))
SEED, STEPS, CFG, SIZE = "7", "4", "4", "64"
PROMPT = "a lighthouse at dusk"


def checkpoint():
    return os.path.join(SET_DIR, "sensenova.safetensors")


def reference(prompt, negative, out):
    subprocess.run([sys.executable, os.path.join(HERE, "reference", "sensenova_pipeline_reference.py"), SET_DIR,
                    DATA_DIR, prompt, negative, SEED, STEPS, CFG, SIZE, SIZE, out], check=True, timeout=240)
    return np.fromfile(out, dtype=np.uint8).astype(np.int32)


def library(prompt, negative, out):
    return lp.generate(GENERATE, checkpoint(), prompt, negative, SEED, STEPS, CFG, SIZE, out)


class SenseNovaPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.call, cls.lib = library(PROMPT, "", os.path.join(WORK, "sensenova-library.bin"))
        cls.ref = reference(PROMPT, "", os.path.join(WORK, "sensenova-reference.bin"))

    def test_loads_as_sensenova_and_reports_the_steps(self):
        lp.check_version_and_steps(self, self.call, "SenseNova U1.5")

    def test_the_picture_of_the_numpy_pipeline(self):
        lp.check_picture(self, self.call, self.lib, self.ref, 0.05)

    def test_the_negative_prompt_reaches_the_picture(self):
        run, other = library(PROMPT, "fog", os.path.join(WORK, "sensenova-library-other.bin"))
        lp.check_other_picture(self, run, other, self.lib)

    def test_the_demo_writes_the_same_picture(self):
        lp.check_demo(self, DEMO, BUILD_DIR, "sensenova", [PROMPT], self.lib)

    def test_over_frames_the_file_cannot_be_named(self):
        lp.check_frames_refuse_the_checkpoint(self, HALDEN, checkpoint())


if __name__ == "__main__":
    GENERATE, SET_DIR, DATA_DIR, HALDEN, DEMO, BUILD_DIR, WORK = sys.argv[1:8]
    unittest.main(argv=sys.argv[:1], verbosity=1)
