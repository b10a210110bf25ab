#!/usr/bin/env python3
"""Independent numpy reference of the int8 product with group rotation.

    int8_convrot_reference.py <input> <output>

The input holds cases one after another, each: five little-endian int32
(K, R, N, G, has_bias), then the activations float32 [R][K], the weights
int8 [N][K], the weight scales float32 [N] and, with has_bias, the bias
float32 [N].

The output holds, per case, the packed activations as uint8 [(P + S) * K]
(P = R rounded up to 4, S = ceil(4 R / K); rows R..P-1 zero, the R float32
row scales little-endian from byte K * P, the rest of the scale rows zero
here), then the product as float32 [R][N].

Every step is single precision, one operation at a time, as written: each
group of G values times 1 / sqrt(G), then the butterfly stages of span
e = 1, 4, 16, ... (u, v, w, z at t + l, t + e + l, t + 2e + l, t + 3e + l
become ((u + v) + w) - z, ((u + v) - w) + z, ((u - v) + w) + z and
((-u + v) + w) + z); the row scale is its largest magnitude / 127, each value
times 1 / scale rounded half to even (numpy's rint) and clipped to +-127;
the dot is an exact integer, and the output ((acc * row scale) * weight
scale) + bias. G = 0 is no rotation.
"""
import struct
import sys

import numpy as np

F = np.float32


def rotate(row, g):
    x = row.astype(np.float32).reshape(-1, g) * (F(1) / np.sqrt(F(g)))
    e = 1
    while 4 * e <= g:
        b = x.reshape(x.shape[0], g // (4 * e), 4, e)
        u, v, w, z = b[:, :, 0, :], b[:, :, 1, :], b[:, :, 2, :], b[:, :, 3, :]
        a0 = ((u + v) + w) - z
        a1 = ((u + v) - w) + z
        a2 = ((u - v) + w) + z
        a3 = ((-u + v) + w) + z
        x = np.stack([a0, a1, a2, a3], axis=2).reshape(x.shape[0], g)
        e *= 4
    return x.reshape(-1)


def quantize(row, g):
    x = rotate(row, g) if g > 0 else row.astype(np.float32)
    h = F(np.max(np.abs(x))) if x.size else F(0)
    scale = F(h / F(127))
    if scale == 0:
        return np.zeros(x.size, dtype=np.int8), scale
    inv = F(F(1) / scale)
    q = np.clip(np.rint(x * inv), -127, 127).astype(np.int8)
    return q, scale


def case(data, pos, out):
    k, r, n, g, has_bias = struct.unpack_from("<5i", data, pos)
    pos += 20
    x = np.frombuffer(data, dtype="<f4", count=r * k, offset=pos).reshape(r, k)
    pos += 4 * r * k
    w = np.frombuffer(data, dtype=np.int8, count=n * k, offset=pos).reshape(n, k)
    pos += n * k
    ws = np.frombuffer(data, dtype="<f4", count=n, offset=pos)
    pos += 4 * n
    bias = None
    if has_bias:
        bias = np.frombuffer(data, dtype="<f4", count=n, offset=pos)
        pos += 4 * n

    p = (r + 3) // 4 * 4
    s = (4 * r + k - 1) // k
    packed = np.zeros((p + s) * k, dtype=np.uint8)
    qs = np.zeros((r, k), dtype=np.int8)
    scales = np.zeros(r, dtype="<f4")
    for i in range(r):
        qs[i], scales[i] = quantize(x[i], g)
    packed[: r * k] = qs.reshape(-1).view(np.uint8)
    packed[k * p : k * p + 4 * r] = scales.view(np.uint8)

    acc = qs.astype(np.int64) @ w.astype(np.int64).T  # [r, n], exact
    y = acc.astype(np.float32) * scales[:, None]
    y = y * ws[None, :]
    if bias is not None:
        y = y + bias[None, :]
    out.append(packed.tobytes())
    out.append(y.astype("<f4").tobytes())
    return pos


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    out = []
    pos = 0
    while pos < len(data):
        pos = case(data, pos, out)
    with open(sys.argv[2], "wb") as f:
        f.write(b"".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
