"""halden's main job over its frames: the real worker loads the fixture
writer's tiny "z-image" set on the classic road (the transformer as
"diffusionModelPath", the narrow 36-layer Qwen3 as "llmPath", the KL
autoencoder as "vaePath", "requireGpu": false) and a 64 x 64 "generate"
with a prompt, a negative prompt, seed 7, 4 steps and cfgScale 4 sends its
progress frames and then a "result" whose payload is the picture of the
numpy pipeline (durora-vodizodaz.ara/tests/reference/
z_image_pipeline_reference.py: the Qwen2 tokenization of the family's
template, the numpy Qwen3 decoder, the numpy Z-Image transformer, the flow
schedule with shift 3, timesteps 1000 - t, separate positive and negative
evaluations, euler, the KL decoder and the byte rule) within 2 levels per
sample and 0.25 on average. The reference picture spans at least 64
levels with under 5% of its samples at 0 or 255, so the comparison can
fail. The same seed gives the same bytes, another seed another picture;
a transformer file whose sizes no model can take fails the load with the
runner's message and the worker serves on.

usage: halden_z_image_picture.py HALDEN SET_DIR TOKENIZER_DATA_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import safetensors_ref

HALDEN = SET_DIR = DATA_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
PIPELINE = os.path.join(HERE, "..", "..", "..", "..", "..", "durora-vodizodaz.ara", "tests", "reference",
                        "z_image_pipeline_reference.py")
PROMPT, NEGATIVE, SEED, STEPS, CFG, SIZE = "a red fox", "blurry", 7, 4, 4.0, 64

sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "scripts"))
import halden_demo  # noqa: E402  the demo's host side: the load and generate requests


def numpy_picture(prompt, negative, seed, out):
    subprocess.run([sys.executable, PIPELINE, SET_DIR, DATA_DIR, prompt, negative, str(seed), str(STEPS), str(CFG),
                    str(SIZE), str(SIZE), out], check=True, timeout=120)
    return np.fromfile(out, dtype=np.uint8).astype(np.int64)


class ZImagePicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = halden_demo.load(cls.w, SET_DIR)
        cls.progress, cls.reply, cls.payload = halden_demo.generate(cls.w, PROMPT, NEGATIVE, SEED, SIZE, SIZE, STEPS,
                                                                    CFG)
        cls.reference = numpy_picture(PROMPT, NEGATIVE, SEED, os.path.join(cls.tmp.name, "reference.bin"))

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def test_ready_on_the_cpu(self):
        self.assertRegex(self.ready["_text"],
                         r'^\{"type":"ready","backend":"cpu","compiledBackend":"metal","gpuDeviceCount":0,'
                         r'"vaeDecodeOnly":false,"supportsRefImages":true,"nThreads":\d+,"vramSource":"none"\}$')

    def test_progress_frames_then_the_result(self):
        self.assertEqual([(p["phase"], p["step"], p["steps"]) for p in self.progress],
                         [("sample", i, 4) for i in range(5)] + [("vae_decode", 0, 1), ("vae_decode", 1, 1)])
        self.assertRegex(self.reply["_text"],
                         r'^\{"type":"result","width":64,"height":64,"channels":3,"evalMs":\d+\.\d{3},"steps":4,'
                         r'"phases":\{"vaeEncodeMs":0\.000,"textEncodeMs":\d+\.\d{3},"sampleMs":\d+\.\d{3},'
                         r'"vaeDecodeMs":\d+\.\d{3}\},"sampleMsPerStep":\d+\.\d{3},'
                         r'"peakVramSource":"none","backend":"cpu"\}$')
        self.assertEqual(len(self.payload), SIZE * SIZE * 3)

    def test_the_reference_picture_is_neither_flat_nor_saturated(self):
        ref = self.reference
        self.assertEqual(ref.size, SIZE * SIZE * 3)
        self.assertGreaterEqual(len(np.unique(ref)), 64)
        self.assertLess(float(np.mean((ref == 0) | (ref == 255))), 0.05)

    def test_the_picture_equals_the_numpy_pipeline(self):
        got = np.frombuffer(self.payload, dtype=np.uint8).astype(np.int64)
        diff = np.abs(got - self.reference)
        self.assertLessEqual(int(diff.max()), 2)
        self.assertLessEqual(float(diff.mean()), 0.25)

    def test_the_same_seed_gives_the_same_bytes_another_seed_another_picture(self):
        _, _, again = halden_demo.generate(self.w, PROMPT, NEGATIVE, SEED, SIZE, SIZE, STEPS, CFG)
        self.assertEqual(again, self.payload)
        _, _, other = halden_demo.generate(self.w, PROMPT, NEGATIVE, SEED + 1, SIZE, SIZE, STEPS, CFG)
        a = np.frombuffer(other, dtype=np.uint8).astype(np.int64)
        b = np.frombuffer(self.payload, dtype=np.uint8).astype(np.int64)
        self.assertGreater(float(np.mean(np.abs(a - b))), 4.0)

    def test_a_transformer_no_model_can_take_fails_the_load_and_the_worker_serves_on(self):
        # caption features of width 64 into a hidden width of 300: not a
        # multiple of the 128-wide heads the rotary axes fix
        bad = os.path.join(self.tmp.name, "bad-dit.safetensors")
        safetensors_ref.write_file(bad, [
            (b"cap_embedder.0.weight", b"F32", [64], bytes(4 * 64)),
            (b"cap_embedder.1.weight", b"F32", [300, 64], bytes(4 * 64 * 300)),
            (b"layers.0.attention.q_norm.weight", b"F32", [128], bytes(4 * 128)),
        ])
        w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        self.addCleanup(w.close)
        req = {"type": "load", "requireGpu": False, "diffusionModelPath": bad,
               "llmPath": os.path.join(SET_DIR, "z-image-llm.safetensors"),
               "vaePath": os.path.join(SET_DIR, "z-image-vae.safetensors")}
        _, reply, _ = w.call(req)
        self.assertEqual(reply["_text"],
                         '{"type":"error","message":"load: failed to build model runners: z_image: '
                         'hidden_size 300 is not a multiple of head_dim 128"}')
        _, reply, _ = w.call({"type": "generate", "prompt": PROMPT, "width": SIZE, "height": SIZE, "steps": 1})
        self.assertEqual(reply["_text"], '{"type":"error","message":"generate: no pipeline loaded"}')
        self.assertEqual(halden_demo.load(w, SET_DIR)["type"], "ready")
        _, reply, payload = halden_demo.generate(w, PROMPT, NEGATIVE, SEED, SIZE, SIZE, STEPS, CFG)
        self.assertEqual(payload, self.payload)


if __name__ == "__main__":
    HALDEN, SET_DIR, DATA_DIR = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=1)
