#!/usr/bin/env python3
"""numpy reference of the MiniT2I network.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision (half precision where the tensor library rounds the
inputs of half-precision products: the two patch convolutions). Sizes come
from the weights' shapes, head width 64. The text mask puts the learned
mask token where it is 0; the image is cut into p x p patches through the
bottleneck convolutions and the 2-D sine-cosine table (column, then row)
added; the text preamble blocks rotate their heads by the token index,
the double-stream blocks attend over text then image tokens with the text
table followed by the image's (row pairs first, then column pairs); every
rotation turns element i with element i + head / 2; every norm is an RMS
norm with a weight, every MLP a SwiGLU; the final layer's image rows are
unpatchified (patch row, patch column, channel). The timestep is not read.

    minit2i_reference.py model WEIGHTS INPUTS [prefix=P]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "context" [context_dim, L] and "mask" [L]
"""

import sys

import numpy as np

from flux_reference import attention, f16, load_tensors, rms, silu, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

EPS = 1e-6
HEAD = 64


def sincos(grid, dim):
    f32 = np.float32
    q = dim // 4
    omega = (f32(1.0) / np.power(f32(10000.0), np.arange(q, dtype=f32) / f32(q))).astype(f32)
    ys, xs = np.meshgrid(np.arange(grid, dtype=f32), np.arange(grid, dtype=f32), indexing="ij")
    ax = (xs.reshape(-1)[:, None] * omega[None]).astype(f32).astype(np.float64)
    ay = (ys.reshape(-1)[:, None] * omega[None]).astype(f32).astype(np.float64)
    return np.concatenate([np.sin(ax), np.cos(ax), np.sin(ay), np.cos(ay)], axis=1)


def text_angles(n, e):
    f32 = np.float32
    w = (f32(1.0) / np.power(f32(10000.0), (2 * np.arange(e // 2)).astype(f32) / f32(e))).astype(f32)
    return (np.arange(n, dtype=f32)[:, None] * w[None]).astype(f32).astype(np.float64)


def image_angles(grid, e):
    f32 = np.float32
    half, quarter = e // 2, e // 4
    w = (f32(1.0) / np.power(f32(10000.0), (2 * np.arange(quarter)).astype(f32) / f32(half))).astype(f32)
    ys, xs = np.meshgrid(np.arange(grid, dtype=f32), np.arange(grid, dtype=f32), indexing="ij")
    ay = (ys.reshape(-1)[:, None] * w[None]).astype(f32)
    ax = (xs.reshape(-1)[:, None] * w[None]).astype(f32)
    return np.concatenate([ay, ax], axis=1).astype(np.float64)


def rotate(x, ang):
    """x (n, heads, e), ang (n, e / 2): element i turns with i + e / 2."""
    h = x.shape[2] // 2
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :h], x[..., h:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


def heads_of(W, qkv, nq, nk, n):
    he = qkv.shape[1] // 3
    q, k, v = (qkv[:, j * he:(j + 1) * he].reshape(n, -1, HEAD) for j in range(3))
    return rms(q, W.get(nq + ".weight"), EPS), rms(k, W.get(nk + ".weight"), EPS), v


def mlp(W, p, x):
    return W.linear(silu(W.linear(x, p + ".w1")) * W.linear(x, p + ".w3"), p + ".w2")


def text_block(W, b, x, ang):
    q, k, v = heads_of(W, W.linear(rms(x, W.get(b + "norm1.weight"), EPS), b + "qkv"), b + "q_norm", b + "k_norm",
                       x.shape[0])
    x = x + W.linear(attention(rotate(q, ang), rotate(k, ang), v), b + "attn_proj")
    return x + mlp(W, b + "mlp", rms(x, W.get(b + "norm2.weight"), EPS))


def double_block(W, b, img, txt, ang):
    L = txt.shape[0]
    qi, ki, vi = heads_of(W, W.linear(rms(img, W.get(b + "img_norm1.weight"), EPS), b + "img_qkv"), b + "q_norm",
                          b + "k_norm", img.shape[0])
    qt, kt, vt = heads_of(W, W.linear(rms(txt, W.get(b + "txt_norm1.weight"), EPS), b + "txt_qkv"), b + "q_norm",
                          b + "k_norm", L)
    q, k, v = np.concatenate([qt, qi]), np.concatenate([kt, ki]), np.concatenate([vt, vi])
    a = attention(rotate(q, ang), rotate(k, ang), v)
    img = img + W.linear(a[L:], b + "img_attn_proj")
    txt = txt + W.linear(a[:L], b + "txt_attn_proj")
    img = img + mlp(W, b + "img_mlp", rms(img, W.get(b + "img_norm2.weight"), EPS))
    txt = txt + mlp(W, b + "txt_mlp", rms(txt, W.get(b + "txt_norm2.weight"), EPS))
    return img, txt


def count(W, pattern):
    n = 0
    for name in W.t:
        if name.startswith(W.prefix) and pattern in name:
            n = max(n, int(name.split(pattern, 1)[1].split(".")[0]) + 1)
    return n


def predict(W, x, ctx, mask):
    """x (C, H, W) image, ctx (L, context_dim), mask (L,) -> (C, H, W)."""
    k1 = W.get("img_embedder.proj1.weight")  # (bn, C, p, p)
    k2 = W.get("img_embedder.proj2.weight")  # (D, bn, 1, 1)
    bn, C, p, _ = k1.shape
    D = k2.shape[0]
    g = x.shape[1] // p
    m = mask[:, None]
    c = ctx * m + W.get("mask_token").reshape(1, -1) * (1 - m)
    patches = f16(x).astype(np.float64).reshape(C, g, p, g, p).transpose(1, 3, 0, 2, 4).reshape(g * g, -1)
    y = patches @ f16(k1).astype(np.float64).reshape(bn, -1).T
    img = f16(y).astype(np.float64) @ f16(k2).astype(np.float64).reshape(D, bn).T + W.get("img_embedder.proj2.bias")
    img = img + sincos(g, D)
    txt = W.linear(c, "txt_embedder")
    L = txt.shape[0]
    ta = text_angles(L, HEAD)
    for i in range(count(W, "txt_preamble_blocks.")):
        txt = text_block(W, "txt_preamble_blocks.%d." % i, txt, ta)
    ja = np.concatenate([ta, image_angles(g, HEAD)])
    for i in range(count(W, "double_blocks.")):
        img, txt = double_block(W, "double_blocks.%d." % i, img, txt, ja)
    h = np.concatenate([txt, img])
    out = W.linear(rms(h, W.get("final_layer.norm_final.weight"), EPS), "final_layer.linear")[L:]
    return out.reshape(g, g, p, p, C).transpose(4, 0, 2, 1, 3).reshape(C, g * p, g * p)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        prefix = "model.diffusion_model.model.net."
        for w in argv[3:]:
            k, _, v = w.partition("=")
            if k == "prefix":
                prefix = v
        W = Weights(load_tensors(argv[1]), prefix)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        out = predict(W, x, ctx, inp["mask"].reshape(-1))
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
