#!/usr/bin/env python3
"""numpy reference of the Ideogram 4 transformer.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. The packed latent's 128 channels (channel
i1 + 2 i2 + 4 c of a cell) become the token features c + 32 (i1 + 2 i2);
each text token's 13 hidden-state layers (stored layer after layer) are
interleaved by hidden unit, normalised and projected, and come first. The
position ids are (t, t, t) for text and (65536, 65536 + row, 65536 +
column) for the grid; of the head_dim / 2 rotary frequencies (base 5e6 as
a float) 1, 4, 7, ... below 3 * 20 follow the row and 2, 5, 8, ... below
3 * 20 the column, the others axis 0; pairs (i, i + head_dim / 2) are
turned. Every block is sandwich-normalised, modulated by (1 + scale) and
gated by tanh; the final layer's modulation reads SiLU of the shared
vector once more. The image tokens are unpacked and negated.

    ideogram4_reference.py model WEIGHTS INPUTS [prefix=P]
        "case model out" then the output for the inputs "x" [W, H, 128, 1],
        "timesteps" [1] and, when present, "context" [13 * m, L]

Sizes are read from the weights' shapes.
"""

import sys

import numpy as np

from flux_reference import attention, frequencies, layer_norm, load_tensors, rms, silu, timestep_embedding, \
    Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

LAYERS = 13
PATCH, AE = 2, 32
OFFSET = 65536
THETA = np.float32(5000000.0)
SECTIONS = (24, 20, 20)
EPS = 1e-5


def pack(x):
    """x (128, H, W) -> tokens (H * W, 128)."""
    C, H, Wd = x.shape
    k = x.reshape(C, H * Wd).T.reshape(H * Wd, AE, PATCH * PATCH)  # [cell, c, i1 + 2 i2]
    return k.transpose(0, 2, 1).reshape(H * Wd, C)


def unpack(tokens, H, Wd):
    C = tokens.shape[1]
    k = tokens.reshape(H * Wd, PATCH * PATCH, AE).transpose(0, 2, 1).reshape(H * Wd, C)
    return k.T.reshape(C, H, Wd)


def angles(n_txt, H, Wd, head_dim):
    ids = [(t, t, t) for t in range(n_txt)]
    ids += [(OFFSET, OFFSET + r, OFFSET + c) for r in range(H) for c in range(Wd)]
    ids = np.array(ids, dtype=np.float32).reshape(-1, 3)
    om = frequencies(head_dim, THETA)
    n = head_dim // 2
    axis = np.zeros(n, dtype=np.int64)
    axis[1:min(n, 3 * SECTIONS[1]):3] = 1
    axis[2:min(n, 3 * SECTIONS[2]):3] = 2
    return (ids[:, axis] * om[None, :]).astype(np.float32).astype(np.float64)


def rotate_halves(x, ang):
    """x (L, H, D); pairs (i, i + D / 2) turned by ang (L, D / 2)."""
    n = x.shape[2] // 2
    a, b = x[:, :, :n], x[:, :, n:]
    cs, sn = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    return np.concatenate([a * cs - b * sn, a * sn + b * cs], axis=2)


def attend(W, b, x, heads, ang):
    N, E = x.shape
    hd = E // heads
    q, k, v = np.split(W.linear(x, b + "qkv"), 3, axis=1)
    q = rms(q.reshape(N, heads, hd), W.get(b + "norm_q.weight"), EPS)
    k = rms(k.reshape(N, heads, hd), W.get(b + "norm_k.weight"), EPS)
    q, k = rotate_halves(q, ang), rotate_halves(k, ang)
    return W.linear(attention(q, k, v.reshape(N, heads, hd)), b + "o")


def block(W, b, x, cvec, heads, ang):
    s_a, g_a, s_f, g_f = np.split(W.linear(cvec, b + "adaln_modulation")[0], 4)
    g_a, g_f = np.tanh(g_a), np.tanh(g_f)
    norm = lambda v, n: rms(v, W.get(b + n + ".weight"), EPS)  # noqa: E731
    h = norm(x, "attention_norm1")
    h = h + h * s_a
    x = x + norm(attend(W, b + "attention.", h, heads, ang), "attention_norm2") * g_a
    h = norm(x, "ffn_norm1")
    h = h + h * s_f
    f = W.linear(silu(W.linear(h, b + "feed_forward.w1")) * W.linear(h, b + "feed_forward.w3"),
                 b + "feed_forward.w2")
    return x + norm(f, "ffn_norm2") * g_f


def count(W):
    n = 0
    for name in W.t:
        if name.startswith(W.prefix + "layers."):
            n = max(n, int(name[len(W.prefix + "layers."):].split(".")[0]) + 1)
    return n


def predict(W, x, t, ctx):
    """x (128, H, W), t a float, ctx (L, 13 m) or None -> (128, H, W)."""
    C, H, Wd = x.shape
    E = W.get("input_proj.weight").shape[0]
    hd = W.get("layers.0.attention.norm_q.weight").shape[0]
    heads = E // hd
    seq = W.linear(pack(x), "input_proj")
    L = 0
    if ctx is not None:
        L, width = ctx.shape
        m = width // LAYERS
        txt = ctx.reshape(L, LAYERS, m).transpose(0, 2, 1).reshape(L, width)
        txt = W.linear(rms(txt, W.get("llm_cond_norm.weight"), 1e-6), "llm_cond_proj")
        seq = np.concatenate([txt, seq])
    table = W.get("embed_image_indicator.weight")  # (2, E)
    seq = seq + table[np.r_[np.zeros(L, dtype=np.int64), np.ones(H * Wd, dtype=np.int64)]]
    e = timestep_embedding(np.array([t]), E, 10.0)
    e = np.concatenate([e[:, E // 2:], e[:, :E // 2]], axis=1)
    temb = W.linear(silu(W.linear(e, "t_embedding.mlp_in")), "t_embedding.mlp_out")
    cvec = silu(W.linear(temb, "adaln_proj"))
    ang = angles(L, H, Wd, hd)
    for i in range(count(W)):
        seq = block(W, "layers.%d." % i, seq, cvec, heads, ang)
    scale = W.linear(silu(cvec), "final_layer.adaln_modulation")[0]
    h = layer_norm(seq, 1e-6)
    out = W.linear(h + h * scale, "final_layer.linear")[L:]
    return -unpack(out, H, Wd)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        prefix = "model.diffusion_model."
        for w in argv[3:]:
            k, _, val = w.partition("=")
            if k == "prefix":
                prefix = val
        W = Weights(load_tensors(argv[1]), prefix)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1]) if "context" in inp else None
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx)
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
