#!/usr/bin/env python3
"""numpy reference for the blocks the autoencoders and UNets share.

Written from the blocks' formulas in PyTorch's conventions (images
(N, C, H, W), weights (out, in, ...), cross-correlation, biased variance),
on seeded weights and inputs. One record per line:
  case <kind> <name> <key=value words...>
  tensor <label> <rank> <e0> ... <ek> <float32 bits in hex>
A case's weights carry their full names under the prefix "b" as labels;
"x" (and "emb") are the inputs, "y" the output.

Host shapes list dimension 0 (the fastest varying) first, so a host tensor
[e0, ..., ek] is the numpy array of shape (ek, ..., e0). Convolution
weights are half precision in the model, and the model rounds a
convolution's input to float16 before the product: both are rounded here.
Linear weights stay float32 (the layer keeps the file's type).

usage: ae_blocks_reference.py <seed>
"""
import sys

import numpy as np


def emit_tensor(label, a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    shape = list(reversed(a.shape)) or [1]
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += ["%08x" % v for v in a.reshape(-1).view(np.uint32)]
    print(" ".join(words))


def emit_case(kind, name, params, tensors):
    words = ["case", kind, name] + ["%s=%s" % (k, v) for k, v in params.items()]
    print(" ".join(words))
    for label, a in tensors.items():
        emit_tensor(label, a)


def f16(a):
    return np.asarray(a, dtype=np.float32).astype(np.float16).astype(np.float64)


# -- layers --

def conv2d(x, w, b, stride=1, pad=0, pad_end=0, circular_x=False):
    """x (N, C, H, W), w (O, C, kh, kw); pad on every side, pad_end more
    zeros (or wrapped columns when circular_x) after the end of H and W."""
    x, w = f16(x), f16(w)
    if pad_end:
        x = np.pad(x, ((0, 0), (0, 0), (0, pad_end), (0, 0)))
        if circular_x:
            x = np.concatenate([x, x[..., :pad_end]], axis=3)
        else:
            x = np.pad(x, ((0, 0), (0, 0), (0, 0), (0, pad_end)))
    if pad:
        x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, h, wd = x.shape
    o, _, kh, kw = w.shape
    ho, wo = (h - kh) // stride + 1, (wd - kw) // stride + 1
    y = np.zeros((n, o, ho, wo))
    for i in range(kh):
        for j in range(kw):
            patch = x[:, :, i:i + stride * (ho - 1) + 1:stride, j:j + stride * (wo - 1) + 1:stride]
            y += np.einsum("nchw,oc->nohw", patch, w[:, :, i, j])
    return y + b[None, :, None, None]


def temporal_conv(x, w, b):
    """x (B, C, T, P), w (O, C, kt): along T with zeros beyond the clip."""
    x, w = f16(x), f16(w)
    kt = w.shape[2]
    p = kt // 2
    t = x.shape[2]
    xp = np.pad(x, ((0, 0), (0, 0), (p, p), (0, 0)))
    y = np.zeros((x.shape[0], w.shape[0], t, x.shape[3]))
    for j in range(kt):
        y += np.einsum("bctp,oc->botp", xp[:, :, j:j + t, :], w[:, :, j])
    return y + b[None, :, None, None]


def group_norm(x, weight, bias, groups=32, eps=1e-6):
    n, c = x.shape[:2]
    g = x.reshape(n, groups, -1).astype(np.float64)
    mean = g.mean(axis=2, keepdims=True)
    var = g.var(axis=2, keepdims=True)
    g = ((g - mean) / np.sqrt(var + eps)).reshape(x.shape)
    shape = (1, c) + (1,) * (x.ndim - 2)
    return g * weight.reshape(shape) + bias.reshape(shape)


def silu(x):
    return x / (1.0 + np.exp(-x))


def linear(x, w, b):
    return x @ w.astype(np.float64).T + b


def softmax(a):
    a = a - a.max(axis=-1, keepdims=True)
    e = np.exp(a)
    return e / e.sum(axis=-1, keepdims=True)


# -- seeded parameters --

class Params:
    """Seeded parameters under full names, in the order they are drawn."""

    def __init__(self, rng):
        self.rng = rng
        self.values = {}

    def conv(self, name, cout, cin, kh, kw):
        fan = cin * kh * kw
        self.values[name + ".weight"] = (self.rng.uniform(-1, 1, (cout, cin, kh, kw)) / np.sqrt(fan)).astype(np.float32)
        self.values[name + ".bias"] = self.rng.uniform(-0.1, 0.1, cout).astype(np.float32)
        return self.values[name + ".weight"], self.values[name + ".bias"]

    def conv3(self, name, cout, cin, kt):
        w = (self.rng.uniform(-1, 1, (cout, cin, kt)) / np.sqrt(cin * kt)).astype(np.float32)
        # stored [kw, kh, kt, in·out]: the numpy (out·in, kt, 1, 1)
        self.values[name + ".weight"] = w.reshape(cout * cin, kt, 1, 1)
        self.values[name + ".bias"] = self.rng.uniform(-0.1, 0.1, cout).astype(np.float32)
        return w, self.values[name + ".bias"]

    def norm(self, name, c):
        self.values[name + ".weight"] = (1 + self.rng.uniform(-0.1, 0.1, c)).astype(np.float32)
        self.values[name + ".bias"] = self.rng.uniform(-0.1, 0.1, c).astype(np.float32)
        return self.values[name + ".weight"], self.values[name + ".bias"]

    def linear(self, name, cout, cin):
        self.values[name + ".weight"] = (self.rng.uniform(-1, 1, (cout, cin)) / np.sqrt(cin)).astype(np.float32)
        self.values[name + ".bias"] = self.rng.uniform(-0.1, 0.1, cout).astype(np.float32)
        return self.values[name + ".weight"], self.values[name + ".bias"]


# -- blocks --

def resnet_block(p, name, x, cin, cout):
    h = silu(group_norm(x, *p.norm(name + ".norm1", cin)))
    h = conv2d(h, *p.conv(name + ".conv1", cout, cin, 3, 3), pad=1)
    h = silu(group_norm(h, *p.norm(name + ".norm2", cout)))
    h = conv2d(h, *p.conv(name + ".conv2", cout, cout, 3, 3), pad=1)
    s = conv2d(x, *p.conv(name + ".nin_shortcut", cout, cin, 1, 1)) if cin != cout else x
    return h + s


def res_block_2d(p, name, x, emb, cin, cemb, cout):
    h = silu(group_norm(x, *p.norm(name + ".in_layers.0", cin)))
    h = conv2d(h, *p.conv(name + ".in_layers.2", cout, cin, 3, 3), pad=1)
    e = linear(silu(emb), *p.linear(name + ".emb_layers.1", cout, cemb))  # (N, out)
    h = h + e[:, :, None, None]
    h = silu(group_norm(h, *p.norm(name + ".out_layers.0", cout)))
    h = conv2d(h, *p.conv(name + ".out_layers.3", cout, cout, 3, 3), pad=1)
    s = conv2d(x, *p.conv(name + ".skip_connection", cout, cin, 1, 1)) if cin != cout else x
    return h + s


def res_block_3d(p, name, x, c, kt, emb=None):
    """x the clip (B, C, T, P), no width change; emb (B, T, E) one
    embedding per frame and clip, or None."""
    h = silu(group_norm(x, *p.norm(name + ".in_layers.0", c)))
    h = temporal_conv(h, *p.conv3(name + ".in_layers.2", c, c, kt))
    if emb is not None:
        e = linear(silu(emb), *p.linear(name + ".emb_layers.1", c, emb.shape[2]))  # (B, T, C)
        h = h + e.transpose(0, 2, 1)[:, :, :, None]
    h = silu(group_norm(h, *p.norm(name + ".out_layers.0", c)))
    h = temporal_conv(h, *p.conv3(name + ".out_layers.3", c, c, kt))
    return h + x


def to_clip(x):
    """(T, C, H, W) frames -> the clip (1, C, T, H·W)."""
    t, c, h, w = x.shape
    return x.reshape(t, c, h * w).transpose(1, 0, 2)[None]


def from_clip(x, h, w):
    _, c, t, _ = x.shape
    return x[0].transpose(1, 0, 2).reshape(t, c, h, w)


def attn_block(p, name, x, c, linear_form):
    n, _, hh, ww = x.shape
    h = group_norm(x, *p.norm(name + ".norm", c))
    tokens = lambda t: t.reshape(n, c, hh * ww).transpose(0, 2, 1)  # (N, L, C)
    if linear_form:
        t = tokens(h)
        q, k, v = (linear(t, *p.linear(name + "." + key, c, c)) for key in ("q", "k", "v"))
    else:
        q, k, v = (tokens(conv2d(h, *p.conv(name + "." + key, c, c, 1, 1))) for key in ("q", "k", "v"))
    a = softmax(q @ k.transpose(0, 2, 1) / np.sqrt(c)) @ v  # (N, L, C)
    if linear_form:
        a = linear(a, *p.linear(name + ".proj_out", c, c))
        a = a.transpose(0, 2, 1).reshape(n, c, hh, ww)
    else:
        a = a.transpose(0, 2, 1).reshape(n, c, hh, ww)
        a = conv2d(a, *p.conv(name + ".proj_out", c, c, 1, 1))
    return a + x


def image(rng, n, c, h, w):
    return rng.uniform(-1, 1, (n, c, h, w)).astype(np.float32)


def cases(rng):
    for cin, cout in ((32, 32), (32, 64)):
        p = Params(rng)
        x = image(rng, 2, cin, 5, 6)
        y = resnet_block(p, "b", x, cin, cout)
        emit_case("resnet", "c%d_%d" % (cin, cout), {"in": cin, "out": cout}, dict(p.values, x=x, y=y))

    p = Params(rng)
    x = image(rng, 2, 32, 4, 5)
    emb = rng.uniform(-1, 1, (2, 16)).astype(np.float32)
    y = res_block_2d(p, "b", x, emb, 32, 16, 64)
    emit_case("resblock2d", "emb16_c32_64", {"in": 32, "emb": 16, "out": 64}, dict(p.values, x=x, emb=emb, y=y))

    for frames in (4, 1):
        p = Params(rng)
        clip = rng.uniform(-1, 1, (2, 32, frames, 6)).astype(np.float32)  # host [P, T, C, B]
        y = res_block_3d(p, "b", clip, 32, 3)
        emit_case("resblock3d", "t%d" % frames, {"frames": frames}, dict(p.values, x=clip, y=y))

    # an embedding per frame and clip: host [E, T, B], swapped onto the clip
    p = Params(rng)
    clip = rng.uniform(-1, 1, (2, 32, 3, 6)).astype(np.float32)
    emb = rng.uniform(-1, 1, (2, 3, 16)).astype(np.float32)
    y = res_block_3d(p, "b", clip, 32, 3, emb)
    emit_case("resblock3d", "t3_emb16", {"frames": 3}, dict(p.values, x=clip, emb=emb, y=y))

    for form in ("conv", "linear"):
        p = Params(rng)
        x = image(rng, 2, 32, 3, 4)
        y = attn_block(p, "b", x, 32, form == "linear")
        emit_case("attn", form, {"linear": int(form == "linear")}, dict(p.values, x=x, y=y))

    for width, asym, circular in ((64, 1, 0), (65, 1, 0), (65, 0, 0), (64, 0, 0), (8, 1, 1)):
        p = Params(rng)
        x = image(rng, 1, 4, 5, width)
        w, b = p.conv("b.conv" if asym else "b.op", 6, 4, 3, 3)
        y = conv2d(x, w, b, stride=2, pad=0 if asym else 1, pad_end=1 if asym else 0, circular_x=bool(circular))
        emit_case("down", "w%d_%s%s" % (width, "asym" if asym else "sym", "_circular" if circular else ""),
                  {"width": width, "asym": asym, "circular": circular}, dict(p.values, x=x, y=y))

    p = Params(rng)
    x = image(rng, 2, 4, 3, 5)
    up = x.repeat(2, axis=2).repeat(2, axis=3)
    y = conv2d(up, *p.conv("b.conv", 6, 4, 3, 3), pad=1)
    emit_case("up", "c4_6", {}, dict(p.values, x=x, y=y))

    for mix in (0.0, 0.7):
        p = Params(rng)
        frames = rng.uniform(-1, 1, (3, 32, 3, 4)).astype(np.float32)  # host [W, H, C, T]
        h = resnet_block(p, "b", frames, 32, 32)
        x_mix = to_clip(h)
        x_t = res_block_3d(p, "b.time_stack", x_mix, 32, 3)
        p.values["b.mix_factor"] = np.array([mix], dtype=np.float32)
        alpha = 1.0 / (1.0 + np.exp(-mix))
        y = from_clip(x_mix + alpha * (x_t - x_mix), 3, 4)
        emit_case("video_resnet", "mix%g" % mix, {"mix": mix}, dict(p.values, x=frames, y=y))

    p = Params(rng)
    frames = rng.uniform(-1, 1, (3, 4, 5, 6)).astype(np.float32)  # host [W, H, C, T]
    w, b = p.conv("b", 8, 4, 3, 3)
    h = conv2d(frames, w, b, pad=1)
    y = from_clip(temporal_conv(to_clip(h), *p.conv3("b.time_mix_conv", 8, 8, 3)), 5, 6)
    emit_case("ae3dconv", "c4_8", {}, dict(p.values, x=frames, y=y))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cases(np.random.default_rng(int(sys.argv[1])))


if __name__ == "__main__":
    main()
