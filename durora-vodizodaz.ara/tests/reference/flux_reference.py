#!/usr/bin/env python3
"""numpy reference of the Flux-family transformer and its blocks.

Written from the model's description (names, shapes, formulas), in
PyTorch's conventions: a Linear weight is (out, in), token streams are
(tokens, width) arrays of batch 1. It builds its own rotary table, patch
tokens, modulation and blocks, and reads the weights (and the inputs) from
the files a test wrote: safetensors (F32, F16) or GGUF (F32, F16, Q8_0).
Where the tensor library's arithmetic is single precision by definition it
is followed: a product over a half-precision (Q8_0) weight reads its
activations rounded to half precision (quantised to Q8_0), the sinusoidal
embedding's angles are single-precision, and Chroma's 5120-wide
approximator runs in single precision; everything else is double.

A configuration travels as key=value words (see Config below).

    flux_reference.py names WORDS...
        the tensors the configuration declares, one line each:
        param <full name> <ne0,ne1,...>   (extent 0 fastest)
    flux_reference.py model WEIGHTS INPUTS WORDS...
        the output of the latent-to-output pass (with radiance=1 Chroma
        Radiance's pixel road: x the image) for the inputs "x",
        "context", "timesteps" and, when present, "guidance", "y",
        "c_concat", "pulid_id" and "ref.<i>"; INPUTS may list several
        files with commas, one case each in their order, on weights read
        once
    flux_reference.py hop WEIGHTS INPUTS WORDS...
        a first stage's hop: the packed tensor "hop" of the inputs unpacked
        by its row layout ("got.<part>") beside the parts the stage computes
        ("want.<part>"): txt, img, vec, ds_img_mods, ds_txt_mods, ss_mods
    flux_reference.py block KIND WEIGHTS INPUTS WORDS...
        one block under the prefix "block": double, single (Chroma's given a
        distilled tensor "vec", or their own modulation), last, nerf_embed,
        nerf_glu, nerf_conv

Outputs are a line "case model out" or "case block KIND", then records
"tensor <label> <rank> <e0> .. <ek> <float32 bits hex>", host extents
listed fastest first.
"""

import math
import os
import sys

import numpy as np

from llm_decoder_ref import exp_of_shifted  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import gguf_reader  # noqa: E402
import safetensors_ref  # noqa: E402

PREFIX = "model.diffusion_model"


# -- configuration --

class Config:
    """Every switch of the model, from words key=value."""

    INTS = ("hidden", "heads", "ctx", "in", "out", "vec", "depth", "single", "db", "de", "sb", "se", "patch",
            "approx_in", "nerf_hidden", "nerf_ratio", "nerf_blocks", "nerf_freqs", "pulid_di", "pulid_si",
            "n_txt", "theta", "ref_mode", "emb", "mod", "head", "chroma", "radiance", "dual", "shared",
            "qkv_bias", "bias", "yak", "silu", "txt_norm", "guidance", "pulid", "fake_x2", "h", "w", "x0",
            "index")

    def __init__(self, words):
        self.v = {"cond": "none", "ratio": 4.0, "ref_scale": 1.0, "pulid_weight": 1.0, "axes": "16,56,56",
                  "txt_axes": "", "skip": ""}
        for w in words:
            k, _, val = w.partition("=")
            self.v[k] = val
        for k in self.INTS:
            if k in self.v:
                self.v[k] = int(self.v[k])
        for k in ("ratio", "ref_scale", "pulid_weight"):
            self.v[k] = float(self.v[k])
        self.ratio = self.v["ratio"]
        self.axes = [int(a) for a in str(self.v["axes"]).split(",") if a]
        self.txt_axes = [int(a) for a in str(self.v["txt_axes"]).split(",") if a]
        self.skip = [int(a) for a in str(self.v["skip"]).split(",") if a]

    def __getattr__(self, k):
        v = self.__dict__["v"]
        if k in v:
            return v[k]
        raise AttributeError(k)

    def mlp_hidden(self):
        return int(np.float32(self.hidden) * np.float32(self.ratio))


# -- declared names and shapes --

def linear_names(out, name, fin, fout, bias):
    out.append((name + ".weight", [fin, fout]))
    if bias:
        out.append((name + ".bias", [fout]))


