#!/usr/bin/env python3
"""numpy reference of the PixArt transformer.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision (half precision where the tensor library rounds the
inputs of half-precision products: the patch convolution). Sizes come from
the weights' shapes, 16 heads. The latent is cut into whole p x p patches
(a remainder row or column dropped), embedded, the 2-D sine-cosine table
added (column position first; positions i / (grid / base) / scale in
single precision); the timestep (cos | sin over 256 frequencies) makes t
and, through t_block.1, the six modulation rows every block adds to its
own table; the caption passes fc1, GELU, fc2; each block runs a modulated
self-attention, an ungated cross-attention to the caption whose scores
take the caption mask, and a modulated MLP; the final layer modulates by
its table plus t and its features are unpatchified (patch row, patch
column, channel) and cut to the first in_channels channels.

    pixart_reference.py model WEIGHTS INPUTS [prefix=P] [base=64] [scale=2]
                        [drop=T]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1], "context" [caption_channels, L] and, when present,
        the caption mask "y" [L]; drop=T removes caption token T first
    pixart_reference.py pos W H D [base=64] [scale=2]
        "case pos table" then the table [D, (H) * (W)] of a W x H grid

`predict(W, x, t, ctx, mask)` serves the pipeline reference.
"""

import sys

import numpy as np

from flux_reference import attention, f16, gelu, layer_norm, load_tensors, silu, timestep_embedding, \
    Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

EPS = 1e-6
HEADS = 16


def pos_table(grid_w, grid_h, D, base=64, scale=2.0):
    """(grid_h * grid_w, D) in single precision."""
    f32 = np.float32
    out = np.zeros((grid_h * grid_w, D), dtype=np.float32)
    if grid_h <= 0 or grid_w <= 0 or D < 4:
        return out
    E, F = D // 4, D // 2
    k = np.arange(E, dtype=np.float32)
    omega = (f32(1.0) / np.power(f32(10000.0), k / f32(E))).astype(np.float32)
    rh, rw = f32(grid_h) / f32(base), f32(grid_w) / f32(base)
    ii, jj = np.meshgrid(np.arange(grid_h, dtype=np.float32), np.arange(grid_w, dtype=np.float32), indexing="ij")
    ph = (ii.reshape(-1) / rh / f32(scale)).astype(np.float32)
    pw = (jj.reshape(-1) / rw / f32(scale)).astype(np.float32)
    aw = (pw[:, None] * omega[None]).astype(np.float32).astype(np.float64)
    ah = (ph[:, None] * omega[None]).astype(np.float32).astype(np.float64)
    out[:, :E], out[:, E:2 * E] = np.sin(aw), np.cos(aw)
    out[:, F:F + E], out[:, F + E:F + 2 * E] = np.sin(ah), np.cos(ah)
    return out


def heads(a):
    return a.reshape(a.shape[0], HEADS, -1)


def block(W, i, h, t0, cap, mask):
    b = "blocks.%d." % i
    m = W.get(b + "scale_shift_table") + t0.reshape(6, -1)
    u = layer_norm(h, EPS) * (1 + m[1]) + m[0]
    qkv = W.linear(u, b + "attn.qkv")
    D = h.shape[1]
    q, k, v = (heads(qkv[:, j * D:(j + 1) * D]) for j in range(3))
    h = h + W.linear(attention(q, k, v), b + "attn.proj") * m[2]
    q = heads(W.linear(h, b + "cross_attn.q_linear"))
    kv = W.linear(cap, b + "cross_attn.kv_linear")
    k, v = heads(kv[:, :D]), heads(kv[:, D:])
    h = h + W.linear(attention(q, k, v, None if mask is None else mask[None, None, :]), b + "cross_attn.proj")
    u = layer_norm(h, EPS) * (1 + m[4]) + m[3]
    return h + W.linear(gelu(W.linear(u, b + "mlp.fc1")), b + "mlp.fc2") * m[5]


def depth(W):
    n = 0
    for name in W.t:
        if name.startswith(W.prefix + "blocks."):
            n = max(n, int(name[len(W.prefix) + 7:].split(".")[0]) + 1)
    return n


def predict(W, x, t, ctx, mask=None, base=64, scale=2.0):
    """x (C, H, W) latent, t a float, ctx (L, caption_channels), mask (L,)
    or None -> (C, H', W')."""
    kernel = W.get("x_embedder.proj.weight")  # (D, C, p, p)
    D, C, p, _ = kernel.shape
    rows, cols = x.shape[1] // p, x.shape[2] // p
    xp = x[:, :rows * p, :cols * p]
    patches = f16(xp).astype(np.float64).reshape(C, rows, p, cols, p).transpose(1, 3, 0, 2, 4).reshape(rows * cols, -1)
    h = patches @ f16(kernel).astype(np.float64).reshape(D, -1).T + W.get("x_embedder.proj.bias")
    h = h + pos_table(cols, rows, D, base, scale)
    e = timestep_embedding([t], 256, 1.0)
    tv = W.linear(silu(W.linear(e, "t_embedder.mlp.0")), "t_embedder.mlp.2")[0]
    t0 = W.linear(silu(tv)[None], "t_block.1")[0]
    cap = W.linear(gelu(W.linear(ctx, "y_embedder.y_proj.fc1")), "y_embedder.y_proj.fc2")
    for i in range(depth(W)):
        h = block(W, i, h, t0, cap, mask)
    m = W.get("final_layer.scale_shift_table") + tv[None]
    out = W.linear(layer_norm(h, EPS) * (1 + m[1]) + m[0], "final_layer.linear")
    Co = out.shape[1] // (p * p)
    img = out.reshape(rows, cols, p, p, Co).transpose(4, 0, 2, 1, 3).reshape(Co, rows * p, cols * p)
    return img[:C]


def options(words):
    o = {"prefix": "model.diffusion_model.", "base": "64", "scale": "2", "drop": ""}
    for w in words:
        k, _, v = w.partition("=")
        o[k] = v
    return o


def main(argv):
    if len(argv) >= 4 and argv[0] == "pos":
        o = options(argv[4:])
        table = pos_table(int(argv[1]), int(argv[2]), int(argv[3]), int(o["base"]), float(o["scale"]))
        print("case pos table")
        emit_tensor("table", table)
        return 0
    if len(argv) >= 3 and argv[0] == "model":
        o = options(argv[3:])
        W = Weights(load_tensors(argv[1]), o["prefix"])
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        mask = inp["y"].reshape(-1) if "y" in inp else None
        if o["drop"]:
            keep = [j for j in range(ctx.shape[0]) if j != int(o["drop"])]
            ctx = ctx[keep]
            mask = None if mask is None else mask[keep]
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx, mask, int(o["base"]), float(o["scale"]))
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
