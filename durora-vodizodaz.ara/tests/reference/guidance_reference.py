#!/usr/bin/env python3
"""numpy reference for the classifier-free and adaptive projected guiders.

Prints seeded random cases, one record per line:
  case cfg <u> <i> <g> <gi>
  case apg <u> <i> <g> <gi> <eta> <momentum> <threshold> <smoothing> <calls>
  tensor <label> <rank> <e0> ... <ek> <float32 bits in hex, memory order>
<u> and <i> are 1 when that pass is present. A cfg case carries c, u, i (as
present) and out; an apg case carries c<k>, u<k>, i<k> and out<k> for each
of its consecutive calls on one guider (the momentum carries over). The
shape may change between calls.

Every element-wise step is float32 in the guiders' operation order; the
adaptive guider's three reductions (squared norm, |c|^2, c.delta) are
float64 sums rounded to float32.

usage: guidance_reference.py <seed>
"""
import sys

import numpy as np

from tensor_emit import emit_tensor  # noqa: E402

F = np.float32


def sum64(a):
    """Sequential float64 sum rounded to float32."""
    a = np.asarray(a, dtype=np.float64).reshape(-1)
    if a.size == 0:
        return F(0.0)
    return F(np.add.accumulate(a)[-1])


def cfg(c, u, i, g, gi):
    g, gi = F(g), F(gi)
    if u is not None and i is not None:
        t1 = (u - i) * gi
        r = i + t1
        t2 = (c - u) * g
        return r + t2
    if u is not None:
        return u + (c - u) * g
    if i is not None:
        return i + (c - i) * g
    return c.copy()


class Apg:
    def __init__(self, g, gi, eta, momentum, threshold, smoothing):
        self.g, self.gi = F(g), F(gi)
        self.eta, self.momentum = F(eta), F(momentum)
        self.threshold, self.smoothing = F(threshold), F(smoothing)
        self.running = None

    def forward(self, c, u, i):
        g, gi = self.g, self.gi
        if u is None and i is None:
            return c.copy()
        if u is not None and i is not None and g != F(1):
            s = u * (gi - g) + i * (F(1) - gi)
            d = c + s / (g - F(1))
        elif u is not None and i is not None:
            d = u - i
        elif u is not None:
            d = c - u
        else:
            d = c - i
        if self.momentum != F(0) or np.isnan(self.momentum):
            if self.running is None or self.running.shape != d.shape:
                self.running = np.zeros_like(d)
            d = d + self.running * self.momentum
            self.running = d.copy()
        if self.threshold > F(0):
            s = sum64(d.astype(np.float64) ** 2)
            nu = F(np.sqrt(s)) * F(256) / F(np.sqrt(F(d.size)))
            f = F(1)
            if nu > F(0):
                x = F(self.threshold / nu)
                if self.smoothing <= F(0):
                    f = min(x, F(1))
                else:
                    sig = self.smoothing
                    f = F(x / F(F(F(x ** F(F(1) / sig)) + F(1)) ** sig))
            d = d * F(f)
        if self.eta != F(1) or np.isnan(self.eta):
            q = sum64(c.astype(np.float64) ** 2)
            if q != F(0):
                dq = sum64(c.astype(np.float64) * d.astype(np.float64))
                t = c * F(dq / q)
                t = t * F(self.eta - F(1))
                d = d + t
        if u is not None and g != F(1):
            return c + d * F(g - F(1))
        if u is not None and i is not None:
            return c + d * F(gi - F(1))
        if u is not None:
            return c.copy()
        return i + d * g


def rand(rng, shape):
    return rng.uniform(-2.0, 2.0, size=tuple(reversed(shape))).astype(np.float32)


def main():
    rng = np.random.default_rng(int(sys.argv[1]))
    shape = [7, 5, 3]
    rows = [(1, 1), (1, 0), (0, 1), (0, 0)]
    for (hu, hi) in rows:
        for g in (1.0, 4.5, -0.75):
            gi = 1.75
            c, u, i = rand(rng, shape), rand(rng, shape), rand(rng, shape)
            uu = u if hu else None
            ii = i if hi else None
            print("case cfg %d %d %r %r" % (hu, hi, g, gi))
            emit_tensor("c", c)
            if hu:
                emit_tensor("u", u)
            if hi:
                emit_tensor("i", i)
            emit_tensor("out", cfg(c, uu, ii, g, gi))

    settings = [
        (1.0, 0.0, 0.0, 0.0),    # plain: classifier-free up to rounding
        (1.0, 0.5, 0.0, 0.0),    # momentum
        (1.0, 0.0, 150.0, 0.0),  # norm limit, hard
        (1.0, 0.0, 150.0, 1.0),  # norm limit, smooth
        (1.0, 0.0, 5000.0, 0.5), # smooth limit with x > 1
        (0.3, 0.0, 0.0, 0.0),    # parallel re-weighting
        (0.0, -0.4, 120.0, 0.7), # everything at once
    ]
    for (hu, hi) in rows[:3]:
        for g in (1.0, 3.5):
            for (eta, mom, thr, sm) in settings:
                apg = Apg(g, 2.25, eta, mom, thr, sm)
                calls = 3
                print("case apg %d %d %r %r %r %r %r %r %d" % (hu, hi, g, 2.25, eta, mom, thr, sm, calls))
                for k in range(calls):
                    # the third call changes the latent's shape
                    s = shape if k < 2 else [4, 6, 2]
                    c, u, i = rand(rng, s), rand(rng, s), rand(rng, s)
                    uu = u if hu else None
                    ii = i if hi else None
                    emit_tensor("c%d" % k, c)
                    if hu:
                        emit_tensor("u%d" % k, u)
                    if hi:
                        emit_tensor("i%d" % k, i)
                    emit_tensor("out%d" % k, apg.forward(c, uu, ii))


if __name__ == "__main__":
    main()
