#!/usr/bin/env python3
"""numpy reference for the runner tests' toy model.

Reads the file the toy runner writes: int32 layers, dim, tokens, then per
layer the weight (dim x dim float32, the input index fastest) and the bias
(dim float32), then the input (tokens x dim float32, dim fastest). Computes
y = GELU(W x + b) layer after layer in float64, GELU in its erf form, and
prints one record in the format of the runtime's references:
  case toy <layers> <dim> <tokens>
  tensor out 2 <dim> <tokens> <float32 bits in hex, memory order>

usage: toy_runner_ref.py <file>
"""
import math
import struct
import sys

import numpy as np

from tensor_emit import bit_words


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    layers, dim, tokens = struct.unpack_from("<3i", data, 0)
    offset = 12
    floats = np.frombuffer(data, dtype="<f4", offset=offset).astype(np.float64)
    pos = 0
    params = []
    for _ in range(layers):
        w = floats[pos:pos + dim * dim].reshape(dim, dim)  # [out, in]
        pos += dim * dim
        b = floats[pos:pos + dim]
        pos += dim
        params.append((w, b))
    x = floats[pos:pos + dim * tokens].reshape(tokens, dim)
    erf = np.vectorize(math.erf)
    for w, b in params:
        h = x @ w.T + b
        x = 0.5 * h * (1.0 + erf(h / math.sqrt(2.0)))
    print("case toy %d %d %d" % (layers, dim, tokens))
    words = ["tensor", "out", "2", str(dim), str(tokens)]
    words += bit_words(x.astype(np.float32).reshape(-1).view(np.uint32))
    print(" ".join(words))


main()
