#!/usr/bin/env python3
"""Reference of the diffusion engine's schedules and sampling passes, from
their definitions alone, in numpy float32 (each operation rounded as one
single-precision operation).

usage: engine_reference.py sigmas
  the 1000-entry sigma and log-sigma tables of the scaled-linear schedule
  (0.00085 to 0.012, betas the squares of a linear ramp of square roots) and
  of PixArt's linear one (0.0001 to 0.02); one case per schedule. The
  logarithm is the C library's logf (through ctypes).
"""
import ctypes
import ctypes.util
import sys

import numpy as np

from tensor_emit import emit_tensor

f32 = np.float32

# The C library's single-precision logarithm: numpy's may round differently.
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]


def alphas(kind):
    out = np.zeros(1000, dtype=f32)
    prod = f32(1.0)
    if kind == "pixart":
        lo, hi = f32(0.0001), f32(0.02)
        d = f32(hi - lo)
    else:
        lo = f32(np.sqrt(0.00085))
        d = f32(f32(np.sqrt(0.012)) - lo)
    for i in range(1000):
        frac = f32(f32(i) / f32(999))
        if kind == "pixart":
            beta = f32(f32(frac * d) + lo)
        else:
            r = f32(f32(frac * d) + lo)
            beta = f32(r * r)
        prod = f32(prod * f32(f32(1.0) - beta))
        out[i] = prod
    return out


def sigmas_case(kind):
    a = alphas(kind)
    s = np.sqrt(((f32(1.0) - a) / a).astype(f32)).astype(f32)
    print("case %s" % kind)
    emit_tensor("sigmas", s)
    emit_tensor("log_sigmas", np.array([_libm.logf(float(v)) for v in s], dtype=f32))


def main():
    if sys.argv[1] == "sigmas":
        sigmas_case("scaled_linear")
        sigmas_case("pixart")
    else:
        raise SystemExit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    main()
