#!/usr/bin/env python3
"""The SD3 text-to-image pipeline in numpy, composed from the component
references over the fixture writer's "sd3" set (one checkpoint): the CLIP
tokenizer of sd1_pipeline_reference (plain words, 77 ids padded with the
end id); the SD3 conditioner of t5_condition_ref with CLIP-L alone (CLIP-G
and T5 absent: their columns and rows zeros; the context 154 rows of the
4096-wide layout, the pooled vector the CLIP-L row at the first end id
followed by 1280 zeros; clip skip 2); the MMDiT of mmdit_reference; the
Philox generator (rng_reference) for the latent noise [16, H/8, W/8]
scaled by the first sigma; SD3's discrete flow schedule with shift 3; the
model at timestep sigma * 1000, the prompt's and the negative prompt's
predictions joined by the guidance scale; euler; the latent divided by
1.5305 plus 0.0609 and decoded by the 16-channel KL decoder
(kl_vae_reference); pixels (x + 1) / 2, then the byte rule.

Every step of the sampler, the schedule, the guidance and the latent
scaling is a single precision operation, as the engine's; the networks
run in double (half precision where the tensor library rounds the inputs
of half-precision products).

usage: sd3_pipeline_reference.py SET_DIR MERGES PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import flux_reference  # noqa: E402
import kl_vae_reference  # noqa: E402
import mmdit_reference  # noqa: E402
import rng_reference  # noqa: E402
import schedule_reference  # noqa: E402
import sd1_pipeline_reference  # noqa: E402
import t5_condition_ref  # noqa: E402

f32 = np.float32
FILE = "sd3.safetensors"
CLIP_L = "text_encoders.clip_l.transformer.text_model"


def conditioner(set_dir, merges):
    vocab, ranks = sd1_pipeline_reference.clip_vocab(merges)
    with open(os.path.join(set_dir, FILE + ".json")) as f:
        clip_cfg = json.load(f)
    case = t5_condition_ref.Case({"clip_weights": os.path.join(set_dir, FILE), "clip_l": clip_cfg, "clip_g": None,
                                  "t5": None})

    def condition(text):
        ids = sd1_pipeline_reference.tokenize(text, vocab, ranks)
        run = {"lists": [[ids, [1.0] * 77], [[], []], [[], []]], "clip_skip": 2, "zero_masked": False}
        return t5_condition_ref.sd3(case, run)  # (154, 4096), (2048,)
    return condition


def decode(tensors, latent):
    prefix = "first_stage_model."
    loaded = {n: (np.asarray(a, dtype=np.float64), n in flux_reference.HALF)
              for n, a in tensors.items() if n.startswith(prefix)}
    w = kl_vae_reference.Weights(None, prefix[:-1], loaded)
    z = ((latent / f32(1.5305)).astype(f32) + f32(0.0609)).astype(f32)
    return kl_vae_reference.picture_bytes(kl_vae_reference.decode(w, "sd3", z[None].astype(np.float64))[0])


def main():
    (set_dir, merges, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:11]
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = conditioner(set_dir, merges)
    (ctx_c, y_c), (ctx_u, y_u) = condition(prompt), condition(negative)

    tensors = flux_reference.load_tensors(os.path.join(set_dir, FILE), halves=True)
    W = flux_reference.Weights(tensors, "model.diffusion_model.")
    sigmas = schedule_reference.discrete(steps, None, None, schedule_reference.flow_shift3)
    x = rng_reference.philox_latent(seed, 16, height // 8, width // 8, sigmas[0])

    def denoise(x, s):
        t = float(f32(s * f32(1000.0)))
        xc = x.astype(np.float64)
        ec = mmdit_reference.predict(W, xc, t, ctx_c, y_c).astype(f32)
        eu = mmdit_reference.predict(W, xc, t, ctx_u, y_u).astype(f32)
        guided = (eu + ((ec - eu) * cfg)).astype(f32)
        return ((guided * f32(-s)) + x).astype(f32)

    for i in range(len(sigmas) - 1):
        s, sn = f32(sigmas[i]), f32(sigmas[i + 1])
        d = denoise(x, s)
        x = (x + ((x - d) / s) * f32(sn - s)).astype(f32)
    with open(out, "wb") as f:
        f.write(decode(tensors, x))


if __name__ == "__main__":
    main()
