#!/usr/bin/env python3
"""numpy reference for the Spectrum forecaster's fit.

For seeded random histories prints one case per line group:
  case weights <m> <lam> <query step> <condition number of G>
  tensor times 1 <H> <float32 bits...>     the history's time coordinates
  tensor weights 1 <H> <float32 bits...>   c = X (X^T X + lam I)^-1 phi
  tensor history 2 <N> <H> <bits...>       H flattened outputs, oldest first
  tensor forecast 1 <N> <bits...>          p*w + ((last-prev)*0.5+last)*(1-w)
  case blend <w>                           (the w of the forecast above)

The solve is numpy's float64 linear solve of the normal equations, the
blend float64 as well, so the forecaster's float32 Cholesky path is checked
against an independent computation. Time of step s: 2s/50 - 1 in float32.

usage: spectrum_reference.py <seed>
"""
import sys

import numpy as np

from tensor_emit import emit_tensor  # noqa: E402


def time_of(s):
    h = np.float32(s) / np.float32(50)
    return np.float32(h + h - np.float32(1))


def chebyshev(t, K):
    row = np.zeros(K)
    row[0] = 1.0
    if K > 1:
        row[1] = t
    for k in range(2, K):
        row[k] = 2.0 * t * row[k - 1] - row[k - 2]
    return row


def main():
    rng = np.random.default_rng(int(sys.argv[1]))
    settings = [(0, 0.0), (1, 0.0), (0, 1.0), (1, 0.5), (2, 1.0), (3, 1.0), (3, 2.0), (4, 0.5), (5, 1.0)]
    for (m, lam) in settings:
        for _ in range(3):
            K = m + 1
            H = int(rng.integers(2, 7))
            first = int(rng.integers(0, 30))
            steps = list(range(first, first + H))
            query = first + H + int(rng.integers(0, 3))
            times = np.array([time_of(s) for s in steps], dtype=np.float32)
            X = np.array([chebyshev(float(t), K) for t in times])
            G = X.T @ X + lam * np.eye(K)
            phi = chebyshev(float(time_of(query)), K)
            a = np.linalg.solve(G, phi)
            c = X @ a
            N = 11
            hist = rng.uniform(-1.5, 1.5, size=(H, N)).astype(np.float32)
            w = float(rng.choice([0.0, 0.4, 1.0]))
            p = c @ hist.astype(np.float64)
            last = hist[-1].astype(np.float64)
            prev = hist[-2].astype(np.float64)
            forecast = p * w + ((last - prev) * 0.5 + last) * (1.0 - w)
            print("case weights %d %r %d %r" % (m, lam, query, float(np.linalg.cond(G))))
            emit_tensor("times", times)
            emit_tensor("weights", c)
            emit_tensor("history", hist)
            emit_tensor("forecast", forecast)
            print("case blend %r" % w)


if __name__ == "__main__":
    main()
