#!/usr/bin/env python3
"""numpy MageVAE: the oracle of the MageVAE's tests.

Written from the model's description in PyTorch's layout, float64 with
(N, C, H, W) images: the encoder (a 16 x 16 patch convolution, two DiCo
blocks with affine channel norms, a fused zero latent, 21 modulated DiCo
blocks under a zero timestep, the output norm and projection) and the
pixel-denoiser decoder (a convolutional decoder with two windowed
attentions over 32 x 32 windows padded by repeating the last column and
row, 21 modulated DiCo blocks, per-pixel MLP blocks over the cell's
features, the position table and zero noisy pixels). The position table
is built here from its formula. Products with a half-precision weight
round their input to half precision and the GELU is the library's tabled
one, as the tensor library computes them.

    magevae_reference.py decode <file> <seed> <w> <h>
    magevae_reference.py encode <file> <seed> <W> <H>
        a seeded latent (or image in [-1, 1]) and its image (or moments)
    magevae_reference.py table
        the position table [64, 256]

Records: "case <kind> <name>", then "tensor <label> <rank> <extents,
innermost first> <float32 bits>".
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flux_reference  # noqa: E402
import tiny_vae_reference as tvr  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

gelu = flux_reference.gelu
C = 384


def conv(w, name, x, stride=1, pad=0, groups=1):
    return tvr.conv(w, name, x, stride, pad, groups)


def linear(w, name, x):
    """x (..., in) -> (..., out)."""
    dtype, weight = w(name + ".weight")
    if dtype == "F16":
        x = tvr.f16(x)
    return x @ weight.T + w(name + ".bias")[1]


def layer_norm_channels(x, weight=None, bias=None, eps=1e-6):
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    y = (x - mean) / np.sqrt(var + eps)
    if weight is not None:
        y = y * weight[None, :, None, None] + bias[None, :, None, None]
    return y


def ln2d(w, name, x, affine):
    if affine:
        return layer_norm_channels(x, w(name + ".weight")[1], w(name + ".bias")[1])
    return layer_norm_channels(x)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def channel_attention(w, name, h):
    a = h.mean(axis=(2, 3), keepdims=True)
    return h * sigmoid(conv(w, name + ".ca.1", a))


def encoder_dico(w, name, x):
    h = conv(w, name + ".conv1", ln2d(w, name + ".norm1", x, True))
    h = gelu(conv(w, name + ".conv2", h, pad=1, groups=h.shape[1]))
    h = conv(w, name + ".conv3", channel_attention(w, name, h))
    x = x + h
    h = gelu(conv(w, name + ".conv4", ln2d(w, name + ".norm2", x, True)))
    return x + conv(w, name + ".conv5", h)


def timestep_embedding_zero(n):
    return np.concatenate([np.ones((n, 128)), np.zeros((n, 128))], axis=1)


def t_embedder(w, name, n):
    e = linear(w, name + ".mlp.0", timestep_embedding_zero(n))
    return linear(w, name + ".mlp.2", silu(e))  # (N, 384)


def dico(w, name, x, c):
    m = linear(w, name + ".adaLN_modulation.1", silu(c))  # (N, 6C)
    shift1, scale1, gate1, shift2, scale2, gate2 = (p[:, :, None, None] for p in np.split(m, 6, axis=1))
    h = layer_norm_channels(x) * (scale1 + 1.0) + shift1
    h = gelu(conv(w, name + ".conv2", conv(w, name + ".conv1", h), pad=1, groups=h.shape[1]))
    h = conv(w, name + ".conv3", channel_attention(w, name, h))
    x = x + h * gate1
    h = layer_norm_channels(x) * (scale2 + 1.0) + shift2
    h = conv(w, name + ".conv5", gelu(conv(w, name + ".conv4", h)))
    return x + h * gate2


def encode(w, x):
    e = "student.dconv_encoder."
    n = x.shape[0]
    h = conv(w, e + "patch_cond_embed", x, stride=16)
    h = encoder_dico(w, e + "head_blocks.0", h)
    h = encoder_dico(w, e + "head_blocks.1", h)
    h = conv(w, e + "proj_down", h)
    lat = conv(w, e + "z_proj", np.zeros((n, 128) + h.shape[2:]))
    h = conv(w, e + "fuse_proj", np.concatenate([h, lat], axis=1))
    c = t_embedder(w, e + "t_embedder", n)
    for i in range(21):
        h = dico(w, e + "blocks.%d" % i, h, c)
    h = ln2d(w, e + "norm_out", h, True)
    return conv(w, e + "proj_out", h)


def group_norm32(w, name, x):
    return tvr.group_norm(w, name, x, 32, 1e-6)


def resnet(w, name, x):
    h = conv(w, name + ".conv1", silu(group_norm32(w, name + ".norm1", x)), pad=1)
    h = conv(w, name + ".conv2", silu(group_norm32(w, name + ".norm2", h)), pad=1)
    return x + h


def window_attention(w, name, x, s=32):
    n, c, hh, ww = x.shape
    pw, ph = (s - ww % s) % s, (s - hh % s) % s
    nrm = group_norm32(w, name + ".norm", x)

    def proj(key):
        t = conv(w, name + "." + key, nrm)
        return np.pad(t, ((0, 0), (0, 0), (0, ph), (0, pw)), mode="edge")
    q, k, v = proj("q"), proj("k"), proj("v")
    H, W = hh + ph, ww + pw
    out = np.zeros_like(q)
    for b in range(n):
        for wy in range(H // s):
            for wx in range(W // s):
                sl = (b, slice(None), slice(wy * s, (wy + 1) * s), slice(wx * s, (wx + 1) * s))
                qq, kk, vv = (t[sl].reshape(c, -1) for t in (q, k, v))
                sc = qq.T @ kk / math.sqrt(c)
                sc = np.exp(sc - sc.max(axis=1, keepdims=True))
                sc /= sc.sum(axis=1, keepdims=True)
                out[sl] = (vv @ sc.T).reshape(c, s, s)
    a = out[:, :, :hh, :ww]
    return x + conv(w, name + ".proj_out", a)


def cnn_decoder(w, name, z):
    y = conv(w, name + "conv_in", z, pad=1)
    for i in range(5):
        key = name + "block.%d" % i
        y = window_attention(w, key, y) if i % 2 else resnet(w, key, y)
    y = silu(group_norm32(w, name + "norm_out", y))
    return conv(w, name + "conv_out", y, pad=1)


def position_table():
    f32 = np.float32
    pi = f32(3.1415927)
    t = np.zeros((256, 64), dtype=f32)
    for i in range(16):
        for j in range(16):
            for a in range(8):
                for b in range(8):
                    fa, fb = f32(8.0) * f32(a) / f32(7.0), f32(8.0) * f32(b) / f32(7.0)
                    wt = f32(1.0) / (f32(1.0) + fa * fb)
                    ci = np.cos(f32(f32(f32(i) / f32(15.0)) * fb) * pi, dtype=f32)
                    cj = np.cos(f32(f32(f32(j) / f32(15.0)) * fa) * pi, dtype=f32)
                    t[16 * i + j, 8 * a + b] = f32(f32(ci * cj) * wt)
    return t


def layer_norm_last(x, w, b, eps=1e-6):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def mlp_res(w, name, x, y):
    m = linear(w, name + ".adaLN_modulation.1", silu(y))
    shift, scale, gate = np.split(m, 3, axis=-1)
    h = layer_norm_last(x, w(name + ".in_ln.weight")[1], w(name + ".in_ln.bias")[1]) * (scale + 1.0) + shift
    h = linear(w, name + ".mlp.2", silu(linear(w, name + ".mlp.0", h)))
    return x + gate * h


def decode(w, z):
    d = "pipeline."
    n, _, h, wd = z.shape
    y = cnn_decoder(w, d + "y_embedder.decoder.", z)  # (N, 384, h, w)
    c = t_embedder(w, d + "t_embedder", n)
    r = conv(w, d + "s_embedder.proj1", np.zeros((n, 3, 16 * h, 16 * wd)), stride=16)
    g = conv(w, d + "s_embedder.proj2", np.concatenate([r, y], axis=1))
    for i in range(21):
        g = dico(w, d + "blocks.%d" % i, g, c)
    # cells ordered item, row, column; pixels p = 16 row + column
    tok = g.transpose(0, 2, 3, 1).reshape(-1, C)  # (T, 384)
    f = conv(w, d + "y_embedder_x", y)  # (N, 8192, h, w): channel k -> feature k // 256 of pixel k % 256
    f = f.reshape(n, 32, 256, h, wd).transpose(0, 3, 4, 2, 1).reshape(-1, 256, 32)  # (T, P, 32)
    pos = position_table().astype(np.float64)
    T = tok.shape[0]
    u = np.concatenate([np.zeros((T, 256, 3)), f, np.broadcast_to(pos, (T, 256, 64))], axis=-1)
    a = linear(w, d + "dec_net.input_proj", linear(w, d + "x_embedder.embedder.0", u))
    b = linear(w, d + "dec_net.cond_embed", tok).reshape(T, 256, 32)  # element k -> feature k % 32 of pixel k // 32
    for j in range(3):
        a = mlp_res(w, d + "dec_net.res_blocks.%d" % j, a, b)
    rms = a / np.sqrt((a * a).mean(axis=-1, keepdims=True) + 1e-6) * w(d + "final_layer.norm.weight")[1]
    a = linear(w, d + "final_layer.linear", rms)  # (T, 256, 3)
    a = a.reshape(n, h, wd, 16, 16, 3).transpose(0, 5, 1, 3, 2, 4)
    return a.reshape(n, 3, 16 * h, 16 * wd)


def main(argv):
    if argv[:1] == ["table"]:
        print("case table positions")
        emit_tensor("table", position_table())
        return
    if len(argv) >= 5 and argv[0] in ("decode", "encode"):
        path, seed = argv[1], int(argv[2])
        with open(path + ".json") as f:
            config = json.load(f)
        w = tvr.Weights(path, config["prefix"])
        width, height = int(argv[3]), int(argv[4])
        rng = np.random.default_rng(seed)
        if argv[0] == "decode":
            z = rng.uniform(-1, 1, (1, 128, height, width)).astype(np.float32).astype(np.float64)
            y = decode(w, z)
        else:
            z = rng.uniform(-1, 1, (1, 3, height, width)).astype(np.float32).astype(np.float64)
            y = encode(w, z)
        print("case " + argv[0] + " magevae")
        emit_tensor("x", z)
        emit_tensor("y", y)
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
