#!/usr/bin/env python3
"""numpy port of the host tensor resize in its eight modes.

Written from the formulas alone: point sampling by integer and 64-bit
float index rules, window reductions accumulated in float32 over each
output element's input box (the last host dimension varying fastest),
and the 2-D filters as dense weight matrices built from the contributor
rule (triangle, cubic convolution with a = -0.75 in the grouping of its
definition, three-lobe Lanczos;
widened by the downscale factor and normalised when antialiased, Lanczos
always normalised) applied as Wy @ plane @ Wx^T in float64.

Host shapes list dimension 0 first; a host tensor [e0, ..., ek] is the
numpy array of shape (ek, ..., e0).

usage: interpolate_reference.py <seed>
       interpolate_reference.py pattern <w> <h> <c> <w2> <h2> <mode> <antialias>
Prints records
  case interp <mode> <antialias 0|1>   with tensors "in" and "out"
  case contrib <in> <out> <mode> <antialias> <n> then per output position
      <count> (<index> <weight as float.hex>)...
The pattern form resizes the byte image ((7x + 13y + 29c) mod 256) / 255
of host shape [w, h, c, 1] to [w2, h2, c, 1], clamped to [0, 1]:
  case pattern   with tensor "out"
"""
import math
import sys

import numpy as np

from tensor_reference import emit_tensor  # the record the C++ tests parse

NEAREST, NEAREST_EXACT, MAX, MIN, AREA, BILINEAR, BICUBIC, LANCZOS = range(8)


def kernel(mode, x):
    if mode == BILINEAR:
        return 1.0 - x if x < 1.0 else 0.0
    if mode == BICUBIC:
        # the two cubic pieces in the grouping of their definition: near
        # x = 1 the value is 0 up to rounding, and whether a weight is
        # exactly 0 decides whether it is a contributor at all
        if x <= 1.0:
            return (1.25 * x - 2.25) * (x * x) + 1.0
        if x < 2.0:
            return ((-0.75 * x + 3.75) * x - 6.0) * x + 3.0
        return 0.0
    if x >= 3.0:
        return 0.0

    def sinc(y):
        return 1.0 if y < 1e-12 else math.sin(math.pi * y) / (math.pi * y)
    return sinc(x) * sinc(x / 3.0)


def contributors(n, m, mode, antialias):
    scale = n / m
    s = max(scale, 1.0) if antialias else 1.0
    support = {BILINEAR: 1.0, BICUBIC: 2.0, LANCZOS: 3.0}[mode] * s
    lists = []
    for o in range(m):
        center = (o + 0.5) * scale - 0.5
        items = []
        for i in range(math.ceil(center - support), math.floor(center + support) + 1):
            w = kernel(mode, abs(center - i) / s)
            if w != 0.0:
                items.append((min(max(i, 0), n - 1), w))
        total = sum(w for _, w in items)
        if (antialias or mode == LANCZOS) and items and abs(total) > 1e-12:
            items = [(i, w / total) for i, w in items]
        if not items:
            items = [(min(max(math.floor(center + 0.5), 0), n - 1), 1.0)]
        lists.append(items)
    return lists


def weight_matrix(n, m, mode, antialias):
    w = np.zeros((m, n), dtype=np.float64)
    for o, items in enumerate(contributors(n, m, mode, antialias)):
        for i, wt in items:
            w[o, i] += wt
    return w


def resize_filter(a, out_host, mode, antialias):
    W, H = a.shape[-1], a.shape[-2]
    W2, H2 = out_host[0], out_host[1]
    wx = weight_matrix(W, W2, mode, antialias)
    wy = weight_matrix(H, H2, mode, antialias)
    planes = a.reshape(-1, H, W).astype(np.float64)
    out = np.stack([wy @ p @ wx.T for p in planes])
    return out.reshape(tuple(reversed(out_host))).astype(np.float32)


