#!/usr/bin/env python3
"""A numpy FlashSR for the engine's tests, written from the network's
description in float64: a 7-tap convolution to 32 channels, linear
interpolation to three times the length (half-sample centres, source
positions below zero clamped to zero, the upper neighbour clamped to the
last sample), two residual blocks of kernels 11 and 3 with dilations 1, 3, 5
averaged, and the anti-aliased snake activation: replicate padding of 5 on
each side, a stride-2 transposed convolution whose taps are the lowpass
reversed and doubled, the kept samples 15 .. 15 + 2T, x + sin(alpha x)^2 *
inv_beta, replicate padding of 5 and 6, and the lowpass with stride 2. The
output convolution has no bias and ends in tanh. Weights are read with the
project's independent safetensors reader.

  flashsr_reference.py WEIGHTS INPUT.f32
      prints the 3n tanh outputs (before any normalisation)
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

F8 = np.float64


def conv1d(x, w, b, dilation, padding, stride=1):
    """x [C, T], w [O, C, K]: zero padding on both ends."""
    _, T = x.shape
    _, _, K = w.shape
    xp = np.pad(x, ((0, 0), (padding, padding)))
    span = dilation * (K - 1) + 1
    t_out = (T + 2 * padding - span) // stride + 1
    y = np.zeros((w.shape[0], t_out))
    for k in range(K):
        start = k * dilation
        y += w[:, :, k] @ xp[:, start:start + stride * (t_out - 1) + 1:stride]
    if b is not None:
        y += b[:, None]
    return y


def interpolate3(x):
    _, n = x.shape
    out = np.zeros((x.shape[0], 3 * n))
    for j in range(3 * n):
        src = max((j + 0.5) / 3.0 - 0.5, 0.0)
        lo = int(np.floor(src))
        hi = min(lo + 1, n - 1)
        lam = src - lo
        out[:, j] = x[:, lo] * (1.0 - lam) + x[:, hi] * lam
    return out


def replicate(x, left, right):
    return np.concatenate([np.repeat(x[:, :1], left, axis=1), x, np.repeat(x[:, -1:], right, axis=1)], axis=1)


def activation(x, alpha, inv_beta, taps):
    _, T = x.shape
    xp = replicate(x, 5, 5)
    up = 2.0 * taps[::-1]
    u = np.zeros((x.shape[0], 2 * (T + 10) + 10))
    for m in range(T + 10):
        u[:, 2 * m:2 * m + 12] += xp[:, m:m + 1] * up[None, :]
    u = u[:, 15:15 + 2 * T]
    z = u + np.sin(alpha[:, None] * u) ** 2 * inv_beta[:, None]
    q = replicate(z, 5, 6)
    y = np.zeros_like(x)
    for i in range(T):
        y[:, i] = q[:, 2 * i:2 * i + 12] @ taps
    return y


def resblock(x, w, prefix, kernel):
    for i, d in enumerate((1, 3, 5)):
        a0 = prefix + ".activations.%d" % (2 * i)
        a1 = prefix + ".activations.%d" % (2 * i + 1)
        c1 = prefix + ".convs1.%d" % i
        c2 = prefix + ".convs2.%d" % i
        t = activation(x, w[a0 + ".alpha"].ravel(), w[a0 + ".inv_beta"].ravel(), w["taps"])
        t = conv1d(t, w[c1 + ".weight"], w[c1 + ".bias"], d, d * (kernel - 1) // 2)
        t = activation(t, w[a1 + ".alpha"].ravel(), w[a1 + ".inv_beta"].ravel(), w["taps"])
        t = conv1d(t, w[c2 + ".weight"], w[c2 + ".bias"], 1, (kernel - 1) // 2)
        x = x + t
    return x


def main(argv):
    w = {k: v.astype(F8) for k, v in safetensors_ref.read_f32_arrays(argv[1]).items()}
    w["taps"] = w["activation_filter"].ravel()
    x = np.fromfile(argv[2], dtype="<f4").astype(F8)[None, :]
    h = conv1d(x, w["conv_pre.weight"], w["conv_pre.bias"], 1, 3)
    h = interpolate3(h)
    h = 0.5 * (resblock(h, w, "resblocks.2", 11) + resblock(h, w, "resblocks.0", 3))
    h = activation(h, w["activation_post.alpha"].ravel(), w["activation_post.inv_beta"].ravel(), w["taps"])
    y = np.tanh(conv1d(h, w["conv_post.weight"], None, 1, 3))[0]
    sys.stdout.write("\n".join("%.9g" % v for v in y) + "\n")


if __name__ == "__main__":
    main(sys.argv)
