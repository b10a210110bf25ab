#!/usr/bin/env python3
"""The Ernie-Image text-to-image pipeline in numpy, composed from the
component references over the fixture writer's "ernie-image" set (files
without component prefixes): the Mistral byte-level BPE (bpe_tokenizer_ref,
the library's Mistral vocabulary) of the bare prompt after "<s>"; the
Ministral 3 decoder (llm_decoder_ref) under a causal mask, the hidden state
of layer 25 as the context; the Ernie-Image transformer
(ernie_image_reference); the Philox generator (rng_reference) for the
latent noise [128, H/16, W/16], scaled by the first sigma; the discrete
flow schedule with shift 4 (sigma = 4 x / (1 + 3 x), x = (t + 1) / 1000);
the model evaluated at 1000 sigma, positive and negative apart, guided by
the cfg scale; euler; the latent times the 32-channel autoencoder's
statistics, unfolded to 32 channels and decoded by the KL decoder
(kl_vae_reference); pixels (x + 1) / 2, then 0 at or below 0, 255 at or
above 1, otherwise x * 255 rounded half up.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double.

usage: ernie_image_pipeline_reference.py SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bpe_tokenizer_ref  # noqa: E402
import ernie_image_reference  # noqa: E402
import flux_reference  # noqa: E402
import kl_vae_reference  # noqa: E402
import llm_decoder_ref  # noqa: E402
import rng_reference  # noqa: E402
import sampler_reference  # noqa: E402
import schedule_reference  # noqa: E402

f32 = np.float32
LAYER = 25
MASK_PENALTY = np.float64(np.finfo(np.float32).max) / 4


def text_encoder(set_dir, data_dir):
    path = os.path.join(set_dir, "ernie-image-llm.safetensors")
    with open(path + ".json") as f:
        fixture = json.load(f)
    model, cfg = llm_decoder_ref.whole_fixture_model(path, fixture, "ministral3.3b")
    cfg.update({"qk_norm": False, "rms_norm_eps": 1e-5})  # the model reads its configuration as it runs
    encode = bpe_tokenizer_ref.mistral_encoder(data_dir)

    def condition(text):
        ids = encode(text)
        T = len(ids)
        after = np.arange(T)[None, :] > np.arange(T)[:, None]
        run = {"name": "ernie", "ids": ids, "out_layers": [LAYER], "all": False, "mask": -MASK_PENALTY * after}
        return llm_decoder_ref.run(model, cfg, run)  # (T, width)
    return condition


def flow_shift4(t):
    f, fdiv = schedule_reference.f, schedule_reference.fdiv
    x = fdiv(f(t) + f(1), f(1000))
    return fdiv(f(4) * x, f(1) + f(3) * x)


def final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height):
    """The sampled latent (128, H/16, W/16) before the autoencoder."""
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = text_encoder(set_dir, data_dir)
    cond, uncond = condition(prompt), condition(negative)
    W = flux_reference.Weights(
        flux_reference.load_tensors(os.path.join(set_dir, "ernie-image-diffusion-model.safetensors")), "")
    sigmas = schedule_reference.discrete(steps, None, None, flow_shift4)
    x = rng_reference.philox_latent(seed, 128, height // 16, width // 16, sigmas[0])

    for i in range(len(sigmas) - 1):
        s, sn = f32(sigmas[i]), f32(sigmas[i + 1])
        t = float(f32(s * f32(1000.0)))
        ec = ernie_image_reference.predict(W, x.astype(np.float64), t, cond).astype(f32)
        eu = ernie_image_reference.predict(W, x.astype(np.float64), t, uncond).astype(f32)
        x = sampler_reference.guided_flow_euler(x, ec, eu, cfg, s, sn)
    return x


def picture(set_dir, latent):
    w = kl_vae_reference.Weights(os.path.join(set_dir, "ernie-image-vae.safetensors"), "")
    w.prefix = ""
    std = kl_vae_reference.FLUX2_STD[:, None, None]
    mean = kl_vae_reference.FLUX2_MEAN[:, None, None]
    z = ((latent * std).astype(f32) + mean).astype(f32)
    return kl_vae_reference.picture_bytes(kl_vae_reference.decode(w, "flux2", z[None].astype(np.float64))[0])


def main():
    (set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:11]
    x = final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height)
    with open(out, "wb") as f:
        f.write(picture(set_dir, x))


if __name__ == "__main__":
    main()