def source_index(mode, n, m, c):
    if mode == NEAREST_EXACT:
        v = math.floor(((c + 0.5) * (n / m) - 0.5) + 0.5)
        return min(max(v, 0), n - 1)
    return n * c // m


def resize_points(a, out_host, mode):
    in_host = list(reversed(a.shape))
    idx = []
    for d in reversed(range(len(in_host))):  # numpy axes: host dimension k-1 first
        n, m = in_host[d], out_host[d]
        idx.append([source_index(mode, n, m, c) for c in range(m)])
    return a[np.ix_(*idx)]


def resize_windows(a, out_host, mode):
    in_host = list(reversed(a.shape))
    k = len(in_host)
    out = np.zeros(tuple(reversed(out_host)), dtype=np.float32)
    for np_index in np.ndindex(*out.shape):
        host_c = list(reversed(np_index))
        box = []
        for d in reversed(range(k)):
            n, m, c = in_host[d], out_host[d], host_c[d]
            start = max(0, n * c // m)
            end = min(n, (m + n * (c + 1) - 1) // m)
            box.append(slice(start, end))
        # numpy axis 0 is host dimension k-1: Fortran order runs it fastest
        values = a[tuple(box)].ravel(order="F")
        if mode == MAX:
            acc = np.float32(-3.4028235e38)
            for v in values:
                acc = v if v > acc else acc
        elif mode == MIN:
            acc = np.float32(3.4028235e38)
            for v in values:
                acc = v if v < acc else acc
        else:
            acc = np.float32(0.0)
            for v in values:
                acc = np.float32(acc + v)
            acc = np.float32(acc / np.float32(len(values)))
        out[np_index] = acc
    return out


def resize(a, out_host, mode, antialias):
    in_host = list(reversed(a.shape))
    if out_host == in_host:
        return a.copy()
    if mode >= BILINEAR:
        return resize_filter(a, out_host, mode, antialias)
    if mode <= NEAREST_EXACT or all(o >= i for o, i in zip(out_host, in_host)):
        return resize_points(a, out_host, mode)
    return resize_windows(a, out_host, mode)


def pattern(args):
    w, h, c, w2, h2, mode, antialias = (int(a) for a in args)
    x = np.arange(w)[None, None, None, :]
    y = np.arange(h)[None, None, :, None]
    k = np.arange(c)[None, :, None, None]
    a = (((7 * x + 13 * y + 29 * k) % 256) / np.float32(255)).astype(np.float32)
    print("case pattern")
    emit_tensor("out", np.clip(resize(a, [w2, h2, c, 1], mode, bool(antialias)), 0.0, 1.0))


def main():
    if sys.argv[1] == "pattern":
        pattern(sys.argv[2:])
        return
    rng = np.random.default_rng(int(sys.argv[1]))
    for _ in range(12):
        rank = int(rng.integers(2, 4))
        in_host = [int(rng.integers(1, 11)) for _ in range(rank)]
        a = rng.uniform(0.0, 1.0, size=tuple(reversed(in_host))).astype(np.float32)
        for mode in range(8):
            for antialias in ((0, 1) if mode >= BILINEAR else (0,)):
                out_host = list(in_host)
                resized = 2 if mode >= BILINEAR else rank
                for d in range(resized):
                    out_host[d] = int(rng.integers(1, 17))
                print("case interp %d %d" % (mode, antialias))
                emit_tensor("in", a)
                emit_tensor("out", resize(a, out_host, mode, bool(antialias)))
    for _ in range(20):
        n, m = int(rng.integers(1, 40)), int(rng.integers(1, 40))
        mode = int(rng.integers(BILINEAR, LANCZOS + 1))
        antialias = int(rng.integers(0, 2))
        lists = contributors(n, m, mode, bool(antialias))
        words = ["case", "contrib", str(n), str(m), str(mode), str(antialias), str(len(lists))]
        for items in lists:
            words.append(str(len(items)))
            for i, w in items:
                words += [str(i), float.hex(w)]
        print(" ".join(words))


if __name__ == "__main__":
    main()
