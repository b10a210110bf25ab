#!/usr/bin/env python3
"""The Wan 2.x text-to-video pipeline in numpy, composed from the component
references over the fixture writer's "wan-t2v" set (three files with bare
names): the UMT5 unigram tokenizer (t5_unigram_ref over the library's UMT5
vocabulary; the end id 1 and pads 0 up to 512, the mask 0 over the ids and
the end id and -inf over the pads); the T5-only conditioner of
t5_condition_ref with the mask given to the encoder and the masked rows
zeroed (the video road asks the text conditioners for the masked output);
the WAN transformer of wan_reference at model time 1000 sigma, one timestep
for the whole clip; the Philox generator (rng_reference) for the latent
noise [16, T, H/8, W/8] (T = (frames - 1) / 4 + 1) scaled by the first
sigma; the discrete flow schedule at Wan's shift 5 (t from 999 down to 0 in
n steps, x = (t + 1) / 1000, sigma = 5 x / (1 + 4 x), then 0); the
prompt's and the negative prompt's velocities joined by the guidance
scale; euler; the latent times the WAN autoencoder's 16-channel standard
deviations plus its means, decoded frame by frame with the causal cache
(wan_vae_reference, 4 pixel frames per latent frame after the first);
pixels (x + 1) / 2, then the byte rule, frame by frame.

Every step of the sampler, the schedule, the guidance and the latent
scaling is a single precision operation, as the engine's; the networks run
in double.

usage: wan_t2v_pipeline_reference.py SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H FRAMES OUT
Writes OUT: the frames' W x H x 3 bytes one after the other, interleaved,
rows top to bottom.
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
import t5_condition_ref  # noqa: E402
import t5_unigram_ref  # noqa: E402
import wan_reference  # noqa: E402
import wan_vae_reference  # noqa: E402

f32 = np.float32
WINDOW = 512
SHIFT = f32(5.0)
# the WAN 2.1 autoencoder's latent statistics, one per latent channel
MEAN = [-0.7571, -0.7089, -0.9113, 0.1075, -0.1745, 0.9653, -0.1517, 1.5508,
        0.4134, -0.0715, 0.5517, -0.3632, -0.1922, -0.9497, 0.2503, -0.2921]
STD = [2.8184, 1.4541, 2.3275, 2.6558, 1.2196, 1.7708, 2.6052, 2.0743,
       3.2687, 2.1526, 2.8652, 1.5579, 1.6382, 1.1253, 2.8251, 1.916]


def conditioner(set_dir, data_dir):
    tokenizer = t5_unigram_ref.Unigram(os.path.join(data_dir, "umt5_tokenizer.json"))
    path = os.path.join(set_dir, "wan-t2v-umt5.safetensors")
    case = t5_condition_ref.Case({"weights": path, "clip_l": None, "clip_g": None,
                                  "t5": {"prefix": "", "umt5": True, "num_layers": 2, "num_heads": 1,
                                         "model_dim": 32}})

    def condition(text):
        ids = tokenizer.encode(text)[:WINDOW - 1] + [1]
        mask = [0.0] * len(ids) + [-np.inf] * (WINDOW - len(ids))
        run = {"ids": ids + [0] * (WINDOW - len(ids)), "weights": [1.0] * WINDOW, "mask": mask, "use_mask": True,
               "zero_masked": True, "t5_mask_pad": 0, "window": WINDOW}
        return t5_condition_ref.t5only(case, run)[0]  # (512, 32)
    return condition


def sigmas(n):
    def shifted(t):
        x = f32(f32(t + f32(1.0)) / f32(1000.0))
        return f32(f32(SHIFT * x) / f32(f32(1.0) + f32(f32(SHIFT - f32(1.0)) * x)))
    if n == 1:
        return [shifted(f32(999.0)), f32(0.0)]
    step = f32(f32(-999.0) / f32(n - 1))
    return [shifted(f32(f32(f32(i) * step) + f32(999.0))) for i in range(n)] + [f32(0.0)]


def main():
    (set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, frames, out) = sys.argv[1:12]
    seed, steps, cfg = int(seed), int(steps), f32(float(cfg))
    width, height, frames = int(width), int(height), int(frames)
    condition = conditioner(set_dir, data_dir)
    ctx_c, ctx_u = condition(prompt), condition(negative)

    dit = os.path.join(set_dir, "wan-t2v-diffusion-model.safetensors")
    Wt = wan_reference.Weights({wan_reference.PREFIX + k: v for k, v in flux_reference.load_tensors(dit).items()})
    with open(dit + ".json") as f:
        config = json.load(f)

    T, lh, lw = (frames - 1) // 4 + 1, height // 8, width // 8
    gen = rng_reference.Philox()
    gen.manual_seed(seed)
    noise = np.array(gen.randn(16 * T * lh * lw), dtype=f32).reshape(16, T, lh, lw)
    s = sigmas(steps)
    x = (noise * s[0]).astype(f32)
    for i in range(steps):
        t = [float(f32(s[i] * f32(1000.0)))]
        vc = wan_reference.predict(Wt, config, x.astype(np.float64), t, ctx_c).astype(f32)
        vu = wan_reference.predict(Wt, config, x.astype(np.float64), t, ctx_u).astype(f32)
        x = sampler_reference.guided_flow_euler(x, vc, vu, cfg, s[i], s[i + 1])

    z = ((x * np.array(STD, dtype=f32)[:, None, None, None]).astype(f32) / f32(1.0)).astype(f32)
    z = (z + np.array(MEAN, dtype=f32)[:, None, None, None]).astype(f32)
    vae = os.path.join(set_dir, "wan-t2v-vae.safetensors")
    with open(vae + ".json") as f:
        v = json.load(f)
    vcfg = wan_vae_reference.Config("default", False, v["dim"], v["dec_dim"])
    w = wan_vae_reference.Weights(vae, "", vcfg.scale)
    video = wan_vae_reference.decode(w, vcfg, z.astype(np.float64))  # (3, F, H, W)
    with open(out, "wb") as f:
        for k in range(min(frames, video.shape[1])):
            f.write(kl_vae_reference.picture_bytes(video[:, k]))


if __name__ == "__main__":
    main()
