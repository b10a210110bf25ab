#!/usr/bin/env python3
"""The Daroz text-to-image pipeline in numpy, composed from the component
references over the fixture writer's "daroz" set (files without component
prefixes): the Qwen2 byte-level BPE (bpe_tokenizer_ref, the library's
Qwen2 vocabulary) of the family's template ("<|im_start|>system\\n", the
system prompt for a text instruction, or for a blank one the one that
describes an input image, "<|im_end|>\\n<|im_start|>user\\n", the prompt and
"<|im_end|>\\n", each part tokenized alone); the Qwen3-VL decoder
(llm_decoder_ref) under a causal mask, its last normed state over every
token as the caption; the Daroz transformer (daroz_reference); the Philox
generator (rng_reference) for the latent noise [16, H/8, W/8], scaled by
the first sigma; the discrete flow schedule with shift 3.16 (sigma =
3.16 x / (1 + 2.16 x), x = (t + 1) / 1000); the model evaluated at the
sigma (1000 sigma over 1000), positive and negative apart, guided by the
cfg scale; euler; the latent over 0.3611 plus 0.1159, decoded by the KL
decoder (kl_vae_reference); the byte rule.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double.

usage: daroz_pipeline_reference.py SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bpe_tokenizer_ref  # noqa: E402
import daroz_reference  # noqa: E402
import flux_reference  # noqa: E402
import kl_vae_reference  # noqa: E402
import llm_decoder_ref  # noqa: E402
import rng_reference  # noqa: E402
import sampler_reference  # noqa: E402
import schedule_reference  # noqa: E402

f32 = np.float32
INSTRUCTION = ("You are a helpful assistant that generates high-quality images based on user instructions. "
               "The instructions are as follows.")
DESCRIBE = ("Describe the key features of the input image (color, shape, size, texture, objects, background), then "
            "explain how the user's text instruction should alter or modify the image. Generate a new image that "
            "meets the user's requirements while maintaining consistency with the original input where appropriate.")
MASK_PENALTY = np.float64(np.finfo(np.float32).max) / 4


def text_encoder(set_dir, data_dir):
    path = os.path.join(set_dir, "daroz-llm.safetensors")
    with open(path + ".json") as f:
        fixture = json.load(f)["text"]
    model, cfg = llm_decoder_ref.whole_fixture_model(path, fixture, "qwen3vl")
    encode = bpe_tokenizer_ref.qwen2_encoder(data_dir)

    def condition(text):
        system = DESCRIBE if text.strip(" \t\r\n") == "" else INSTRUCTION
        head = "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n"
        ids = encode(head) + encode(text) + encode("<|im_end|>\n")
        T = len(ids)
        after = np.arange(T)[None, :] > np.arange(T)[:, None]
        run = {"name": "daroz", "ids": ids, "out_layers": [], "all": False, "mask": -MASK_PENALTY * after}
        return llm_decoder_ref.run(model, cfg, run)  # (T, width)
    return condition


def flow_shift(t):
    f, fdiv = schedule_reference.f, schedule_reference.fdiv
    shift = f(3.16)
    x = fdiv(f(t) + f(1), f(1000))
    return fdiv(f(shift * x), f(f(1) + f(f(shift - f(1)) * x)))


def final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height):
    """The sampled latent (16, H/8, W/8) before the autoencoder."""
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = text_encoder(set_dir, data_dir)
    cond, uncond = condition(prompt), condition(negative)
    W = flux_reference.Weights(flux_reference.load_tensors(os.path.join(set_dir, "daroz-diffusion-model.safetensors")),
                               "")
    sigmas = schedule_reference.discrete(steps, None, None, flow_shift)
    x = rng_reference.philox_latent(seed, 16, height // 8, width // 8, sigmas[0])

    for i in range(len(sigmas) - 1):
        s, sn = f32(sigmas[i]), f32(sigmas[i + 1])
        t = float(f32(f32(s * f32(1000.0)) / f32(1000.0)))
        ec = daroz_reference.predict(W, x.astype(np.float64), t, cond).astype(f32)
        eu = daroz_reference.predict(W, x.astype(np.float64), t, uncond).astype(f32)
        x = sampler_reference.guided_flow_euler(x, ec, eu, cfg, s, sn)
    return x


def main():
    (set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:11]
    x = final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height)
    with open(out, "wb") as f:
        f.write(kl_vae_reference.flow_latent_picture(os.path.join(set_dir, "daroz-vae.safetensors"), x))


if __name__ == "__main__":
    main()
