#!/usr/bin/env python3
"""numpy references of the quantisers' rounding and of the two-bit grids'
neighbour search, for the tensor library's quantiser tests.

    quants_search_ref.py rint FILE
        FILE holds little-endian float32 values; prints numpy's rint of each
        (round half to even) as an integer, one per line.

    quants_search_ref.py neighbours FILE
        FILE holds a grid and search cases (layout below); prints, for each
        case, the grid index of the point a brute-force search picks and its
        eight levels, one case per line: "index l0 l1 ... l7".

Case file, little-endian:
    u32 n_grid, u32 n_cases, u32 nwant
    n_grid x u64 grid points: byte i of a point is its value 1, 3 or 5 at
        position i
    n_cases x (u32 mode, u32 u, f32 scale, 8 x f32 xval, 8 x f32 w)

A case's candidates are the grid points nearest its packed level vector u
(level i = (u >> 2i) & 3, value 2 level + 1): every point whose squared
distance to it is one of the nwant smallest distances (mode 0), or the whole
grid (mode 1). Among them the search takes the point of least error
sum_i (w_i d_i) d_i, d_i = g_i scale - xval_i, evaluated in float32 one
operation at a time, positions added in order; the first of equal errors in
ascending order of (distance, index) wins.
"""

import struct
import sys

import numpy as np


def rint(path):
    x = np.fromfile(path, dtype="<f4")
    for v in np.rint(x).astype(np.int64):
        print(int(v))


def grid_values(grid):
    # (n, 8) int64 array of the points' byte values
    shifts = np.arange(8, dtype=np.uint64) * np.uint64(8)
    return ((grid[:, None] >> shifts[None, :]) & np.uint64(0xFF)).astype(np.int64)


def candidates(values, u, nwant, mode):
    n = values.shape[0]
    if mode == 1:
        return np.arange(n)
    p = np.array([2 * ((u >> (2 * i)) & 3) + 1 for i in range(8)], dtype=np.int64)
    d = ((values - p[None, :]) ** 2).sum(axis=1)
    order = np.lexsort((np.arange(n), d))
    kept = np.unique(d)[:nwant]
    return order[np.isin(d[order], kept)]


def neighbours(path):
    data = open(path, "rb").read()
    n_grid, n_cases, nwant = struct.unpack_from("<III", data, 0)
    off = 12
    grid = np.frombuffer(data, dtype="<u8", count=n_grid, offset=off)
    off += 8 * n_grid
    values = grid_values(grid)
    g32 = values.astype(np.float32)
    rec = struct.Struct("<II17f")
    for _ in range(n_cases):
        fields = rec.unpack_from(data, off)
        off += rec.size
        mode, u, scale = fields[0], fields[1], np.float32(fields[2])
        xval = np.array(fields[3:11], dtype=np.float32)
        w = np.array(fields[11:19], dtype=np.float32)
        cand = candidates(values, u, nwant, mode)
        err = np.zeros(len(cand), dtype=np.float32)
        for i in range(8):
            diff = g32[cand, i] * scale - xval[i]
            err = err + (w[i] * diff) * diff
        best = cand[int(np.argmin(err))]
        levels = (values[best] - 1) // 2
        print(int(best), " ".join(str(int(v)) for v in levels))


def main(argv):
    if len(argv) != 3 or argv[1] not in ("rint", "neighbours"):
        sys.stderr.write(__doc__)
        return 2
    with np.errstate(over="ignore", invalid="ignore"):
        (rint if argv[1] == "rint" else neighbours)(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
