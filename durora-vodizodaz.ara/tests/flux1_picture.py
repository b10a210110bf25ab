"""Flux.1 through the library: the fixture writer's "flux1-set" (the full
CLIP-L text model, a T5 of width 64, the Flux.1 transformer at hidden 256
with its double-block names, the 16-channel KL autoencoder with a decoder
of width 32), each file in its own new_dv_ctx path (clip_l_path,
t5xxl_path, diffusion_model_path, vae_path), loads as "Flux", and a
64 x 64 generate_image with seed 7, 4 euler steps, cfg 1 and the default
distilled guidance 3.5 reports sampling progress for steps 0 to 4 of 4 and
returns the picture of the numpy pipeline
(reference/flux1_pipeline_reference.py: the CLIP and T5 tokenizers, the
Flux conditioner, the numpy transformer, the Flux.1 flow schedule, euler,
the KL decoder and the byte rule) within 2 levels per sample and 0.25 on
average. The reference picture spans at least 64 levels with under 5% of
its samples at 0 or 255, so the comparison can fail. Another prompt gives
another picture. The same transformer saved in diffusers' layout gives the
same picture, sample for sample, and so does the set laid out as a
diffusers model folder (model_index.json, transformer/, text_encoder/,
text_encoder_2/, vae/) given as the one model path.

usage: flux1_picture.py GENERATE SET_DIR TOKENIZER_DATA_DIR WORK_DIR
"""

import os
import subprocess
import sys
import unittest

import numpy as np

import library_picture as lp  # beside this file: the checks the library-road picture tests share

GENERATE = SET_DIR = DATA_DIR = WORK = None
HERE = os.path.dirname(os.path.abspath(__file__))
SEED, STEPS, GUIDANCE, SIZE = "7", "4", "3.5", "64"


def components():
    files = {"diffusion_model_path": "flux1-diffusion-model", "clip_l_path": "flux1-clip-l",
             "t5xxl_path": "flux1-t5", "vae_path": "flux1-vae"}
    return ",".join("%s=%s" % (k, os.path.join(SET_DIR, v + ".safetensors")) for k, v in files.items())


def reference(prompt, out):
    subprocess.run([sys.executable, os.path.join(HERE, "reference", "flux1_pipeline_reference.py"), SET_DIR,
                    DATA_DIR, os.path.join(DATA_DIR, "clip_merges.txt"), prompt, SEED, STEPS, GUIDANCE, SIZE, SIZE,
                    out], check=True, timeout=240)
    return np.fromfile(out, dtype=np.uint8).astype(np.int32)


def library(prompt, out):
    return lp.generate(GENERATE, components(), prompt, "", SEED, STEPS, "1", SIZE, out)


class Flux1Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.call, cls.lib = library("a red fox", os.path.join(WORK, "flux1-library.bin"))
        cls.ref = reference("a red fox", os.path.join(WORK, "flux1-reference.bin"))

    def test_loads_as_flux_and_reports_the_steps(self):
        lp.check_version_and_steps(self, self.call, "Flux")
        # every encoder was found: no "not found" warning
        self.assertNotIn("not found", self.call.stderr)

    def test_the_picture_of_the_numpy_pipeline(self):
        lp.check_picture(self, self.call, self.lib, self.ref, 0.05)

    def test_the_transformer_saved_by_diffusers_gives_the_same_picture(self):
        # separate query, key and value, the final modulation's halves in
        # diffusers' order: the engine's load puts them back
        files = components().replace("flux1-diffusion-model.safetensors",
                                     "flux1-diffusion-model-diffusers.safetensors")
        run, got = lp.generate(GENERATE, files, "a red fox", "", SEED, STEPS, "1", SIZE,
                               os.path.join(WORK, "flux1-library-diffusers.bin"))
        lp.check_version_and_steps(self, run, "Flux")
        self.assertTrue((got == self.lib).all(), "the pictures differ in %d samples" % int((got != self.lib).sum()))

    def test_the_set_as_a_diffusers_folder_gives_the_same_picture(self):
        folder = os.path.join(WORK, "flux1-folder")
        parts = {"transformer/diffusion_pytorch_model.safetensors": "flux1-diffusion-model-diffusers",
                 "text_encoder/model.safetensors": "flux1-clip-l", "text_encoder_2/model.safetensors": "flux1-t5",
                 "vae/diffusion_pytorch_model.safetensors": "flux1-vae"}
        for inside, name in parts.items():
            path = os.path.join(folder, inside)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not os.path.lexists(path):
                os.symlink(os.path.join(SET_DIR, name + ".safetensors"), path)
        with open(os.path.join(folder, "model_index.json"), "w") as f:
            f.write('{"_class_name": "FluxPipeline", "transformer": ["diffusers", "FluxTransformer2DModel"], '
                    '"vae": ["diffusers", "AutoencoderKL"], "text_encoder": ["transformers", "CLIPTextModel"], '
                    '"text_encoder_2": ["transformers", "T5EncoderModel"], '
                    '"scheduler": ["diffusers", "FlowMatchEulerDiscreteScheduler"]}')
        run, got = lp.generate(GENERATE, folder, "a red fox", "", SEED, STEPS, "1", SIZE,
                               os.path.join(WORK, "flux1-library-folder.bin"))
        lp.check_version_and_steps(self, run, "Flux")
        self.assertNotIn("not found", run.stderr)
        self.assertTrue((got == self.lib).all(), "the pictures differ in %d samples" % int((got != self.lib).sum()))

    def test_the_prompt_reaches_the_picture(self):
        run, other = library("a blue boat", os.path.join(WORK, "flux1-library-other.bin"))
        lp.check_other_picture(self, run, other, self.lib)


if __name__ == "__main__":
    GENERATE, SET_DIR, DATA_DIR, WORK = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=1)
