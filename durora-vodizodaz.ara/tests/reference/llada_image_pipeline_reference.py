#!/usr/bin/env python3
"""The LLaDA-Image text-to-image and edit pipelines in numpy, composed from the
component references over one whole checkpoint (the conditioner's networks
under "text_encoders.llm", "queryformer" and "text_projection", the
transformer under "model.diffusion_model", the 32-channel KL autoencoder
under "first_stage_model"): the conditioner (image_te_ref's "llada" case:
the language model's embeddings through the query former, the final states
over prompt and queries through the text projection) for the prompt's and
the negative prompt's ids (for an edit, the prompt's with the reference
picture read at half the target's size by SigVQ, in [-1, 1]; the negative
prompt's without it); the Philox generator (rng_reference) for the latent
noise [128, H/16, W/16], scaled by the first sigma; LLaDA-Image's schedule
(schedule_reference's "llada"); the transformer (llada_image_reference) at
model time 1000 sigma, positive and negative apart (an edit with the
reference latent in both, the picture in [-1, 1] through the KL encoder's
mean, folded 2 x 2 and normalised by the statistics, and the SigVQ tokens
where the condition has them), guided by the cfg scale; euler; the latent
times the 32-channel autoencoder's statistics, unfolded to 32 channels and
decoded by the KL decoder (kl_vae_reference), then the byte rule.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double.

usage: llada_image_pipeline_reference.py CASE.json OUT
CASE.json: "weights" (the checkpoint), "config" (the conditioner's sizes,
as image_te_ref reads them), "ids" and "negative_ids" (the templated
prompts' token ids), "seed", "steps", "cfg", "width", "height" and, for
an edit, "reference": a file of the W x H x 3 picture bytes of the
reference, interleaved, rows top to bottom.
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import image_te_ref  # noqa: E402
import kl_vae_reference  # noqa: E402
import llada_image_reference  # noqa: E402
import rng_reference  # noqa: E402
import sampler_reference  # noqa: E402
import schedule_reference  # noqa: E402
import z_image_reference  # noqa: E402

f32 = np.float32


def final_latent(case):
    """The sampled latent (128, H/16, W/16) before the autoencoder."""
    path, width, height = case["weights"], case["width"], case["height"]
    image, ref = None, None
    if "reference" in case:
        raw = np.fromfile(case["reference"], dtype=np.uint8).reshape(height, width, 3)
        image = (raw.astype(f32) / f32(255.0)).transpose(2, 0, 1).astype(np.float64)
        kl = kl_vae_reference.Weights(path, "first_stage_model")
        h = kl_vae_reference.encode(kl, "flux2", (image * 2.0 - 1.0)[None])[0].astype(f32)
        mean = kl_vae_reference.FLUX2_MEAN[:, None, None].astype(f32)
        std = kl_vae_reference.FLUX2_STD[:, None, None].astype(f32)
        ref = ((h - mean) / std).astype(f32).astype(np.float64)
    config = dict(case["config"], size=[width // 2, height // 2])
    te = image_te_ref.Weights(path)
    cond = image_te_ref.llada(te, config, case["ids"], image)[0]
    # the negative prompt is conditioned without the picture: no SigVQ tokens
    uncond = image_te_ref.llada(te, config, case["negative_ids"], None)[0]
    W = z_image_reference.Weights(z_image_reference.load_tensors(path), "model.diffusion_model.")
    steps, cfg = int(case["steps"]), f32(case["cfg"])
    s = schedule_reference.FLOW["llada"](steps, None, None, None)
    x = rng_reference.philox_latent(int(case["seed"]), 128, height // 16, width // 16, s[0])

    def predict(x, sigma, c):
        t = float(f32(sigma * f32(1000.0)))
        return llada_image_reference.predict(W, x.astype(np.float64), t, c["context"], ref, c.get("prior")).astype(f32)

    for i in range(steps):
        sg, sn = s[i], s[i + 1]
        x = sampler_reference.guided_flow_euler(x, predict(x, sg, cond), predict(x, sg, uncond), cfg, sg, sn)
    return x


def picture(path, latent):
    """The bytes of the 128-channel latent: the statistics applied in single
    precision, the 2 x 2 fold undone, the KL decoder of the file."""
    w = kl_vae_reference.Weights(path, "first_stage_model")
    std = kl_vae_reference.FLUX2_STD[:, None, None]
    mean = kl_vae_reference.FLUX2_MEAN[:, None, None]
    z = ((latent * std).astype(f32) + mean).astype(f32)
    return kl_vae_reference.picture_bytes(kl_vae_reference.decode(w, "flux2", z[None].astype(np.float64))[0])


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    x = final_latent(case)
    with open(sys.argv[2], "wb") as f:
        f.write(picture(case["weights"], x))


if __name__ == "__main__":
    main()
