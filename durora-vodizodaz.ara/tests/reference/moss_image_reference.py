#!/usr/bin/env python3
"""numpy reference of the MOSS-Image transformer.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. Every latent pixel is one image token (row-major);
the text passes its projection and two text blocks, then image and text
tokens run through the main blocks under one shared modulation of six
vectors, and only the image tokens pass the modulated final layer.

Positions have four axes: image token (r, c) at (0, L, r - (H-1)/2,
c - (W-1)/2), text token j at (0, j, 0, 0); each axis of head_dim / 4
features turns by position * 10000^(-2k/d) and the rotation pairs feature
i with i + head_dim / 2 (split halves), the axes' angles one after the
other. The timestep input is cos(t f_i) then sin(t f_i), f_i =
10000^(-i/half); the feed-forward multiplies capped_silu(gate) =
4 tanh(g/4) sigmoid(g) by softcap(up) = 25 tanh(u/25).

    moss_image_reference.py model WEIGHTS INPUTS [prefix=P] [skip=3,5]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1] and "context" [text width, L]

Sizes are read from the weights' shapes. `predict(W, x, t, ctx, skip)`
serves a pipeline reference.
"""

import sys

import numpy as np

from ernie_image_reference import count_layers  # noqa: E402
from flux_reference import attention, load_tensors, rms, silu, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

EPS = 1e-6
THETA = 10000.0


def capped_silu(g):
    return 4.0 * np.tanh(0.25 * g) / (1.0 + np.exp(-g))


def softcap(u):
    return 25.0 * np.tanh(0.04 * u)


def time_input(time_dim, t):
    v = np.zeros(time_dim)
    half = time_dim // 2
    if time_dim > 1:
        f = 10000.0 ** (-np.arange(half) / half)
        v[:half] = np.cos(t * f)
        v[half:2 * half] = np.sin(t * f)
    return v


def angles(ids, head_dim):
    """(tokens, head_dim / 2): axis after axis."""
    d = head_dim // 4
    cols = []
    for a in range(4):
        om = (np.float32(THETA) ** (-(2.0 * np.arange(d // 2, dtype=np.float32)) / np.float32(d))).astype(np.float32)
        cols.append((ids[:, a:a + 1].astype(np.float32) * om[None, :]).astype(np.float32))
    return np.concatenate(cols, axis=1).astype(np.float64)


def rotate(x, ang):
    """x (S, heads, D): feature i turns with i + D/2 by ang[:, i]."""
    h = x.shape[2] // 2
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x1, x2 = x[:, :, :h], x[:, :, h:]
    return np.concatenate([x1 * c - x2 * s, x1 * s + x2 * c], axis=2)


def attend(W, b, a, ang, qkv_name, out_name):
    S, dim = a.shape
    hd = W.get(b + ".q_norm.weight").shape[0]
    heads = dim // hd
    qkv = W.linear(a, b + qkv_name)
    q, k, v = (qkv[:, i * dim:(i + 1) * dim].reshape(S, heads, hd) for i in range(3))
    q = rotate(rms(q, W.get(b + ".q_norm.weight"), EPS), ang)
    k = rotate(rms(k, W.get(b + ".k_norm.weight"), EPS), ang)
    return W.linear(attention(q, k, v), b + out_name)


def text_block(W, b, x, ang):
    x = x + attend(W, b, rms(x, W.get(b + ".norm1.weight"), EPS), ang, ".qkv", ".proj")
    n = rms(x, W.get(b + ".norm2.weight"), EPS)
    return x + W.linear(capped_silu(W.linear(n, b + ".ffn_gate")) * softcap(W.linear(n, b + ".ffn_up")),
                        b + ".ffn_down")


def block(W, b, x, ang, m):
    a = rms(x, W.get(b + ".norm1.weight"), EPS)
    a = a + a * m[1] + m[0]
    x = x + attend(W, b, a, ang, ".proj.qkv", ".proj.o") * m[2]
    n = rms(x, W.get(b + ".norm2.weight"), EPS)
    n = n + n * m[4] + m[3]
    u = W.linear(n, b + ".proj.ffn_up_gate")
    F = u.shape[1] // 2
    f = W.linear(capped_silu(u[:, F:]) * softcap(u[:, :F]), b + ".proj.ffn_down")
    return x + f * m[5]


def predict(W, x, t, ctx, skip=()):
    """x (C, H, W), t a float, ctx (L, text width) -> (C, H, W)."""
    C, H, Wd = x.shape
    n = H * Wd
    hd = W.get("layers.0.q_norm.weight").shape[0] if W.has("layers.0.q_norm.weight") else \
        W.get("text_embedder.blocks.0.q_norm.weight").shape[0]
    img = W.linear(x.reshape(C, n).T, "video_embedder")
    txt = W.linear(ctx, "text_embedder.proj")
    L = txt.shape[0]
    ids = np.array([(0, L, np.float32(r) - np.float32((H - 1) * 0.5), np.float32(c) - np.float32((Wd - 1) * 0.5))
                    for r in range(H) for c in range(Wd)] + [(0, j, 0, 0) for j in range(L)], dtype=np.float64)
    ang = angles(ids, hd)
    for i in range(2):
        txt = text_block(W, "text_embedder.blocks.%d" % i, txt, ang[n:])
    tdim = W.get("time_embedding.0.weight").shape[1]
    temb = W.linear(silu(W.linear(time_input(tdim, t)[None], "time_embedding.0")), "time_embedding.2")
    m = np.split(W.linear(temb, "shared_block_modulation"), 6, axis=1)
    head = np.split(W.linear(temb, "video_head_modulation"), 2, axis=1)
    h = np.concatenate([img, txt])
    for i in range(count_layers(W)):
        if i not in skip:
            h = block(W, "layers.%d" % i, h, ang, m)
    v = rms(h[:n], W.get("final_norm_video.weight"), EPS)
    out = W.linear(v + v * head[1] + head[0], "final_linear_video")  # (n, C)
    return out.T.reshape(C, H, Wd)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        opts = {"prefix": "model.diffusion_model.", "skip": ""}
        for a in argv[3:]:
            k, _, val = a.partition("=")
            opts[k] = val
        W = Weights(load_tensors(argv[1]), opts["prefix"])
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        skip = tuple(int(v) for v in opts["skip"].split(",") if v)
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx, skip)
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
