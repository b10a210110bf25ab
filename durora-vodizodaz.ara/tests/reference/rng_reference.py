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

The Philox and Mersenne-Twister generators, from their definitions alone:

usage: rng_reference.py --kind philox|mt19937 --calls n1,n2,... <count> <seed>...
draws <count> values per seed by randn calls of the listed sizes in turn
(the last call cut to what is left) and prints them as above.

Philox 4x32-10 runs its rounds on numpy uint64 arrays (exact 32 x 32-bit
products); u and v are single-precision products and sums in numpy float32;
logf, sinf and sqrtf come from the C library through ctypes. The Mersenne
Twister is plain Python integers; its single-precision block path uses
numpy float32 for the uniforms and ctypes logf, cosf, sinf and sqrtf, its
double-precision pairs Python floats with the C library's log1p, sin and
cos through ctypes.
"""
import ctypes
import ctypes.util
import math
import struct
import sys

import numpy as np

from tensor_emit import bit_words

libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.logf.restype = ctypes.c_float
libm.logf.argtypes = [ctypes.c_float]
libm.sqrtf.restype = ctypes.c_float
libm.sqrtf.argtypes = [ctypes.c_float]
for _name in ("sinf", "cosf"):
    getattr(libm, _name).restype = ctypes.c_float
    getattr(libm, _name).argtypes = [ctypes.c_float]
for _name in ("log1p", "sin", "cos"):
    getattr(libm, _name).restype = ctypes.c_double
    getattr(libm, _name).argtypes = [ctypes.c_double]

M = 2147483647


FLOAT = struct.Struct("<f")  # (compiled once: a run rounds millions of values)
WORD = struct.Struct("<I")


def f32(x):
    return FLOAT.unpack(FLOAT.pack(x))[0]


def bits(x):
    return WORD.unpack(FLOAT.pack(x))[0]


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


# --- Philox 4x32-10 --------------------------------------------------------

PHILOX_M0 = 0xD2511F53
PHILOX_M1 = 0xCD9E8D57
PHILOX_W0 = 0x9E3779B9
PHILOX_W1 = 0xBB67AE85
MASK32 = 0xFFFFFFFF


def philox_rounds(c0, c1, c2, c3, k0, k1):
    """Ten rounds over uint64 arrays holding 32-bit words."""
    for r in range(10):
        p0 = c0 * np.uint64(PHILOX_M0)
        p1 = c2 * np.uint64(PHILOX_M1)
        c0, c1, c2, c3 = ((p1 >> np.uint64(32)) ^ c1 ^ np.uint64(k0),
                          p1 & np.uint64(MASK32),
                          (p0 >> np.uint64(32)) ^ c3 ^ np.uint64(k1),
                          p0 & np.uint64(MASK32))
        if r < 9:
            k0 = (k0 + PHILOX_W0) & MASK32
            k1 = (k1 + PHILOX_W1) & MASK32
    return c0, c1, c2, c3


class Philox:
    def __init__(self):
        self.seed = 0
        self.offset = 0

    def manual_seed(self, seed):
        self.seed = seed % 2 ** 64
        self.offset = 0

    def randn(self, n):
        idx = np.arange(n, dtype=np.uint64)
        c0 = np.full(n, self.offset, dtype=np.uint64)
        zero = np.zeros(n, dtype=np.uint64)
        w0, w1, _, _ = philox_rounds(c0, zero, idx, zero, self.seed & MASK32, self.seed >> 32)
        self.offset = (self.offset + 1) & MASK32
        inv = np.float32(2.0 ** -32)
        inv2pi = np.float32(6.2831855) * inv
        u = w0.astype(np.float32) * inv + inv * np.float32(0.5)
        v = w1.astype(np.float32) * inv2pi + inv2pi * np.float32(0.5)
        out = []
        for ui, vi in zip(u.tolist(), v.tolist()):
            s = libm.sqrtf(f32(libm.logf(ui) * -2.0))
            out.append(f32(libm.sinf(vi) * s))
        return out


# --- MT19937 ---------------------------------------------------------------


class MT19937:
    def __init__(self):
        self.manual_seed(0)

    def manual_seed(self, seed):
        s = seed & MASK32
        self.state = [s]
        for i in range(1, 624):
            p = self.state[-1]
            self.state.append((1812433253 * (p ^ (p >> 30)) + i) & MASK32)
        self.left = 1
        self.next = 0
        self.has_next = False
        self.next_normal = 0.0

    def word(self):
        self.left -= 1
        if self.left <= 0:
            st = self.state
            for i in range(624):
                y = (st[i] & 0x80000000) | (st[(i + 1) % 624] & 0x7FFFFFFF)
                st[i] = st[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.left = 624
            self.next = 0
        y = self.state[self.next]
        self.next += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & MASK32

    def normal_double(self):
        if self.has_next:
            self.has_next = False
            return self.next_normal
        a, b, c, d = self.word(), self.word(), self.word(), self.word()
        u1 = (((a & 0x1FFFFF) << 32) | b) * 2.0 ** -53
        u2 = (((c & 0x1FFFFF) << 32) | d) * 2.0 ** -53
        r = math.sqrt(libm.log1p(-u2) * -2.0)
        theta = u1 * 6.283185307179586
        self.next_normal = libm.sin(theta) * r
        self.has_next = True
        return libm.cos(theta) * r

    def uniforms(self, k):
        w = np.array([self.word() & 0xFFFFFF for _ in range(k)], dtype=np.uint32)
        return w.astype(np.float32) * np.float32(2.0 ** -24)

    @staticmethod
    def fill16(u):
        out = [0.0] * 16
        for j in range(8):
            u1 = f32(1.0 - float(u[j]))
            theta = f32(float(u[j + 8]) * float(np.float32(6.2831855)))
            r = libm.sqrtf(f32(libm.logf(u1) * -2.0))
            out[j] = f32(libm.cosf(theta) * r)
            out[j + 8] = f32(libm.sinf(theta) * r)
        return out

    def randn(self, n):
        if n < 16:
            return [f32(self.normal_double()) for _ in range(n)]
        u = self.uniforms(n)
        out = [0.0] * n
        for i in range(0, n - 15, 16):
            out[i:i + 16] = self.fill16(u[i:i + 16])
        if n % 16:
            out[n - 16:] = self.fill16(self.uniforms(16))
        return out


def philox_latent(seed, channels, h, w, sigma):
    """The initial latent (channels, h, w) of a seed: the Philox generator's
    normal values times the first sigma, single precision."""
    gen = Philox()
    gen.manual_seed(seed)
    noise = np.array(gen.randn(channels * h * w), dtype=np.float32).reshape(channels, h, w)
    return (noise * sigma).astype(np.float32)


def print_values(word, values):
    """16 words a line, cut from the one text of every word (a word and its
    space are 9 characters). numpy's cast to single precision is the C
    conversion bits() makes through the struct module."""
    print("seed %s" % word)
    text = "".join(bit_words(np.array(values, dtype=np.float64).astype(np.float32).view(np.uint32)))
    for i in range(0, len(values), 16):
        print(text[9 * i:9 * i + 143])


def main_generators(argv):
    kind = None
    calls = None
    rest = []
    i = 0
    while i < len(argv):
        if argv[i] == "--kind":
            kind = argv[i + 1]
            i += 2
        elif argv[i] == "--calls":
            calls = [int(c) for c in argv[i + 1].split(",")]
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    count = int(rest[0])
    for word in rest[1:]:
        gen = Philox() if kind == "philox" else MT19937()
        if word != "new":
            gen.manual_seed(int(word))
        values = []
        k = 0
        while len(values) < count:
            n = min(calls[k % len(calls)], count - len(values))
            values.extend(gen.randn(n))
            k += 1
        print_values(word, values)


def main():
    if "--kind" in sys.argv:
        main_generators(sys.argv[1:])
        return
    count = int(sys.argv[1])
    for word in sys.argv[2:]:
        state = 1 if word == "new" else seeded(int(word))
        print_values(word, randn(state, count))


if __name__ == "__main__":
    main()
