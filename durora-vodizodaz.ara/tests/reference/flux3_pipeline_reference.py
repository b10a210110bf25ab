#!/usr/bin/env python3
"""The FLUX.3 klein text-to-image pipeline in numpy, composed from the
component references over the fixture writer's "flux3" set (files without
component prefixes): the Qwen2 byte-level BPE (bpe_tokenizer_ref, the
library's Qwen2 vocabulary) of the family's template "<|im_start|>user\\n"
+ prompt + "<|im_end|>\\n<|im_start|>assistant\\n", each part tokenized
alone, padded with id 151643 to the next multiple of 80; the Qwen3-VL
decoder (llm_decoder_ref) under the causal mask with the padding keys
masked, every padding token at position 1, hidden states 4, 8, ..., 32
side by side as the context; the FLUX.3 transformer (flux3_reference) in
flow-map mode; the Philox generator (rng_reference) for the latent noise
[128, H/16, W/16], scaled by the first sigma; FLUX.3's discrete flow
schedule (shift 6.93: sigma = 6.93 s / (5.93 s + 1), s = 1 - i / n); the
model evaluated at the sigma with the next sigma as its target, positive
and negative apart, guided by the cfg scale; euler; the latent times the
32-channel autoencoder's statistics, unfolded to 32 channels and decoded
by the KL decoder (kl_vae_reference); pixels (x + 1) / 2, then 0 at or
below 0, 255 at or above 1, otherwise x * 255 rounded half up.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double.

usage: flux3_pipeline_reference.py SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bpe_tokenizer_ref  # noqa: E402
import flux3_reference  # noqa: E402
import flux_reference  # noqa: E402
import kl_vae_reference  # noqa: E402
import llm_decoder_ref  # noqa: E402
import rng_reference  # noqa: E402
import sampler_reference  # noqa: E402

f32 = np.float32
OPEN = "<|im_start|>user\n"
CLOSE = "<|im_end|>\n<|im_start|>assistant\n"
LAYERS = [4, 8, 12, 16, 20, 24, 28, 32]
PAD_ID, MULTIPLE = 151643, 80
SHIFT = f32(6.93)
MASK_PENALTY = np.float64(np.finfo(np.float32).max) / 4


def text_encoder(set_dir, data_dir):
    path = os.path.join(set_dir, "flux3-llm.safetensors")
    with open(path + ".json") as f:
        fixture = json.load(f)
    model, cfg = llm_decoder_ref.whole_fixture_model(path, fixture, "qwen3vl")
    encode = bpe_tokenizer_ref.qwen2_encoder(data_dir)

    def condition(text):
        ids = encode(OPEN) + encode(text) + encode(CLOSE)
        real = len(ids)
        T = (real + MULTIPLE - 1) // MULTIPLE * MULTIPLE
        ids = ids + [PAD_ID] * (T - real)
        keys = np.arange(T)
        mask = -MASK_PENALTY * (keys[None, :] > keys[:, None]) - MASK_PENALTY * (keys[None, :] >= real)
        positions = [j if j < real else 1 for _ in range(4) for j in range(T)]
        run = {"name": "flux3", "ids": ids, "out_layers": LAYERS, "all": False, "mask": mask,
               "position_ids": positions}
        return llm_decoder_ref.run(model, cfg, run)  # (T, 8 * width)
    return condition


def sigmas(n):
    out = []
    for i in range(n + 1):
        s = f32(f32(1.0) - f32(f32(i) / f32(n)))
        out.append(f32(f32(SHIFT * s) / f32(f32(f32(SHIFT - f32(1.0)) * s) + f32(1.0))))
    return out


def final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height):
    """The sampled latent (128, H/16, W/16) before the autoencoder."""
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = text_encoder(set_dir, data_dir)
    cond, uncond = condition(prompt), condition(negative)
    path = os.path.join(set_dir, "flux3-diffusion-model.safetensors")
    with open(path + ".json") as f:
        record = json.load(f)
    c = flux3_reference.Config(["hidden=%d" % record["hidden"], "ctx=%d" % record["context"],
                                "channels=%d" % record["channels"], "mlp=%d" % record["mlp"],
                                "depth=%d" % record["depth"], "single=%d" % record["single_depth"],
                                "flow_map=%d" % int(record["flow_map"])])
    W = flux_reference.Weights(flux_reference.load_tensors(path), "")
    s = sigmas(steps)
    x = rng_reference.philox_latent(seed, 128, height // 16, width // 16, s[0])

    def predict(x, sigma, target, context):
        inp = {"x": x.astype(np.float64), "context": context, "timesteps": np.array([sigma], np.float64),
               "target": np.array([target], np.float64)}
        return flux3_reference.model(c, W, inp).astype(f32)

    for i in range(steps):
        sg, sn = s[i], s[i + 1]
        ec, eu = predict(x, sg, sn, cond), predict(x, sg, sn, uncond)
        x = sampler_reference.guided_flow_euler(x, ec, eu, cfg, sg, sn)
    return x


def picture(set_dir, latent):
    """The bytes of the 128-channel latent: the statistics applied in single
    precision, the 2 x 2 fold undone, the KL decoder of the file."""
    w = kl_vae_reference.Weights(os.path.join(set_dir, "flux3-vae.safetensors"), "")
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
