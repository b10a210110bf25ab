"""Every sampling method over halden's frames: the real worker loads the
fixture writer's tiny "z-image" set on the classic road ("requireGpu":
false) and a 64 x 64 "generate" with each of the 21 "sampleMethod" names
(seed 7, 4 steps, cfgScale 4, so the CFG++ methods get their unconditional
prediction) answers a "result" with a whole picture, never an error frame.
"euler", the family's default, gives the bytes of a request that names no
method (the picture halden_z_image_picture holds to the numpy pipeline);
the methods differ from it where they step differently, and the stochastic
ones repeat their bytes for the same seed.

usage: halden_sampling_methods.py HALDEN SET_DIR
"""

import os
import sys
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference

HALDEN = SET_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "scripts"))
import halden_demo  # noqa: E402  the demo's host side: the load request

PROMPT, NEGATIVE, SEED, STEPS, CFG, SIZE = "a red fox", "blurry", 7, 4, 4.0, 64
METHODS = ["euler", "euler_a", "heun", "dpm2", "dpm++2s_a", "dpm++2m", "dpm++2mv2", "ipndm", "ipndm_v", "lcm",
           "ddim_trailing", "tcd", "res_multistep", "res_2s", "er_sde", "euler_cfg_pp", "euler_a_cfg_pp", "euler_ge",
           "dpm++2m_sde", "dpm++2m_sde_bt", "lms"]


def generate(worker, method=None, seed=SEED):
    req = {"type": "generate", "prompt": PROMPT, "negativePrompt": NEGATIVE, "seed": seed, "width": SIZE,
           "height": SIZE, "steps": STEPS, "cfgScale": CFG}
    if method is not None:
        req["sampleMethod"] = method
    _, reply, payload = worker.call(req)
    return reply, payload


class SamplingMethods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = halden_demo.load(cls.w, SET_DIR)
        cls.default = generate(cls.w)
        cls.pictures = {m: generate(cls.w, m) for m in METHODS}

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def test_the_name_table_has_21_methods(self):
        self.assertEqual(len(set(METHODS)), 21)
        self.assertEqual(self.ready["type"], "ready")

    def test_every_method_returns_a_picture(self):
        for m in METHODS:
            with self.subTest(method=m):
                reply, payload = self.pictures[m]
                self.assertEqual(reply["type"], "result", reply["_text"])
                self.assertEqual((reply["width"], reply["height"], reply["channels"]), (SIZE, SIZE, 3))
                self.assertEqual(len(payload), SIZE * SIZE * 3)
                pixels = np.frombuffer(payload, dtype=np.uint8)
                self.assertGreater(len(np.unique(pixels)), 16)  # not a flat or failed picture

    def test_euler_is_the_default_picture(self):
        self.assertEqual(self.default[0]["type"], "result")
        self.assertEqual(self.pictures["euler"][1], self.default[1])

    def test_methods_that_step_differently_give_other_pictures(self):
        euler = np.frombuffer(self.pictures["euler"][1], dtype=np.uint8).astype(np.int64)
        for m in ["heun", "ipndm", "lms", "res_2s", "er_sde", "tcd", "lcm", "dpm++2m_sde", "euler_cfg_pp"]:
            with self.subTest(method=m):
                other = np.frombuffer(self.pictures[m][1], dtype=np.uint8).astype(np.int64)
                self.assertGreater(int(np.abs(other - euler).max()), 0)

    def test_a_stochastic_method_repeats_its_seed(self):
        for m in ["er_sde", "dpm++2m_sde_bt"]:
            with self.subTest(method=m):
                self.assertEqual(generate(self.w, m)[1], self.pictures[m][1])


if __name__ == "__main__":
    HALDEN, SET_DIR = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=1)
