#!/usr/bin/env python3
"""An independent safetensors reader and writer (standard library and numpy).

A file is an unsigned 64-bit little-endian header length N, N bytes of JSON
header, then the data section. The header maps tensor names to
{"dtype", "shape", "data_offsets"} (offsets from the start of the data
section) and may hold "__metadata__", an object of strings.

    safetensors_ref.py write MANIFEST OUT   write the entries of MANIFEST
        compactly, in manifest order, no metadata, padded with spaces to a
        multiple of 8; one manifest line per tensor:
        name_hex<TAB>dtype_hex<TAB>d0,d1,..<TAB>data_hex
    safetensors_ref.py dump FILE            print the index and the data
    safetensors_ref.py gen SEED OUT         write a varied file (metadata,
        every dtype, scalar and zero-size shapes, escaped unsorted names,
        padding) and print its dump

Dump lines, sorted: "offset<TAB>N+8", "meta<TAB>key_hex<TAB>value_hex",
"tensor<TAB>name_hex<TAB>dtype<TAB>d0,d1,..<TAB>begin<TAB>end<TAB>data_hex".
Names travel as hex so that any byte survives the trip.
"""

import json
import random
import struct
import sys

import numpy as np

# dtype spellings a weight file may carry -> (elements per block, bytes per block)
DTYPES = {
    "F32": (1, 4), "float32": (1, 4),
    "F16": (1, 2), "float16": (1, 2), "FP16": (1, 2),
    "BF16": (1, 2), "bfloat16": (1, 2),
    "I8": (1, 1), "int8": (1, 1), "BOOL": (1, 1), "boolean": (1, 1),
    "I16": (1, 2), "int16": (1, 2),
    "I32": (1, 4), "int32": (1, 4),
    "I64": (1, 8), "int64": (1, 8),
    "Q4_0": (32, 18), "Q4_1": (32, 20), "Q5_0": (32, 22), "Q5_1": (32, 24),
    "Q8_0": (32, 34),
    "Q2_K": (256, 84), "Q3_K": (256, 110), "Q4_K": (256, 144),
    "Q5_K": (256, 176), "Q6_K": (256, 210),
    "NVFP4": (64, 36),
}


def escape(raw):
    """The writer's escaping of a name or dtype (bytes in, bytes out)."""
    short = {0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f",
             0x0D: b"\\r", 0x22: b'\\"', 0x5C: b"\\\\"}
    out = bytearray(b'"')
    for c in raw:
        if c in short:
            out += short[c]
        elif c < 0x20:
            out += b"\\u00%02x" % c
        else:
            out.append(c)
    out += b'"'
    return bytes(out)


def write_file(path, entries):
    """entries: list of (name bytes, dtype bytes, dims, data bytes)."""
    parts = []
    offset = 0
    for name, dtype, dims, data in entries:
        shape = b"[" + b",".join(b"%d" % d for d in dims) + b"]"
        offsets = b"[%d,%d]" % (offset, offset + len(data))
        offset += len(data)
        parts.append(escape(name) + b':{"dtype":' + escape(dtype) +
                     b',"shape":' + shape + b',"data_offsets":' + offsets + b"}")
    header = b"{" + b",".join(parts) + b"}"
    header += b" " * ((8 - len(header) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(header)))
        f.write(header)
        for entry in entries:
            f.write(entry[3])


def read_file(path):
    """Returns (data offset, metadata, {name bytes: (dtype, dims, begin, end, data)})."""
    with open(path, "rb") as f:
        blob = f.read()
    (n,) = struct.unpack_from("<Q", blob, 0)
    header = json.loads(blob[8:8 + n].decode("utf-8", "surrogateescape"))
    data = blob[8 + n:]
    meta = {}
    tensors = {}
    for key, value in header.items():
        raw_key = key.encode("utf-8", "surrogateescape")
        if key == "__metadata__":
            meta = {k.encode("utf-8", "surrogateescape"): v.encode("utf-8", "surrogateescape")
                    for k, v in value.items()}
            continue
        begin, end = value["data_offsets"]
        tensors[raw_key] = (value["dtype"], list(value["shape"]), begin, end, data[begin:end])
    return 8 + n, meta, tensors


