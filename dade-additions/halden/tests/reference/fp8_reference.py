#!/usr/bin/env python3
"""Independent numpy reference of the two 8-bit float element types.

Prints one line per byte value b = 0..255:

    b<SPACE>e4m3<SPACE>e5m2

with b as two hex digits and the float32 bit patterns of the decoded values
as eight hex digits each. With the argument "copies" each line goes on with
the decoded values stored as F16 and as BF16, four hex digits each:

    b e4m3 e5m2 e4m3_f16 e4m3_bf16 e5m2_f16 e5m2_bf16

F16 is numpy's float32-to-float16 conversion (nearest even; a NaN stays a
quiet NaN of its sign). BF16 keeps the top 16 bits of a NaN with bit 6 set,
and rounds any other value to nearest even from its float32 bits.

f8_e4m3 is decoded from its layout: sign bit 7, exponent bits 6..3 (bias 7),
mantissa bits 2..0, subnormals m * 2^-9, no infinity, and 0x7F / 0xFF the
quiet NaNs of their sign. f8_e5m2 is the high byte of an IEEE half, so numpy
converts (b << 8) as float16 to float32. numpy's conversion hands a
signalling half NaN over with its quiet bit still clear; an IEEE format
conversion delivers quiet NaNs, so the quiet bit is set on every NaN here.
"""
import sys

import numpy as np

QUIET = np.uint32(0x00400000)


def e4m3_bits():
    b = np.arange(256, dtype=np.uint32)
    sign = (b >> 7) & 1
    e = ((b >> 3) & 15).astype(np.int64)
    m = (b & 7).astype(np.float64)
    # every value is exact in float64 and in float32
    mag = np.where(e == 0, np.ldexp(m, -9), np.ldexp(1.0 + m / 8.0, e - 7))
    val = np.where(sign == 1, -mag, mag).astype(np.float32)
    bits = val.view(np.uint32).copy()
    nan = (b & 0x7F) == 0x7F
    bits[nan] = np.where(sign[nan] == 1, np.uint32(0xFFC00000), np.uint32(0x7FC00000))
    return bits


def e5m2_bits():
    halves = (np.arange(256, dtype=np.uint16) << 8).view(np.float16)
    bits = halves.astype(np.float32).view(np.uint32).copy()
    nan = np.isnan(halves)
    bits[nan] |= QUIET
    return bits


def f16_bits(bits):
    return bits.view(np.float32).astype(np.float16).view(np.uint16)


def bf16_bits(bits):
    u = bits.astype(np.uint64)
    rounded = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) & 0xFFFF
    nan = (u & 0x7FFFFFFF) > 0x7F800000
    return np.where(nan, (u >> 16) | 64, rounded).astype(np.uint16)


def main():
    a, b = e4m3_bits(), e5m2_bits()
    if len(sys.argv) > 1 and sys.argv[1] == "copies":
        wide = [f16_bits(a), bf16_bits(a), f16_bits(b), bf16_bits(b)]
        out = ["%02x %08x %08x %04x %04x %04x %04x" % ((i, a[i], b[i]) + tuple(w[i] for w in wide))
               for i in range(256)]
    else:
        out = ["%02x %08x %08x" % (i, a[i], b[i]) for i in range(256)]
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
