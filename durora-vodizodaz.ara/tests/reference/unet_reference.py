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
       unet_reference.py unet <variant> <seed> <checkpoint path>
       unet_reference.py controlnet <variant> <seed> <checkpoint path>
The second form reads a reduced UNet checkpoint (the fixture writer's
"unet-<variant>" set: safetensors, names under "model.diffusion_model.")
and prints one case: seeded inputs and the UNet's output for them. For
"svd" every residual block is a video residual block and every transformer
a spatial video transformer, and the batch is one video of three frames,
each with its own context. The third form reads the fixture writer's
"controlnet-<variant>" set (names without a prefix) and prints seeded
inputs, a control image eight times the latent's size and the 13 (SDXL:
10) control residuals; a second control image with its residuals shows
that the image reaches them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402
from tensor_emit import bit_words  # noqa: E402


def emit_tensor(label, a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    shape = list(reversed(a.shape))
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += bit_words(a.reshape(-1).view(np.uint32))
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


class NamesOnly:
    """The generator of make_unet where only the parameters' names are
    wanted: every draw, and what is computed from it, is this one
    placeholder, so no weights are drawn."""

    def uniform(self, *args, **kwargs):
        return self

    def __truediv__(self, other):
        return self

    def astype(self, dtype):
        return self


class Weights:
    """Seeded parameters by name, in creation order."""

    def __init__(self, rng):
        self.rng = rng
        self.values = {}
        # float64 and half-rounded copies by name, each kept with the value it
        # was made from: a forward reads every weight once per evaluation,
        # and a name given a new array is converted again
        self.wide = {}
        self.halves = {}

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
        return self.kept(self.wide, name, lambda a: a.astype(np.float64))

    def half(self, name):
        """The weight rounded to half precision, in float64."""
        return self.kept(self.halves, name, lambda a: f16(a).astype(np.float64))

    def kept(self, table, name, convert):
        a = self.values[name]
        got = table.get(name)
        if got is None or got[0] is not a:
            got = (a, convert(a))
            got[1].flags.writeable = False  # shared by every reader
            table[name] = got
        return got[1]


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
    k = np.ascontiguousarray(w.half(name + ".weight")[:, :, 0, 0])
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


# -- video blocks --

def temporal_conv(w, name, x):
    """the clip x (B, C, T, P) along T, kernel 3, zeros beyond the clip."""
    k = w.half(name + ".weight")  # (O, C, 3, 1, 1)
    xp = np.pad(f16(x).astype(np.float64), ((0, 0), (0, 0), (1, 1), (0, 0)))
    t = x.shape[2]
    y = np.zeros((x.shape[0], k.shape[0], t, x.shape[3]))
    for j in range(3):
        y += np.einsum("oc,bctp->botp", k[:, :, j, 0, 0], xp[:, :, j:j + t, :])
    return y + w[name + ".bias"][None, :, None, None]


class Unprefixed:
    """The weights of a block's own layers, asked for as "." + name."""

    def __init__(self, w):
        self.w = w
        self.values = {"." + k: v for k, v in w.values.items()}

    def __getitem__(self, name):
        return self.w[name[1:]]

    def half(self, name):
        return self.w.half(name[1:])


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def video_resblock(w, x, emb, frames):
    """x (N, C, H, W) with N = B·T (frame fastest), emb (N, E)."""
    n, _, hgt, wid = x.shape
    spatial = resblock(Unprefixed(w), "", x, emb)
    c = spatial.shape[1]
    b = n // frames
    clip = spatial.reshape(b, frames, c, hgt * wid).transpose(0, 2, 1, 3)  # (B, C, T, P)
    t = "time_stack"
    h = temporal_conv(w, t + ".in_layers.2", silu(group_norm(w, t + ".in_layers.0", clip, 32, 1e-6)))
    e = linear(w, t + ".emb_layers.1", silu(emb)).reshape(b, frames, c).transpose(0, 2, 1)
    h = h + e[:, :, :, None]
    h = temporal_conv(w, t + ".out_layers.3", silu(group_norm(w, t + ".out_layers.0", h, 32, 1e-6)))
    temporal = h + clip
    alpha = sigmoid(w["time_mixer.mix_factor"][0])
    out = temporal + (clip - temporal) * alpha
    back = lambda a: a.transpose(0, 2, 1, 3).reshape(n, c, hgt, wid)
    return back(out), back(clip), back(temporal)


def spatial_video_transformer(w, x, ctx, heads, linear_form):
    """x (T, C, H, W), one video; ctx (T, L, D)."""
    t, c, hgt, wid = x.shape
    s_len = hgt * wid
    time_ctx = np.repeat(ctx[:1], s_len, axis=0)
    h = group_norm(w, "norm", x, 32, 1e-6)
    if linear_form:
        h = linear(w, "proj_in", h.transpose(0, 2, 3, 1).reshape(t, s_len, c))
    else:
        h = conv1x1(w, "proj_in", h).transpose(0, 2, 3, 1).reshape(t, s_len, c)
    e = timestep_embedding(np.arange(t, dtype=np.float32), c)
    e = linear(w, "time_pos_embed.2", silu(linear(w, "time_pos_embed.0", e)))[:, None, :]
    alpha = sigmoid(w["time_mixer.mix_factor"][0])
    s = basic_block(w, "transformer_blocks.0", h, ctx, heads)
    m = (s + e).transpose(1, 0, 2)  # (S, T, C)
    m = basic_block(w, "time_stack.0", m, time_ctx, heads, ff_in=True).transpose(1, 0, 2)
    h = m + (s - m) * alpha
    if linear_form:
        h = linear(w, "proj_out", h).reshape(t, hgt, wid, c).transpose(0, 3, 1, 2)
    else:
        h = conv1x1(w, "proj_out", h.reshape(t, hgt, wid, c).transpose(0, 3, 1, 2))
    return h + x


def video_cases(rng):
    c, e_dim, frames, b, hgt, wid = 32, 24, 3, 2, 3, 2
    for mix in (0.0, 1.3):
        w = Weights(rng)
        make_resblock(w, "", c, c, e_dim)
        w.values = {k.lstrip("."): v for k, v in w.values.items()}
        t = "time_stack"
        w.norm(t + ".in_layers.0", c)
        w.values[t + ".in_layers.2.weight"] = (rng.uniform(-1, 1, (c, c, 3, 1, 1)) / np.sqrt(3 * c)).astype(np.float32)
        w.values[t + ".in_layers.2.bias"] = rng.uniform(-0.3, 0.3, c).astype(np.float32)
        w.linear(t + ".emb_layers.1", e_dim, c)
        w.norm(t + ".out_layers.0", c)
        w.values[t + ".out_layers.3.weight"] = (rng.uniform(-1, 1, (c, c, 3, 1, 1)) / np.sqrt(3 * c)).astype(np.float32)
        w.values[t + ".out_layers.3.bias"] = rng.uniform(-0.3, 0.3, c).astype(np.float32)
        w.values["time_mixer.mix_factor"] = np.array([mix], dtype=np.float32)
        x = rng.uniform(-1, 1, (b * frames, c, hgt, wid)).astype(np.float32)
        emb = rng.uniform(-1, 1, (b * frames, e_dim)).astype(np.float32)
        y, spatial, temporal = video_resblock(w, x, emb, frames)
        tensors = dict(w.values)
        tensors.update({"x": x, "emb": emb, "y": y, "spatial": spatial, "temporal": temporal})
        emit_case("video_resblock", "mix%g" % mix, {"channels": c, "emb": e_dim, "frames": frames}, tensors)
    c, heads, cdim, tokens, frames = 64, 2, 24, 4, 3
    for form in ("linear", "conv"):
        w = Weights(rng)
        w.norm("norm", c)
        (w.linear if form == "linear" else w.conv1x1)("proj_in", c, c)
        make_basic_block(w, "transformer_blocks.0", c, cdim)
        (w.linear if form == "linear" else w.conv1x1)("proj_out", c, c)
        make_basic_block(w, "time_stack.0", c, cdim, ff_in=True)
        w.linear("time_pos_embed.0", c, 4 * c)
        w.linear("time_pos_embed.2", 4 * c, c)
        w.values["time_mixer.mix_factor"] = np.array([0.4], dtype=np.float32)
        x = rng.uniform(-1, 1, (frames, c, 3, 2)).astype(np.float32)
        ctx = rng.uniform(-1, 1, (frames, tokens, cdim)).astype(np.float32)  # every frame its own
        tensors = dict(w.values)
        tensors.update({"x": x, "context": ctx, "y": spatial_video_transformer(w, x, ctx, heads, form == "linear")})
        emit_case("spatial_video_transformer", form, {"channels": c, "heads": heads, "context_dim": cdim,
                                                       "frames": frames}, tensors)


# -- the UNet --

def conv(w, name, x, stride=1, pad=1):
    """3x3 (or 1x1) cross-correlation of x (N, C, H, W); half-precision
    weights and activations, products summed in double precision."""
    k = w.half(name + ".weight")
    kh = k.shape[2]
    xp = np.pad(f16(x).astype(np.float64), ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, hh, ww = xp.shape
    oh = (hh - kh) // stride + 1
    ow = (ww - kh) // stride + 1
    y = np.zeros((n, oh, ow, k.shape[0]))
    for i in range(kh):
        for j in range(kh):
            patch = xp[:, :, i:i + stride * (oh - 1) + 1:stride, j:j + stride * (ow - 1) + 1:stride]
            # each tap's channel sums as one matrix product, (n, h, w, o)
            y += np.tensordot(patch, k[:, :, i, j], axes=([1], [1]))
    return y.transpose(0, 3, 1, 2) + w[name + ".bias"][None, :, None, None]


def silu(x):
    return x / (1.0 + np.exp(-x))


def timestep_embedding(t, dim, max_period=10000):
    """cos half then sin half, in single precision as the library computes."""
    half = dim // 2
    j = np.arange(half, dtype=np.float32)
    freq = np.exp(np.float32(-np.log(np.float32(max_period))) * j / np.float32(half)).astype(np.float32)
    arg = (t.astype(np.float32)[:, None] * freq[None, :]).astype(np.float32)
    return np.concatenate([np.cos(arg), np.sin(arg)], -1).astype(np.float64)


class UNetSpec:
    """A reduced UNet: the preset of its version with the widths read from
    the weights (model_channels, context width)."""

    def __init__(self, version, mc, ctx, in_ch=4, adm=0):
        self.version = version
        self.mc = mc
        self.ctx = ctx
        self.in_ch = in_ch
        self.out_ch = 4
        self.adm = adm
        self.ted = 4 * mc
        self.res = 2
        self.factors = (4, 2, 1)
        self.mults = (1, 2, 4, 4)
        self.depths = (1, 1, 1, 1)
        self.heads, self.head_ch = 8, -1
        self.linear = False
        self.tiny = False
        self.middle_attention = True
        self.video = False
        if version in ("sd2", "sd2_tiny", "svd"):
            self.heads, self.head_ch, self.linear = -1, 64, True
        if version == "svd":
            self.video = True
        if version in ("vega", "sdxl"):
            self.factors, self.mults, self.depths = (4, 2), (1, 2, 4), (1, 2, 10)
            self.heads, self.head_ch, self.linear = -1, 64, True
        if version == "vega":
            self.depths = (1, 1, 2)
            self.middle_attention = False
        if version in ("sd1_tiny", "sd2_tiny"):
            self.res, self.mults, self.tiny = 1, (1, 2, 4), True

    def heads_for(self, ch):
        if self.head_ch == -1:
            return self.heads
        return ch // self.head_ch


def make_video_extras(w, name, kind, ch, spec):
    """The names SVD's blocks add to a residual block or a transformer."""
    if kind == "res":
        t = name + ".time_stack"
        w.norm(t + ".in_layers.0", ch)
        make_conv3(w, t + ".in_layers.2", ch, ch)
        w.linear(t + ".emb_layers.1", spec.ted, ch)
        w.norm(t + ".out_layers.0", ch)
        make_conv3(w, t + ".out_layers.3", ch, ch)
    else:
        make_basic_block(w, name + ".time_stack.0", ch, spec.ctx, ff_in=True)
        w.linear(name + ".time_pos_embed.0", ch, 4 * ch)
        w.linear(name + ".time_pos_embed.2", 4 * ch, ch)
    w.values[name + ".time_mixer.mix_factor"] = np.zeros(1, dtype=np.float32)


def make_resblock(w, name, cin, cout, ted):
    w.norm(name + ".in_layers.0", cin)
    w.values[name + ".in_layers.2.weight"] = (w.rng.uniform(-1, 1, (cout, cin, 3, 3)) / np.sqrt(9 * cin)).astype(np.float32)
    w.values[name + ".in_layers.2.bias"] = w.rng.uniform(-0.3, 0.3, cout).astype(np.float32)
    w.linear(name + ".emb_layers.1", ted, cout)
    w.norm(name + ".out_layers.0", cout)
    w.values[name + ".out_layers.3.weight"] = (w.rng.uniform(-1, 1, (cout, cout, 3, 3)) / np.sqrt(9 * cout)).astype(np.float32)
    w.values[name + ".out_layers.3.bias"] = w.rng.uniform(-0.3, 0.3, cout).astype(np.float32)
    if cin != cout:
        w.conv1x1(name + ".skip_connection", cin, cout)


def resblock(w, name, x, emb):
    h = conv(w, name + ".in_layers.2", silu(group_norm(w, name + ".in_layers.0", x, 32, 1e-6)))
    h = h + linear(w, name + ".emb_layers.1", silu(emb))[:, :, None, None]
    h = conv(w, name + ".out_layers.3", silu(group_norm(w, name + ".out_layers.0", h, 32, 1e-6)))
    s = conv(w, name + ".skip_connection", x, 1, 0) if name + ".skip_connection.weight" in w.values else x
    return h + s


def make_conv3(w, name, cin, cout):
    w.values[name + ".weight"] = (w.rng.uniform(-1, 1, (cout, cin, 3, 3)) / np.sqrt(9 * cin)).astype(np.float32)
    w.values[name + ".bias"] = w.rng.uniform(-0.3, 0.3, cout).astype(np.float32)


def make_transformer(w, name, ch, depth, spec):
    w.norm(name + ".norm", ch)
    (w.linear if spec.linear else w.conv1x1)(name + ".proj_in", ch, ch)
    for i in range(depth):
        make_basic_block(w, name + ".transformer_blocks.%d" % i, ch, spec.ctx)
    (w.linear if spec.linear else w.conv1x1)(name + ".proj_out", ch, ch)


class Prefixed:
    """The weights of one block seen under their local names."""

    def __init__(self, w, prefix):
        self.w = w
        self.prefix = prefix

    def __getitem__(self, name):
        return self.w[self.prefix + name]

    def half(self, name):
        return self.w.half(self.prefix + name)

    @property
    def values(self):
        n = len(self.prefix)
        return {k[n:]: v for k, v in self.w.values.items() if k.startswith(self.prefix)}


def transformer(w, name, x, ctx, spec, ch, depth):
    if spec.video:
        return spatial_video_transformer(Prefixed(w, name + "."), x, ctx, spec.heads_for(ch), spec.linear)
    return spatial_transformer(Prefixed(w, name + "."), x, ctx, spec.heads_for(ch), depth, spec.linear)


def unet_resblock(w, name, x, emb, spec):
    if spec.video:
        return video_resblock(Prefixed(w, name + "."), x, emb, x.shape[0])[0]
    return resblock(w, name, x, emb)


def unet_layout(spec):
    """The blocks in forward order: (kind, key, arguments)."""
    mc = spec.mc
    plan = [("conv_in", "input_blocks.0.0", (spec.in_ch, mc))]
    ch, skips, ds, k = mc, [mc], 1, 0
    n = len(spec.mults)
    for i, m in enumerate(spec.mults):
        for _ in range(spec.res):
            out = m * mc
            plan.append(("res", "input_blocks.%d.0" % (k + 1), (ch, out)))
            ch = out
            if ds in spec.factors:
                plan.append(("attn", "input_blocks.%d.1" % (k + 1), (ch, spec.depths[i])))
            plan.append(("push", None, (ch,)))
            skips.append(ch)
            k += 2 if spec.tiny else 1
        if i + 1 < n:
            plan.append(("down", "input_blocks.%d.0" % (k + 1), (ch,)))
            plan.append(("push", None, (ch,)))
            skips.append(ch)
            k += 1
            ds *= 2
    if not spec.tiny:
        plan.append(("res", "middle_block.0", (ch, ch)))
        if spec.middle_attention:
            plan.append(("attn", "middle_block.1", (ch, spec.depths[-1])))
            plan.append(("res", "middle_block.2", (ch, ch)))
    plan.append(("middle", None, ()))
    k = 0
    for i in reversed(range(n)):
        for j in range(spec.res + 1):
            s = skips.pop()
            out = spec.mults[i] * mc
            plan.append(("pop", None, ()))
            plan.append(("res", "output_blocks.%d.0" % k, (ch + s, out)))
            ch = out
            u = 1
            if ds in spec.factors:
                plan.append(("attn", "output_blocks.%d.1" % k, (ch, spec.depths[i])))
                u = 2
            if i > 0 and j == spec.res:
                if spec.tiny:
                    k += 1
                    u = 1 if k == 2 else u
                plan.append(("up", "output_blocks.%d.%d" % (k, u), (ch,)))
                ds //= 2
            k += 1
    plan.append(("out", "out", (ch,)))
    return plan


def make_unet(rng, spec):
    w = Weights(rng)
    w.linear("time_embed.0", spec.mc, spec.ted)
    w.linear("time_embed.2", spec.ted, spec.ted)
    if spec.adm:
        w.linear("label_emb.0.0", spec.adm, spec.ted)
        w.linear("label_emb.0.2", spec.ted, spec.ted)
    for kind, key, args in unet_layout(spec):
        if kind == "conv_in":
            make_conv3(w, key, *args)
        elif kind == "res":
            make_resblock(w, key, args[0], args[1], spec.ted)
            if spec.video:
                make_video_extras(w, key, kind, args[1], spec)
        elif kind == "attn":
            make_transformer(w, key, args[0], args[1], spec)
            if spec.video:
                make_video_extras(w, key, kind, args[0], spec)
        elif kind == "down":
            make_conv3(w, key + ".op", args[0], args[0])
        elif kind == "up":
            make_conv3(w, key + ".conv", args[0], args[0])
        elif kind == "out":
            w.norm("out.0", args[0])
            make_conv3(w, "out.2", spec.mc, spec.out_ch)
    return w


def unet_forward(w, spec, x, t, ctx, c_concat=None, y=None, controls=None, strength=1.0):
    n = x.shape[0]
    if ctx is not None and ctx.shape[0] != n:
        ctx = np.repeat(ctx, n // ctx.shape[0], axis=0)
    if c_concat is not None:
        if c_concat.shape[0] != n:
            c_concat = np.repeat(c_concat, n // c_concat.shape[0], axis=0)
        x = np.concatenate([x, c_concat], axis=1)
    emb = linear(w, "time_embed.2", silu(linear(w, "time_embed.0", timestep_embedding(t, spec.mc))))
    if y is not None:
        emb = emb + linear(w, "label_emb.0.2", silu(linear(w, "label_emb.0.0", y)))
    h = None
    skips = []
    cursor = len(controls) - 2 if controls else 0
    for kind, key, args in unet_layout(spec):
        if kind == "conv_in":
            h = conv(w, key, x)
            skips.append(h)
        elif kind == "res":
            h = unet_resblock(w, key, h, emb, spec)
        elif kind == "attn":
            h = transformer(w, key, h, ctx, spec, args[0], args[1])
        elif kind == "push":
            skips.append(h)
        elif kind == "down":
            h = conv(w, key + ".op", h, 2, 1)
        elif kind == "middle":
            if controls:
                h = h + strength * controls[-1]
        elif kind == "pop":
            s = skips.pop()
            if controls:
                s = s + strength * controls[cursor]
                cursor -= 1
            h = np.concatenate([h, s], axis=1)
        elif kind == "up":
            h = conv(w, key + ".conv", np.repeat(np.repeat(h, 2, axis=2), 2, axis=3))
        elif kind == "out":
            h = conv(w, "out.2", silu(group_norm(w, "out.0", h, 32, 1e-6)))
    return h


def skip_shapes(spec, n, hgt, wid):
    shapes = [(n, spec.mc, hgt, wid)]
    for i, m in enumerate(spec.mults):
        for _ in range(spec.res):
            shapes.append((n, m * spec.mc, hgt, wid))
        if i + 1 < len(spec.mults):
            hgt, wid = hgt // 2, wid // 2
            shapes.append((n, m * spec.mc, hgt, wid))
    shapes.append((n, spec.mults[-1] * spec.mc, hgt, wid))
    return shapes


VARIANTS = {
    # name: (spec, batch, latent size, context batch, tokens)
    "sd1": lambda: UNetSpec("sd1", 32, 32),
    "sd1_inpaint": lambda: UNetSpec("sd1", 32, 32, in_ch=9),
    "sd1_tiny": lambda: UNetSpec("sd1_tiny", 32, 40),
    "sd2_tiny": lambda: UNetSpec("sd2_tiny", 64, 48),
    "vega": lambda: UNetSpec("vega", 32, 64, adm=24),
    "sd2": lambda: UNetSpec("sd2", 64, 48),
    "sdxl": lambda: UNetSpec("sdxl", 32, 64, adm=24),
    "svd": lambda: UNetSpec("svd", 64, 32, in_ch=8, adm=24),
}


HINT_STRIDES = {0: 1, 2: 1, 4: 2, 6: 1, 8: 2, 10: 1, 12: 2, 14: 1}


def control_net_forward(w, spec, x, hint, t, ctx, y=None):
    """The control residuals, in the order the UNet pushes its skips, then
    the middle one. The encoder copy walks the UNet's input half; after every
    step a 1x1 zero convolution makes that step's residual."""
    n = x.shape[0]
    if ctx is not None and ctx.shape[0] != n:
        ctx = np.repeat(ctx, n // ctx.shape[0], axis=0)
    if y is not None and y.shape[0] != n:
        y = np.repeat(y, n // y.shape[0], axis=0)
    emb = linear(w, "time_embed.2", silu(linear(w, "time_embed.0", timestep_embedding(t, spec.mc))))
    if y is not None:
        emb = emb + linear(w, "label_emb.0.2", silu(linear(w, "label_emb.0.0", y)))
    g = hint
    for i in range(0, 15, 2):
        g = conv(w, "input_hint_block.%d" % i, g, HINT_STRIDES[i], 1)
        if i < 14:
            g = silu(g)
    h = conv(w, "input_blocks.0.0", x) + g
    outs = [conv(w, "zero_convs.0.0", h, 1, 0)]
    ch, ds, k = spec.mc, 1, 0
    for i, m in enumerate(spec.mults):
        for _ in range(spec.res):
            k += 1
            h = resblock(w, "input_blocks.%d.0" % k, h, emb)
            ch = m * spec.mc
            if ds in spec.factors:
                h = transformer(w, "input_blocks.%d.1" % k, h, ctx, spec, ch, spec.depths[i])
            outs.append(conv(w, "zero_convs.%d.0" % k, h, 1, 0))
        if i + 1 < len(spec.mults):
            k += 1
            h = conv(w, "input_blocks.%d.0.op" % k, h, 2, 1)
            outs.append(conv(w, "zero_convs.%d.0" % k, h, 1, 0))
            ds *= 2
    h = resblock(w, "middle_block.0", h, emb)
    h = transformer(w, "middle_block.1", h, ctx, spec, ch, spec.depths[-1])
    h = resblock(w, "middle_block.2", h, emb)
    outs.append(conv(w, "middle_block_out.0", h, 1, 0))
    return outs


def read_control_net(path):
    """Every tensor of a control-network file by its stored name."""
    w = Weights(None)
    _, _, tensors = safetensors_ref.read_file(path)
    for raw, (dtype, dims, _b, _e, data) in tensors.items():
        np_type = {"F16": np.float16, "F32": np.float32}[dtype]
        w.values[raw.decode()] = np.frombuffer(data, dtype=np_type).astype(np.float32).reshape(dims)
    return w


def control_net_case(variant, seed, path):
    rng = np.random.default_rng(seed)
    spec = VARIANTS[variant]()
    w = read_control_net(path)
    n, size, tokens = 2, 8, 3
    x = rng.uniform(-1, 1, (n, 4, size, size)).astype(np.float32)
    t = np.array([999.0, 250.0], dtype=np.float32)
    ctx = rng.uniform(-1, 1, (1, tokens, spec.ctx)).astype(np.float32)
    hint = rng.uniform(0, 1, (1, 3, 8 * size, 8 * size)).astype(np.float32)
    hint2 = rng.uniform(0, 1, (1, 3, 8 * size, 8 * size)).astype(np.float32)
    tensors = {"x": x, "timesteps": t, "context": ctx, "hint": hint, "hint2": hint2}
    y = None
    if spec.adm:
        y = rng.uniform(-1, 1, (n, spec.adm)).astype(np.float32)
        tensors["y"] = y
    for i, c in enumerate(control_net_forward(w, spec, x, hint, t, ctx, y)):
        tensors["control.%d" % i] = c
    for i, c in enumerate(control_net_forward(w, spec, x, hint2, t, ctx, y)):
        tensors["control2.%d" % i] = c
    emit_case("controlnet", variant, {"params": sum(a.size for a in w.values.values())}, tensors)


class FileWeights(Weights):
    """The parameters a checkpoint holds under "model.diffusion_model."; the
    names the forward asks for are this file's own transcription, so a
    name the writer left out or misspelled fails here."""

    def __init__(self, path, spec):
        super().__init__(None)
        _, _, tensors = safetensors_ref.read_file(path)
        prefix = "model.diffusion_model."
        for raw, (dtype, dims, _b, _e, data) in tensors.items():
            np_type = {"F16": np.float16, "F32": np.float32}[dtype]
            name = raw.decode()
            if not name.startswith(prefix):
                sys.exit("unexpected tensor " + name)
            a = np.frombuffer(data, dtype=np_type).astype(np.float32).reshape(dims)
            if ".time_stack." in name and len(dims) == 4 and tuple(dims[1:]) == (3, 1, 1):
                # a convolution along the frames, stored with its output and
                # input channels in one extent
                o = tensors[(name[:-len("weight")] + "bias").encode()][1][0]
                a = a.reshape(o, dims[0] // o, 3, 1, 1)
            self.values[name[len(prefix):]] = a
        want = set(make_unet(NamesOnly(), spec).values)
        if set(self.values) != want:
            sys.exit("the checkpoint's names differ: missing %s, extra %s" % (
                sorted(want - set(self.values))[:5], sorted(set(self.values) - want)[:5]))


def unet_case(variant, seed, path):
    rng = np.random.default_rng(seed)
    spec = VARIANTS[variant]()
    w = FileWeights(path, spec)
    n, size, tokens = 2, 8, 3
    if spec.video:
        n = 3  # one video of three frames in the batch
    x = rng.uniform(-1, 1, (n, 4, size, size)).astype(np.float32)
    t = np.array([999.0, 250.0, 500.0][:n], dtype=np.float32)
    # a video's frames each have their own context; an image batch shares one
    ctx = rng.uniform(-1, 1, (n if spec.video else 1, tokens, spec.ctx)).astype(np.float32)
    tensors = {"x": x, "timesteps": t, "context": ctx}
    c_concat = None
    y = None
    if spec.in_ch > 4:
        c_concat = rng.uniform(-1, 1, (1, spec.in_ch - 4, size, size)).astype(np.float32)
        tensors["c_concat"] = c_concat
    if spec.adm:
        y = rng.uniform(-1, 1, (n, spec.adm)).astype(np.float32)
        tensors["y"] = y
    tensors["out"] = unet_forward(w, spec, x, t, ctx, c_concat, y)
    if variant == "sd1":
        controls = [rng.uniform(-0.5, 0.5, s).astype(np.float32) for s in skip_shapes(spec, n, size, size)]
        for i, cn in enumerate(controls):
            tensors["control.%d" % i] = cn
        tensors["out_controls"] = unet_forward(w, spec, x, t, ctx, None, None, controls, 0.7)
    emit_case("unet", variant, {"params": sum(a.size for a in w.values.values())}, tensors)


def main():
    what = sys.argv[1]
    if what == "unet":
        unet_case(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    if what == "controlnet":
        control_net_case(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    seed = int(sys.argv[2])
    rng = np.random.default_rng(seed)
    if what == "blocks":
        spatial_transformer_cases(rng)
        motion_module_cases(rng)
        video_cases(rng)
    else:
        sys.exit("unknown case set " + what)


if __name__ == "__main__":
    main()
