#!/usr/bin/env python3
"""The Krea 2 text-to-image pipeline in numpy, composed from the component
references over the fixture writer's "krea2" set (files without component
prefixes): the Qwen2 byte-level BPE (bpe_tokenizer_ref, the library's
Qwen2 vocabulary) of the family's template (the system prompt
"<|im_start|>system\\nDescribe the image by detailing the color, shape,
size, texture, quantity, text, spatial relationships of the objects and
background:<|im_end|>\\n<|im_start|>user\\n", the prompt and
"<|im_end|>\\n<|im_start|>assistant\\n", each part tokenized alone); the
Qwen3-VL decoder (llm_decoder_ref) under a causal mask, hidden states 2,
5, ..., 35 of its 36 layers side by side, the first 34 rows (the system
prompt's) cut off; the Krea 2 transformer (krea2_reference); the Philox
generator (rng_reference) for the latent noise [16, H/8, W/8], scaled by
the first sigma; the discrete flow schedule with Flux's shift (1.15 as an
exponent: e / (1 / x - 1 + e), x = (t + 1) / 1000); the model evaluated
at the sigma itself, positive and negative apart, guided by the cfg scale;
euler; the latent times the Wan 2.1 statistics per channel plus their
means, decoded as one frame by the WAN decoder (wan_vae_reference); pixels
(x + 1) / 2, then 0 at or below 0, 255 at or above 1, otherwise x * 255
rounded half up.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double.

usage: krea2_pipeline_reference.py SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bpe_tokenizer_ref  # noqa: E402
import flux_reference  # noqa: E402
import kl_vae_reference  # noqa: E402
import krea2_reference  # noqa: E402
import llm_decoder_ref  # noqa: E402
import rng_reference  # noqa: E402
import sampler_reference  # noqa: E402
import schedule_reference  # noqa: E402
import wan_vae_reference  # noqa: E402

f32 = np.float32
SYSTEM = ("<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, "
          "spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\n")
CLOSE = "<|im_end|>\n<|im_start|>assistant\n"
LAYERS = list(range(2, 36, 3))
CUT = 34
MASK_PENALTY = np.float64(np.finfo(np.float32).max) / 4

# The Wan 2.1 latent's statistics per channel, transcribed from the
# autoencoder's description: the diffusion latent d is z = d * std + mean.
WAN16_MEAN = np.array([-0.7571, -0.7089, -0.9113, 0.1075, -0.1745, 0.9653, -0.1517, 1.5508, 0.4134, -0.0715, 0.5517,
                       -0.3632, -0.1922, -0.9497, 0.2503, -0.2921], np.float32)
WAN16_STD = np.array([2.8184, 1.4541, 2.3275, 2.6558, 1.2196, 1.7708, 2.6052, 2.0743, 3.2687, 2.1526, 2.8652, 1.5579,
                      1.6382, 1.1253, 2.8251, 1.916], np.float32)


def text_encoder(set_dir, data_dir):
    path = os.path.join(set_dir, "krea2-llm.safetensors")
    with open(path + ".json") as f:
        fixture = json.load(f)["text"]
    model, cfg = llm_decoder_ref.whole_fixture_model(path, fixture, "qwen3vl")
    encode = bpe_tokenizer_ref.qwen2_encoder(data_dir)

    def condition(text):
        ids = encode(SYSTEM) + encode(text) + encode(CLOSE)
        T = len(ids)
        after = np.arange(T)[None, :] > np.arange(T)[:, None]
        run = {"name": "krea2", "ids": ids, "out_layers": LAYERS, "all": False, "mask": -MASK_PENALTY * after}
        return llm_decoder_ref.run(model, cfg, run)[CUT:]  # (T - 34, 12 * width)
    return condition


def flux_shift(t):
    e = schedule_reference.fexp(f32(1.15))
    x = schedule_reference.fdiv(f32(t) + f32(1), f32(1000))
    return schedule_reference.shifted(e, x)


def final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height):
    """The sampled latent (16, H/8, W/8) before the autoencoder."""
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = text_encoder(set_dir, data_dir)
    cond, uncond = condition(prompt), condition(negative)
    W = flux_reference.Weights(flux_reference.load_tensors(os.path.join(set_dir, "krea2-diffusion-model.safetensors")),
                               "")
    sigmas = schedule_reference.discrete(steps, None, None, flux_shift)
    x = rng_reference.philox_latent(seed, 16, height // 8, width // 8, sigmas[0])

    for i in range(len(sigmas) - 1):
        s, sn = f32(sigmas[i]), f32(sigmas[i + 1])
        ec = krea2_reference.predict(W, x.astype(np.float64), float(s), cond).astype(f32)
        eu = krea2_reference.predict(W, x.astype(np.float64), float(s), uncond).astype(f32)
        x = sampler_reference.guided_flow_euler(x, ec, eu, cfg, s, sn)
    return x


def picture(set_dir, latent):
    """The bytes of the 16-channel latent: the statistics applied in single
    precision, one frame through the WAN decoder of the file."""
    path = os.path.join(set_dir, "krea2-vae.safetensors")
    with open(path + ".json") as f:
        config = json.load(f)
    cfg = wan_vae_reference.Config(config["layout"], config["two_d"], config["dim"], config["dec_dim"])
    w = wan_vae_reference.Weights(path, config["prefix"], cfg.scale)
    z = ((latent * WAN16_STD[:, None, None]).astype(f32) + WAN16_MEAN[:, None, None]).astype(f32)
    video = wan_vae_reference.decode(w, cfg, z[:, None].astype(np.float64))  # (3, 1, H, W)
    return kl_vae_reference.picture_bytes(video[:, 0])


def main():
    (set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:11]
    x = final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height)
    with open(out, "wb") as f:
        f.write(picture(set_dir, x))


if __name__ == "__main__":
    main()
