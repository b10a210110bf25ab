#!/usr/bin/env python3
"""The Z-Image text-to-image pipeline in numpy, composed from the component
references over the fixture writer's "z-image" set (files without component
prefixes): the Qwen2 byte-level BPE (bpe_tokenizer_ref, the library's
Qwen2 vocabulary) of the family's template "<|im_start|>user\\n" + prompt +
"<|im_end|>\\n<|im_start|>assistant\\n", each part tokenized alone; the
Qwen3 decoder (llm_decoder_ref) under a causal mask, hidden state 35 of its
36 layers as the caption features; the Z-Image transformer
(z_image_reference); the Philox generator (rng_reference) for the latent
noise [1, 16, H/8, W/8], scaled by the first sigma; the discrete flow
schedule with shift 3 (schedule_reference); the model evaluated at
1000 - 1000 sigma, positive and negative apart, guided by the cfg scale;
euler; the latent divided by 0.3611 plus 0.1159 and decoded by the
16-channel KL decoder (kl_vae_reference); pixels (x + 1) / 2, then 0 at
or below 0, 255 at or above 1, otherwise x * 255 rounded half up.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double (the KL
decoder rounds the inputs of its half-precision convolutions to half
precision, as the tensor library does).

LoRA files given after OUT (LORA MULT pairs) are merged into the weights
before anything runs, W + s·m·up·down by lora_merge_reference's rules:
tensors under "model.diffusion_model." (or "diffusion_model.") change the
transformer, those under "text_encoders.llm." the Qwen3 encoder.

usage: z_image_pipeline_reference.py SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT [LORA MULT]...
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
import llm_decoder_ref  # noqa: E402
import lora_merge_reference  # noqa: E402
import rng_reference  # noqa: E402
import schedule_reference  # noqa: E402
import z_image_reference  # noqa: E402

f32 = np.float32
OPEN = "<|im_start|>user\n"
CLOSE = "<|im_end|>\n<|im_start|>assistant\n"
LAYER = 35
MASK_PENALTY = np.float64(np.finfo(np.float32).max) / 4


TE_ROOT = "text_encoders.llm."


def merge_loras(weights, loras, te):
    """Adds s·m·ΔW of every LoRA target of the component to its weight (a
    dict of arrays, outermost extent first; the weights keep their names
    without a component root)."""
    for path, mult in loras:
        tensors, meta_alpha = lora_merge_reference.load(path)
        for base in sorted({b for (b, _k, _r) in tensors}):
            if base.startswith(TE_ROOT) != te:
                continue
            target = base[len(TE_ROOT):] if te else base
            got = lora_merge_reference.part_delta(tensors, base, 0, meta_alpha)
            if got is None:
                continue
            s, delta = got
            name = target + ".weight"
            weights[name] = np.asarray(weights[name], dtype=np.float64) + s * mult * delta.astype(np.float64)


def text_encoder(set_dir, data_dir, loras=()):
    path = os.path.join(set_dir, "z-image-llm.safetensors")
    with open(path + ".json") as f:
        fixture = json.load(f)
    cfg = llm_decoder_ref.qwen3_config(fixture, "", fixture["hidden_size"], fixture["num_layers"],
                                       0, fixture["num_layers"], True, True)
    weights = llm_decoder_ref.read_safetensors(path)
    merge_loras(weights, loras, True)
    model = llm_decoder_ref.Model(cfg, weights)
    model.p = "model."  # the file's names carry no component prefix
    encode = bpe_tokenizer_ref.qwen2_encoder(data_dir)

    def condition(text):
        ids = encode(OPEN) + encode(text) + encode(CLOSE)
        T = len(ids)
        after = np.arange(T)[None, :] > np.arange(T)[:, None]
        run = {"name": "z", "ids": ids, "out_layers": [LAYER], "all": False, "mask": -MASK_PENALTY * after}
        return llm_decoder_ref.run(model, cfg, run)  # (T, width)
    return condition


def final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, loras=(), second_pass=None,
                 dit_file="z-image-diffusion-model.safetensors", predict=z_image_reference.predict, channels=16,
                 down=8):
    """The sampled flow latent (16, H/8, W/8) before the autoencoder. With
    second_pass, a function of the sampled latent giving the starting latent
    and the sigmas of a second pass (the high-resolution one), that pass's
    latent instead. A family on the same trunk and road names its
    transformer file, its model (predict(W, x, t, ctx)) and the latent's
    channels and reduction."""
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = text_encoder(set_dir, data_dir, loras)
    cond, uncond = condition(prompt), condition(negative)

    dit = dict(flux_reference.load_tensors(os.path.join(set_dir, dit_file)))
    merge_loras(dit, loras, False)
    W = flux_reference.Weights(dit, "")
    sigmas = schedule_reference.discrete(steps, None, None, schedule_reference.flow_shift3)

    x = rng_reference.philox_latent(seed, channels, height // down, width // down, sigmas[0])

    def denoise(x, s):
        t = float(f32(1000.0) - f32(s * f32(1000.0)))
        ec = predict(W, x.astype(np.float64), t, cond).astype(f32)
        eu = predict(W, x.astype(np.float64), t, uncond).astype(f32)
        guided = (eu + ((ec - eu) * cfg)).astype(f32)
        return ((guided * f32(-s)) + x).astype(f32)

    def euler(x, sigmas):
        for i in range(len(sigmas) - 1):
            s, sn = f32(sigmas[i]), f32(sigmas[i + 1])
            d = denoise(x, s)
            x = (x + ((x - d) / s) * f32(sn - s)).astype(f32)
        return x

    x = euler(x, sigmas)
    if second_pass is not None:
        x = euler(*second_pass(x))
    return x


def main():
    (set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:11]
    extra = sys.argv[11:]
    loras = [(extra[i], float(extra[i + 1])) for i in range(0, len(extra) - 1, 2)]
    x = final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, loras)
    with open(out, "wb") as f:
        f.write(kl_vae_reference.flow_latent_picture(os.path.join(set_dir, "z-image-vae.safetensors"), x))


if __name__ == "__main__":
    main()
