#!/usr/bin/env python3
"""The MOSS-Image text-to-image pipeline in numpy, composed from the
component references over the fixture writer's "moss-image" set (files
without component prefixes): the byte-level BPE of the set's tokenizer
file (ruza_pipeline_reference's reader of a tokenizer.json) over the
family's chat template ("<|im_start|>user\\n", the prompt, "<|im_end|>\\n
<|im_start|>assistant\\n<think>\\n", one text); the Qwen3.5 decoder
(llm_decoder_ref: the gated delta-rule layer, then the attention layer
with its gated queries, a quarter of each head rotated) under a causal
mask, its last normed state as the text features; the MOSS-Image
transformer (moss_image_reference); the Philox generator (rng_reference)
for the latent noise [128, H/16, W/16], scaled by the first sigma; the
discrete flow schedule with shift 5 (sigma = 5 x / (1 + 4 x), x = (t + 1)
/ 1000); the model evaluated at 1000 sigma, positive and negative apart,
guided by the cfg scale; euler; the latent times the 32-channel
autoencoder's statistics, unfolded and decoded by the KL decoder
(kl_vae_reference); the byte rule.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double.

usage: moss_image_pipeline_reference.py SET_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import flux_reference  # noqa: E402
import llm_decoder_ref  # noqa: E402
import moss_image_reference  # noqa: E402
import rng_reference  # noqa: E402
import ruza_pipeline_reference  # noqa: E402
import sampler_reference  # noqa: E402
import schedule_reference  # noqa: E402

f32 = np.float32
HEAD = "<|im_start|>user\n"
TAIL = "<|im_end|>\n<|im_start|>assistant\n<think>\n"
MASK_PENALTY = np.float64(np.finfo(np.float32).max) / 4


def text_encoder(set_dir):
    path = os.path.join(set_dir, "moss-image-llm.safetensors")
    with open(path + ".json") as f:
        fixture = json.load(f)
    model, cfg = llm_decoder_ref.whole_fixture_model(path, fixture, "qwen3.5")
    # the model reads its configuration as it runs: Qwen3.5's own
    cfg.update({"norm_add_one": True, "partial_rotary_factor": 0.25, "rope_thetas": [1e7],
                "linear_attn_layers": fixture["linear_layers"], "linear_head_dim": fixture["linear_head_dim"],
                "linear_num_key_heads": fixture["linear_key_heads"],
                "linear_num_value_heads": fixture["linear_value_heads"],
                "linear_conv_kernel": fixture["linear_conv_kernel"], "linear_attn_converted": False})
    encode = ruza_pipeline_reference.tokenizer(os.path.join(set_dir, "moss-image-tokenizer.json"))

    def condition(text):
        ids = encode(HEAD + text + TAIL)
        T = len(ids)
        after = np.arange(T)[None, :] > np.arange(T)[:, None]
        run = {"name": "moss", "ids": ids, "out_layers": [], "all": False, "mask": -MASK_PENALTY * after}
        return llm_decoder_ref.run(model, cfg, run)  # (T, width)
    return condition


def flow_shift5(t):
    f, fdiv = schedule_reference.f, schedule_reference.fdiv
    x = fdiv(f(t) + f(1), f(1000))
    return fdiv(f(5) * x, f(1) + f(4) * x)


def final_latent(set_dir, prompt, negative, seed, steps, cfg, width, height):
    """The sampled latent (128, H/16, W/16) before the autoencoder."""
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = text_encoder(set_dir)
    cond, uncond = condition(prompt), condition(negative)
    W = flux_reference.Weights(
        flux_reference.load_tensors(os.path.join(set_dir, "moss-image-diffusion-model.safetensors")), "")
    sigmas = schedule_reference.discrete(steps, None, None, flow_shift5)
    x = rng_reference.philox_latent(seed, 128, height // 16, width // 16, sigmas[0])
    return sampler_reference.guided_flow_sampling(lambda z, t, c: moss_image_reference.predict(W, z, t, c), x, sigmas,
                                                  cfg, cond, uncond, lambda s: float(f32(s * f32(1000.0))))


def main():
    (set_dir, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:10]
    x = final_latent(set_dir, prompt, negative, seed, steps, cfg, width, height)
    with open(out, "wb") as f:
        f.write(ruza_pipeline_reference.picture_of(os.path.join(set_dir, "moss-image-vae.safetensors"), x))


if __name__ == "__main__":
    main()
