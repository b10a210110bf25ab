"""Daroz makes a picture over frames, on the fixture writer's tiny "daroz"
set ("requireGpu": false): the transformer with one layer in each refiner,
one double-stream and one single-stream layer over grouped key/value heads,
the two-layer Qwen3-VL text encoder, the 16-channel KL decoder, loaded with
"load"; a 64 x 64 "generate" (seed 7, 4 steps, cfg 4, a negative prompt)
sends progress frames and a "result" whose bytes equal the numpy
pipeline's (daroz_pipeline_reference.py: tokenizer and the family's
template, text encoder, transformer, the shift-3.16 schedule, guidance,
Euler and the KL decoder composed from the component references) within 2
levels per sample and 0.25 on average; the reference picture spans at least
64 levels with under 10% of its samples at 0 or 255, and another prompt
moves the numpy picture by over 0.5 on average, so the comparison can fail.

usage: halden_daroz_picture.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference
import halden_picture_kit as kit  # beside this file: the whole-model picture checks

HALDEN = WRITER = DATA_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
PIPELINE = os.path.join(HERE, "..", "..", "..", "..", "..", "durora-vodizodaz.ara", "tests", "reference",
                        "daroz_pipeline_reference.py")
PROMPT, NEGATIVE, SEED, SIZE, STEPS, CFG = "a lighthouse at dusk", "blurry", 7, 64, 4, 4.0
FILES = {"diffusionModelPath": "daroz-diffusion-model.safetensors", "llmPath": "daroz-llm.safetensors",
         "vaePath": "daroz-vae.safetensors"}


class DarozPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        subprocess.run([WRITER, "daroz", cls.dir], check=True, stdout=subprocess.DEVNULL)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.reference, cls.other = (kit.numpy_picture(PIPELINE, cls.dir, DATA_DIR, p, SEED, STEPS, CFG, SIZE, NEGATIVE)
                                    for p in (PROMPT, "a red fox in snow"))

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_the_classic_road_equals_the_numpy_pipeline(self):
        kit.load(self, self.w, self.dir, FILES)
        progress, reply, payload = self.w.call({"type": "generate", "prompt": PROMPT, "negativePrompt": NEGATIVE,
                                                "seed": SEED, "width": SIZE, "height": SIZE, "steps": STEPS,
                                                "cfgScale": CFG})
        self.assertGreater(kit.levels(self.other, self.reference)[1], 0.5)
        kit.check_result(self, progress, reply, payload, self.reference, SIZE, STEPS, 0.10, 0.25)


if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
