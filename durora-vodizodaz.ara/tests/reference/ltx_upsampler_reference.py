#!/usr/bin/env python3
"""numpy LTX latent upsampler: the oracle of the upsampler's tests.

It writes seeded upsampler files of the three kinds (safetensors, through
the independent writer tests/reference/safetensors_ref.py) and runs them in
PyTorch's layout: a latent (C, T, H, W), convolution weights (out, in, kt,
kh, kw), in float64. Convolution weights are stored as float16, and each
product with them first rounds its input to float16, as the tensor library
does. Every convolution pads with one zero on each side.

    initial_conv, initial_norm, SiLU, residual blocks, the upsample, residual
    blocks, final_conv; a residual block is
    SiLU(norm2(conv2(SiLU(norm1(conv1(x))))) + x)

The upsample: spatial x2, a 3x3 convolution of every frame to 4 C and a 2x2
pixel shuffle (channel c*4 + i*2 + j to row 2h + i, column 2w + j);
temporal x2, a 3x3x3 convolution to 2 C and a frame shuffle (channel c*2 + j
to frame 2t + j), the first frame dropped; rational num/den, a 3x3
convolution to C num^2, a pixel shuffle by num and the 5x5 binomial blur
((1 4 6 4 1) squared / 256, zero padding 2) at stride den, its input
rounded to float16 as well (the patch-matrix form of the depth-wise
convolution).

    ltx_upsampler_reference.py model <kind> <dir> <seed> <W> <H> <T>
        writes <dir>/ltx-up-<kind>.safetensors (kind spatial, temporal,
        rational, or none: no upsample; 128 channels, 64 working, one block
        a stage) and prints
        case "upscale": the seeded latent x and the upsampled y, both
        un-normalised, extents innermost first (no y for none)
    ltx_upsampler_reference.py model <kind> <dir> <seed> <W> <H> <T> bare
        the same with the names unprefixed, as published files name them,
        in <dir>/ltx-up-<kind>-bare.safetensors

Records: "case <kind> <name>", then "tensor <label> <rank> <e0> .. <ek>
<float32 bits in hex>".
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

PREFIX = "ltx_latent_upsampler"


def f16(a):
    return np.asarray(a).astype(np.float16).astype(np.float64)


def tensors(kind, seed, channels=128, mid=64, blocks=1, num=3, stats=True, prefix=PREFIX):
    """name -> numpy array (float16 convolution weights, float32 the rest)."""
    rng = np.random.default_rng(seed)
    out = {}

    def conv(name, o, i, taps):
        w = rng.standard_normal((o, i) + taps) / np.sqrt(i * np.prod(taps))
        out[name + ".weight"] = w.astype(np.float16)
        out[name + ".bias"] = (0.1 * rng.standard_normal(o)).astype(np.float32)

    def norm(name, c):
        out[name + ".weight"] = (1.0 + 0.2 * rng.standard_normal(c)).astype(np.float32)
        out[name + ".bias"] = (0.1 * rng.standard_normal(c)).astype(np.float32)

    def res(name):
        conv(name + ".conv1", mid, mid, (3, 3, 3))
        norm(name + ".norm1", mid)
        conv(name + ".conv2", mid, mid, (3, 3, 3))
        norm(name + ".norm2", mid)

    conv("initial_conv", mid, channels, (3, 3, 3))
    norm("initial_norm", mid)
    for i in range(blocks):
        res("res_blocks.%d" % i)
    if kind == "spatial":
        conv("upsampler.0", 4 * mid, mid, (3, 3))
    elif kind == "temporal":
        conv("upsampler.0", 2 * mid, mid, (3, 3, 3))
    elif kind == "none":
        pass  # every block but the upsample: a file no upsampler is read from
    else:
        conv("upsampler.conv", num * num * mid, mid, (3, 3))
    for i in range(blocks):
        res("post_upsample_res_blocks.%d" % i)
    conv("final_conv", channels, mid, (3, 3, 3))
    if stats:
        out["per_channel_statistics.mean-of-means"] = (0.5 * rng.standard_normal(channels)).astype(np.float32)
        out["per_channel_statistics.std-of-means"] = rng.uniform(0.5, 2.0, channels).astype(np.float32)
    named = {}
    for name, a in out.items():
        # the library's 3-D convolution weights are [kw, kh, kt, out * in]
        if a.ndim == 5:
            a = a.reshape(a.shape[0] * a.shape[1], *a.shape[2:])
        named[prefix + "." + name if prefix else name] = a
    return named


def write(path, named):
    entries = []
    for name, a in named.items():
        dtype = {np.float32: b"F32", np.float16: b"F16"}[a.dtype.type]
        entries.append((name.encode(), dtype, list(a.shape), a.tobytes()))
    safetensors_ref.write_file(path, entries)


class Model:
    def __init__(self, named, prefix=PREFIX):
        p = prefix + "." if prefix else ""
        self.t = {k[len(p):]: v.astype(np.float64) for k, v in named.items() if k.startswith(p)}
        self.blocks = 1 + max(int(k.split(".")[1]) for k in self.t if k.startswith("res_blocks."))
        self.mid = self.t["initial_norm.weight"].shape[0]

    def conv3(self, name, x):
        w = self.t[name + ".weight"]
        w = w.reshape(-1, x.shape[0], *w.shape[1:])
        x = f16(np.pad(x, ((0, 0), (1, 1), (1, 1), (1, 1))))
        _, t, h, wd = x.shape
        y = np.zeros((w.shape[0], t - 2, h - 2, wd - 2))
        for a in range(3):
            for b in range(3):
                for c in range(3):
                    y += np.tensordot(w[:, :, a, b, c], x[:, a:a + t - 2, b:b + h - 2, c:c + wd - 2], axes=1)
        return y + self.t[name + ".bias"][:, None, None, None]

    def conv2(self, name, x):
        w = self.t[name + ".weight"]
        x = f16(np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1))))
        _, t, h, wd = x.shape
        y = np.zeros((w.shape[0], t, h - 2, wd - 2))
        for b in range(3):
            for c in range(3):
                y += np.tensordot(w[:, :, b, c], x[:, :, b:b + h - 2, c:c + wd - 2], axes=1)
        return y + self.t[name + ".bias"][:, None, None, None]

    def norm(self, name, x, groups=32, eps=1e-5):
        c = x.shape[0]
        g = x.reshape(groups, -1)
        g = (g - g.mean(axis=1, keepdims=True)) / np.sqrt(g.var(axis=1, keepdims=True) + eps)
        g = g.reshape(x.shape)
        return g * self.t[name + ".weight"].reshape(c, 1, 1, 1) + self.t[name + ".bias"].reshape(c, 1, 1, 1)

    def res(self, name, x):
        h = silu(self.norm(name + ".norm1", self.conv3(name + ".conv1", x)))
        h = self.norm(name + ".norm2", self.conv3(name + ".conv2", h))
        return silu(h + x)

    def forward(self, x):
        h = silu(self.norm("initial_norm", self.conv3("initial_conv", x)))
        for i in range(self.blocks):
            h = self.res("res_blocks.%d" % i, h)
        if "upsampler.conv.weight" in self.t:
            num = int(round(np.sqrt(self.t["upsampler.conv.weight"].shape[0] / self.mid)))
            den = {3: 2}.get(num, 1)
            h = blur_down(pixel_shuffle(self.conv2("upsampler.conv", h), num), den)
        elif self.t["upsampler.0.bias"].shape[0] == 2 * self.mid:
            h = frame_shuffle(self.conv3("upsampler.0", h), 2)[:, 1:]
        else:
            h = pixel_shuffle(self.conv2("upsampler.0", h), 2)
        for i in range(self.blocks):
            h = self.res("post_upsample_res_blocks.%d" % i, h)
        return self.conv3("final_conv", h)

    def upscale_normalised(self, z):
        mean = self.t["per_channel_statistics.mean-of-means"].reshape(-1, 1, 1, 1)
        std = self.t["per_channel_statistics.std-of-means"].reshape(-1, 1, 1, 1)
        return (self.forward(z * std + mean) - mean) / std


def silu(x):
    return x / (1.0 + np.exp(-x))


def pixel_shuffle(x, r):
    c, t, h, w = x.shape
    y = x.reshape(c // (r * r), r, r, t, h, w).transpose(0, 3, 4, 1, 5, 2)
    return y.reshape(c // (r * r), t, h * r, w * r)


def frame_shuffle(x, r):
    c, t, h, w = x.shape
    return x.reshape(c // r, r, t, h, w).transpose(0, 2, 1, 3, 4).reshape(c // r, t * r, h, w)


def blur_down(x, s):
    if s == 1:
        return x
    k = np.outer([1, 4, 6, 4, 1], [1, 4, 6, 4, 1]) / 256.0
    c, t, h, w = x.shape
    p = np.pad(f16(x), ((0, 0), (0, 0), (2, 2), (2, 2)))
    ho, wo = (h - 1) // s + 1, (w - 1) // s + 1
    y = np.zeros((c, t, ho, wo))
    for a in range(5):
        for b in range(5):
            y += k[a, b] * p[:, :, a:a + s * (ho - 1) + 1:s, b:b + s * (wo - 1) + 1:s]
    return y


def main(argv):
    if len(argv) in (8, 9) and argv[1] == "model":
        kind, folder, seed, W, H, T = argv[2], argv[3], int(argv[4]), int(argv[5]), int(argv[6]), int(argv[7])
        bare = len(argv) == 9 and argv[8] == "bare"
        prefix = "" if bare else PREFIX
        named = tensors(kind, seed, stats=False, prefix=prefix)
        write(os.path.join(folder, "ltx-up-%s%s.safetensors" % (kind, "-bare" if bare else "")), named)
        x = np.random.default_rng(seed + 1).standard_normal((128, T, H, W))
        print("case upscale %s" % kind)
        emit_tensor("x", x)
        if kind != "none":
            emit_tensor("y", Model(named, prefix).forward(x))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
