#!/usr/bin/env python3
"""Tensors stored in parts, and what they are once joined (numpy).

A tensor too large for one stored record is stored as a base record under
its own name and parts named name.1, name.2, ..., joined along the last used
dimension of the runtime's extents, which is the first axis of a stored
(outermost-first) shape.

    tensor_parts_ref.py OUT_SAFETENSORS OUT_JOINED [DROP...]

writes a safetensors file with these seeded tensors, leaving out the names
in DROP:
    w, w.1, w.2   F32 shapes [4,6], [2,6], [3,6]    -> w  F32 [9,6]
    e, e.1        F16 shapes [3,5], [1,5]            -> e  F32 [4,5]
    v, v.1        F32 shapes [2,2,3], [1,2,3]        -> v  F32 [3,2,3]
    b             F32 shape [8]                      (one record)
and writes to OUT_JOINED, back to back, the joined w, e and v as
little-endian float32 (the f16 parts widened exactly).
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

PARTS = [
    ("w", "F32", [[4, 6], [2, 6], [3, 6]]),
    ("e", "F16", [[3, 5], [1, 5]]),
    ("v", "F32", [[2, 2, 3], [1, 2, 3]]),
]


def main(argv):
    out_st, out_joined = argv[1], argv[2]
    drop = set(argv[3:])
    rng = np.random.default_rng(72)
    entries = []
    joined = []
    for base, dtype, shapes in PARTS:
        np_type = np.float32 if dtype == "F32" else np.float16
        pieces = []
        for i, shape in enumerate(shapes):
            name = base if i == 0 else "%s.%d" % (base, i)
            data = rng.uniform(-2.0, 2.0, size=shape).astype(np_type)
            pieces.append(data)
            if name not in drop:
                entries.append((name.encode(), dtype.encode(), shape, data.astype("<" + data.dtype.str[1:]).tobytes()))
        joined.append(np.concatenate(pieces, axis=0).astype("<f4"))
    single = rng.uniform(-1.0, 1.0, size=[8]).astype("<f4")
    entries.append((b"b", b"F32", [8], single.tobytes()))
    safetensors_ref.write_file(out_st, entries)
    with open(out_joined, "wb") as f:
        for j in joined:
            f.write(j.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
