#!/usr/bin/env python3
"""numpy reference of MageFlow: its bfloat16 timestep projection, its
position ids and the Qwen Image transformer (qwen_image_reference) run
with both.

The bfloat16 emulation rounds a single-precision value to the nearest
value with 8 significant bits, ties to even, by integer arithmetic on its
bits. The frequencies are f_i = b(exp((i * -9.2103405) * 0.0078125)), each
product in single precision; a timestep t becomes t' = b(t / 1000) and its
row holds b(cos a_j) for j < 128 then b(sin a_j), a_j = (f_j * t') * 1000
in single precision. The exponential, cosine and sine are taken in double
precision and rounded to single precision before b.

The position ids: every text token (0, 0, 0); the h x w latent at index 0
and the k-th reference at index k + 1, rows from -ceil(h/2) and columns
from -ceil(w/2), row-major; the latent is not patched (one token per
element).

    mageflow_reference.py proj T...
        "case proj out" then the rows [n, 256] of the timesteps
    mageflow_reference.py model WEIGHTS INPUTS WORDS...
        the Qwen Image reference's model (its words: hidden, head_dim, ctx,
        layers; patch is 1) with MageFlow's ids and projection
"""

import math
import sys

import numpy as np

import qwen_image_reference
from flux_reference import load_tensors, Weights
from tensor_emit import emit_tensor

f32 = np.float32


def bf16(v):
    """Single-precision values rounded to the bfloat16 grid (ties to even)."""
    a = np.atleast_1d(np.asarray(v, dtype=np.float32))
    u = a.view(np.uint32).astype(np.uint64)
    u = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) << 16
    out = u.astype(np.uint32).view(np.float32)
    return out if np.ndim(v) else out[0]


def frequencies():
    out = []
    for i in range(128):
        e = f32(f32(f32(i) * f32(-9.2103405)) * f32(0.0078125))
        out.append(bf16(f32(math.exp(float(e)))))
    return np.array(out, dtype=np.float32)


def projection(t):
    f = frequencies()
    tp = bf16(f32(f32(t) / f32(1000.0)))
    row = np.zeros(256, dtype=np.float32)
    for j in range(128):
        a = f32(f32(f[j] * tp) * f32(1000.0))
        row[j] = bf16(f32(math.cos(float(a))))
        row[128 + j] = bf16(f32(math.sin(float(a))))
    return row


def grid(h, w, index):
    return [(index, r - (h - h // 2), c - (w - w // 2)) for r in range(h) for c in range(w)]


def positions(n_txt, H, W, ref_shapes):
    pos = [(0, 0, 0)] * n_txt + grid(H, W, 0)
    for k, (rh, rw) in enumerate(ref_shapes):
        pos += grid(rh, rw, k + 1)
    return np.array(pos, dtype=np.float32)


def main(argv):
    if len(argv) >= 2 and argv[0] == "proj":
        rows = np.stack([projection(float(t)) for t in argv[1:]])
        print("case proj out")
        emit_tensor("out", rows)
        return 0
    if len(argv) >= 3 and argv[0] == "model":
        v = qwen_image_reference.words(argv[3:] + ["patch=1"])
        W = Weights(load_tensors(argv[1]), qwen_image_reference.PREFIX)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        print("case model out")
        emit_tensor("out", qwen_image_reference.model(v, W, inp, positions,
                                                       lambda t: projection(t).astype(np.float64)))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
