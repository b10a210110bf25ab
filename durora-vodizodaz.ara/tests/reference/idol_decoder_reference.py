"""IDOL's octree decoder in numpy: a reference for halden's "oct" stage.

Written from the model's description, sharing nothing with the C++ code.
Numpy shapes are the file's extents reversed (a linear a -> b is a (b, a)
matrix) and the computation runs in float64 from the float32 weights, with
two places that follow the tensor library instead: GELU (idol_reference's
half-precision form) and the angles of the point and level embeddings,
which the library forms in single precision before taking their sine and
cosine (so the reference rounds each angle to float32 first).

write_octree() writes a small decoder (GGUF, float32, under
"model.octree_decoder.") with seeded weights through the shared GGUF writer;
octree_logits() is the decoder. write_gaussian() and gaussian_features() do
the same for the Gaussian decoder (under "model.gaussian_decoder.").
"""
import numpy as np

import gguf_reader  # tests/reference
import idol_reference as base

PREFIX = "model.octree_decoder."
PI32 = np.float32(3.1415927)


class Dec:
    def __init__(self, C=12, H=2, cond=4, depth=2, ratio=4.0):
        self.C, self.H, self.cond, self.depth = C, H, cond, depth
        self.d = C // H
        self.Hm = int(np.float64(np.float32(ratio)) * C)


def octree_tensors(d):
    out = []

    def linear(name, a, b):
        out.append((name + ".weight", (b, a), "w"))
        out.append((name + ".bias", (b,), "b"))

    linear("in_proj", 3, d.C)
    linear("input_layer", d.C, d.C)
    linear("out_proj", d.C, 8)
    linear("l_embedder.mlp.0", 256, d.C)
    linear("l_embedder.mlp.2", d.C, d.C)
    linear("adaLN_modulation.1", d.C, 6 * d.C)
    for i in range(d.depth):
        b = "blocks.%d." % i
        linear(b + "cross_attn.to_q", d.C, d.C)
        linear(b + "cross_attn.to_kv", d.cond, 2 * d.C)
        out.append((b + "cross_attn.q_rms_norm.gamma", (d.H, d.d), "n"))
        out.append((b + "cross_attn.k_rms_norm.gamma", (d.H, d.d), "n"))
        linear(b + "cross_attn.to_out", d.C, d.C)
        linear(b + "mlp.mlp.0", d.C, d.Hm)
        linear(b + "mlp.mlp.2", d.Hm, d.C)
    return out


def seeded(d, seed):
    return base.seeded_tensors(octree_tensors(d), seed)


def write_under(path, prefix, t, skip=(), kvs=()):
    """The tensors as float32 under prefix, with the metadata kvs ((key,
    GGUF value type, value))."""
    items = []
    for name in sorted(t):
        if name in skip:
            continue
        a = np.ascontiguousarray(t[name], "<f4")
        items.append((prefix + name, 0, list(reversed(a.shape)), a.nbytes, a.tobytes()))
    gguf_reader.write_gguf(path, list(kvs), items)


def write_octree(path, t, skip=()):
    write_under(path, PREFIX, t, skip)


def frequencies(C):
    """floor(C / 6) frequencies 2^e, e a float32 ramp from 0 to 10 built
    from both ends."""
    n = C // 6
    if n == 0:
        return np.zeros(0, np.float32)
    if n == 1:
        return np.ones(1, np.float32)
    s = np.float32(10) / np.float32(n - 1)
    e = [np.float32(k) * s if k < n // 2 else np.float32(10.0 - float(n - 1 - k) * float(s)) for k in range(n)]
    return np.array([2.0 ** float(x) for x in e], np.float32)


def point_embedding(points, C):
    """points (L, 3) -> (L, max(6n, C)): per coordinate n sines then n
    cosines of pi f v."""
    f = frequencies(C)
    n = f.size
    a = (points.astype(np.float32)[:, :, None] * f[None, None, :]) * PI32  # (L, 3, n) in float32
    a = a.astype(np.float64)
    pe = np.concatenate([np.sin(a), np.cos(a)], axis=2).reshape(points.shape[0], 6 * n)
    return np.pad(pe, ((0, 0), (0, max(0, C - 6 * n))))


def level_embedding(level):
    bits = np.array([2.0 ** (-10.0 * i / 128.0) for i in range(128)], np.float32)
    a = ((bits * np.float32(level)) * np.float32(2)) * PI32
    a = a.astype(np.float64)
    return np.concatenate([np.cos(a), np.sin(a)])


def rms(x, gamma):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-12) * gamma


def cross_attention(t, d, name, x, cond):
    L, N = x.shape[0], cond.shape[0]
    q = base.linear(t, name + ".to_q", x).reshape(L, d.H, d.d)
    kv = base.linear(t, name + ".to_kv", cond)
    k = kv[:, :d.C].reshape(N, d.H, d.d)
    v = kv[:, d.C:].reshape(N, d.H, d.d)
    q = rms(q, base.f64(t, name + ".q_rms_norm.gamma"))
    k = rms(k, base.f64(t, name + ".k_rms_norm.gamma"))
    return base.linear(t, name + ".to_out", attend(q, k, v, d))


