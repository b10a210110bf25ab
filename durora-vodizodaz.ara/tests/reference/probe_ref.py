#!/usr/bin/env python3
"""numpy reference of the capability probes' input fillers, written from
their description alone.

  f32: one 32-bit generator per graph, state 42, carried across the inputs
      in order: state = state * 1664525 + 1013904223 (mod 2^32), value =
      (state >> 8) * 2^-24 - 0.5 in float32.
  conv: the same values; an F16 input (the weight) is multiplied by
      1 / sqrt(in_channels * kernel_volume) in float32 and rounded to
      float16; an F32 input receives its value rounded to float16 and
      widened back.

usage: probe_ref.py f32 <n0> <n1> ...        element counts of F32 inputs
       probe_ref.py conv <ic> <kvol> <spec>... spec: f32:<n> or f16:<n>
Prints one line per input: "input <type> <n> <bits in hex...>" (float32
bits for f32, float16 bits for f16).
"""
import sys

import numpy as np

from tensor_emit import bit_words


def values(state, n):
    out = np.empty(n, dtype=np.float32)
    for i in range(n):
        state = (state * 1664525 + 1013904223) % (1 << 32)
        out[i] = np.float32(state >> 8) * np.float32(2.0 ** -24) - np.float32(0.5)
    return state, out


def main(argv):
    state = 42
    if argv[0] == "f32":
        for word in argv[1:]:
            state, v = values(state, int(word))
            print(" ".join(["input", "f32", word] + bit_words(v.view(np.uint32))))
        return
    ic, kvol = int(argv[1]), int(argv[2])
    scale = np.float32(1.0) / np.sqrt(np.float32(ic * kvol))
    for spec in argv[3:]:
        kind, n = spec.split(":")
        state, v = values(state, int(n))
        if kind == "f16":
            h = (v * scale).astype(np.float16)
            print(" ".join(["input", "f16", n] + ["%04x" % b for b in h.view(np.uint16)]))
        else:
            f = v.astype(np.float16).astype(np.float32)
            print(" ".join(["input", "f32", n] + bit_words(f.view(np.uint32))))


if __name__ == "__main__":
    main(sys.argv[1:])
