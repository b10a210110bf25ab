#!/usr/bin/env python3
"""The Flux.1 text-to-image pipeline in numpy, composed from the component
references over the fixture writer's "flux1-set": the CLIP tokenizer of
sd1_pipeline_reference (plain words, 77 ids padded with the end id) and
the T5 unigram tokenizer (t5_unigram_ref, the library's T5 vocabulary; the
end id 1 and pads 0 up to 256); the Flux conditioner of t5_condition_ref
(the pooled CLIP-L row at the first end id under clip skip 2 as the
vector, the T5 window as the context); the Flux.1 transformer
(flux_reference) with the distilled guidance embedded; the Philox
generator (rng_reference) for the latent noise [16, H/8, W/8], scaled by
the first sigma; the discrete flow schedule of Flux.1 with guidance
weights (shift 1.15 as an exponent: e / (1 / x - 1 + e), x = (t + 1) /
1000); the model evaluated at the sigma itself, once per step (a cfg of
1 needs no negative prompt); euler; the latent divided by 0.3611 plus
0.1159 and decoded by the 16-channel KL decoder (kl_vae_reference);
pixels (x + 1) / 2, then the byte rule.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double (half
precision where the tensor library rounds the inputs of half-precision
products).

usage: flux1_pipeline_reference.py SET_DIR DATA_DIR MERGES PROMPT SEED STEPS GUIDANCE W H OUT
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
import rng_reference  # noqa: E402
import sampler_reference  # noqa: E402
import schedule_reference  # noqa: E402
import sd1_pipeline_reference  # noqa: E402
import t5_condition_ref  # noqa: E402
import t5_unigram_ref  # noqa: E402

f32 = np.float32
T5_WINDOW = 256
# the fixture writer's "flux1" record, as flux_reference reads it
FLUX1 = ("hidden=256 heads=2 ctx=64 in=64 out=64 vec=768 ratio=4 depth=2 single=2 db=0 de=2 sb=0 se=2 emb=1 "
         "mod=1 head=1 chroma=0 radiance=0 dual=0 shared=0 qkv_bias=1 bias=1 yak=0 silu=0 txt_norm=0 guidance=1 "
         "pulid=0 patch=2 fake_x2=0 x0=0 approx_in=64 nerf_hidden=64 nerf_ratio=4 nerf_blocks=4 nerf_freqs=8 "
         "pulid_di=2 pulid_si=4 theta=10000 ref_scale=1 axes=16,56,56 cond=none n_txt=256").split()


def flux_shift(t):
    e = schedule_reference.fexp(f32(1.15))
    x = schedule_reference.fdiv(f32(t) + f32(1), f32(1000))
    return schedule_reference.shifted(e, x)


def condition(set_dir, data_dir, merges, prompt):
    vocab, ranks = sd1_pipeline_reference.clip_vocab(merges)
    clip_ids = sd1_pipeline_reference.tokenize(prompt, vocab, ranks)
    t5 = t5_unigram_ref.Unigram(os.path.join(data_dir, "t5_tokenizer.json"))
    ids = t5.encode(prompt)[:T5_WINDOW - 1] + [1]
    t5_ids = ids + [0] * (T5_WINDOW - len(ids))
    with open(os.path.join(set_dir, "flux1-clip-l.safetensors.json")) as f:
        clip_cfg = json.load(f)
    case = t5_condition_ref.Case({
        "clip_weights": os.path.join(set_dir, "flux1-clip-l.safetensors"),
        "t5_weights": os.path.join(set_dir, "flux1-t5.safetensors"),
        "clip_l": clip_cfg, "clip_g": None,
        "t5": {"prefix": "", "umt5": False, "num_layers": 3, "num_heads": 2, "model_dim": 64},
    })
    run = {"lists": [[clip_ids, [1.0] * 77], [t5_ids, [1.0] * T5_WINDOW]], "clip_skip": 2, "zero_masked": False}
    return t5_condition_ref.flux(case, run)  # (256, 64), (768,)


def main():
    (set_dir, data_dir, merges, prompt, seed, steps, guidance, width, height, out) = sys.argv[1:11]
    seed, steps, width, height, guidance = int(seed), int(steps), int(width), int(height), f32(float(guidance))
    context, vec = condition(set_dir, data_dir, merges, prompt)

    c = flux_reference.Config(FLUX1)
    W = flux_reference.Weights(flux_reference.load_tensors(os.path.join(set_dir, "flux1-diffusion-model.safetensors")),
                               "")
    sigmas = schedule_reference.discrete(steps, None, None, flux_shift)

    x = rng_reference.philox_latent(seed, 16, height // 8, width // 8, sigmas[0])

    class Run:
        # the flow denoiser: x - sigma * v, the model at the sigma itself
        @staticmethod
        def model(x, s, _step):
            inp = {"x": x[None].astype(np.float64), "context": context, "timesteps": np.array([float(s)]),
                   "guidance": np.array([float(guidance)]), "y": vec}
            v = flux_reference.model(c, W, inp)[0].astype(f32)
            return ((v * f32(-s)) + x).astype(f32)

    x = sampler_reference.euler(Run, x, [f32(s) for s in sigmas])
    with open(out, "wb") as f:
        f.write(kl_vae_reference.flow_latent_picture(os.path.join(set_dir, "flux1-vae.safetensors"), x))


if __name__ == "__main__":
    main()