def octree_logits(t, d, centres, level, cond):
    """centres (L, 3), the level's resolution, cond (N, cond) -> (L, 8)."""
    centres = np.asarray(centres, np.float64)
    cond = np.asarray(cond, np.float64)
    h = base.linear(t, "in_proj", centres) + point_embedding(centres, d.C)
    h = base.linear(t, "input_layer", h)
    m = base.silu(base.linear(t, "l_embedder.mlp.0", level_embedding(level)))
    m = base.linear(t, "adaLN_modulation.1", base.silu(base.linear(t, "l_embedder.mlp.2", m)))
    shift1, scale1, gate1, shift2, scale2, gate2 = np.split(m, 6)
    for i in range(d.depth):
        b = "blocks.%d." % i
        x = base.layer_norm(h, 1e-6) * (1 + scale1) + shift1
        h = h + cross_attention(t, d, b + "cross_attn", x, cond) * gate1
        y = base.layer_norm(h, 1e-6) * (1 + scale2) + shift2
        h = h + base.mlp(t, b + "mlp.mlp", y, 2) * gate2
    return base.linear(t, "out_proj", base.layer_norm(h, 1e-5))


# ---- the Gaussian decoder ----------------------------------------------------

GS_PREFIX = "model.gaussian_decoder."


def gaussian_tensors(d, G):
    out = []

    def linear(name, a, b):
        out.append((name + ".weight", (b, a), "w"))
        out.append((name + ".bias", (b,), "b"))

    def attention(name, cross):
        if cross:
            linear(name + ".to_q", d.C, d.C)
            linear(name + ".to_kv", d.cond, 2 * d.C)
        else:
            linear(name + ".to_qkv", d.C, 3 * d.C)
        out.append((name + ".q_rms_norm.gamma", (d.H, d.d), "n"))
        out.append((name + ".k_rms_norm.gamma", (d.H, d.d), "n"))
        linear(name + ".to_out", d.C, d.C)

    linear("in_proj", 3, d.C)
    linear("input_layer", d.C, d.C)
    linear("out_proj", d.C, 15 * G)
    out.append(("points_offset_perturbation", (G, 3), "b"))
    out.append(("base_offset_scale", (1,), "n"))
    for i in range(d.depth):
        b = "blocks.%d." % i
        out.append((b + "norm2.weight", (d.C,), "n"))
        out.append((b + "norm2.bias", (d.C,), "b"))
        attention(b + "self_attn", False)
        attention(b + "cross_attn", True)
        linear(b + "mlp.mlp.0", d.C, d.Hm)
        linear(b + "mlp.mlp.2", d.Hm, d.C)
    return out


def seeded_gaussian(d, G, seed):
    return base.seeded_tensors(gaussian_tensors(d, G), seed)


def write_gaussian(path, t):
    write_under(path, GS_PREFIX, t)


def attend(q, k, v, d):
    s = np.einsum("lhd,nhd->hln", q, k) / np.sqrt(d.d)
    s = np.exp(s - s.max(-1, keepdims=True))
    s = s / s.sum(-1, keepdims=True)
    return np.einsum("hln,nhd->lhd", s, v).reshape(q.shape[0], d.C)


def self_attention(t, d, name, x):
    L = x.shape[0]
    qkv = base.linear(t, name + ".to_qkv", x)
    q, k, v = (qkv[:, j * d.C:(j + 1) * d.C].reshape(L, d.H, d.d) for j in range(3))
    q = rms(q, base.f64(t, name + ".q_rms_norm.gamma"))
    k = rms(k, base.f64(t, name + ".k_rms_norm.gamma"))
    return base.linear(t, name + ".to_out", attend(q, k, v, d))


def gaussian_features(t, d, points, cond):
    """points (L, 3), cond (N, cond) -> (L, 15 G)."""
    points = np.asarray(points, np.float64)
    cond = np.asarray(cond, np.float64)
    h = base.linear(t, "input_layer", base.linear(t, "in_proj", points) + point_embedding(points, d.C))
    for i in range(d.depth):
        b = "blocks.%d." % i
        h = h + self_attention(t, d, b + "self_attn", base.layer_norm(h, 1e-6))
        x = base.layer_norm(h, 1e-6, base.f64(t, b + "norm2.weight"), base.f64(t, b + "norm2.bias"))
        h = h + cross_attention(t, d, b + "cross_attn", x, cond)
        h = h + base.mlp(t, b + "mlp.mlp", base.layer_norm(h, 1e-6), 2)
    return base.linear(t, "out_proj", base.layer_norm(h, 1e-5))
