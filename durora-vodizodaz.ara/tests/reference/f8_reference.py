#!/usr/bin/env python3
"""Independent decoding of every 8-bit float code (OCP E4M3 and E5M2) to
IEEE half precision, from the layouts alone: each byte's value is computed
in float64 with numpy and rounded to float16 by numpy.

Prints one line per code: "code <byte> <e4m3 half bits> <e5m2 half bits>",
bits in hex, or "nan+" / "nan-" where the value is a NaN of that sign.
"""
import numpy as np


def e4m3_value(b):
    s = -1.0 if b & 0x80 else 1.0
    e = (b >> 3) & 0xF
    m = b & 0x7
    if e == 0xF and m == 0x7:
        return s * np.nan
    if e == 0:
        return s * np.ldexp(m / 8.0, -6)
    return s * np.ldexp(1.0 + m / 8.0, e - 7)


def e5m2_value(b):
    s = -1.0 if b & 0x80 else 1.0
    e = (b >> 2) & 0x1F
    m = b & 0x3
    if e == 0x1F:
        return s * (np.inf if m == 0 else np.nan)
    if e == 0:
        return s * np.ldexp(m / 4.0, -14)
    return s * np.ldexp(1.0 + m / 4.0, e - 15)


def half_bits(v, negative):
    if np.isnan(v):
        return "nan-" if negative else "nan+"
    h = np.array([v], dtype=np.float64).astype(np.float16)
    return "%04x" % int(h.view(np.uint16)[0])


def main():
    for b in range(256):
        neg = bool(b & 0x80)
        print("code %d %s %s" % (b, half_bits(e4m3_value(b), neg), half_bits(e5m2_value(b), neg)))


if __name__ == "__main__":
    main()
