#!/usr/bin/env python3
"""Independent numpy reference of the fused rotary application.

    rope_apply_reference.py <input> <output>

The input holds cases one after another, each: six little-endian int32
(d, H, L, B, interleaved, angles), then x as float32 [B][L][H][d] (element
(i, h, l, b) of the tensor [d, H, L, B]), then the table: with angles
float32 [L][d/2] (theta[j, l]), else float32 [L][d/2][2][2] (pe[k, r, j, l]
at [l][j][r][k], m(k, r) the coefficient of input k in output r).

The output holds, per case, float64 [H*B][L][d]: element (i, l, h + H*b) of
the result [d, L, H*B]. Pairs are (2j, 2j+1) when interleaved, else
(j, j + d/2). With a matrix, interleaved pairs take the whole matrix and
split halves only c = m(0,0), s = m(0,1); angles give c = cos t, s = sin t
(float64 of the float32 angle, unreduced). Everything is computed in float64.
"""
import sys

import numpy as np


def rotate(x, tab, interleaved, angles):
    # x [B, L, H, d] float64; returns [B, H, L, d]
    d = x.shape[3]
    n = d // 2
    if interleaved:
        x0, x1 = x[..., 0::2], x[..., 1::2]
    else:
        x0, x1 = x[..., :n], x[..., n:]
    if angles:
        c = np.cos(tab)[None, :, None, :]
        s = np.sin(tab)[None, :, None, :]
        m00, m10, m01, m11 = c, -s, s, c
    else:
        m = tab[None, :, None, :, :, :]  # [1, L, 1, n, r, k]
        m00, m01 = m[..., 0, 0], m[..., 1, 0]
        m10, m11 = m[..., 0, 1], m[..., 1, 1]
        if not interleaved:
            m10, m11 = -m01, m00
    o0 = x0 * m00 + x1 * m10
    o1 = x0 * m01 + x1 * m11
    out = np.empty_like(x)
    if interleaved:
        out[..., 0::2], out[..., 1::2] = o0, o1
    else:
        out[..., :n], out[..., n:] = o0, o1
    return out.transpose(0, 2, 1, 3)


def main():
    data = open(sys.argv[1], "rb").read()
    off = 0
    outs = []
    while off < len(data):
        d, h, l, b, interleaved, angles = (int(v) for v in np.frombuffer(data, "<i4", 6, off))
        off += 24
        count = b * l * h * d
        x = np.frombuffer(data, "<f4", count, off).reshape(b, l, h, d).astype(np.float64)
        off += 4 * count
        tshape = (l, d // 2) if angles else (l, d // 2, 2, 2)
        tcount = int(np.prod(tshape))
        tab = np.frombuffer(data, "<f4", tcount, off).reshape(tshape).astype(np.float64)
        off += 4 * tcount
        outs.append(rotate(x, tab, interleaved, angles).reshape(-1))
    open(sys.argv[2], "wb").write(np.concatenate(outs).astype("<f8").tobytes())


if __name__ == "__main__":
    main()