def dump_lines(offset, meta, tensors):
    lines = ["offset\t%d" % offset]
    for k, v in meta.items():
        lines.append("meta\t%s\t%s" % (k.hex(), v.hex()))
    for name, (dtype, dims, begin, end, data) in tensors.items():
        lines.append("tensor\t%s\t%s\t%s\t%d\t%d\t%s" % (
            name.hex(), dtype, ",".join(str(d) for d in dims), begin, end, data.hex()))
    return sorted(lines)


def tensor_bytes(rng, dtype, dims):
    count = int(np.prod(dims)) if dims else 1
    block, size = DTYPES[dtype]
    kind = dtype.lower()
    if kind in ("f32", "float32"):
        return rng.standard_normal(count).astype("<f4").tobytes()
    if kind in ("f16", "float16", "fp16"):
        return rng.standard_normal(count).astype("<f2").tobytes()
    if kind in ("bf16", "bfloat16"):
        bits = rng.standard_normal(count).astype("<f4").view("<u4")
        return (bits >> 16).astype("<u2").tobytes()
    if kind in ("bool", "boolean"):
        return rng.integers(0, 2, count).astype("u1").tobytes()
    if kind in ("i8", "int8", "i16", "int16", "i32", "int32", "i64", "int64"):
        width = {"8": "<i1", "16": "<i2", "32": "<i4", "64": "<i8"}[kind.lstrip("int").lstrip("i")]
        info = np.iinfo(width)
        return rng.integers(info.min, info.max, count, dtype=width, endpoint=True).tobytes()
    # quantised: whole blocks of arbitrary bytes along the last dim
    rows = count // dims[-1]
    return rng.integers(0, 256, rows * (dims[-1] // block) * size, dtype="u1").tobytes()


def generate(seed, path):
    rng = np.random.default_rng(seed)
    pick = random.Random(seed)
    names = ["zeta.weight", "alpha", 'quote"name', "back\\slash", "caf\u00e9.bias",
             "\u6f22\u5b57", "a/b.c", "unsorted.9", "unsorted.10", "x"]
    entries = {}
    for i, dtype in enumerate(sorted(DTYPES)):
        block = DTYPES[dtype][0]
        if block > 1:
            dims = [pick.randint(1, 3), block * pick.randint(1, 2)]
        else:
            dims = [pick.randint(1, 4) for _ in range(pick.randint(1, 3))]
        name = "%s.%d.%s" % (pick.choice(names), i, dtype)
        entries[name] = (dtype, dims)
    entries["scalar"] = ("F32", [])
    entries["empty.rows"] = ("F16", [0, 3])
    entries["empty.all"] = ("I64", [0])
    order = list(entries)
    pick.shuffle(order)

    header = {}
    meta = {"format": "pt", "note": 'with "quotes" and \\ \u00fc'}
    if pick.random() < 0.5:
        header["__metadata__"] = meta
    blobs = []
    offset = 0
    for name in order:
        dtype, dims = entries[name]
        data = tensor_bytes(rng, dtype, dims)
        header[name] = {"dtype": dtype, "shape": dims, "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    if "__metadata__" not in header:
        header["__metadata__"] = meta
    separators = pick.choice([(",", ":"), (", ", ": ")])
    # non-ASCII stays raw: readers that take a backslash as "the next byte
    # literally" (the engine's) do not decode \u escapes
    text = json.dumps(header, ensure_ascii=False, separators=separators).encode("utf-8")
    text += b" " * pick.randint(0, 15)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for data in blobs:
            f.write(data)


def read_manifest(path):
    entries = []
    with open(path, "r", encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, dtype, dims, data = line.split("\t")
            entries.append((bytes.fromhex(name), bytes.fromhex(dtype),
                            [int(d) for d in dims.split(",")] if dims else [], bytes.fromhex(data)))
    return entries


def main(argv):
    if len(argv) == 4 and argv[1] == "write":
        write_file(argv[3], read_manifest(argv[2]))
    elif len(argv) == 3 and argv[1] == "dump":
        print("\n".join(dump_lines(*read_file(argv[2]))))
    elif len(argv) == 4 and argv[1] == "gen":
        generate(int(argv[2]), argv[3])
        print("\n".join(dump_lines(*read_file(argv[3]))))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
