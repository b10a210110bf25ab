"""Fibo2 in numpy (float64), written from the model's description alone: the
latent-count rule, the position lists and the three-axis rotary table, and
the whole transformer (noise refiner, perceiver, main layers with their
cross-attended context bundles, final layer) on a packed 128-channel
latent.

Arrays are outermost first: a packed latent is (128, h, w), a context is
(bundles, n_txt, context_dim), tokens are (count, width). The image tokens
are read straight off the packed latent (its channels at one position are
that token's features), not through an unpacked latent and a patch step.

As a module: config(record), forward(...), rope(...). As a program:

  fibo2_reference.py rope production|RECORD.json w h n_txt [rw rh ...]

prints one tensor_emit case, "rope tables", with the cosine and sine
tables of the main sequence and of the image sequence ("main_cos",
"main_sin", "image_cos", "image_sin").
"""

import json
import math
import sys

import numpy as np

import flux_reference as fref
from tensor_emit import emit_case

PRODUCTION = {"hidden": 3584, "heads": 28, "layers": 44, "refiner": 2, "perceiver": 2, "context": 7680,
              "cross": [6, 14, 22, 30, 38], "min_latents": 256, "max_latents": 512, "latent_multiple": 64,
              "short_text": 256, "long_text": 2048, "axes_dim": [32, 48, 48], "axes_len": [2048, 512, 512]}
EPS = 1e-5
THETA = 256.0
TIME_SCALE = 1000.0


