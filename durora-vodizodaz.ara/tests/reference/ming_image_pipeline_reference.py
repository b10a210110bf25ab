#!/usr/bin/env python3
"""The Ming-Image text-to-image pipeline in numpy, composed from the
component references over one whole checkpoint (the text encoder under
"text_encoders.llm", the transformer under "model.diffusion_model", the WAN
autoencoder with four picture channels under "first_stage_model"): the text
encoder (image_te_ref's "ming" case) for the prompt's and the negative
prompt's ids, its output split into the query condition (the first rows,
caption-wide) and the direct condition (the rest); the Philox generator
(rng_reference) for the latent noise [16, H/8, W/8], scaled by the first
sigma; Ming-Image's schedule: the shift exp(mu) of the picture's latent
size (q = (H/8)(W/8) / 4, mu = (q - 256) 0.65 / 3840 + 0.5 below 4096 and
1.35 from there), c = 1 - i / (n - 1) for i < n shifted as k c / (c (k - 1)
+ 1), then 0, a step between two equal sigmas skipped; the transformer
(ming_image_reference) at model time 1000 - 1000 sigma, positive and
negative apart, guided by the cfg scale; euler; the latent divided by
8.0064, one frame through the WAN decoder (wan_vae_reference), then the
byte rule on its four channels.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double.

usage: ming_image_pipeline_reference.py CASE.json OUT
CASE.json: "weights" (the checkpoint), "config" (the text encoder's sizes,
as image_te_ref reads them), "caption_dim", "ids" and "negative_ids" (the
templated prompts' token ids), "seed", "steps", "cfg", "width", "height",
"vae" (the WAN autoencoder's "dim", "dec_dim" and "two_d").
Writes OUT: the W x H x 4 image bytes, interleaved, rows top to bottom.
"""

import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import image_te_ref  # noqa: E402
import kl_vae_reference  # noqa: E402
import ming_image_reference  # noqa: E402
import rng_reference  # noqa: E402
import sampler_reference  # noqa: E402
import wan_vae_reference  # noqa: E402
import z_image_reference  # noqa: E402

f32 = np.float32
LATENT_SCALE = f32(8.0064)


def sigmas(n, seq_len):
    q = f32(seq_len) * f32(0.25)
    mu = f32(((q - f32(256.0)) * f32(0.65)) / f32(3840.0) + f32(0.5)) if q < 4096 else f32(1.35)
    k = f32(math.exp(mu))
    out = []
    for i in range(n):
        c = f32(1.0) if n == 1 else f32(f32(1.0) - f32(f32(i) / f32(n - 1)))
        if k != f32(1.0):
            c = f32(f32(k * c) / f32(f32(c * f32(k - f32(1.0))) + f32(1.0)))
        out.append(c)
    return out + [f32(0.0)]


def final_latent(case):
    """The sampled latent (16, H/8, W/8) before the autoencoder."""
    path, width, height = case["weights"], case["width"], case["height"]
    te = image_te_ref.Weights(path)
    D = case["caption_dim"]
    Q = case["config"]["queries"]

    def condition(ids):
        y = image_te_ref.ming(te, "text_encoders.llm", case["config"], ids)
        return y[:Q, :D], y[Q:]

    cond, uncond = condition(case["ids"]), condition(case["negative_ids"])
    W = z_image_reference.Weights(z_image_reference.load_tensors(path), "model.diffusion_model.")
    steps, cfg = int(case["steps"]), f32(case["cfg"])
    s = sigmas(steps, (height // 8) * (width // 8))
    x = rng_reference.philox_latent(int(case["seed"]), 16, height // 8, width // 8, s[0])

    def predict(x, sigma, c):
        t = float(f32(f32(1000.0) - f32(sigma * f32(1000.0))))
        return ming_image_reference.predict(W, x.astype(np.float64), t, c[0], c[1]).astype(f32)

    for i in range(steps):
        sg, sn = s[i], s[i + 1]
        if sg == sn:
            continue
        x = sampler_reference.guided_flow_euler(x, predict(x, sg, cond), predict(x, sg, uncond), cfg, sg, sn)
    return x


def picture(case, latent):
    """The bytes of the latent: divided by the family's scale, one frame
    through the WAN decoder of the file, four channels."""
    vae = case["vae"]
    cfg = wan_vae_reference.Config("default", bool(vae["two_d"]), vae["dim"], vae["dec_dim"])
    cfg.image_channels = 4
    w = wan_vae_reference.Weights(case["weights"], "first_stage_model", cfg.scale)
    z = (latent / LATENT_SCALE).astype(f32)
    video = wan_vae_reference.decode(w, cfg, z[:, None].astype(np.float64))  # (4, 1, H, W)
    return kl_vae_reference.picture_bytes(video[:, 0])


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    x = final_latent(case)
    with open(sys.argv[2], "wb") as f:
        f.write(picture(case, x))


if __name__ == "__main__":
    main()
