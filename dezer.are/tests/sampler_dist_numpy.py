"""Checks the dist sampler against a plain-loop reference driven by numpy's
Mersenne Twister: numpy's legacy RandomState(seed) seeds MT19937 from an
integer the standard way, and its bit generator hands out the raw 32-bit
stream. For each seed, 1,000 rows of equal logits (exact: the draw alone
decides) and 1,000 rows of random logits, both with one-candidate rows
mixed in, must select the same indices as the sampler.

Usage: sampler_dist_numpy.py PATH_TO_sampler_dist_rows
"""
import math
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

TWO32 = 4294967296.0
TWO_M64 = 2.0 ** -64


class Stream:
    def __init__(self, seed):
        self.bg = np.random.RandomState(seed)._bit_generator

    def canonical(self):
        a, b = (float(v) for v in self.bg.random_raw(2))
        return (a + b * TWO32) * TWO_M64


def reference(rows, seed):
    rng = Stream(seed)
    out = []
    for row in rows:
        if len(row) == 1:
            rng.canonical()
            out.append(0)
            continue
        mx = np.float32(max(row))
        ps = [np.float32(math.exp(float(np.float32(v) - mx))) for v in row]
        total = 0.0
        for p in ps:
            total += float(p)
        target = rng.canonical() * total
        running = 0.0
        sel = len(row) - 1
        for i, p in enumerate(ps):
            running += float(p)
            if running >= target:
                sel = i
                break
        out.append(sel)
    return out


def make_rows(kind, seed):
    g = np.random.default_rng(seed + 17)
    rows = []
    for _ in range(1000):
        n = 1 if g.integers(0, 10) == 0 else int(g.integers(2, 65))
        # some rows long enough to span several blocks of the sampler's
        # running totals, with a tail that is not a whole block
        if g.integers(0, 20) == 0:
            n = int(g.integers(257, 3000))
        if kind == "equal":
            rows.append([np.float32(0.5)] * n)
        else:
            row = (g.standard_normal(n) * 3).astype(np.float32)
            # removed candidates, as a filter leaves them
            row[g.random(n) < 0.1] = -np.inf
            if not np.isfinite(row).any():
                row[0] = np.float32(0.0)
            rows.append(list(row))
    return rows


def run(tool, rows, seed):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        for row in rows:
            f.write(struct.pack("<I", len(row)))
            f.write(np.asarray(row, dtype="<f4").tobytes())
        path = f.name
    try:
        res = subprocess.run([tool, str(seed), path], check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    return [int(line) for line in res.stdout.split()]


def main():
    tool = sys.argv[1]
    failures = 0
    for seed in (0, 5, 4294967294):
        for kind in ("equal", "random"):
            rows = make_rows(kind, seed)
            got = run(tool, rows, seed)
            want = reference(rows, seed)
            if got != want:
                bad = next(i for i, (g, w) in enumerate(zip(got, want)) if g != w) if len(got) == len(want) else -1
                print(f"seed {seed} {kind}: first difference at step {bad} ({len(got)} vs {len(want)} results)")
                failures += 1
            else:
                print(f"seed {seed} {kind}: {len(got)} steps agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
