#!/usr/bin/env python3
"""numpy reference for the UNet's transformer blocks and motion modules.

Written from the blocks' formulas in PyTorch's layout (weights (out, in, ...),
feature maps (N, C, H, W), token sequences (N, L, C)) on seeded weights and
inputs; it shares nothing with the C++ it checks. Every parameter is named
as the weight files name it, relative to the block. One record per line:
  case <kind> <name> <key=value words...>
  tensor <label> <rank> <e0> ... <ek> <float32 bits in hex>
Host shapes list the fastest varying dimension first, so a host tensor
[e0, ..., ek] is the numpy array of shape (ek, ..., e0).

Precision as the tensor library computes: the weights of convolutions are
half precision and so are the activations they read (rounded to float16
before the product); linear layers here hold single-precision weights; the
gated feed-forward's GELU is the library's tabled one (its input and result
rounded to float16 around the tanh form).

usage: unet_reference.py blocks <seed>
"""
import sys

import numpy as np


def emit_tensor(label, a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    shape = list(reversed(a.shape))
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += ["%08x" % v for v in a.reshape(-1).view(np.uint32)]
    print(" ".join(words))


def emit_case(kind, name, params, tensors):
    print(" ".join(["case", kind, name] + ["%s=%s" % (k, v) for k, v in params.items()]))
    for label, a in tensors.items():
        emit_tensor(label, a)


def f16(a):
    return np.asarray(a, dtype=np.float32).astype(np.float16).astype(np.float32)


def gelu_tabled(v):
    v = np.asarray(v, dtype=np.float32)
    x = f16(v)
    inner = np.float32(0.7978846) * x * (np.float32(1.0) + np.float32(0.044715) * x * x)
    g = f16(np.float32(0.5) * x * (np.float32(1.0) + np.tanh(inner.astype(np.float32))))
    return np.where(v <= -10.0, np.float32(0.0), np.where(v >= 10.0, v, g)).astype(np.float32)


class Weights:
    """Seeded parameters by name, in creation order."""

    def __init__(self, rng):
        self.rng = rng
        self.values = {}

    def linear(self, name, fin, fout, bias=True):
        self.values[name + ".weight"] = (self.rng.uniform(-1, 1, (fout, fin)) / np.sqrt(fin)).astype(np.float32)
        if bias:
            self.values[name + ".bias"] = self.rng.uniform(-0.3, 0.3, fout).astype(np.float32)

    def conv1x1(self, name, fin, fout):
        self.values[name + ".weight"] = (self.rng.uniform(-1, 1, (fout, fin, 1, 1)) / np.sqrt(fin)).astype(np.float32)
        self.values[name + ".bias"] = self.rng.uniform(-0.3, 0.3, fout).astype(np.float32)

    def norm(self, name, c):
        self.values[name + ".weight"] = self.rng.uniform(0.5, 1.5, c).astype(np.float32)
        self.values[name + ".bias"] = self.rng.uniform(-0.3, 0.3, c).astype(np.float32)

    def table(self, name, shape):
        self.values[name] = self.rng.uniform(-1, 1, shape).astype(np.float32)

    def __getitem__(self, name):
        return self.values[name].astype(np.float64)


def linear(w, name, x, bias=True):
    y = x.astype(np.float64) @ w[name + ".weight"].T
    return y + w[name + ".bias"] if bias else y


def layer_norm(w, name, x, eps=1e-5):
    x = x.astype(np.float64)
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w[name + ".weight"] + w[name + ".bias"]


def group_norm(w, name, x, groups, eps):
    n, c = x.shape[:2]
    g = x.astype(np.float64).reshape(n, groups, -1)
    mu = g.mean(-1, keepdims=True)
    var = ((g - mu) ** 2).mean(-1, keepdims=True)
    y = ((g - mu) / np.sqrt(var + eps)).reshape(x.shape)
    shape = (1, c) + (1,) * (x.ndim - 2)
    return y * w[name + ".weight"].reshape(shape) + w[name + ".bias"].reshape(shape)


def conv1x1(w, name, x):
    """x (N, C, H, W); weights and input read as float16."""
    k = f16(w[name + ".weight"])[:, :, 0, 0].astype(np.float64)
    y = np.einsum("oc,nchw->nohw", k, f16(x).astype(np.float64))
    return y + w[name + ".bias"][None, :, None, None]


def attention(q, k, v, heads):
    """(B, L, heads * d) each; softmax(q k^T / sqrt(d)) v per head."""
    b, lq, inner = q.shape
    d = inner // heads
    qh = q.reshape(b, lq, heads, d).transpose(0, 2, 1, 3)
    kh = k.reshape(b, -1, heads, d).transpose(0, 2, 1, 3)
    vh = v.reshape(b, -1, heads, d).transpose(0, 2, 1, 3)
    s = qh @ kh.transpose(0, 1, 3, 2) / np.sqrt(d)
    s = np.exp(s - s.max(-1, keepdims=True))
    s /= s.sum(-1, keepdims=True)
    return (s @ vh).transpose(0, 2, 1, 3).reshape(b, lq, inner)


def geglu_ff(w, name, x):
    h = linear(w, name + ".net.0.proj", x).astype(np.float32)
    half = h.shape[-1] // 2
    g = h[..., :half].astype(np.float64) * gelu_tabled(h[..., half:])
    return linear(w, name + ".net.2", g)


# -- spatial transformer --

def make_cross_attention(w, name, qdim, cdim, inner, ip_width=0):
    w.linear(name + ".to_q", qdim, inner, False)
    w.linear(name + ".to_k", cdim, inner, False)
    w.linear(name + ".to_v", cdim, inner, False)
    w.linear(name + ".to_out.0", inner, qdim)
    if ip_width:
        w.linear(name + ".to_k_ip", ip_width, inner, False)
        w.linear(name + ".to_v_ip", ip_width, inner, False)


def cross_attention(w, name, x, ctx, heads, ip=None, ip_scale=1.0):
    q = linear(w, name + ".to_q", x, False)
    a = attention(q, linear(w, name + ".to_k", ctx, False), linear(w, name + ".to_v", ctx, False), heads)
    if ip is not None and ip_scale != 0.0:
        ap = attention(q, linear(w, name + ".to_k_ip", ip, False), linear(w, name + ".to_v_ip", ip, False), heads)
        a = a + ip_scale * ap
    return linear(w, name + ".to_out.0", a)


def make_basic_block(w, name, dim, cdim, ip_width=0, ff_in=False):
    make_cross_attention(w, name + ".attn1", dim, dim, dim)
    make_cross_attention(w, name + ".attn2", dim, cdim, dim, ip_width)
    w.linear(name + ".ff.net.0.proj", dim, 8 * dim)
    w.linear(name + ".ff.net.2", 4 * dim, dim)
    for n in ("norm1", "norm2", "norm3"):
        w.norm(name + "." + n, dim)
    if ff_in:
        w.norm(name + ".norm_in", dim)
        w.linear(name + ".ff_in.net.0.proj", dim, 8 * dim)
        w.linear(name + ".ff_in.net.2", 4 * dim, dim)


def basic_block(w, name, x, ctx, heads, ip=None, ip_scale=1.0, ff_in=False):
    if ff_in:
        x = geglu_ff(w, name + ".ff_in", layer_norm(w, name + ".norm_in", x)) + x
    n = layer_norm(w, name + ".norm1", x)
    x = cross_attention(w, name + ".attn1", n, n, heads) + x
    x = cross_attention(w, name + ".attn2", layer_norm(w, name + ".norm2", x), ctx, heads, ip, ip_scale) + x
    return geglu_ff(w, name + ".ff", layer_norm(w, name + ".norm3", x)) + x


def spatial_transformer(w, x, ctx, heads, depth, linear_form, ip=None, ip_scale=1.0):
    n, c, hgt, wid = x.shape
    h = group_norm(w, "norm", x, 32, 1e-6)
    if linear_form:
        h = linear(w, "proj_in", h.transpose(0, 2, 3, 1).reshape(n, hgt * wid, c))
    else:
        h = conv1x1(w, "proj_in", h)
        h = h.transpose(0, 2, 3, 1).reshape(n, hgt * wid, -1)
    for i in range(depth):
        h = basic_block(w, "transformer_blocks.%d" % i, h, ctx, heads, ip, ip_scale)
    if linear_form:
        h = linear(w, "proj_out", h).reshape(n, hgt, wid, c).transpose(0, 3, 1, 2)
    else:
        h = conv1x1(w, "proj_out", h.reshape(n, hgt, wid, -1).transpose(0, 3, 1, 2))
    return h + x


def spatial_transformer_cases(rng):
    c, heads, depth, cdim, tokens = 64, 2, 2, 48, 5
    n, hgt, wid = 2, 3, 4
    for form in ("conv", "linear"):
        for ip_width in (0, 40):
            w = Weights(rng)
            w.norm("norm", c)
            if form == "linear":
                w.linear("proj_in", c, c)
            else:
                w.conv1x1("proj_in", c, c)
            for i in range(depth):
                make_basic_block(w, "transformer_blocks.%d" % i, c, cdim, ip_width)
            if form == "linear":
                w.linear("proj_out", c, c)
            else:
                w.conv1x1("proj_out", c, c)
            x = rng.uniform(-1, 1, (n, c, hgt, wid)).astype(np.float32)
            ctx = rng.uniform(-1, 1, (n, tokens, cdim)).astype(np.float32)
            tensors = dict(w.values)
            tensors.update({"x": x, "context": ctx})
            params = {"channels": c, "heads": heads, "depth": depth, "context_dim": cdim, "form": form,
                      "ip": ip_width}
            if ip_width:
                ip = rng.uniform(-1, 1, (n, 3, ip_width)).astype(np.float32)
                tensors["ip_tokens"] = ip
                tensors["y"] = spatial_transformer(w, x, ctx, heads, depth, form == "linear", ip, 0.7)
                tensors["y_no_ip"] = spatial_transformer(w, x, ctx, heads, depth, form == "linear")
            else:
                tensors["y"] = spatial_transformer(w, x, ctx, heads, depth, form == "linear")
            emit_case("spatial_transformer", "%s_ip%d" % (form, ip_width), params, tensors)


# -- motion modules --

def make_motion_module(w, c, table_rows):
    t = "temporal_transformer"
    w.norm(t + ".norm", c)
    w.linear(t + ".proj_in", c, c)
    w.linear(t + ".proj_out", c, c)
    b = t + ".transformer_blocks.0"
    for a in ("attention_blocks.0", "attention_blocks.1"):
        w.table(b + "." + a + ".pos_encoder.pe", (1, table_rows, c))
        for p in ("to_q", "to_k", "to_v"):
            w.linear(b + "." + a + "." + p, c, c, False)
        w.linear(b + "." + a + ".to_out.0", c, c)
    for nm in ("norms.0", "norms.1", "ff_norm"):
        w.norm(b + "." + nm, c)
    w.linear(b + ".ff.net.0.proj", c, 8 * c)
    w.linear(b + ".ff.net.2", 4 * c, c)


def temporal_attention(w, name, x, heads):
    """x (S, F, C): the frames are the sequence of every pixel."""
    f = x.shape[1]
    xp = x + w[name + ".pos_encoder.pe"][:, :f, :]
    q = linear(w, name + ".to_q", xp, False)
    k = linear(w, name + ".to_k", xp, False)
    v = linear(w, name + ".to_v", xp, False)
    return linear(w, name + ".to_out.0", attention(q, k, v, heads))


def motion_module(w, x, heads, groups):
    """x (F, C, H, W): the frames in the batch axis."""
    f, c, hgt, wid = x.shape
    t = "temporal_transformer"
    h = group_norm(w, t + ".norm", x, groups, 1e-5)
    h = h.transpose(2, 3, 0, 1).reshape(hgt * wid, f, c)
    h = linear(w, t + ".proj_in", h)
    b = t + ".transformer_blocks.0"
    h = h + temporal_attention(w, b + ".attention_blocks.0", layer_norm(w, b + ".norms.0", h), heads)
    h = h + temporal_attention(w, b + ".attention_blocks.1", layer_norm(w, b + ".norms.1", h), heads)
    h = h + geglu_ff(w, b + ".ff", layer_norm(w, b + ".ff_norm", h))
    h = linear(w, t + ".proj_out", h)
    return h.reshape(hgt, wid, f, c).transpose(2, 3, 0, 1) + x


def motion_module_cases(rng):
    c, heads, groups, rows = 64, 8, 32, 32
    hgt, wid = 3, 2
    w = Weights(rng)
    make_motion_module(w, c, rows)
    for frames in (16, 32, 1):
        x = rng.uniform(-1, 1, (frames, c, hgt, wid)).astype(np.float32)
        tensors = dict(w.values)
        tensors.update({"x": x, "y": motion_module(w, x, heads, groups)})
        emit_case("motion_module", "f%d" % frames, {"channels": c, "heads": heads, "groups": groups,
                                                     "rows": rows, "frames": frames}, tensors)


def main():
    what, seed = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(seed)
    if what == "blocks":
        spatial_transformer_cases(rng)
        motion_module_cases(rng)
    else:
        sys.exit("unknown case set " + what)


if __name__ == "__main__":
    main()
