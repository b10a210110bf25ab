#!/usr/bin/env python3
"""The MiniT2I text-to-image pipeline in numpy, composed from the component
references over the fixture writer's "minit2i" set (one checkpoint): the
T5 unigram tokenizer and the T5 encoder as pixart_pipeline_reference
reads them, the prompt's ids cut or padded with 0 to 256 and the pads
hidden from every query, the window mask (1
for the prompt's ids, 0 for the pads) as the text mask; the MiniT2I
network of minit2i_reference on the pixels; the Philox generator
(rng_reference) for the noise [3, H, W] times 2; sigmas 1 - i / n and a
final 0; the model's output is the denoised image itself; the prompt's
and the negative prompt's predictions joined by the guidance scale; euler;
pixels (x + 1) / 2, then the byte rule (no autoencoder).

Every step of the sampler and the guidance is a single precision
operation, as the engine's; the networks run in double (half precision
where the tensor library rounds the inputs of half-precision products).

usage: minit2i_pipeline_reference.py SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import flux_reference  # noqa: E402
import kl_vae_reference  # noqa: E402
import minit2i_reference  # noqa: E402
import pixart_pipeline_reference  # noqa: E402
import rng_reference  # noqa: E402
import sampler_reference  # noqa: E402

f32 = np.float32
FILE = "minit2i.safetensors"
WINDOW = 256


def conditioner(set_dir, data_dir):
    t5, case = pixart_pipeline_reference.t5_of(os.path.join(set_dir, FILE), data_dir)

    def condition(text):
        ids = t5.encode(text)[:WINDOW]
        keep = [1.0] * len(ids) + [0.0] * (WINDOW - len(ids))
        bias = np.array([0.0 if k > 0 else -np.inf for k in keep])
        h = case.t5_run(ids + [0] * (WINDOW - len(ids)), np.tile(bias, (WINDOW, 1)))
        return h, np.array(keep)
    return condition


def main():
    (set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:11]
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = conditioner(set_dir, data_dir)
    (ctx_c, mask_c), (ctx_u, mask_u) = condition(prompt), condition(negative)
    W = flux_reference.Weights(flux_reference.load_tensors(os.path.join(set_dir, FILE), halves=True),
                               "model.diffusion_model.model.net.")
    sigmas = [f32(f32(1.0) - f32(f32(i) / f32(steps))) for i in range(steps)] + [f32(0.0)]

    class Run:
        @staticmethod
        def model(x, s, _step):
            xi = x[0].astype(np.float64)
            ec = minit2i_reference.predict(W, xi, ctx_c, mask_c).astype(f32)
            eu = minit2i_reference.predict(W, xi, ctx_u, mask_u).astype(f32)
            return (eu + ((ec - eu) * cfg)).astype(f32)[None]

    gen = rng_reference.Philox()
    gen.manual_seed(seed)
    noise = np.array(gen.randn(3 * height * width), dtype=f32).reshape(1, 3, height, width)
    x = (noise * f32(2.0)).astype(f32)
    x = sampler_reference.euler(Run, x, sigmas)
    with open(out, "wb") as f:
        f.write(kl_vae_reference.picture_bytes(x[0].astype(np.float64)))


if __name__ == "__main__":
    main()
