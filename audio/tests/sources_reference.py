#!/usr/bin/env python3
"""f32 values of the float tensors of a safetensors file, by numpy alone.

    sources_reference.py SAFETENSORS_REF FILE

Reads FILE with the independent reader (SAFETENSORS_REF) and prints one
line per f32, f16 or bf16 tensor (any spelling, any case):
"name_hex<TAB>values as little-endian float32 hex"; f16 through numpy's
float16, bf16 placed bit by bit in the upper half of a float32.
"""

import importlib.util
import sys

import numpy as np


def main(argv):
    spec = importlib.util.spec_from_file_location("safetensors_ref", argv[1])
    ref = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(ref)
    _, _, tensors = ref.read_file(argv[2])
    for name, (dtype, dims, begin, end, data) in sorted(tensors.items()):
        kind = dtype.lower()
        if kind in ("f32", "float32"):
            values = np.frombuffer(data, dtype="<f4")
        elif kind in ("f16", "float16", "fp16"):
            values = np.frombuffer(data, dtype="<f2").astype("<f4")
        elif kind in ("bf16", "bfloat16"):
            values = (np.frombuffer(data, dtype="<u2").astype("<u4") << 16).view("<f4")
        else:
            continue
        print("%s\t%s" % (name.hex(), values.astype("<f4").tobytes().hex()))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
