#!/usr/bin/env python3
"""NF4 weights packed with numpy, and their values decoded by numpy, for the
NF4 decoding tests (nothing of the C++ is used).

    nf4_reference.py [--rows32] SEED WEIGHTS.safetensors EXPECTED.safetensors

--rows32 writes only weights of rank 2 and more whose rows are whole blocks
of 32 (storable as q8_0 or q4_0 by the package conversion).

WEIGHTS holds NF4 weights as the bitsandbytes library stores them: for a
weight W the packed codes W (U8, shape [ceil(n/2), 1], the even element in
the high nibble), W.absmax (U8 block-scale codes), W.nested_absmax (F32, one
per nested block), W.nested_quant_map (F32, 256), W.quant_map (F32, 16) and
W.quant_state.bitsandbytes__nf4 (U8, the JSON quant state). The codes, the
scale codes and both tables are random: arbitrary tables catch a decoder
that builds its own. EXPECTED holds, under each W, the F32 values:
scale[i] = nested_map[absmax[i]] * nested_absmax[i // nested_blocksize]
+ nested_offset, value[j] = quant_map[code[j]] * scale[j // blocksize], each
operation rounded to float32 on its own.
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

# (name, logical shape, blocksize, nested_blocksize, dtype of the quant state)
CASES = [
    ("proj.weight", [64, 96], 64, 256, "bfloat16"),
    ("odd.weight", [5, 13], 7, 3, "float16"),      # n odd, a partial last block
    ("tail.weight", [65], 64, 1, "float32"),        # 2 blocks for 65 elements
    ("wide.weight", [3, 4, 37], 16, 5, "bfloat16"),
]

ROWS32_CASES = [
    ("proj.weight", [64, 96], 64, 256, "bfloat16"),
    ("blk.0.weight", [2, 3, 64], 64, 2, "float16"),
]


def pack(codes):
    if len(codes) % 2:
        codes = np.append(codes, np.uint8(0))
    return ((codes[0::2] << 4) | codes[1::2]).astype(np.uint8)


def main(argv):
    cases = CASES
    if len(argv) == 5 and argv[1] == "--rows32":
        cases = ROWS32_CASES
        argv = argv[:1] + argv[2:]
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    rng = np.random.default_rng(int(argv[1]))
    weights, expected = [], []
    for name, shape, blocksize, nested, dtype in cases:
        n = int(np.prod(shape))
        codes = rng.integers(0, 16, n, dtype=np.uint8)
        blocks = -(-n // blocksize)
        absmax = rng.integers(0, 256, blocks, dtype=np.uint8)
        nested_absmax = rng.uniform(0.01, 3.0, -(-blocks // nested)).astype(np.float32)
        nested_map = rng.uniform(-1.0, 1.0, 256).astype(np.float32)
        quant_map = rng.uniform(-1.0, 1.0, 16).astype(np.float32)
        offset = np.float32(rng.uniform(-0.5, 0.5))
        product = nested_map[absmax] * nested_absmax[np.arange(blocks) // nested]
        scale = (product + offset).astype(np.float32)
        values = (quant_map[codes] * scale[np.arange(n) // blocksize]).astype(np.float32)
        state = json.dumps({"quant_type": "nf4", "dtype": dtype, "shape": shape, "blocksize": blocksize,
                            "nested_blocksize": nested, "nested_offset": float(offset)}).encode()
        packed = pack(codes)
        weights += [
            (name.encode(), b"U8", [len(packed), 1], packed.tobytes()),
            ((name + ".absmax").encode(), b"U8", [blocks], absmax.tobytes()),
            ((name + ".nested_absmax").encode(), b"F32", [len(nested_absmax)], nested_absmax.tobytes()),
            ((name + ".nested_quant_map").encode(), b"F32", [256], nested_map.tobytes()),
            ((name + ".quant_map").encode(), b"F32", [16], quant_map.tobytes()),
            ((name + ".quant_state.bitsandbytes__nf4").encode(), b"U8", [len(state)], state),
        ]
        expected.append((name.encode(), b"F32", shape, values.astype("<f4").tobytes()))
    safetensors_ref.write_file(argv[2], weights)
    safetensors_ref.write_file(argv[3], expected)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
