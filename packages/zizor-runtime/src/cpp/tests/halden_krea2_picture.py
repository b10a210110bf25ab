"""Krea 2 makes a picture over frames, on the fixture writer's tiny
"krea2" set ("requireGpu": false): the transformer at heads of 16 (the
narrowest its rotary axes admit) with one block of each kind, the 36-layer
Qwen3-VL text encoder with its vision tower, the 16-channel WAN
autoencoder, loaded with "load"; a 64 x 64 "generate" (seed 7, 4 steps,
cfg 4) sends progress frames and a "result" whose bytes equal the numpy
pipeline's (krea2_pipeline_reference.py: tokenizer, text encoder,
transformer, schedule, guidance, Euler and the WAN decoder composed from
the component references) within 2 levels per sample and 0.1 on average
(another prompt moves the picture by 0.4 on average); the reference
picture spans at least 64 levels with under 10% of its samples at 0 or
255, so the comparison can fail. A reference picture sent with the
prompt (the edit road: the vision tower, the autoencoder's encoder, the
reference tokens) gives a picture of its own.

scripts/halden-demo --family krea2 writes the set, drives the same road
and writes a PNG whose bytes are the numpy pipeline's picture.

usage: halden_krea2_picture.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR DEMO BUILD_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference
import halden_picture_kit as kit  # beside this file: the whole-model picture checks

HALDEN = WRITER = DATA_DIR = DEMO = BUILD_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
PIPELINE = os.path.join(HERE, "..", "..", "..", "..", "..", "durora-vodizodaz.ara", "tests", "reference",
                        "krea2_pipeline_reference.py")
PROMPT, SEED, SIZE, STEPS, CFG = "a lighthouse at dusk", 7, 64, 4, 4.0
FILES = {"diffusionModelPath": "krea2-diffusion-model.safetensors", "llmPath": "krea2-llm.safetensors",
         "vaePath": "krea2-vae.safetensors"}


class Krea2Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        subprocess.run([WRITER, "krea2", cls.dir], check=True, stdout=subprocess.DEVNULL)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.reference = kit.numpy_picture(PIPELINE, cls.dir, DATA_DIR, PROMPT, SEED, STEPS, CFG, SIZE)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_the_classic_road_equals_the_numpy_pipeline(self):
        kit.load(self, self.w, self.dir, FILES)
        progress, reply, payload = self.w.call({"type": "generate", "prompt": PROMPT, "negativePrompt": "",
                                                "seed": SEED, "width": SIZE, "height": SIZE, "steps": STEPS,
                                                "cfgScale": CFG})
        kit.check_result(self, progress, reply, payload, self.reference, SIZE, STEPS, 0.10, 0.1)

    def test_a_reference_picture_reaches_the_vision_tower_and_the_transformer(self):
        # the edit road: the picture through the tower into the prompt and
        # through the autoencoder into reference tokens modulated at
        # timestep 0; it must change the picture
        ready = kit.load(self, self.w, self.dir, FILES)
        self.assertTrue(ready["supportsRefImages"])
        picture = bytes((i * 7) % 256 for i in range(SIZE * SIZE * 3))
        _, reply, payload = self.w.call({"type": "generate", "prompt": PROMPT, "negativePrompt": "", "seed": SEED,
                                         "width": SIZE, "height": SIZE, "steps": STEPS, "cfgScale": CFG,
                                         "refImages": [{"width": SIZE, "height": SIZE, "channels": 3}]}, picture)
        self.assertEqual(reply["type"], "result", reply["_text"])
        self.assertGreater(reply["phases"]["vaeEncodeMs"], 0.0)
        self.assertEqual(len(payload), SIZE * SIZE * 3)
        self.assertGreater(kit.levels(payload, self.reference)[0], 2)

    def test_the_demo_writes_the_numpy_pipelines_picture(self):
        kit.check_demo(self, DEMO, BUILD_DIR, "krea2", PROMPT, SEED, SIZE, self.reference, 0.1)


if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR, DEMO, BUILD_DIR = sys.argv[1:6]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
