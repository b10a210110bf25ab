#!/usr/bin/env python3
"""SenseNova U1.5's denoiser in numpy (double precision), written from the
model's description alone: the prompt tokens (plain weights) and the image
tokens ("_mot_gen" weights) run as one joint sequence through every layer,
the prompt rows attending causally to the prompt only and the image rows to
everything; no key/value cache. Each attention head is split in halves:
the first RMS-normalised and rotated (NEOX pairs, base 5e6) by the text
position, the second RMS-normalised and its two quarters rotated (base 1e4)
by the token's row and column. Prompt token r sits at text position r, row
and column 0; every image token at text position n (the prompt's length).

The image side: a 16 x 16 patch convolution, exact GELU, the two-axis
rotation of the patch features (adjacent pairs; the first half by column,
the second by row), a 2 x 2 merge convolution; the time and noise-scale
embedders ([cos | sin] of 256 frequencies, then two linear maps with SiLU
between); the pixel decoder: depth-to-space by 2, a 3 x 3 convolution and
GELU, depth-to-space by 2, a 3 x 3 convolution, depth-to-space by 8. The
output is (decoded - x) / max(0.02, 1 - t).

    sensenova_reference.py model WEIGHTS INPUTS
        INPUTS (safetensors): x [W, H, 3, 1], timesteps [1], ids (F32
        values of the prompt's ids). Prints "case model out" and the step's
        output as "tensor out ...".
"""

import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from flux_reference import load_tensors, timestep_embedding  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

f32 = np.float32
LM = "language_model.model."
HEAD = 128
EPS = 1e-6
ERF = np.vectorize(math.erf)


class Weights:
    def __init__(self, path):
        self.t = load_tensors(path)

    def __call__(self, name):
        return np.asarray(self.t[name], dtype=np.float64)

    def has(self, name):
        return name in self.t

    def layers(self):
        n = 0
        for k in self.t:
            if k.startswith(LM + "layers."):
                n = max(n, int(k[len(LM + "layers."):].split(".")[0]) + 1)
        return n


def rms(x, w):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + EPS) * w


