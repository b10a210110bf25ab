#!/usr/bin/env python3
"""numpy reference of the LTX decoder's timestep shift and scale.

The table [channels, 2] (host extents, innermost first) plus the timestep
viewed the same way; shift is column 0, scale column 1, each as
[1, 1, 1, channels].

    ltx_vae_helpers_reference.py shift_scale <seed> <channels>

Records: "case <kind> <name>", then "tensor <label> <rank> <e0> .. <ek>
<float32 bits in hex>" with extents innermost first.
"""
import sys

import numpy as np

from tensor_emit import bit_words


def emit_tensor(label, a, shape):
    a = np.ascontiguousarray(a, dtype=np.float32)
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += bit_words(a.reshape(-1).view(np.uint32))
    print(" ".join(words))


def main(argv):
    if len(argv) != 3 or argv[0] != "shift_scale":
        sys.exit(__doc__)
    rng = np.random.default_rng(int(argv[1]))
    c = int(argv[2])
    # numpy (2, c): row k is part k
    table = rng.uniform(-1, 1, (2, c)).astype(np.float32)
    timestep = rng.uniform(-1, 1, (2, c)).astype(np.float32)
    s = table.astype(np.float64) + timestep.astype(np.float64)
    print("case shift_scale %d" % c)
    emit_tensor("table", table, [c, 2])
    emit_tensor("timestep", timestep.reshape(-1), [2 * c])
    emit_tensor("shift", s[0], [1, 1, 1, c])
    emit_tensor("scale", s[1], [1, 1, 1, c])


if __name__ == "__main__":
    main(sys.argv[1:])
