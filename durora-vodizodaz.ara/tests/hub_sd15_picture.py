#!/usr/bin/env python3
"""The real picture: Stable Diffusion 1.5's single-file checkpoint
v1-5-pruned-emaonly.safetensors from the model hub through the library
(sd1_generate: new_dv_ctx with model_path, generate_image), a 256 x 256
picture of "a red fox in fresh snow" in 20 steps, twice with the same seed.

    hub_sd15_picture.py SD1_GENERATE WORK_DIR

Passes when both runs give the same bytes and the picture is neither flat
nor noise: its samples spread (standard deviation above 20 levels) and its
high-frequency energy (the mean squared difference of neighbouring
samples) is below a tenth of that of the same samples shuffled over the
picture, a random image of the same values (the tiny random SD 1.x set's
picture, given as HALDEN_SD15_CHECKPOINT, is at 0.22 and fails). Writes
WORK_DIR/sd15-fox.png
and prints the time per step. Skipped (tests/reference/hub_models.py) when
the hub refuses the checkpoint.
"""

import os
import sys

import numpy as np

import hub_models
import png_writer
import sd15_hub

PROMPT = "a red fox in fresh snow"


def high_frequency_energy(img):
    a = img.astype(np.float64)
    return (np.mean((a[1:] - a[:-1]) ** 2) + np.mean((a[:, 1:] - a[:, :-1]) ** 2)) / 2


def main():
    program, work = sys.argv[1], sys.argv[2]
    try:
        ckpt = sd15_hub.checkpoint()
    except hub_models.HubUnavailable as e:
        hub_models.skip(str(e))
    os.makedirs(work, exist_ok=True)
    runs = []
    for k in range(2):
        out = os.path.join(work, "sd15-fox-%d.rgb" % k)
        data, shape, per_step = sd15_hub.generate(program, ckpt, PROMPT, out, seed=42, steps=20, cfg=7.5,
                                                  width=256, height=256)
        print("run %d: %s, %.2f s per step" % (k, "x".join(str(d) for d in shape), per_step), flush=True)
        runs.append(data)
    ok = True
    if shape != (256, 256, 3):
        print("FAIL the picture is %s, not 256x256x3" % (shape,))
        return 1
    same = runs[0] == runs[1]
    print("%s the same seed gives the same bytes twice" % ("ok  " if same else "FAIL"))
    ok = ok and same
    img = np.frombuffer(runs[0], dtype=np.uint8).reshape(256, 256, 3)
    png = os.path.join(work, "sd15-fox.png")
    png_writer.write(png, 256, 256, 3, runs[0])
    spread = img.astype(np.float64).std()
    shuffled = np.random.default_rng(0).permutation(img.reshape(-1, 3)).reshape(img.shape)
    ratio = high_frequency_energy(img) / high_frequency_energy(shuffled)
    print("%s not flat: standard deviation %.1f levels" % ("ok  " if spread > 20 else "FAIL", spread))
    print("%s not noise: high-frequency energy %.3f of a random image's" % ("ok  " if ratio < 0.1 else "FAIL",
                                                                          ratio))
    print("picture: %s" % png)
    ok = ok and spread > 20 and ratio < 0.1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
