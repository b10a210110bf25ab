"""PixArt and MiniT2I through the library: the fixture writer's "pixart"
set (one checkpoint: the PixArt transformer of two blocks at width 64, 16
heads of 4; a two-layer T5 of width 64 under "text_encoders.t5xxl"; the
SDXL-layout KL autoencoder with a decoder of width 32) or its "minit2i"
set (one checkpoint: the MiniT2I network at width 128, heads of 64, one
text block and one double-stream block; the same T5) as new_dv_ctx's
model_path, loads as "PixArt" or "MiniT2I", and a 64 x 64 generate_image
with seed 7, 4 euler steps, cfg 4 and a negative prompt reports sampling
progress for steps 0 to 4 of 4 and returns the picture of the family's
numpy pipeline (reference/pixart_pipeline_reference.py: the T5 unigram
tokenizer over the library's vocabulary, the T5-only conditioner with its
caption mask, the numpy PixArt, the linear-beta schedule, euler, the KL
decoder and the byte rule; reference/minit2i_pipeline_reference.py: the
same tokenizer and T5 with the text mask, the numpy MiniT2I on the pixels,
its flow schedule, euler and the byte rule) within 2 levels per sample
and 0.25 on average. The reference picture spans at least 64 levels with
under 10% of its samples at 0 or 255, so the comparison can fail; another
prompt gives another picture. For PixArt, scripts/halden-demo --family
pixart writes the same picture. Over frames the checkpoint cannot be
named: "load" has no whole-checkpoint member, and a "load" naming one as
"modelPath" is refused with today's text.

usage: t5_family_picture.py FAMILY GENERATE SET_DIR DATA_DIR HALDEN DEMO BUILD_DIR WORK_DIR
"""

import os
import subprocess
import sys
import unittest

import numpy as np

import library_picture as lp  # beside this file: the checks the library-road picture tests share

FAMILY = GENERATE = SET_DIR = DATA_DIR = HALDEN = DEMO = BUILD_DIR = WORK = None
HERE = os.path.dirname(os.path.abspath(__file__))
SEED, STEPS, CFG, SIZE, NEGATIVE = "7", "4", "4", "64", "blurry"


# each family's checkpoint, the version the library reports and its pipeline
FAMILIES = {"pixart": ("pixart.safetensors", "PixArt", "pixart_pipeline_reference.py"),
            "minit2i": ("minit2i.safetensors", "MiniT2I", "minit2i_pipeline_reference.py")}


def checkpoint():
    return os.path.join(SET_DIR, FAMILIES[FAMILY][0])


def reference(prompt, out):
    subprocess.run([sys.executable, os.path.join(HERE, "reference", FAMILIES[FAMILY][2]), SET_DIR,
                    DATA_DIR, prompt, NEGATIVE, SEED, STEPS, CFG, SIZE, SIZE, out], check=True, timeout=240)
    return np.fromfile(out, dtype=np.uint8).astype(np.int32)


def library(prompt, out):
    return lp.generate(GENERATE, checkpoint(), prompt, NEGATIVE, SEED, STEPS, CFG, SIZE, out)


class LibraryPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.call, cls.lib = library("a red fox", os.path.join(WORK, FAMILY + "-library.bin"))
        cls.ref = reference("a red fox", os.path.join(WORK, FAMILY + "-reference.bin"))

    def test_loads_as_the_family_and_reports_the_steps(self):
        lp.check_version_and_steps(self, self.call, FAMILIES[FAMILY][1])

    def test_the_picture_of_the_numpy_pipeline(self):
        lp.check_picture(self, self.call, self.lib, self.ref, 0.1)

    def test_the_prompt_reaches_the_picture(self):
        run, other = library("a blue boat", os.path.join(WORK, FAMILY + "-library-other.bin"))
        lp.check_other_picture(self, run, other, self.lib)

    def test_the_demo_writes_the_same_picture(self):
        if FAMILY != "pixart":
            self.skipTest("scripts/halden-demo serves pixart's set of these two")
        lp.check_demo(self, DEMO, BUILD_DIR, "pixart", ["a red fox", "--negative", NEGATIVE], self.lib)

    def test_over_frames_the_checkpoint_cannot_be_named(self):
        lp.check_frames_refuse_the_checkpoint(self, HALDEN, checkpoint())


if __name__ == "__main__":
    FAMILY, GENERATE, SET_DIR, DATA_DIR, HALDEN, DEMO, BUILD_DIR, WORK = sys.argv[1:9]
    unittest.main(argv=sys.argv[:1], verbosity=1)
