#!/usr/bin/env python3
"""Reference of the default random generator, from its definition alone.

The state steps as x <- 48271 * x mod (2^31 - 1) (plain Python integers);
each draw becomes u = (float32(x - 1) * 2^-31 * 2) - 1 in single precision,
pairs are rejected while s = u1^2 + u2^2 is above 1 or 0, and
F = sqrtf(-2 * logf(s) / s) uses the C library's logf and sqrtf through
ctypes; every other single-precision step rounds a double result (exact for
one +, -, * or / of two floats).

usage: rng_reference.py <count> <seed>...   (seed "new" = a fresh generator)
Prints per seed a line "seed <seed>" and then the values' float32 bits in
hex, 16 to a line.
"""
import ctypes
import ctypes.util
import struct
import sys

libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.logf.restype = ctypes.c_float
libm.logf.argtypes = [ctypes.c_float]
libm.sqrtf.restype = ctypes.c_float
libm.sqrtf.argtypes = [ctypes.c_float]

M = 2147483647


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def seeded(seed):
    s = (seed % 2 ** 32) % M
    return s if s != 0 else 1


def randn(state, n):
    out = []
    while len(out) < n:
        while True:
            state = (48271 * state) % M
            x1 = state
            state = (48271 * state) % M
            x2 = state
            c1 = f32(f32(float(x1 - 1)) * 2.0 ** -31)
            c2 = f32(f32(float(x2 - 1)) * 2.0 ** -31)
            u1 = f32(f32(c1 + c1) - 1.0)
            u2 = f32(f32(c2 + c2) - 1.0)
            s = f32(f32(u1 * u1) + f32(u2 * u2))
            if not (s > 1.0 or s == 0.0):
                break
        ln = libm.logf(s)
        q = f32(f32(-2.0 * ln) / s)
        big_f = libm.sqrtf(q)
        out.append(f32(u1 * big_f))
        if len(out) < n:
            out.append(f32(u2 * big_f))
    return out


def main():
    count = int(sys.argv[1])
    for word in sys.argv[2:]:
        state = 1 if word == "new" else seeded(int(word))
        values = randn(state, count)
        print("seed %s" % word)
        for i in range(0, len(values), 16):
            print(" ".join("%08x" % bits(v) for v in values[i:i + 16]))


if __name__ == "__main__":
    main()