def gelu(x):
    return 0.5 * x * (1.0 + ERF(x / math.sqrt(2.0)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def linear(W, name, x):
    y = x @ W(name + ".weight").T
    return y + W(name + ".bias") if W.has(name + ".bias") else y


def rope_neox(x, pos, base):
    """x [..., T, d]: element i pairs with i + d/2."""
    d = x.shape[-1]
    inv = base ** (-2.0 * np.arange(d // 2) / d)
    a = pos[:, None].astype(np.float64) * inv[None, :]
    c, s = np.cos(a), np.sin(a)
    x1, x2 = x[..., : d // 2], x[..., d // 2:]
    return np.concatenate([x1 * c - x2 * s, x1 * s + x2 * c], axis=-1)


def rope_pairs(x, pos, base):
    """x [T, d]: elements 2i and 2i + 1 form a pair."""
    d = x.shape[-1]
    inv = base ** (-2.0 * np.arange(d // 2) / d)
    a = pos[:, None].astype(np.float64) * inv[None, :]
    c, s = np.cos(a), np.sin(a)
    e, o = x[:, 0::2], x[:, 1::2]
    out = np.empty_like(x)
    out[:, 0::2] = e * c - o * s
    out[:, 1::2] = e * s + o * c
    return out


def conv(x, w, b, stride, pad):
    """x (C, H, W), w (O, C, kh, kw) -> (O, H', W')"""
    C, H, Wd = x.shape
    O, _, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    Ho = (H + 2 * pad - kh) // stride + 1
    Wo = (Wd + 2 * pad - kw) // stride + 1
    out = np.zeros((O, Ho, Wo))
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i: i + stride * Ho: stride, j: j + stride * Wo: stride]
            out += np.einsum("oc,chw->ohw", w[:, :, i, j], patch)
    return out + b[:, None, None]


def shuffle(x, r):
    """(C, h, w) -> (C / r^2, h r, w r): out[c, y r + i, x r + j] = in[c r^2 + i r + j, y, x]"""
    C, h, w = x.shape
    return x.reshape(C // (r * r), r, r, h, w).transpose(0, 3, 1, 4, 2).reshape(C // (r * r), h * r, w * r)


def head_norm_rotate(W, p, t, pt, ph, pw):
    """t [T, heads, 128] -> the same, normalised and rotated."""
    a = rms(t[..., :64], W(p[0] + ".weight"))
    b = rms(t[..., 64:], W(p[1] + ".weight"))
    rot = lambda v, pos, base: rope_neox(v.transpose(1, 0, 2), pos, base).transpose(1, 0, 2)
    return np.concatenate([rot(a, pt, 5e6), rot(b[..., :32], ph, 1e4), rot(b[..., 32:], pw, 1e4)], axis=-1)


def embed_image(W, x):
    """x (3, H, W) -> tokens (n_img, hidden), tw"""
    E = "fm_modules.vision_model_mot_gen.embeddings."
    p = gelu(conv(x, W(E + "patch_embedding.weight"), W(E + "patch_embedding.bias"), 16, 0))
    V, ph, pw = p.shape
    tok = p.reshape(V, ph * pw).T
    i = np.arange(ph * pw)
    tok = np.concatenate([rope_pairs(tok[:, : V // 2], i % pw, 1e4), rope_pairs(tok[:, V // 2:], i // pw, 1e4)],
                         axis=1)
    g = tok.T.reshape(V, ph, pw)
    m = conv(g, W(E + "dense_embedding.weight"), W(E + "dense_embedding.bias"), 2, 0)
    hid, th, tw = m.shape
    return m.reshape(hid, th * tw).T, tw, th


def embedder(W, name, t):
    e = timestep_embedding([t], 256, 1.0)
    return linear(W, name + ".mlp.2", silu(linear(W, name + ".mlp.0", e)))[0]


def predict(W, x, t, ids):
    """x (3, H, W) float64, t the model time, ids the prompt's ids -> (3, H, W)."""
    ids = [int(i) for i in ids]
    n = len(ids)
    h, tw, th = embed_image(W, x)
    n_img = tw * th
    h = h + embedder(W, "fm_modules.timestep_embedder", t)
    if W.has("fm_modules.noise_scale_embedder.mlp.0.weight"):
        s = f32(min(f32(math.sqrt(f32(n_img) / f32(64.0))), f32(16.0)) / f32(16.0))
        h = h + embedder(W, "fm_modules.noise_scale_embedder", float(s))
    table = W.t[LM + "embed_tokens.weight"]
    xp = np.asarray(table[ids], dtype=np.float64)
    xs = [xp, h]  # the prompt's and the image's streams
    pos = [(np.arange(n), np.zeros(n, int), np.zeros(n, int)),
           (np.full(n_img, n), np.arange(n_img) // tw, np.arange(n_img) % tw)]
    L = n + n_img
    mask = np.zeros((L, L))
    for r in range(n):
        mask[r, r + 1:] = -np.inf
    for layer in range(W.layers()):
        p = LM + "layers.%d." % layer
        qs, ks, vs = [], [], []
        for b, sfx in enumerate(("", "_mot_gen")):
            y = rms(xs[b], W(p + "input_layernorm" + sfx + ".weight"))
            a = p + "self_attn."
            T = y.shape[0]
            q = linear(W, a + "q_proj" + sfx, y).reshape(T, -1, HEAD)
            k = linear(W, a + "k_proj" + sfx, y).reshape(T, -1, HEAD)
            v = linear(W, a + "v_proj" + sfx, y).reshape(T, -1, HEAD)
            qs.append(head_norm_rotate(W, (a + "q_norm" + sfx, a + "q_norm_hw" + sfx), q, *pos[b]))
            ks.append(head_norm_rotate(W, (a + "k_norm" + sfx, a + "k_norm_hw" + sfx), k, *pos[b]))
            vs.append(v)
        q, k, v = (np.concatenate(z, axis=0) for z in (qs, ks, vs))
        H, KV = q.shape[1], k.shape[1]
        o = np.zeros((L, H, HEAD))
        for hh in range(H):
            g = hh // (H // KV)
            sc = q[:, hh] @ k[:, g].T / math.sqrt(HEAD) + mask
            sc = np.exp(sc - sc.max(axis=1, keepdims=True))
            o[:, hh] = (sc / sc.sum(axis=1, keepdims=True)) @ v[:, g]
        o = o.reshape(L, H * HEAD)
        parts = (o[:n], o[n:])
        for b, sfx in enumerate(("", "_mot_gen")):
            x1 = linear(W, p + "self_attn.o_proj" + sfx, parts[b]) + xs[b]
            y = rms(x1, W(p + "post_attention_layernorm" + sfx + ".weight"))
            m = p + "mlp" + sfx + "."
            ff = linear(W, m + "down_proj", silu(linear(W, m + "gate_proj", y)) * linear(W, m + "up_proj", y))
            xs[b] = ff + x1
    out = rms(xs[1], W(LM + "norm_mot_gen.weight"))
    grid = out.T.reshape(-1, th, tw)
    D = "fm_modules.fm_head."
    y = gelu(conv(shuffle(grid, 2), W(D + "conv1.weight"), W(D + "conv1.bias"), 1, 1))
    y = conv(shuffle(y, 2), W(D + "conv2.weight"), W(D + "conv2.bias"), 1, 1)
    pred = shuffle(y, 8)
    factor = f32(f32(1.0) / max(f32(0.02), f32(f32(1.0) - f32(t))))
    return (pred - x) * float(factor)


def main(argv):
    if len(argv) == 3 and argv[0] == "model":
        W = Weights(argv[1])
        inp = {k: np.asarray(a, dtype=np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), inp["ids"].reshape(-1))
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
