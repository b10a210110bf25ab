#!/usr/bin/env python3
"""An independent numpy Oobleck autoencoder, written from its description.

Convolutions are plain loops over kernel taps (zero padding, stride,
dilation); a transposed convolution scatters each input frame over
2 x stride outputs and the block then keeps the frames from ceil(s / 2),
(L + 1) x s - 2 x ceil(s / 2) of them. SnakeBeta is x + sin(a x)^2 /
(b + 1e-9) with a = exp(alpha), b = exp(beta) under the log scale. A
convolution stored as a weight-norm pair (".weight_v", ".weight_g") is
g v / max(|v|, 1e-12), the norm over each slice of the stored first dim.
Arithmetic is float64.

    y = decode(w, cfg, latents)   latents [B, latent_dim, F]
    z = encode(w, cfg, audio)     audio [1, audio_channels, T]
cfg: channels, c_mults, strides, logscale, final_tanh, enc, dec (prefixes).
"""

import math

import numpy as np


def name(prefix, rest):
    return prefix + "." + rest if prefix else rest


def kernel(w, n):
    if n + ".weight" in w:
        return w[n + ".weight"]
    v, g = w[n + ".weight_v"], w[n + ".weight_g"]
    norm = np.sqrt((v * v).reshape(v.shape[0], -1).sum(axis=1))
    return g.reshape(-1, 1, 1) * v / np.maximum(norm, 1e-12).reshape(-1, 1, 1)


def snake(x, w, n, logscale):
    a, b = w[n + ".alpha"], w[n + ".beta"]
    if logscale:
        a, b = np.exp(a), np.exp(b)
    return x + np.sin(a[None, :, None] * x) ** 2 / (b[None, :, None] + 1e-9)


def conv(x, w, n, stride=1, pad=0, dil=1, bias=True):
    k = kernel(w, n)
    O, I, K = k.shape
    taps = np.ascontiguousarray(np.moveaxis(k, 2, 0))  # [K, O, I]: each tap's rows contiguous for BLAS
    B, C, T = x.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad)))
    out = (T + 2 * pad - dil * (K - 1) - 1) // stride + 1
    y = np.zeros((B, O, out))
    for t in range(K):
        seg = xp[:, :, t * dil: t * dil + stride * (out - 1) + 1: stride]
        y += np.matmul(taps[t], seg)  # [O, I] x [B, I, T]
    if bias:
        y += w[n + ".bias"][None, :, None]
    return y


def conv_transpose(x, w, n, stride):
    k = kernel(w, n)  # [in, out, K]
    I, O, K = k.shape
    taps = np.ascontiguousarray(np.moveaxis(k, 2, 0))  # [K, in, out]
    B, C, L = x.shape
    y = np.zeros((B, O, (L - 1) * stride + K))
    for t in range(K):
        y[:, :, t: t + stride * (L - 1) + 1: stride] += np.matmul(taps[t].T, x)
    return y + w[n + ".bias"][None, :, None]


def unit(x, w, n, dil, logscale):
    y = snake(x, w, n + ".layers.0", logscale)
    y = conv(y, w, n + ".layers.1", pad=3 * dil, dil=dil)
    y = snake(y, w, n + ".layers.2", logscale)
    y = conv(y, w, n + ".layers.3")
    return x + y


def decode(w, cfg, x):
    n = len(cfg["strides"])
    D, ls = cfg["dec"], cfg["logscale"]
    x = conv(x, w, name(D, "layers.0"), pad=3)
    for j in range(1, n + 1):
        s = cfg["strides"][n - j]
        b = name(D, "layers.%d" % j)
        L = x.shape[2]
        x = snake(x, w, b + ".layers.0", ls)
        x = conv_transpose(x, w, b + ".layers.1", s)
        h = math.ceil(s / 2)
        x = x[:, :, h: h + (L + 1) * s - 2 * h]
        for u, d in zip((2, 3, 4), (1, 3, 9)):
            x = unit(x, w, b + ".layers.%d" % u, d, ls)
    x = snake(x, w, name(D, "layers.%d" % (n + 1)), ls)
    x = conv(x, w, name(D, "layers.%d" % (n + 2)), pad=3, bias=False)
    return np.tanh(x) if cfg["final_tanh"] else x


def encode(w, cfg, x):
    n = len(cfg["strides"])
    E, ls = cfg["enc"], cfg["logscale"]
    x = conv(x, w, name(E, "layers.0"), pad=3)
    for i in range(n):
        s = cfg["strides"][i]
        b = name(E, "layers.%d" % (i + 1))
        for u, d in zip((0, 1, 2), (1, 3, 9)):
            x = unit(x, w, b + ".layers.%d" % u, d, ls)
        x = snake(x, w, b + ".layers.3", ls)
        x = conv(x, w, b + ".layers.4", stride=s, pad=math.ceil(s / 2))
    x = snake(x, w, name(E, "layers.%d" % (n + 1)), ls)
    return conv(x, w, name(E, "layers.%d" % (n + 2)), pad=1)
