#!/usr/bin/env python3
"""A numpy reference of the CLIP conditioning of the Stable Diffusion
families, over the CLIP encoder of clip_text_ref.py.

    clip_condition_ref.py CASE.json

CASE.json names the weight file, the configurations of one or two text
models (the second is the SDXL CLIP-G), and a list of runs: the token ids
and weights of whole 77-id chunks, the clip skip already resolved, the
zero_masked switch and the image width and height. For each run it prints

    case condition <run name>
    tensor crossattn 3 <features> <77 * chunks> 1 <float32 bits...>
    tensor vector 1 <n> <float32 bits...>          (SDXL only)

Per chunk: the first model's hidden states; for SDXL the second model's
beside them (features concatenated), its ids zeroed after the first end id
(49407) and its pooled row at that id (76 without one), taken from the first
chunk. Emphasis: each token's column times its weight, then the chunk
scaled back to its mean before weighting (unless a mean is not finite or
the new mean is zero). zero_masked zeroes the states. The SDXL vector: the
pooled row, then the 256-wide sinusoidal embeddings (cosines first, then
sines, frequencies 10000^(-i/128)) of height, width, 0, 0, height, width.
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clip_text_ref  # noqa: E402
from tensor_emit import bit_words  # noqa: E402


def weigh(x, w):
    # x [77, features]
    w = np.array(w, dtype=np.float64)
    if np.all(w == 1.0):
        return x
    before = x.mean()
    y = x * w[:, None]
    after = y.mean()
    if np.isfinite(before) and np.isfinite(after) and after != 0.0:
        y = y * (before / after)
    return y


def sinusoid(t):
    half = 128
    freq = np.exp(np.arange(half, dtype=np.float64) * -np.log(10000.0) / half).astype(np.float32)
    arg = freq * np.float32(t)
    return np.concatenate([np.cos(arg.astype(np.float64)), np.sin(arg.astype(np.float64))])


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    weights = clip_text_ref.load(case["weights"])
    models = [clip_text_ref.Encoder(c, weights) for c in case["models"]]
    cfgs = case["models"]
    for r in case["runs"]:
        ids, ws = r["ids"], r["weights"]
        chunks = []
        pooled = None
        for c in range(0, len(ids), 77):
            chunk = ids[c:c + 77]
            h = models[0].chunk(chunk, None, False, 0, r["clip_skip"], cfgs[0]["final_norm_hidden"])
            if len(models) > 1:
                idx = chunk.index(49407) if 49407 in chunk else 76
                ids2 = chunk[:idx + 1] + [0] * (76 - idx)
                h2 = models[1].chunk(ids2, None, False, 0, r["clip_skip"], cfgs[1]["final_norm_hidden"])
                h = np.concatenate([h, h2], axis=1)
                if c == 0:
                    pooled = models[1].chunk(ids2, None, True, idx, r["clip_skip"], cfgs[1]["final_norm_hidden"])
            h = weigh(h, ws[c:c + 77])
            if r["zero_masked"]:
                h = h * 0.0
            chunks.append(h)
        y = np.concatenate(chunks, axis=0).astype(np.float32)
        print("case condition " + r["name"])
        words = ["tensor", "crossattn", "3", str(y.shape[1]), str(y.shape[0]), "1"]
        words += bit_words(y.reshape(-1).view(np.uint32))
        print(" ".join(words))
        if pooled is not None:
            H, W = r["height"], r["width"]
            vec = np.concatenate([pooled] + [sinusoid(t) for t in (H, W, 0, 0, H, W)]).astype(np.float32)
            words = ["tensor", "vector", "1", str(vec.shape[0])]
            words += bit_words(vec.view(np.uint32))
            print(" ".join(words))


if __name__ == "__main__":
    main()