class Config:
    def __init__(self, record):
        for k, v in record.items():
            setattr(self, k, v)
        self.head = self.hidden // self.heads
        self.ffn = (self.hidden // 24) * 64
        self.bundles = 1 + len(self.cross)
        self.rows_per_token = -(-self.context // self.hidden)


def config(record):
    return Config(PRODUCTION if record == "production" else record)


def latent_count(c, n_txt):
    x = min(1.0, max(0.0, (n_txt - c.short_text) / float(c.long_text - c.short_text)))
    L = c.latent_multiple * math.ceil((c.min_latents + (c.max_latents - c.min_latents) * x) / c.latent_multiple)
    return int(min(c.max_latents, max(c.min_latents, L)))


def positions(c, w, h, n_txt, refs):
    """(t, row, column) of the main sequence: L latent tokens, the target's
    tokens, each reference's; and the count L."""
    L = latent_count(c, n_txt)
    out = [(1 + i, 0, 0) for i in range(L)]
    out += [(c.max_latents + 1, j, k) for j in range(h) for k in range(w)]
    for r, (rw, rh) in enumerate(refs):
        out += [(c.max_latents + 2 + r, j, k) for j in range(rh) for k in range(rw)]
    return np.asarray(out, np.int64), L


def rope(c, pos):
    """cos and sin (n, sum(axes_dim) / 2), float32 from float64 angles."""
    cols = []
    for a, d in enumerate(c.axes_dim):
        m = d // 2
        freq = 1.0 / np.power(THETA, 2.0 * np.arange(m) / d)
        cols.append(pos[:, a:a + 1].astype(np.float64) * freq[None, :])
    ang = np.concatenate(cols, axis=1)
    return np.cos(ang).astype(np.float32), np.sin(ang).astype(np.float32)


class Weights(fref.Weights):
    def norm(self, x, name):
        return fref.rms(x, self.get(name + ".weight"), EPS)


def rotate(x, cos, sin):
    """x (N, heads, D) by adjacent pairs; the tables (N, D / 2)."""
    c = cos[:, None, :].astype(np.float64)
    s = sin[:, None, :].astype(np.float64)
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = np.empty_like(x)
    out[..., 0::2] = x0 * c - x1 * s
    out[..., 1::2] = x0 * s + x1 * c
    return out


def attention(c, W, p, x, src, tables=None):
    q = W.norm(W.linear(x, p + ".to_q").reshape(x.shape[0], c.heads, c.head), p + ".norm_q")
    k = W.norm(W.linear(src, p + ".to_k").reshape(src.shape[0], c.heads, c.head), p + ".norm_k")
    v = W.linear(src, p + ".to_v").reshape(src.shape[0], c.heads, c.head)
    if tables is not None:
        q, k = rotate(q, *tables), rotate(k, *tables)
    return W.linear(fref.attention(q, k, v), p + ".to_out.0")


def swiglu(W, p, x):
    return W.linear(fref.silu(W.linear(x, p + ".w1")) * W.linear(x, p + ".w3"), p + ".w2")


def embed_time(W, t):
    e = fref.timestep_embedding(np.asarray([t], np.float64), 256, TIME_SCALE)
    return W.linear(fref.silu(W.linear(e, "t_embedder.mlp.0")), "t_embedder.mlp.2").reshape(-1)


def block(c, W, p, x, tables, te, t0e, mask, ctx, cross):
    d = c.hidden
    m = W.linear(te[None, :], p + ".adaLN_modulation.0").reshape(4, d)
    m0 = W.linear(t0e[None, :], p + ".adaLN_modulation.0").reshape(4, d)
    m[1], m[3], m0[1], m0[3] = np.tanh(m[1]), np.tanh(m[3]), np.tanh(m0[1]), np.tanh(m0[3])
    mod = [m0[i][None, :] + (m[i] - m0[i])[None, :] * mask[:, None] for i in range(4)]
    h = W.norm(x, p + ".attention_norm1")
    h = h + h * mod[0]
    x = x + W.norm(attention(c, W, p + ".attention", h, h, tables), p + ".attention_norm2") * mod[1]
    if cross:
        y = attention(c, W, p + ".cross_attention", W.norm(x, p + ".cross_attn_norm1"), ctx)
        x = x + W.norm(y, p + ".cross_attn_norm2") * np.tanh(W.get(p + ".cross_attn_gate").reshape(-1)[0])
    h = W.norm(x, p + ".ffn_norm1")
    h = h + h * mod[2]
    return x + W.norm(swiglu(W, p + ".feed_forward", h), p + ".ffn_norm2") * mod[3]


def forward(c, W, x, context, refs, t):
    """The packed prediction (128, h, w) of the whole model for the packed
    latent x (128, h, w), the context (bundles, n_txt, context_dim), the
    packed references and the timestep."""
    _, h, w = x.shape
    n_txt = context.shape[1]
    ref_hw = [(r.shape[2], r.shape[1]) for r in refs]
    pos, L = positions(c, w, h, n_txt, ref_hw)
    target = w * h
    tokens = np.concatenate([a.reshape(a.shape[0], -1).T for a in [x] + list(refs)]).astype(np.float64)
    n_img = tokens.shape[0]
    img = W.linear(tokens, "x_embedder")
    te, t0e = embed_time(W, t), embed_time(W, 0.0)
    image_tables = rope(c, pos[L:])
    main_tables = rope(c, pos)
    image_mask = (np.arange(n_img) < target).astype(np.float64)
    main_mask = ((np.arange(L + n_img) >= L) & (np.arange(L + n_img) < L + target)).astype(np.float64)
    for i in range(c.refiner):
        img = block(c, W, "noise_refiner.%d" % i, img, image_tables, te, t0e, image_mask, None, False)
    ctx0 = context[0].astype(np.float64)
    v = W.get("perceiver.latent_queries")[:L]
    for i in range(c.perceiver):
        p = "perceiver.layers.%d" % i
        v = v + attention(c, W, p + ".cross_attention", W.norm(v, p + ".cross_attn_norm"), ctx0)
        v = v + attention(c, W, p + ".self_attention", W.norm(v, p + ".self_attn_norm"), W.norm(v, p +
                                                                                             ".self_attn_norm"))
        v = v + swiglu(W, p + ".ffn", W.norm(v, p + ".ffn_norm"))
    v = W.norm(v, "perceiver.norm_out")
    main = np.concatenate([v, img])
    bundle = 1
    for i in range(c.layers):
        cross = i in c.cross
        ctx = context[bundle].astype(np.float64) if cross else None
        bundle += 1 if cross else 0
        main = block(c, W, "layers.%d" % i, main, main_tables, te, t0e, main_mask, ctx, cross)
    tgt = main[L:L + target]
    s = W.linear(fref.silu(te)[None, :], "final_layer.adaLN_modulation.1")
    y = fref.layer_norm(tgt, 1e-6)
    y = W.linear(y + y * s, "final_layer.linear")
    return y.T.reshape(-1, h, w)


def load(path, record):
    return config(record), Weights(fref.load_tensors(path), "model.diffusion_model.")


def main(argv):
    if len(argv) < 5 or argv[0] != "rope":
        raise SystemExit(__doc__)
    record = argv[1] if argv[1] == "production" else json.load(open(argv[1]))
    c = config(record)
    w, h, n_txt = (int(a) for a in argv[2:5])
    nums = [int(a) for a in argv[5:]]
    refs = list(zip(nums[0::2], nums[1::2]))
    pos, L = positions(c, w, h, n_txt, refs)
    tables = {}
    for label, p in (("main", pos), ("image", pos[L:])):
        tables[label + "_cos"], tables[label + "_sin"] = rope(c, p)
    emit_case("rope", "tables", {}, tables)


if __name__ == "__main__":
    main(sys.argv[1:])