def declared(c):
    """(name, extents fastest first) of every tensor, in no set order."""
    t = []
    H = c.hidden
    b = bool(c.bias)
    D = H // c.heads
    mh = c.mlp_hidden()
    if c.emb:
        if c.radiance:
            k = c.patch // 2 if c.fake_x2 else c.patch
            t.append(("img_in_patch.weight", [k, k, c.v["in"], H]))
            t.append(("img_in_patch.bias", [H]))
        else:
            linear_names(t, "img_in", c.v["in"], H, b)
        if c.txt_norm:
            t.append(("txt_norm.scale", [c.ctx]))
        linear_names(t, "txt_in", c.ctx, H, b)
    if c.mod:
        if c.chroma:
            g = "distilled_guidance_layer"
            linear_names(t, g + ".in_proj", c.approx_in, 5120, True)
            for i in range(5):
                t.append(("%s.norms.%d.scale" % (g, i), [5120]))
                linear_names(t, "%s.layers.%d.in_layer" % (g, i), 5120, 5120, True)
                linear_names(t, "%s.layers.%d.out_layer" % (g, i), 5120, 5120, True)
            linear_names(t, g + ".out_proj", 5120, H, True)
        elif c.dual:
            for e in ("semantic_embedder", "texture_embedder"):
                linear_names(t, "dual_time_embed.%s.linear_1" % e, 256, H // 2, False)
                linear_names(t, "dual_time_embed.%s.linear_2" % e, H // 2, H // 2, False)
        else:
            for n, fin, on in (("time_in", 256, True), ("vector_in", c.vec, c.vec > 0),
                               ("guidance_in", 256, bool(c.guidance))):
                if on:
                    linear_names(t, n + ".in_layer", fin, H, b)
                    linear_names(t, n + ".out_layer", H, H, b)
        if c.shared:
            linear_names(t, "double_stream_modulation_img.lin", H, 6 * H, b)
            linear_names(t, "double_stream_modulation_txt.lin", H, 6 * H, b)
            linear_names(t, "single_stream_modulation.lin", H, 3 * H, b)
    own_mod = not c.chroma and not c.shared
    for i in range(c.db, c.de):
        p = "double_blocks.%d." % i
        for s in ("img", "txt"):
            if own_mod:
                linear_names(t, p + s + "_mod.lin", H, 6 * H, True)
            linear_names(t, p + s + "_attn.qkv", H, 3 * H, bool(c.qkv_bias))
            t.append((p + s + "_attn.norm.query_norm.scale", [D]))
            t.append((p + s + "_attn.norm.key_norm.scale", [D]))
            linear_names(t, p + s + "_attn.proj", H, H, b)
            if c.yak:
                linear_names(t, p + s + "_mlp.gate_proj", H, mh, b)
                linear_names(t, p + s + "_mlp.up_proj", H, mh, b)
                linear_names(t, p + s + "_mlp.down_proj", mh, H, b)
            else:
                linear_names(t, p + s + "_mlp.0", H, mh * (2 if c.silu else 1), b)
                linear_names(t, p + s + "_mlp.2", mh, H, b)
    mult = 2 if (c.yak or c.silu) else 1
    for j in range(c.sb, c.se):
        p = "single_blocks.%d." % j
        linear_names(t, p + "linear1", H, 3 * H + mult * mh, b)
        linear_names(t, p + "linear2", H + mh, H, b)
        t.append((p + "norm.query_norm.scale", [D]))
        t.append((p + "norm.key_norm.scale", [D]))
        if own_mod:
            linear_names(t, p + "modulation.lin", H, 3 * H, True)
    if c.head:
        if c.radiance:
            X, F = c.nerf_hidden, c.nerf_freqs
            linear_names(t, "nerf_image_embedder.embedder.0", c.v["in"] + F * F, X, True)
            for k in range(c.nerf_blocks):
                linear_names(t, "nerf_blocks.%d.param_generator" % k, H, 3 * X * X * c.nerf_ratio, True)
                t.append(("nerf_blocks.%d.norm.scale" % k, [X]))
            t.append(("nerf_final_layer_conv.norm.scale", [X]))
            t.append(("nerf_final_layer_conv.conv.weight", [3, 3, X, c.v["in"]]))
            t.append(("nerf_final_layer_conv.conv.bias", [c.v["in"]]))
        else:
            linear_names(t, "final_layer.linear", H, c.out, b)
            if not c.chroma:
                linear_names(t, "final_layer.adaLN_modulation.1", H, 2 * H, b)
    if c.pulid:
        n = -(-c.depth // c.pulid_di) + -(-c.single // c.pulid_si)
        for k in range(n):
            p = "pulid_ca.%d." % k
            t.append((p + "norm1.weight", [2048]))
            t.append((p + "norm1.bias", [2048]))
            t.append((p + "norm2.weight", [H]))
            t.append((p + "norm2.bias", [H]))
            t.append((p + "to_q.weight", [H, 2048]))
            t.append((p + "to_kv.weight", [2048, 4096]))
            t.append((p + "to_out.weight", [2048, H]))
    return [(PREFIX + "." + n, s) for n, s in t]


# -- weight files --

def half_to_float(raw):
    return np.frombuffer(raw, dtype=np.float16).astype(np.float32)


def q8_0_to_float(raw, n):
    blocks = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 34)
    d = blocks[:, :2].copy().view(np.float16).astype(np.float32)
    q = blocks[:, 2:].copy().view(np.int8).astype(np.float32)
    return (q * d).reshape(-1)[:n]


HALF = set()  # names stored in half precision: their products read the activations in half precision
Q8 = set()    # names stored as Q8_0: their products read the activations quantised to Q8_0 as well


def q8_0_round(x):
    """x with every run of 32 values along the last axis quantised to Q8_0
    and back: d = max|v| / 127, q = round(v / d), value q * half(d)."""
    x = np.asarray(x, dtype=np.float32)
    blocks = x.reshape(-1, 32)
    d = np.abs(blocks).max(axis=1, keepdims=True) / np.float32(127.0)
    inv = np.where(d > 0, np.float32(1.0) / np.where(d > 0, d, 1), 0).astype(np.float32)
    v = blocks * inv
    q = np.sign(v) * np.floor(np.abs(v) + np.float32(0.5))  # halves away from zero
    return (q * f16(d)).reshape(x.shape).astype(np.float64)


def load_tensors(path, halves=False):
    """{name: float32 array of shape outermost first}; names of F16 and Q8_0
    tensors go to HALF. A float tensor is a read-only view of the file's
    bytes (a model's file is read into memory once, not copied again); with
    halves, so is an F16 tensor of a safetensors file, a float16 array
    whose every value float32 and float64 hold exactly (Weights and the
    approximator widen them where they read them)."""
    out = {}
    with open(path, "rb") as f:
        head = f.read(4)
    if head == b"GGUF":
        _, tensors, data_offset, _ = gguf_reader.read_file(path)
        with open(path, "rb") as f:
            blob = memoryview(f.read())
        for name, ttype, shape, offset in tensors:
            n = int(np.prod(shape))
            start = data_offset + offset
            raw = blob[start:start + gguf_reader.tensor_nbytes(ttype, shape)]
            kind = gguf_reader.TENSOR_TYPES[ttype][0]
            if kind == "f32":
                a = np.frombuffer(raw, dtype=np.float32)
            elif kind == "f16":
                a = half_to_float(raw)
                HALF.add(name)
            elif kind == "q8_0":
                a = q8_0_to_float(raw, n)
                Q8.add(name)
            else:
                raise SystemExit("unsupported tensor type %s of %s" % (kind, name))
            out[name] = a.reshape(list(reversed(shape)))
        return out
    _, _, tensors = safetensors_ref.read_file(path)
    for raw_name, (dtype, dims, _, _, data) in tensors.items():
        if dtype == "F32":
            a = np.frombuffer(data, dtype=np.float32)
        elif dtype == "F16":
            a = np.frombuffer(data, dtype=np.float16) if halves else half_to_float(data)
            HALF.add(raw_name.decode("utf-8"))
        else:
            raise SystemExit("unsupported dtype %s" % dtype)
        out[raw_name.decode("utf-8")] = a.reshape(dims)
    return out


class Weights:
    def __init__(self, tensors, prefix):
        self.t = tensors
        self.prefix = prefix

    def get(self, name):
        return self.t[self.prefix + name].astype(np.float64)

    def has(self, name):
        return self.prefix + name in self.t

    def linear(self, x, name):
        # a half-precision weight's product reads the activations in half
        # precision too
        if self.prefix + name + ".weight" in HALF:
            x = f16(x).astype(np.float64)
        elif self.prefix + name + ".weight" in Q8:
            x = q8_0_round(x)
        y = x @ self.get(name + ".weight").T
        if self.has(name + ".bias"):
            y = y + self.get(name + ".bias")
        return y


def model_case(argv, prefix="model.diffusion_model."):
    """The weights, the inputs (in double) and the options of a reference's
    "model WEIGHTS INPUTS [key=value]..." call; "prefix" is one option."""
    opts = {"prefix": prefix}
    for a in argv[3:]:
        key, _, val = a.partition("=")
        opts[key] = val
    inputs = {key: a.astype(np.float64) for key, a in load_tensors(argv[2]).items()}
    return Weights(load_tensors(argv[1]), opts["prefix"]), inputs, opts


# -- arithmetic --

def silu(x):
    return x / (1.0 + np.exp(-x))


def f16(a):
    return np.asarray(a, dtype=np.float32).astype(np.float16).astype(np.float32)


def gelu(v):
    # the tensor library's GELU is tabled over half-precision inputs
    v = np.asarray(v, dtype=np.float32)
    x = f16(v)
    inner = np.float32(0.7978846) * x * (np.float32(1.0) + np.float32(0.044715) * x * x)
    g = f16(np.float32(0.5) * x * (np.float32(1.0) + np.tanh(inner.astype(np.float32))))
    return np.where(v <= -10.0, np.float32(0.0), np.where(v >= 10.0, v, g)).astype(np.float64)


def rms(x, scale, eps=1e-6):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * scale


def layer_norm(x, eps, w=None, b=None):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def modulate(a, shift, scale):
    return a + a * scale + shift


def timestep_embedding(t, dim, factor, max_period=10000):
    """[cos | sin] of t * factor * freq_j, freq_j = exp(-ln(max_period) j / half),
    each step in single precision as the tensor library computes it: with
    slot indices up to 343 times 1000 the angles' single-precision rounding
    shows."""
    t = np.asarray(t, dtype=np.float32).reshape(-1) * np.float32(factor)
    half = dim // 2
    L = np.float32(math.log(max_period))
    # the exponent in single precision, the exponential correctly rounded to
    # it (as the C library's expf gives it): one unit in the last place of a
    # frequency moves an angle of 343,000 by 0.02
    e = ((-L * np.arange(half, dtype=np.float32)) / np.float32(half)).astype(np.float32)
    freqs = np.exp(e.astype(np.float64)).astype(np.float32)
    a = (freqs[None, :] * t[:, None]).astype(np.float32).astype(np.float64)
    return np.concatenate([np.cos(a), np.sin(a)], axis=1)


def attention(q, k, v, mask=None):
    """q (Lq, H, D), k and v (Lk, H, D) -> (Lq, H * D)."""
    D = q.shape[2]
    # (matrix products per head, in float64 as the sums were)
    # (the logits worked on in place where the type stays: the same
    # operations, with no fresh (heads, rows, keys) array per step)
    s = q.transpose(1, 0, 2) @ k.transpose(1, 2, 0)
    s /= math.sqrt(D)
    if mask is not None:
        s = s + mask
    s -= s.max(axis=-1, keepdims=True)
    p = exp_of_shifted(s)
    p /= p.sum(axis=-1, keepdims=True)
    o = (p @ v.transpose(1, 0, 2)).transpose(1, 0, 2)
    return o.reshape(q.shape[0], -1)


# -- rotary table --

def frequencies(dim, theta):
    if dim < 2:
        return np.zeros(0, dtype=np.float32)
    n = dim // 2
    if dim >= 4:
        step = np.float32(np.float32(dim - 2) / np.float32(dim) / np.float32(n - 1))
        e = np.arange(n, dtype=np.float32) * step
    else:
        e = np.zeros(1, dtype=np.float32)
    return (np.float32(1.0) / np.power(np.float32(theta), e.astype(np.float32))).astype(np.float32)


def grid_ids(h, w, p, axes, index, off_h=0, off_w=0):
    hl = (h + p // 2) // p
    wl = (w + p // 2) // p
    ids = np.zeros((hl * wl, axes), dtype=np.float32)
    rows = np.float32(off_h) + np.arange(hl, dtype=np.float32)
    cols = np.float32(off_w) + np.arange(wl, dtype=np.float32)
    ids[:, 0] = index
    ids[:, 1] = np.repeat(rows, wl)
    ids[:, 2] = np.tile(cols, hl)
    return ids


def position_ids(c, h, w, refs):
    """Text rows first, then the image grid, then each reference grid."""
    axes = len(c.axes)
    txt = np.zeros((c.n_txt, axes), dtype=np.float32)
    for a in c.txt_axes:
        txt[:, a] = np.arange(c.n_txt, dtype=np.float32)
    parts = [txt, grid_ids(h, w, c.patch, axes, 0)]
    index = 1
    h_max = w_max = 0
    for rh, rw in refs:
        if c.ref_mode == 1:
            oh, ow = 0, 0
        else:
            oh, ow = (0, w_max) if h_max + rh > w_max + rw else (h_max, 0)
        parts.append(grid_ids(rh, rw, c.patch, axes, int(index * c.ref_scale), oh, ow))
        h_max = max(h_max, oh + rh)
        w_max = max(w_max, ow + rw)
        if c.ref_mode == 1:
            index += 1
    return np.concatenate(parts, axis=0)


def axes_angles(ids, axes, theta):
    """(tokens, D / 2) angles of the position ids over the axes, in order."""
    cols = []
    for i, dim in enumerate(axes):
        om = frequencies(dim, theta)
        cols.append((ids[:, i:i + 1].astype(np.float32) * om[None, :]).astype(np.float32))
    return np.concatenate(cols, axis=1).astype(np.float64)


def rope_angles(c, ids):
    """(tokens, D / 2) angles, axes in order."""
    return axes_angles(ids, c.axes, c.theta)


def rotate(x, ang):
    """x (L, H, D); interleaved pairs (2i, 2i + 1) turned by ang (L, D / 2)."""
    e = x[:, :, 0::2]
    o = x[:, :, 1::2]
    cs = np.cos(ang)[:, None, :]
    sn = np.sin(ang)[:, None, :]
    out = np.empty_like(x)
    out[:, :, 0::2] = e * cs - o * sn
    out[:, :, 1::2] = e * sn + o * cs
    return out


# -- patch tokens --

def patchify(img, p):
    """img (C, H, W) -> (tokens, C * p * p), channel outermost, zero padding."""
    C, H, W = img.shape
    ph, pw = (p - H % p) % p, (p - W % p) % p
    img = np.pad(img, ((0, 0), (0, ph), (0, pw)))
    h, w = img.shape[1] // p, img.shape[2] // p
    t = img.reshape(C, h, p, w, p).transpose(1, 3, 0, 2, 4)
    return t.reshape(h * w, C * p * p)


def unpatchify(tokens, H, W, p):
    C = tokens.shape[1] // (p * p)
    h, w = (H + p - 1) // p, (W + p - 1) // p
    t = tokens.reshape(h, w, C, p, p).transpose(2, 0, 3, 1, 4).reshape(C, h * p, w * p)
    return t[:, :H, :W]


# -- blocks --

def mod_chunks(W, name, vec, n):
    m = W.linear(silu(vec), name)
    H = m.shape[-1] // n
    return [m[..., k * H:(k + 1) * H].reshape(-1) for k in range(n)]


def qk_heads(W, p, q, k, heads):
    L = q.shape[0]
    q = rms(q.reshape(L, heads, -1), W.get(p + "norm.query_norm.scale"))
    k = rms(k.reshape(L, heads, -1), W.get(p + "norm.key_norm.scale"))
    return q, k


def double_block(c, W, p, img, txt, vec, ang, mask, img_mods, txt_mods, idx):
    H = c.hidden
    if img_mods is None:
        if c.chroma:
            img_mods = [vec[114 + 6 * idx + k] for k in range(6)]
            txt_mods = [vec[228 + 6 * idx + k] for k in range(6)]
        else:
            img_mods = mod_chunks(W, p + "img_mod.lin", vec, 6)
            txt_mods = mod_chunks(W, p + "txt_mod.lin", vec, 6)

    def pre(x, s, mods):
        a = modulate(layer_norm(x, 1e-6), mods[0], mods[1])
        t = W.linear(a, p + s + "_attn.qkv")
        q, k = qk_heads(W, p + s + "_attn.", t[:, :H], t[:, H:2 * H], c.heads)
        return q, k, t[:, 2 * H:].reshape(x.shape[0], c.heads, -1)

    iq, ik, iv = pre(img, "img", img_mods)
    tq, tk, tv = pre(txt, "txt", txt_mods)
    q = rotate(np.concatenate([tq, iq]), ang)
    k = rotate(np.concatenate([tk, ik]), ang)
    v = np.concatenate([tv, iv])
    attn = attention(q, k, v, mask)
    lt = txt.shape[0]

    def mlp(x, s):
        if c.yak:
            return W.linear(silu(W.linear(x, p + s + "_mlp.gate_proj")) * W.linear(x, p + s + "_mlp.up_proj"),
                            p + s + "_mlp.down_proj")
        h = W.linear(x, p + s + "_mlp.0")
        if c.silu:
            n = h.shape[-1] // 2
            h = silu(h[:, :n]) * h[:, n:]
        else:
            h = gelu(h)
        return W.linear(h, p + s + "_mlp.2")

    def post(x, o, s, mods):
        x = x + W.linear(o, p + s + "_attn.proj") * mods[2]
        return x + mlp(modulate(layer_norm(x, 1e-6), mods[3], mods[4]), s) * mods[5]

    img = post(img, attn[lt:], "img", img_mods)
    txt = post(txt, attn[:lt], "txt", txt_mods)
    return img, txt


def single_block(c, W, p, x, vec, ang, mask, mods, idx):
    H = c.hidden
    mh = c.mlp_hidden()
    if mods is None:
        if c.chroma:
            mods = [vec[3 * idx + k] for k in range(3)]
        else:
            mods = mod_chunks(W, p + "modulation.lin", vec, 3)
    a = modulate(layer_norm(x, 1e-6), mods[0], mods[1])
    t = W.linear(a, p + "linear1")
    q, k = qk_heads(W, p, t[:, :H], t[:, H:2 * H], c.heads)
    v = t[:, 2 * H:3 * H].reshape(x.shape[0], c.heads, -1)
    attn = attention(rotate(q, ang), rotate(k, ang), v, mask)
    m = t[:, 3 * H:]
    if c.yak:
        act = m[:, :mh] * silu(m[:, mh:])
    elif c.silu:
        act = silu(m[:, :mh]) * m[:, mh:]
    else:
        act = gelu(m)
    o = W.linear(np.concatenate([attn, act], axis=1), p + "linear2")
    return x + o * mods[2]


def last_layer(c, W, p, x, vec):
    if c.chroma:
        shift, scale = vec[-2], vec[-1]
    else:
        m = W.linear(silu(vec), p + "adaLN_modulation.1").reshape(-1)
        shift, scale = m[:c.hidden], m[c.hidden:]
    return W.linear(modulate(layer_norm(x, 1e-6), shift, scale), p + "linear")


def pulid_ca(W, p, ident, latents):
    xn = layer_norm(ident, 1e-5, W.get(p + "norm1.weight"), W.get(p + "norm1.bias"))
    ln = layer_norm(latents, 1e-5, W.get(p + "norm2.weight"), W.get(p + "norm2.bias"))
    q = ln @ W.get(p + "to_q.weight").T
    kv = xn @ W.get(p + "to_kv.weight").T
    inner = q.shape[1]
    heads = 16
    k, v = kv[:, :inner], kv[:, inner:]
    o = attention(q.reshape(len(q), heads, -1), k.reshape(len(k), heads, -1), v.reshape(len(v), heads, -1))
    return o @ W.get(p + "to_out.weight").T


_WIDE = [np.empty(0, np.float32)]  # the buffer of the approximator's widened weight


def widened(w):
    """A float16 weight as float32, in one buffer that every product reuses
    (valid until the next call): a fresh 100 MB array a weight would have
    the kernel zero its pages first. Any other weight as it is."""
    if w.dtype != np.float16:
        return w
    if _WIDE[0].size < w.size:
        _WIDE[0] = np.empty(w.size, np.float32)
    out = _WIDE[0][:w.size].reshape(w.shape)
    np.copyto(out, w)
    return out


def approximator(W, p, u):
    """The distilled modulation rows (M, out) of inputs (M, in), in single
    precision: its 5120-wide products are too large for double."""
    def lin(x, name):
        if W.prefix + p + name + ".weight" in HALF:
            x = f16(x)
        y = x.astype(np.float32) @ widened(W.t[W.prefix + p + name + ".weight"]).T
        return y + W.t[W.prefix + p + name + ".bias"].astype(np.float32, copy=False)

    h = lin(u.astype(np.float32), "in_proj")
    for i in range(5):
        scale = W.t[W.prefix + p + "norms.%d.scale" % i].astype(np.float32, copy=False)
        n = h / np.sqrt(np.mean(h.astype(np.float64) ** 2, axis=-1, keepdims=True) + 1e-6).astype(np.float32) * scale
        e = lin(n, "layers.%d.in_layer" % i)
        e = e / (np.float32(1.0) + np.exp(-e))
        h = h + lin(e, "layers.%d.out_layer" % i)
    return lin(h, "out_proj").astype(np.float64)


def transformer(c, W, img, inp, ang, stop=None):
    """From the image tokens (before img_in) and the inputs' context to the
    joint sequence after the last single-stream block: (xt, text length,
    vec, modulation chunks). stop="double" ends after the double-stream
    blocks with xt = text then image rows."""
    txt = inp["context"].reshape(-1, c.ctx)
    if W.has("img_in.weight"):
        img = W.linear(img, "img_in")
    t = inp["timesteps"].reshape(-1)
    mask = None
    if c.chroma:
        # one row per modulation slot: the time and guidance embeddings
        # beside the slot index's embedding
        a = timestep_embedding(t, 16, 1000.0)
        b = timestep_embedding(inp["guidance"].reshape(-1), 16, 1000.0)
        m = timestep_embedding(np.arange(344, dtype=np.float64), 32, 1000.0)
        u = np.concatenate([np.repeat(np.concatenate([a, b], axis=1), 344, axis=0), m], axis=1)
        vec = approximator(W, "distilled_guidance_layer.", u)
        if "y" in inp:
            mask = np.concatenate([inp["y"].reshape(-1), np.zeros(img.shape[0])])
    elif c.dual:
        es = timestep_embedding(t[0:1], 256, 1.0)
        et = timestep_embedding(t[1:2], 256, 1.0)

        def emb(e, name):
            return W.linear(silu(W.linear(e, name + ".linear_1")), name + ".linear_2")

        vec = np.concatenate([emb(es, "dual_time_embed.semantic_embedder"),
                              emb(et, "dual_time_embed.texture_embedder")], axis=1)
    else:
        def mlp_emb(e, name):
            return W.linear(silu(W.linear(e, name + ".in_layer")), name + ".out_layer")

        vec = mlp_emb(timestep_embedding(t, 256, 1000.0), "time_in")
        if c.guidance:
            vec = vec + mlp_emb(timestep_embedding(inp["guidance"].reshape(-1), 256, 1000.0), "guidance_in")
        if c.vec > 0:
            vec = vec + mlp_emb(inp["y"].reshape(1, -1), "vector_in")
    if not c.chroma:
        vec = vec.reshape(-1)
    img_mods = txt_mods = ss_mods = None
    if c.shared:
        img_mods = mod_chunks(W, "double_stream_modulation_img.lin", vec, 6)
        txt_mods = mod_chunks(W, "double_stream_modulation_txt.lin", vec, 6)
        ss_mods = mod_chunks(W, "single_stream_modulation.lin", vec, 3)
    if c.txt_norm:
        txt = rms(txt, W.get("txt_norm.scale"))
    txt = W.linear(txt, "txt_in")

    pulid = c.pulid and "pulid_id" in inp and not c.skip
    ident = inp["pulid_id"].reshape(-1, 2048) if pulid else None
    k = 0
    for i in range(c.db, c.de):
        if i in c.skip:
            continue
        img, txt = double_block(c, W, "double_blocks.%d." % i, img, txt, vec, ang, mask, img_mods, txt_mods, i)
        if pulid and i % c.pulid_di == 0:
            img = img + c.pulid_weight * pulid_ca(W, "pulid_ca.%d." % k, ident, img)
            k += 1
    xt = np.concatenate([txt, img])
    nt = txt.shape[0]
    mods = (img_mods, txt_mods, ss_mods)
    if stop == "double":
        return xt, nt, vec, mods
    for j in range(c.sb, c.se):
        if c.depth + j in c.skip:
            continue
        xt = single_block(c, W, "single_blocks.%d." % j, xt, vec, ang, mask, ss_mods, j)
        if pulid and j % c.pulid_si == 0:
            m = xt[nt:]
            m = m + c.pulid_weight * pulid_ca(W, "pulid_ca.%d." % k, ident, m)
            xt = np.concatenate([xt[:nt], m])
            k += 1
    return xt, nt, vec, mods


def image_tokens(c, inp):
    """The latent's patch tokens (condition channels appended), then each
    reference's; (tokens, latent token count, reference sizes)."""
    x = inp["x"][0]  # (C, H, W)
    C = x.shape[0]
    img = patchify(x, c.patch)
    n_img = img.shape[0]
    if c.cond != "none":
        cc = inp["c_concat"][0]
        if c.cond == "fill":
            img = np.concatenate([img, patchify(cc[:C], c.patch), patchify(cc[C:C + 64], c.patch)], axis=1)
        elif c.cond == "control":
            img = np.concatenate([img, patchify(cc, c.patch)], axis=1)
        else:
            img = np.concatenate([img, patchify(cc[:C], c.patch), patchify(cc[C:C + 1], c.patch),
                                  patchify(cc[C + 1:2 * C + 1], c.patch)], axis=1)
    refs = []
    i = 0
    while "ref.%d" % i in inp:
        r = inp["ref.%d" % i][0]
        refs.append((r.shape[1], r.shape[2]))
        img = np.concatenate([img, patchify(r, c.patch)], axis=0)
        i += 1
    return img, n_img, refs


def model(c, W, inp):
    if c.radiance:
        return radiance(c, W, inp)
    x = inp["x"][0]  # (C, H, W)
    _, Hh, Ww = x.shape
    img, n_img, refs = image_tokens(c, inp)
    ang = rope_angles(c, position_ids(c, Hh, Ww, refs))
    xt, nt, vec, _ = transformer(c, W, img, inp, ang)
    o = last_layer(c, W, "final_layer.", xt[nt:], vec)
    o = o[:n_img]
    return unpatchify(o, Hh, Ww, c.patch)[None]


def hop(c, W, inp):
    """The hop a first stage (embedders, modulation, double blocks
    [db, de), single blocks [sb, se)) hands on, as its named parts: text
    and image token rows (the latent's, then each reference's), vec and the
    6 + 6 + 3 modulation chunks."""
    x = inp["x"][0]
    _, Hh, Ww = x.shape
    img, _, refs = image_tokens(c, inp)
    ang = rope_angles(c, position_ids(c, Hh, Ww, refs))
    xt, nt, vec, (im, tm, sm) = transformer(c, W, img, inp, ang, stop="double" if c.se <= c.sb else None)
    return {"txt": xt[:nt], "img": xt[nt:], "vec": vec.reshape(1, -1), "ds_img_mods": np.stack(im),
            "ds_txt_mods": np.stack(tm), "ss_mods": np.stack(sm)}


def unpack_hop(h, n_txt):
    """A packed hop (rows, hidden) by its row layout: text, image, then the
    16 rows vec, six double-stream image, six text and three single-stream
    modulation chunks."""
    t = h.shape[0] - 16
    return {"txt": h[:n_txt], "img": h[n_txt:t], "vec": h[t:t + 1], "ds_img_mods": h[t + 1:t + 7],
            "ds_txt_mods": h[t + 7:t + 13], "ss_mods": h[t + 13:t + 16]}


# -- Chroma Radiance's pixel road --

def bilinear_half(img):
    """(C, H, W) -> (C, H // 2, W // 2), half-pixel centres: each output is
    the mean of its 2 x 2 block."""
    C, H, W = img.shape
    h, w = H // 2, W // 2
    return img[:, :2 * h, :2 * w].reshape(C, h, 2, w, 2).mean(axis=(2, 4))


def dct_features(p, F):
    """(p², F²): pixel q = row * p + col at (col, row) / (p - 1), feature
    a * F + b = cos(pi a x) cos(pi b y) / (1 + a b), in single precision."""
    pos = (np.arange(p, dtype=np.float32) / np.float32(p - 1)).astype(np.float32)
    pi = np.float32(3.1415927)
    out = np.zeros((p * p, F * F), dtype=np.float32)
    for row in range(p):
        for col in range(p):
            for a in range(F):
                for b in range(F):
                    out[row * p + col, a * F + b] = (np.cos(pi * np.float32(a) * pos[col]) *
                                                     np.cos(pi * np.float32(b) * pos[row]) /
                                                     np.float32(1 + a * b))
    return out.astype(np.float64)


def conv_patches(W, name, img, k):
    """Stride-k convolution with a k x k kernel (weight (out, C, k, k)): a 2-D
    convolution's weight is half precision whatever the file stores, and
    its patch matrix reads the image in half precision."""
    w = f16(W.get(name + ".weight")).astype(np.float64)
    img = f16(img).astype(np.float64)
    C, H, Wd = img.shape
    h, wd = H // k, Wd // k
    cols = img[:, :h * k, :wd * k].reshape(C, h, k, wd, k).transpose(1, 3, 0, 2, 4).reshape(h * wd, C * k * k)
    return cols @ w.reshape(w.shape[0], -1).T + W.get(name + ".bias")  # (h * wd, out), rows row-major


def nerf_embed(W, p, pix, feat):
    rows = np.concatenate([pix, np.broadcast_to(feat, pix.shape[:-2] + feat.shape)], axis=-1)
    return W.linear(rows, p + "embedder.0")


def nerf_glu(c, W, p, x, s):
    """x (B, P2, X) refined by parameters generated from s (B, S)."""
    X = x.shape[2]
    R = c.nerf_ratio
    prm = W.linear(s, p + "param_generator")
    n = X * X * R
    out = np.empty_like(x)
    for bi in range(x.shape[0]):
        g = prm[bi, :n].reshape(X, X * R)
        u = prm[bi, n:2 * n].reshape(X, X * R)
        d = prm[bi, 2 * n:].reshape(X * R, X)
        g = g / np.maximum(np.linalg.norm(g, axis=0, keepdims=True), 1e-12)
        u = u / np.maximum(np.linalg.norm(u, axis=0, keepdims=True), 1e-12)
        d = d / np.maximum(np.linalg.norm(d, axis=0, keepdims=True), 1e-12)
        y = rms(x[bi], W.get(p + "norm.scale"))
        hdn = silu(y @ g) * (y @ u)
        out[bi] = hdn @ d + x[bi]
    return out


def nerf_conv(W, p, x):
    """x (X, H, W): RMS norm over X per pixel, then the 3 x 3 convolution of
    half-precision weights over half-precision activations."""
    Xc, Hh, Ww = x.shape
    y = rms(x.transpose(1, 2, 0), W.get(p + "norm.scale")).transpose(2, 0, 1)
    w = f16(W.get(p + "conv.weight")).astype(np.float64)  # (Cout, X, 3, 3)
    yp = np.pad(f16(y).astype(np.float64), ((0, 0), (1, 1), (1, 1)))
    out = np.zeros((w.shape[0], Hh, Ww))
    for dy in range(3):
        for dx in range(3):
            out += np.tensordot(w[:, :, dy, dx], yp[:, dy:dy + Hh, dx:dx + Ww], axes=([1], [0]))
    return out + W.get(p + "conv.bias")[:, None, None]


def radiance(c, W, inp):
    """The image (1, C, H, W) padded to whole patches, patch tokens from the
    (half-size) convolution, the transformer, the pixel decoder per patch,
    the x0 prediction as a velocity (the timestep at least 1e-6) and the
    output cut back to H x W."""
    x = inp["x"][0]
    C, Hh, Ww = x.shape
    p = c.patch
    xp = np.pad(x, ((0, 0), (0, (p - Hh % p) % p), (0, (p - Ww % p) % p)))
    Hp, Wp = xp.shape[1], xp.shape[2]
    if c.fake_x2:
        tokens = conv_patches(W, "img_in_patch", bilinear_half(xp), p // 2)
    else:
        tokens = conv_patches(W, "img_in_patch", xp, p)
    ang = rope_angles(c, position_ids(c, Hp, Wp, []))
    xt, nt, vec, _ = transformer(c, W, tokens, inp, ang)
    s = xt[nt:]  # (n, hidden)
    pix = patchify(xp, p)  # (n, C p²), channel outermost
    n = pix.shape[0]
    pix = pix.reshape(n, C, p * p).transpose(0, 2, 1)  # (n, p², C)
    e = nerf_embed(W, "nerf_image_embedder.", pix, dct_features(p, c.nerf_freqs))
    for k in range(c.nerf_blocks):
        e = nerf_glu(c, W, "nerf_blocks.%d." % k, e, s)
    X = e.shape[2]
    img = unpatchify(e.transpose(0, 2, 1).reshape(n, X * p * p), Hp, Wp, p)  # (X, Hp, Wp)
    out = nerf_conv(W, "nerf_final_layer_conv.", img)
    if c.x0:
        t = max(float(np.float32(inp["timesteps"].reshape(-1)[0])), 1e-6)
        out = (xp - out) / t
    return out[:, :Hh, :Ww][None]


def block(kind, c, W, inp):
    p = ""
    if kind in ("double", "single"):
        img = inp["img"].reshape(-1, c.hidden)
        txt = inp["txt"].reshape(-1, c.hidden)
        vec = inp["vec"].reshape(-1, c.hidden)  # distilled rows
        ang = rope_angles(c, position_ids(c, c.h, c.w, []))
        if kind == "double":
            i, t = double_block(c, W, p, img, txt, vec, ang, None, None, None, c.index)
            return {"img": i[None], "txt": t[None]}
        return {"out": single_block(c, W, p, np.concatenate([txt, img]), vec, ang, None, None, c.index)[None]}
    if kind == "last":
        vec = inp["vec"].reshape(-1, c.hidden)
        return {"out": last_layer(c, W, p, inp["img"].reshape(-1, c.hidden), vec)[None]}
    if kind == "nerf_embed":
        pix = inp["pixels"][0]  # (B, P2, C)
        feat = inp["features"].reshape(-1, inp["features"].shape[-1])  # (P2, F2)
        return {"out": nerf_embed(W, p, pix, feat)[None]}
    if kind == "nerf_glu":
        return {"out": nerf_glu(c, W, p, inp["x"], inp["s"])}
    if kind == "nerf_conv":
        return {"out": nerf_conv(W, p, inp["x"][0])[None]}
    raise SystemExit("unknown block " + kind)


def main(argv):
    if len(argv) >= 1 and argv[0] == "names":
        for name, shape in sorted(declared(Config(argv[1:]))):
            print("param %s %s" % (name, ",".join(str(s) for s in shape)))
        return 0
    if len(argv) >= 3 and argv[0] == "model":
        c = Config(argv[3:])
        # one pass widens each half-precision weight where it reads it;
        # several widen them all once
        W = Weights(load_tensors(argv[1], halves="," not in argv[2]), PREFIX + ".")
        for inputs in argv[2].split(","):
            inp = {k: v.astype(np.float64) for k, v in load_tensors(inputs).items()}
            print("case model out")
            emit_tensor("out", model(c, W, inp))
        return 0
    if len(argv) >= 3 and argv[0] == "hop":
        c = Config(argv[3:])
        W = Weights(load_tensors(argv[1]), PREFIX + ".")
        inp = {k: v.astype(np.float64) for k, v in load_tensors(argv[2]).items()}
        want = hop(c, W, inp)
        got = unpack_hop(inp["hop"].reshape(-1, c.hidden), c.n_txt)
        print("case hop parts")
        for label in ("txt", "img", "vec", "ds_img_mods", "ds_txt_mods", "ss_mods"):
            emit_tensor("want." + label, want[label][None])
            emit_tensor("got." + label, got[label][None])
        return 0
    if len(argv) >= 4 and argv[0] == "block":
        c = Config(argv[4:])
        W = Weights(load_tensors(argv[2]), "block.")
        inp = {k: v.astype(np.float64) for k, v in load_tensors(argv[3]).items()}
        print("case block " + argv[1])
        for label, a in block(argv[1], c, W, inp).items():
            emit_tensor(label, a)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
