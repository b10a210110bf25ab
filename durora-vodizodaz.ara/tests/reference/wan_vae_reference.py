#!/usr/bin/env python3
"""numpy WAN video autoencoder: the oracle of the WAN autoencoder's tests.

It reads the fixture writer's safetensors file (through the independent
reader tests/reference/safetensors_ref.py) and the JSON written beside it
({"layout", "two_d", "dim", "dec_dim", "encoder", "prefix"}), and runs the
model in PyTorch's layout: a video (C, T, H, W), causal convolution weights
(out, in, kt, kh, kw), 2-D ones (out, in, kh, kw), in float64. As the tensor
library does, each product with a float16 weight first rounds its input
(times the convolution's scale) to float16.

The video is processed as the model describes it: the first frame alone,
then chunks (four frames per encoder chunk, one latent frame per decoder
chunk) with a list of cached frames per causal convolution, slots taken in
the order the chunk meets the convolutions.

The tensor names are transcribed from the model's description (stage
layouts, keys "downsamples.<k>", "upsamples.<k>", "residual.<i>",
"middle.<i>", "head.<i>", "avg_shortcut", "time_conv", "resample.1").

    wan_vae_reference.py names <default|ti2v|qwen21> <2d|3d> <dim> <dec_dim>
        one line "name <full name>" per tensor of the full model
    wan_vae_reference.py decode <file> <seed> <W> <H> <T>
    wan_vae_reference.py encode <file> <seed> <W> <H> <T>
        a seeded latent (or video in [-1, 1]) and its decode (or mean)
    wan_vae_reference.py blocks <file> <seed>
        the loose blocks of the "wan-blocks" file, one case each

Records: "case <kind> <name>", then "tensor <label> <rank> <e0> .. <ek>
<float32 bits in hex>" with extents innermost first.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402
from tensor_emit import bit_words  # noqa: E402


# The diffusion latent's statistics per channel, transcribed from the
# models' descriptions: a stage's latent d is the autoencoder's z = d * std +
# mean. WAN48 for the 48-channel Wan 2.2 TI2V latent, WAN64 for Qwen Image
# 2.1's 64 channels.
WAN48_MEAN = np.array([
    -0.2289, -0.0052, -0.1323, -0.2339, -0.2799, 0.0174, 0.1838, 0.1557, -0.1382, 0.0542, 0.2813,
    0.0891, 0.157, -0.0098, 0.0375, -0.1825, -0.2246, -0.1207, -0.0698, 0.5109, 0.2665, -0.2108,
    -0.2158, 0.2502, -0.2055, -0.0322, 0.1109, 0.1567, -0.0729, 0.0899, -0.2799, -0.123, -0.0313,
    -0.1649, 0.0117, 0.0723, -0.2839, -0.2083, -0.052, 0.3748, 0.0152, 0.1957, 0.1433, -0.2944,
    0.3573, -0.0548, -0.1681, -0.0667,
], np.float32)

WAN48_STD = np.array([
    0.4765, 1.0364, 0.4514, 1.1677, 0.5313, 0.499, 0.4818, 0.5013, 0.8158, 1.0344, 0.5894, 1.0901,
    0.6885, 0.6165, 0.8454, 0.4978, 0.5759, 0.3523, 0.7135, 0.6804, 0.5833, 1.4146, 0.8986, 0.5659,
    0.7069, 0.5338, 0.4889, 0.4917, 0.4069, 0.4999, 0.6866, 0.4093, 0.5709, 0.6065, 0.6415, 0.4944,
    0.5726, 1.2042, 0.5458, 1.6887, 0.3971, 1.06, 0.3943, 0.5537, 0.5444, 0.4089, 0.7468, 0.7744,
], np.float32)

WAN64_MEAN = np.array([
    0.5126, 0.7721, -0.0631, 1.3506, -0.7855, -2.1025, -0.3458, 1.3722, 1.8873, -1.7177, -0.651,
    0.2732, 0.7562, -0.6163, -1.0277, 3.8363, 2.021, 0.0472, 0.932, 2.0087, 2.4954, -0.1391,
    -1.4249, 1.8464, -0.5236, 1.2826, 3.7046, -1.3035, 2.7286, -1.4518, -1.9036, -1.9955, -0.0342,
    -1.0265, -0.7636, 3.0555, 0.0746, -3.0751, -0.1076, 1.7376, -1.0914, -1.9435, -0.2784, -1.368,
    0.4809, -0.4433, 0.3764, 0.5729, -2.0595, 1.096, -1.326, -2.0211, -5.0179, 0.5275, 4.0162,
    1.8505, 0.3026, 1.9373, 1.4937, 0.2632, 0.5547, -1.7121, -0.1562, 0.0304,
], np.float32)

WAN64_STD = np.array([
    3.2001, 3.2936, 3.4321, 3.0091, 3.1061, 4.0379, 4.0705, 3.791, 3.0785, 3.65, 3.9308, 3.0904,
    2.8778, 3.7675, 3.732, 5.0756, 3.2864, 4.0397, 3.1317, 4.0443, 2.9249, 3.9454, 3.0988, 4.2489,
    3.4896, 3.8513, 3.9323, 3.4719, 3.7498, 4.283, 3.5694, 4.2467, 3.9037, 3.2947, 5.077, 3.5075,
    3.27, 3.4767, 2.8063, 5.1125, 3.5327, 4.7833, 3.1286, 4.1819, 3.8527, 3.8312, 3.5605, 4.3875,
    3.9624, 4.0168, 3.5643, 4.055, 5.5614, 4.2963, 4.408, 3.4959, 3.8747, 3.7608, 3.5735, 3.149,
    3.7662, 3.6746, 3.4563, 3.8161,
], np.float32)


class Config:
    def __init__(self, layout, two_d, dim, dec_dim):
        self.layout, self.two_d, self.dim, self.dec_dim = layout, two_d, dim, dec_dim
        self.wan22 = layout != "default"
        self.image_channels = {"default": 3, "ti2v": 12, "qwen21": 4}[layout]
        self.patch = 2 if layout == "ti2v" else 1
        self.z = {"default": 16, "ti2v": 48, "qwen21": 64}[layout]
        self.mult = (1, 2, 4, 8, 8) if layout == "qwen21" else (1, 2, 4, 4)
        n = len(self.mult) - 1
        self.up = [True, True, True, False] if layout == "qwen21" else [True, True, False]
        self.down = [False, True, True, True] if layout == "qwen21" else [False, True, True]
        if two_d and layout != "qwen21":
            self.up, self.down = [False] * n, [False] * n
        self.scale = 1.0 / 128 if layout == "qwen21" else 1.0

    def enc_dims(self):
        return [self.dim] + [self.dim * m for m in self.mult]

    def dec_dims(self):
        return [self.dec_dim * self.mult[-1]] + [self.dec_dim * m for m in reversed(self.mult)]


def flag(lst, i):
    return i < len(lst) and lst[i]


# -- names --

def conv_names(name):
    return [name + ".weight", name + ".bias"]


def residual_names(name, cin, cout):
    out = [name + ".residual.0.gamma"] + conv_names(name + ".residual.2")
    out += [name + ".residual.3.gamma"] + conv_names(name + ".residual.6")
    if cin != cout:
        out += conv_names(name + ".shortcut")
    return out


def attention_names(name):
    return [name + ".norm.gamma"] + conv_names(name + ".to_qkv") + conv_names(name + ".proj")


def resample_names(name, mode):
    out = conv_names(name + ".resample.1")
    if mode.endswith("3d"):
        out += conv_names(name + ".time_conv")
    return out


def model_names(cfg, prefix="first_stage_model"):
    p = prefix + "."
    n = len(cfg.mult)
    e, d = p + "encoder.", p + "decoder."
    names = conv_names(e + "conv1")
    dims = cfg.enc_dims()
    k = 0
    for i in range(n):
        if cfg.wan22:
            s = e + "downsamples.%d" % k
            k += 1
            for j in range(2):
                names += residual_names(s + ".downsamples.%d" % j, dims[i] if j == 0 else dims[i + 1], dims[i + 1])
            if i != n - 1:
                names += resample_names(s + ".downsamples.2", "downsample3d" if flag(cfg.down, i) else "downsample2d")
            continue
        for j in range(2):
            names += residual_names(e + "downsamples.%d" % k, dims[i] if j == 0 else dims[i + 1], dims[i + 1])
            k += 1
        if i != n - 1:
            names += resample_names(e + "downsamples.%d" % k, "downsample3d" if flag(cfg.down, i) else "downsample2d")
            k += 1
    last = dims[-1]
    names += residual_names(e + "middle.0", last, last) + attention_names(e + "middle.1")
    names += residual_names(e + "middle.2", last, last)
    names += [e + "head.0.gamma"] + conv_names(e + "head.2") + conv_names(p + "conv1")
    dims = cfg.dec_dims()
    names += conv_names(d + "conv1")
    names += residual_names(d + "middle.0", dims[0], dims[0]) + attention_names(d + "middle.1")
    names += residual_names(d + "middle.2", dims[0], dims[0])
    k = 0
    for i in range(n):
        if cfg.wan22:
            s = d + "upsamples.%d" % k
            k += 1
            for j in range(3):
                names += residual_names(s + ".upsamples.%d" % j, dims[i] if j == 0 else dims[i + 1], dims[i + 1])
            if i != n - 1:
                names += resample_names(s + ".upsamples.3", "upsample3d" if flag(cfg.up, i) else "upsample2d")
            continue
        cin = dims[i] // 2 if 1 <= i <= 3 else dims[i]
        for j in range(3):
            names += residual_names(d + "upsamples.%d" % k, cin, dims[i + 1])
            cin = dims[i + 1]
            k += 1
        if i != n - 1:
            names += resample_names(d + "upsamples.%d" % k, "upsample3d" if flag(cfg.up, i) else "upsample2d")
            k += 1
    names += [d + "head.0.gamma"] + conv_names(d + "head.2") + conv_names(p + "conv2")
    return names


# -- layers --

def f16(a):
    return np.asarray(a).astype(np.float16).astype(np.float64)


class Weights:
    def __init__(self, path, prefix, scale=1.0):
        _, _, tensors = safetensors_ref.read_file(path)
        self.t = {}
        for raw, (dtype, dims, _b, _e, data) in tensors.items():
            np_type = {"F16": np.float16, "F32": np.float32}[dtype]
            self.t[raw.decode()] = np.frombuffer(data, dtype=np_type).astype(np.float64).reshape(dims)
        self.prefix = prefix + "." if prefix else ""
        self.scale = scale

    def __call__(self, name):
        return self.t[self.prefix + name]

    def has(self, name):
        return (self.prefix + name) in self.t


def conv3d_raw(x, w, stride=(1, 1, 1)):
    """x (I, T, H, W) already padded, w (O, I, kt, kh, kw): cross-correlation."""
    o, _, kt, kh, kw = w.shape
    st, sh, sw = stride
    _, t, h, wd = x.shape
    to, ho, wo = (t - kt) // st + 1, (h - kh) // sh + 1, (wd - kw) // sw + 1
    y = np.zeros((o, to, ho, wo))
    for a in range(kt):
        for b in range(kh):
            for c in range(kw):
                patch = x[:, a:a + st * (to - 1) + 1:st, b:b + sh * (ho - 1) + 1:sh, c:c + sw * (wo - 1) + 1:sw]
                # the product that einsum("ithw,oi->othw", optimize=True)
                # plans and makes, without planning it again for every tap
                y += np.tensordot(w[:, :, a, b, c], patch, axes=((1,), (0,)))
    return y


def causal_conv(w, name, x, cache=None, pad=(1, 1, 1), stride=(1, 1, 1)):
    """A causal convolution stored as (out·in, kt, kh, kw)."""
    weight = w(name + ".weight")
    weight = weight.reshape(-1, x.shape[0], *weight.shape[1:])
    kt = weight.shape[2]
    pt = pad[0] if kt > 1 else 0
    left = 2 * pt
    if cache is not None and pt > 0:
        x = np.concatenate([cache, x], axis=1)
        left -= cache.shape[1]
    x = np.pad(x, ((0, 0), (left, 0), (pad[1], pad[1]), (pad[2], pad[2])))
    y = conv3d_raw(f16(x * w.scale), weight, stride) / w.scale
    return y + w(name + ".bias")[:, None, None, None]


def conv2d_frames(w, name, x, stride=1, pad=1):
    """A 2-D convolution (out, in, kh, kw) of every frame of x (C, T, H, W)."""
    weight = w(name + ".weight")
    x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    y = conv3d_raw(f16(x * w.scale), weight[:, :, None], (1, stride, stride)) / w.scale
    return y + w(name + ".bias")[:, None, None, None]


def rms(w, name, x):
    gamma = w(name + ".gamma").reshape(-1)
    return x / np.sqrt((x * x).mean(axis=0, keepdims=True) + 1e-12) * gamma[:, None, None, None]


def silu(x):
    return x / (1.0 + np.exp(-x))


class Cache:
    def __init__(self):
        self.slots = {}
        self.idx = 0

    def get(self):
        return self.slots.get(self.idx)

    def keep(self, x):
        """The last two frames of x, with the slot's last frame in front
        when x has one."""
        c = x[:, -2:]
        old = self.get()
        if c.shape[1] < 2 and old is not None:
            c = np.concatenate([old[:, -1:], c], axis=1)
        return c


def cached(w, name, x, cache, two_d):
    c = cache.keep(x)
    if two_d:
        y = conv2d_frames(w, name, x)
    else:
        y = causal_conv(w, name, x, cache.get())
    cache.slots[cache.idx] = c
    cache.idx += 1
    return y


def plain(w, name, x, two_d, pad=1):
    if two_d:
        return conv2d_frames(w, name, x, pad=pad)
    return causal_conv(w, name, x, None, pad=(pad, pad, pad))


def residual(w, name, x, cache, two_d):
    h = plain(w, name + ".shortcut", x, two_d, pad=0) if w.has(name + ".shortcut.weight") else x
    x = cached(w, name + ".residual.2", silu(rms(w, name + ".residual.0", x)), cache, two_d)
    x = cached(w, name + ".residual.6", silu(rms(w, name + ".residual.3", x)), cache, two_d)
    return x + h


def attention(w, name, x):
    c, t, hh, ww = x.shape
    h = rms(w, name + ".norm", x)
    qkv = conv2d_frames(w, name + ".to_qkv", h, pad=0)
    out = np.empty_like(x)
    for f in range(t):
        q = qkv[:c, f].reshape(c, -1).T
        k = qkv[c:2 * c, f].reshape(c, -1).T
        v = qkv[2 * c:, f].reshape(c, -1).T
        s = q @ k.T / np.sqrt(c)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        out[:, f] = ((s / s.sum(axis=-1, keepdims=True)) @ v).T.reshape(c, hh, ww)
    return conv2d_frames(w, name + ".proj", out, pad=0) + x


def resample(w, name, mode, x, cache, chunk):
    if mode == "upsample3d":
        i = cache.idx
        cache.idx += 1
        if chunk > 0:
            cache.idx = i
            c = cache.keep(x)
            if chunk == 1:
                if c.shape[1] <= 1:
                    c = np.concatenate([np.zeros_like(c), c], axis=1)
                y = causal_conv(w, name + ".time_conv", x, None, pad=(1, 0, 0))
            else:
                y = causal_conv(w, name + ".time_conv", x, cache.get(), pad=(1, 0, 0))
            cache.slots[i] = c
            cache.idx = i + 1
            ch, t = x.shape[0], x.shape[1]
            x = np.empty((ch, 2 * t) + y.shape[2:])
            for k in range(2):
                x[:, k::2] = y[k * ch:(k + 1) * ch]
    if mode.startswith("up"):
        x = conv2d_frames(w, name + ".resample.1", x.repeat(2, axis=2).repeat(2, axis=3))
    else:
        x = np.pad(x, ((0, 0), (0, 0), (0, 1), (0, 1)))
        x = conv2d_frames(w, name + ".resample.1", x, stride=2, pad=0)
    if mode == "downsample3d":
        old = cache.get()
        if old is None:
            cache.slots[cache.idx] = x
            cache.idx += 1
            return x
        c = x[:, -1:]
        x = causal_conv(w, name + ".time_conv", np.concatenate([old[:, -1:], x], axis=1), None, pad=(0, 0, 0),
                        stride=(2, 1, 1))
        cache.slots[cache.idx] = c
        cache.idx += 1
    return x


def avg_down(x, cout, ft, fs):
    c, t = x.shape[:2]
    pad = (ft - t % ft) % ft
    x = np.pad(x, ((0, 0), (pad, 0), (0, 0), (0, 0)))
    _, t, h, wd = x.shape
    e = x.reshape(c, t // ft, ft, h // fs, fs, wd // fs, fs).transpose(0, 2, 4, 6, 1, 3, 5)
    e = e.reshape(c * ft * fs * fs, t // ft, h // fs, wd // fs)
    return e.reshape(cout, -1, t // ft, h // fs, wd // fs).mean(axis=1)


def dup_up(x, cout, ft, fs, first_chunk):
    c, t, h, wd = x.shape
    e = np.repeat(x, cout * ft * fs * fs // c, axis=0)
    y = e.reshape(cout, ft, fs, fs, t, h, wd).transpose(0, 4, 1, 5, 2, 6, 3).reshape(cout, t * ft, h * fs, wd * fs)
    return y[:, ft - 1:] if first_chunk else y


def encoder(w, cfg, x, cache, chunk):
    two_d = cfg.two_d
    x = cached(w, "encoder.conv1", x, cache, False) if not two_d else conv2d_frames(w, "encoder.conv1", x)
    dims = cfg.enc_dims()
    n = len(cfg.mult)
    k = 0
    for i in range(n):
        if cfg.wan22:
            s = "encoder.downsamples.%d" % k
            k += 1
            x_in = x
            for j in range(2):
                x = residual(w, s + ".downsamples.%d" % j, x, cache, two_d)
            down = i != n - 1
            td = flag(cfg.down, i)
            if down:
                x = resample(w, s + ".downsamples.2", "downsample3d" if td else "downsample2d", x, cache, chunk)
            x = x + avg_down(x_in, dims[i + 1], 2 if td else 1, 2 if down else 1)
            continue
        for j in range(2):
            x = residual(w, "encoder.downsamples.%d" % k, x, cache, two_d)
            k += 1
        if i != n - 1:
            mode = "downsample3d" if flag(cfg.down, i) else "downsample2d"
            x = resample(w, "encoder.downsamples.%d" % k, mode, x, cache, chunk)
            k += 1
    x = residual(w, "encoder.middle.0", x, cache, two_d)
    x = attention(w, "encoder.middle.1", x)
    x = residual(w, "encoder.middle.2", x, cache, two_d)
    x = silu(rms(w, "encoder.head.0", x))
    return conv2d_frames(w, "encoder.head.2", x) if two_d else cached(w, "encoder.head.2", x, cache, False)


def decoder(w, cfg, x, cache, chunk):
    two_d = cfg.two_d
    x = conv2d_frames(w, "decoder.conv1", x) if two_d else cached(w, "decoder.conv1", x, cache, False)
    x = residual(w, "decoder.middle.0", x, cache, two_d)
    x = attention(w, "decoder.middle.1", x)
    x = residual(w, "decoder.middle.2", x, cache, two_d)
    dims = cfg.dec_dims()
    n = len(cfg.mult)
    k = 0
    for i in range(n):
        if cfg.wan22:
            s = "decoder.upsamples.%d" % k
            k += 1
            x_in = x
            for j in range(3):
                x = residual(w, s + ".upsamples.%d" % j, x, cache, two_d)
            if i != n - 1:
                tu = flag(cfg.up, i)
                x = resample(w, s + ".upsamples.3", "upsample3d" if tu else "upsample2d", x, cache, chunk)
                x = x + dup_up(x_in, dims[i + 1], 2 if tu else 1, 2, chunk == 0)
            continue
        for j in range(3):
            x = residual(w, "decoder.upsamples.%d" % k, x, cache, two_d)
            k += 1
        if i != n - 1:
            mode = "upsample3d" if flag(cfg.up, i) else "upsample2d"
            x = resample(w, "decoder.upsamples.%d" % k, mode, x, cache, chunk)
            k += 1
    x = silu(rms(w, "decoder.head.0", x))
    return conv2d_frames(w, "decoder.head.2", x) if two_d else cached(w, "decoder.head.2", x, cache, False)


def patchify(x, p):
    if p == 1:
        return x
    c, t, h, wd = x.shape
    return x.reshape(c, t, h // p, p, wd // p, p).transpose(0, 5, 3, 1, 2, 4).reshape(c * p * p, t, h // p, wd // p)


def unpatchify(x, p):
    if p == 1:
        return x
    c, t, h, wd = x.shape
    c //= p * p
    return x.reshape(c, p, p, t, h, wd).transpose(0, 3, 4, 2, 5, 1).reshape(c, t, h * p, wd * p)


def encode(w, cfg, x):
    x = patchify(x, cfg.patch)
    t = x.shape[1]
    cache = Cache()
    out = [encoder(w, cfg, x[:, :1], cache, 0)]
    for i in range(1, (t - 1) // 4 + 1):
        cache.idx = 0
        first = 4 * i - 3
        chunk = x[:, first:first + 1] if cfg.two_d else x[:, first:first + 4]
        out.append(encoder(w, cfg, chunk, cache, i))
    out = np.concatenate(out, axis=1)
    out = plain(w, "conv1", out, cfg.two_d, pad=0)
    return out[:cfg.z]


def decode(w, cfg, z):
    x = plain(w, "conv2", z, cfg.two_d, pad=0)
    cache = Cache()
    out = []
    for i in range(x.shape[1]):
        cache.idx = 0
        y = decoder(w, cfg, x[:, i:i + 1], cache, i)
        out += [y] * (4 if cfg.two_d and i > 0 else 1)
    return unpatchify(np.concatenate(out, axis=1), cfg.patch)


def emit_tensor(label, a):
    """a (C, T, H, W) as the host tensor [W, H, T, C]."""
    a = np.ascontiguousarray(a, dtype=np.float32)
    shape = list(reversed(a.shape))
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += bit_words(a.reshape(-1).view(np.uint32))
    print(" ".join(words))


def blocks(w, rng):
    def video(c, t, h, wd):
        return rng.uniform(-1, 1, (c, t, h, wd)).astype(np.float32).astype(np.float64)

    x = video(4, 3, 5, 4)
    print("case blocks conv_nocache")
    emit_tensor("x", x)
    emit_tensor("y", causal_conv(w, "conv3", x))

    x, cache = video(4, 2, 5, 4), video(4, 2, 5, 4)
    print("case blocks conv_cache")
    emit_tensor("x", x)
    emit_tensor("cache", cache)
    emit_tensor("y", causal_conv(w, "conv3", x, cache))

    # five frames through one convolution whole, without cache: the
    # chunked run must see the same frames (zeros only before frame 0)
    x = video(4, 5, 5, 4)
    print("case blocks conv_whole")
    emit_tensor("x", x)
    emit_tensor("y", causal_conv(w, "conv3", x))

    # the same through a residual block (two cached convolutions), whole
    x = video(4, 5, 4, 3)
    print("case blocks res_whole")
    emit_tensor("x", x)
    emit_tensor("y", residual(w, "res", x, Cache(), False))

    # the stored kernel of one frame: a 2-D convolution of every frame
    x = video(4, 3, 5, 4)
    weight = w("conv_t1.weight").reshape(6, 4, 3, 3)
    xp = f16(np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1))))
    y = np.zeros((6, 3, 5, 4))
    for f in range(3):
        for a in range(3):
            for b in range(3):
                y[:, f] += np.einsum("ihw,oi->ohw", xp[:, f, a:a + 5, b:b + 4], weight[:, :, a, b])
    print("case blocks conv_t1")
    emit_tensor("x", x)
    emit_tensor("y", y + w("conv_t1.bias")[:, None, None, None])

    x = video(4, 2, 3, 3) * 3
    for name in ("norm", "norm_flat", "norm_ne0"):
        print("case blocks " + name)
        emit_tensor("x", x)
        emit_tensor("y", rms(w, name, x))

    x0, x1 = video(4, 1, 4, 3), video(4, 2, 4, 3)
    cache = Cache()
    y0 = residual(w, "res", x0, cache, False)
    cache.idx = 0
    y1 = residual(w, "res", x1, cache, False)
    print("case blocks res")
    emit_tensor("x0", x0)
    emit_tensor("x1", x1)
    emit_tensor("y", np.concatenate([y0, y1], axis=1))

    x = video(6, 2, 3, 4)
    print("case blocks attn")
    emit_tensor("x", x)
    emit_tensor("y", attention(w, "attn", x))

    x0, x1, x2 = video(6, 1, 2, 3), video(6, 1, 2, 3), video(6, 2, 2, 3)
    cache = Cache()
    ys = []
    for chunk, x in enumerate((x0, x1, x2)):
        cache.idx = 0
        ys.append(resample(w, "up3d", "upsample3d", x, cache, chunk))
        if chunk == 1:
            slot = cache.slots[0]
    print("case blocks up3d")
    emit_tensor("x0", x0)
    emit_tensor("x1", x1)
    emit_tensor("x2", x2)
    emit_tensor("y", np.concatenate(ys, axis=1))
    emit_tensor("slot", slot)

    x0, x1 = video(6, 1, 4, 6), video(6, 4, 4, 6)
    cache = Cache()
    y0 = resample(w, "down3d", "downsample3d", x0, cache, 0)
    cache.idx = 0
    y1 = resample(w, "down3d", "downsample3d", x1, cache, 1)
    print("case blocks down3d")
    emit_tensor("x0", x0)
    emit_tensor("x1", x1)
    emit_tensor("y0", y0)
    emit_tensor("y1", y1)


def main(argv):
    if len(argv) >= 5 and argv[0] == "names":
        cfg = Config(argv[1], argv[2] == "2d", int(argv[3]), int(argv[4]))
        for name in model_names(cfg):
            print("name " + name)
        return
    if len(argv) >= 3 and argv[0] in ("decode", "encode", "blocks"):
        path, seed = argv[1], int(argv[2])
        with open(path + ".json") as f:
            config = json.load(f)
        rng = np.random.default_rng(seed)
        if argv[0] == "blocks":
            blocks(Weights(path, config["prefix"]), rng)
            return
        cfg = Config(config["layout"], config["two_d"], config["dim"], config["dec_dim"])
        w = Weights(path, config["prefix"], cfg.scale)
        width, height, frames = int(argv[3]), int(argv[4]), int(argv[5])
        if argv[0] == "decode":
            z = rng.uniform(-1, 1, (cfg.z, frames, height, width)).astype(np.float32)
            print("case decode " + cfg.layout)
            emit_tensor("x", z)
            emit_tensor("y", decode(w, cfg, z.astype(np.float64)))
        else:
            x = rng.uniform(-1, 1, (cfg.image_channels // cfg.patch ** 2, frames, height, width)).astype(np.float32)
            print("case encode " + cfg.layout)
            emit_tensor("x", x)
            emit_tensor("y", encode(w, cfg, x.astype(np.float64)))
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
