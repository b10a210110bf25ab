#!/usr/bin/env python3
"""The PixArt text-to-image pipeline in numpy, composed from the component
references over the fixture writer's "pixart" set (one checkpoint): the
T5 unigram tokenizer (t5_unigram_ref over the library's T5 vocabulary; the
end id 1 and pads 0 up to 512, the mask 0 over the ids and the end id and
-inf over the pads); the T5-only conditioner of t5_condition_ref with the
mask given to the encoder, the mask itself as the caption mask; the PixArt
transformer of pixart_reference; the Philox generator (rng_reference) for
the latent noise [4, H/8, W/8] scaled by the first sigma; the discrete
schedule over the sigmas of PixArt's linear betas (0.0001 to 0.02); the
eps prediction of the first four channels at t = the inverse of the
log-sigma interpolation, the input scaled by 1 / sqrt(sigma^2 + 1), the
prompt's and the negative prompt's predictions joined by the guidance
scale; euler; the latent divided by 0.13025 and decoded by the KL decoder
(kl_vae_reference, the SDXL layout); pixels (x + 1) / 2, then the byte
rule.

Every step of the sampler, the schedule, the guidance and the latent
scaling is a single precision operation, as the engine's; the networks
run in double (half precision where the tensor library rounds the inputs
of half-precision products).

usage: pixart_pipeline_reference.py SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import clip_text_ref  # noqa: E402
import engine_reference  # noqa: E402
import flux_reference  # noqa: E402
import kl_vae_reference  # noqa: E402
import pixart_reference  # noqa: E402
import rng_reference  # noqa: E402
import schedule_reference  # noqa: E402
import sd1_pipeline_reference as sd1  # noqa: E402
import t5_condition_ref  # noqa: E402
import t5_unigram_ref  # noqa: E402

f32 = np.float32
FILE = "pixart.safetensors"
WINDOW = 512


def t5_of(path, data_dir):
    """The T5 tokenizer of the library's vocabulary and the fixture sets' T5
    (two layers of width 64, heads of 64) under "text_encoders.t5xxl" of
    the checkpoint at path; the MiniT2I pipeline reads the same."""
    t5 = t5_unigram_ref.Unigram(os.path.join(data_dir, "t5_tokenizer.json"))
    case = t5_condition_ref.Case({"weights": path, "clip_l": None, "clip_g": None,
                                  "t5": {"prefix": "text_encoders.t5xxl.transformer", "umt5": False,
                                         "num_layers": 2, "num_heads": 2, "model_dim": 64}})
    return t5, case


def conditioner(set_dir, data_dir):
    t5, case = t5_of(os.path.join(set_dir, FILE), data_dir)

    def condition(text):
        ids = t5.encode(text)[:WINDOW - 1] + [1]
        mask = [0.0] * len(ids) + [-np.inf] * (WINDOW - len(ids))
        run = {"ids": ids + [0] * (WINDOW - len(ids)), "weights": [1.0] * WINDOW, "mask": mask, "use_mask": True,
               "zero_masked": False, "t5_mask_pad": 0, "window": WINDOW}
        return t5_condition_ref.t5only(case, run)  # (512, 64), (512,)
    return condition


def sigma_logs():
    a = engine_reference.alphas("pixart")
    sig = np.sqrt(((f32(1.0) - a) / a).astype(f32)).astype(f32)
    return np.array([sd1._libm.logf(float(v)) for v in sig], dtype=f32)


def main():
    (set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:11]
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = conditioner(set_dir, data_dir)
    (ctx_c, mask_c), (ctx_u, mask_u) = condition(prompt), condition(negative)

    tensors = flux_reference.load_tensors(os.path.join(set_dir, FILE), halves=True)
    W = flux_reference.Weights(tensors, "model.diffusion_model.")
    logs = sigma_logs()
    sigmas = schedule_reference.discrete(steps, None, None, lambda t: sd1.t_to_sigma(t, logs))

    def denoise(x, s):
        c_in = f32(f32(1.0) / np.sqrt(f32(f32(s * s) + f32(1.0))))
        x_in = (x[0] * c_in).astype(f32).astype(np.float64)
        t = float(sd1.sigma_to_t(s, logs))
        ec = pixart_reference.predict(W, x_in, t, ctx_c, mask_c).astype(f32)
        eu = pixart_reference.predict(W, x_in, t, ctx_u, mask_u).astype(f32)
        guided = (eu + ((ec - eu) * cfg)).astype(f32)
        return ((guided[None] * f32(-s)) + x).astype(f32)

    gen = rng_reference.Philox()
    gen.manual_seed(seed)
    lh, lw = height // 8, width // 8
    noise = np.array(gen.randn(4 * lh * lw), dtype=f32).reshape(1, 4, lh, lw)
    x = (noise * sigmas[0]).astype(f32)
    x = engine_reference.sample("euler", [f32(v) for v in sigmas[:steps + 1]], x, denoise, gen)
    all_t = clip_text_ref.load(os.path.join(set_dir, FILE))
    kw = kl_vae_reference.Weights(os.path.join(set_dir, FILE), "first_stage_model", all_t)
    img = kl_vae_reference.decode(kw, "sd1", (x / f32(0.13025)).astype(np.float64))[0]
    with open(out, "wb") as f:
        f.write(kl_vae_reference.picture_bytes(img))


if __name__ == "__main__":
    main()
