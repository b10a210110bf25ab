"""A language-model-conditioned image family makes a picture over frames,
on the fixture writer's tiny set of that family ("requireGpu": false),
loaded with "load" from its three files; a 64 x 64 "generate" (seed 7, 4
steps, cfg 4, a negative prompt) sends progress frames and a "result" whose
bytes equal the family's numpy pipeline's (tokenizer and template, text
encoder, transformer, the family's schedule, guidance, Euler and the KL
decoder composed from the component references) within 2 levels per sample
and 0.25 on average; the reference picture spans at least 64 levels with
under 10% of its samples at 0 or 255, and another prompt moves the numpy
picture by over 0.5 on average, so the comparison can fail.

The families, one row each:
- "ernie-image": the transformer of two layers with heads wider than its
  rotary features, the 26-layer Ministral 3 text encoder, the 32-channel KL
  decoder (ernie_image_pipeline_reference.py, the shift-4 schedule);
- "daroz": the transformer with one layer in each refiner, one
  double-stream and one single-stream layer over grouped key/value heads,
  the two-layer Qwen3-VL text encoder, the 16-channel KL decoder
  (daroz_pipeline_reference.py, the shift-3.16 schedule).

usage: halden_family_picture.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR FAMILY
"""

import os
import subprocess
import sys
import tempfile
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference
import halden_picture_kit as kit  # beside this file: the whole-model picture checks

HALDEN = WRITER = DATA_DIR = FAMILY = None
HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCES = os.path.join(HERE, "..", "..", "..", "..", "..", "durora-vodizodaz.ara", "tests", "reference")
# the fixture writer's set (its name is its files' prefix) and its numpy pipeline
FAMILIES = {
    "ernie-image": "ernie_image_pipeline_reference.py",
    "daroz": "daroz_pipeline_reference.py",
}
PROMPT, NEGATIVE, SEED, SIZE, STEPS, CFG = "a lighthouse at dusk", "blurry", 7, 64, 4, 4.0


def files(family):
    return {"diffusionModelPath": family + "-diffusion-model.safetensors", "llmPath": family + "-llm.safetensors",
            "vaePath": family + "-vae.safetensors"}


class FamilyPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        subprocess.run([WRITER, FAMILY, cls.dir], check=True, stdout=subprocess.DEVNULL)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        pipeline = os.path.join(REFERENCES, FAMILIES[FAMILY])
        cls.reference, cls.other = (kit.numpy_picture(pipeline, cls.dir, DATA_DIR, p, SEED, STEPS, CFG, SIZE, NEGATIVE)
                                    for p in (PROMPT, "a red fox in snow"))

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_the_classic_road_equals_the_numpy_pipeline(self):
        kit.load(self, self.w, self.dir, files(FAMILY))
        progress, reply, payload = self.w.call({"type": "generate", "prompt": PROMPT, "negativePrompt": NEGATIVE,
                                                "seed": SEED, "width": SIZE, "height": SIZE, "steps": STEPS,
                                                "cfgScale": CFG})
        self.assertGreater(kit.levels(self.other, self.reference)[1], 0.5)
        kit.check_result(self, progress, reply, payload, self.reference, SIZE, STEPS, 0.10, 0.25)


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[4] not in FAMILIES:
        sys.stderr.write(__doc__)
        sys.exit(2)
    HALDEN, WRITER, DATA_DIR, FAMILY = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
