#!/usr/bin/env python3
"""Independent numpy reference of the image worker's f16 matrix product.

    f16_matmul_reference.py <input> <output>

The input holds three little-endian int32 (K, M, N), then M rows of K
float16 weights and N rows of K float32 activations. The output holds
2 * M * N little-endian float64 values: first the products of every weight
row with every activation row rounded to float16 (round to nearest even,
as numpy's astype does), result element (m, n) at n * M + m; then the same
products with the float32 activations as they are. Sums are taken in
float64, where the products of two halves, or of a half and a float, are
exact.
"""
import sys

import numpy as np


def main():
    src, dst = sys.argv[1], sys.argv[2]
    data = open(src, "rb").read()
    k, m, n = np.frombuffer(data, dtype="<i4", count=3)
    off = 12
    w = np.frombuffer(data, dtype="<f2", count=m * k, offset=off).reshape(m, k)
    off += 2 * m * k
    x = np.frombuffer(data, dtype="<f4", count=n * k, offset=off).reshape(n, k)
    w64 = w.astype(np.float64)
    rounded = x.astype(np.float16).astype(np.float64) @ w64.T  # [n, m]
    plain = x.astype(np.float64) @ w64.T
    out = np.concatenate([rounded.reshape(-1), plain.reshape(-1)]).astype("<f8")
    open(dst, "wb").write(out.tobytes())


if __name__ == "__main__":
    main()
