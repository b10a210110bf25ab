#!/usr/bin/env python3
"""A numpy reference of the token weighting of encoder output.

    token_weights_ref.py CASE.json

CASE.json is a list of cases {name, shape (innermost first), values,
weights}. Each token's column (dimension 1) is multiplied by its weight and
the whole tensor is then scaled back to its mean before weighting, unless a
mean is not finite or the weighted mean is zero. Computed in float64; for
each case it prints

    case weights <name>
    tensor y <rank> <dims innermost first> <float32 bits in hex...>
"""

import json
import sys

import numpy as np

from tensor_emit import bit_words


def weigh(shape, values, weights):
    x = np.array(values, dtype=np.float64).reshape(list(reversed(shape)))
    if len(shape) == 1:
        shape = [shape[0], 1]
        x = x.reshape(1, shape[0])
    w = np.array(weights, dtype=np.float64)
    before = x.mean()
    # token dimension: second innermost, the second last numpy axis
    y = x * w.reshape([len(weights), 1])
    after = y.mean()
    if np.isfinite(before) and np.isfinite(after) and after != 0.0:
        y = y * (before / after)
    return shape, y


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    for c in cases:
        shape, y = weigh(c["shape"], c["values"], c["weights"])
        y = y.astype(np.float32)
        print("case weights " + c["name"])
        words = ["tensor", "y", str(len(shape))] + [str(d) for d in shape]
        words += bit_words(y.reshape(-1).view(np.uint32))
        print(" ".join(words))


if __name__ == "__main__":
    main()
