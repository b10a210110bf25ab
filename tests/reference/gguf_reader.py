#!/usr/bin/env python3
"""An independent GGUF reader in Python's standard library.

It reads the header, the key/value pairs and the tensor descriptions of GGUF
files and prints, for a list of files that together hold one model, the
tensor index: every tensor once (the first file that holds a name serves
it), with its element type, shape, file index and the absolute byte offset
of its data in that file.

    gguf_reader.py index FILE...   one line per tensor, sorted by name:
                                   name<TAB>type<TAB>ne0,ne1,..<TAB>file<TAB>offset
    gguf_reader.py kv FILE         one line per pair: key<TAB>type<TAB>value

    --types VARIANT before the command reads the element types of a worker's
    own build of the tensor library (VARIANT_TENSOR_TYPES below).

Value types and tensor element types are tables below; a new type is one
more row.
"""

import struct
import sys

# GGUF value types: id -> (name, struct format or None for the variable ones)
VALUE_TYPES = {
    0: ("u8", "<B"),
    1: ("i8", "<b"),
    2: ("u16", "<H"),
    3: ("i16", "<h"),
    4: ("u32", "<I"),
    5: ("i32", "<i"),
    6: ("f32", "<f"),
    7: ("bool", "<?"),
    8: ("str", None),
    9: ("arr", None),
    10: ("u64", "<Q"),
    11: ("i64", "<q"),
    12: ("f64", "<d"),
}

# Tensor element types: id -> (name, elements per block, bytes per block)
TENSOR_TYPES = {
    0: ("f32", 1, 4),
    1: ("f16", 1, 2),
    2: ("q4_0", 32, 18),
    3: ("q4_1", 32, 20),
    6: ("q5_0", 32, 22),
    7: ("q5_1", 32, 24),
    8: ("q8_0", 32, 34),
    9: ("q8_1", 32, 36),
    10: ("q2_K", 256, 84),
    11: ("q3_K", 256, 110),
    12: ("q4_K", 256, 144),
    13: ("q5_K", 256, 176),
    14: ("q6_K", 256, 210),
    15: ("q8_K", 256, 292),
    24: ("i8", 1, 1),
    25: ("i16", 1, 2),
    26: ("i32", 1, 4),
    27: ("i64", 1, 8),
    28: ("f64", 1, 8),
    30: ("bf16", 1, 2),
}

# A worker's own build may give ids their own meaning; such types may carry
# bytes after their elements (an in-band trailer) that the file stores too:
# id -> (name, elements per block, bytes per block, trailing bytes).
VARIANT_TENSOR_TYPES = {
    "pemrik": {
        42: ("i8_s", 1, 1, 32),
        43: ("i2_s", 128, 32, 32),
    },
    # the image worker's build: the two 8-bit float storage types
    "halden": {
        43: ("f8_e4m3", 1, 1, 0),
        44: ("f8_e5m2", 1, 1, 0),
    },
}

# Trailing bytes per tensor of a type id (only the variants' types have any).
TRAILING_BYTES = {}


def use_types(variant):
    if variant not in VARIANT_TENSOR_TYPES:
        raise GgufError("unknown type variant %s" % variant)
    for tid, (name, block, size, extra) in VARIANT_TENSOR_TYPES[variant].items():
        TENSOR_TYPES[tid] = (name, block, size)
        TRAILING_BYTES[tid] = extra


DEFAULT_ALIGNMENT = 32


class GgufError(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise GgufError("unexpected end of file at %d" % self.pos)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def string(self):
        n = self.unpack("<Q")
        return self.take(n).decode("utf-8")

    def value(self, vtype):
        if vtype not in VALUE_TYPES:
            raise GgufError("unknown value type %d" % vtype)
        name, fmt = VALUE_TYPES[vtype]
        if name == "str":
            return self.string()
        if name == "arr":
            etype = self.unpack("<I")
            n = self.unpack("<Q")
            return (etype, [self.value(etype) for _ in range(n)])
        return self.unpack(fmt)


def read_file(path):
    """Returns (pairs, tensors, data_offset, file_size); pairs are
    (key, type, value), tensors (name, type, shape, offset in the data
    section)."""
    with open(path, "rb") as f:
        data = f.read()
    r = Reader(data)
    if r.take(4) != b"GGUF":
        raise GgufError("%s: bad magic" % path)
    version = r.unpack("<I")
    if version not in (2, 3):
        raise GgufError("%s: unsupported version %d" % (path, version))
    n_tensors = r.unpack("<q")
    n_kv = r.unpack("<q")
    pairs = []
    alignment = DEFAULT_ALIGNMENT
    for _ in range(n_kv):
        key = r.string()
        vtype = r.unpack("<I")
        value = r.value(vtype)
        pairs.append((key, vtype, value))
        if key == "general.alignment" and vtype == 4:
            alignment = value
    tensors = []
    for _ in range(n_tensors):
        name = r.string()
        n_dims = r.unpack("<I")
        shape = [r.unpack("<q") for _ in range(n_dims)]
        ttype = r.unpack("<I")
        offset = r.unpack("<Q")
        tensors.append((name, ttype, shape, offset))
    data_offset = (r.pos + alignment - 1) // alignment * alignment
    return pairs, tensors, data_offset, len(data)


def tensor_nbytes(ttype, shape):
    if ttype not in TENSOR_TYPES:
        raise GgufError("unknown tensor type %d" % ttype)
    _, block, size = TENSOR_TYPES[ttype]
    n = 1
    for d in shape:
        n *= d
    return n // block * size + TRAILING_BYTES.get(ttype, 0)


def index(paths):
    entries = {}
    for file_idx, path in enumerate(paths):
        _, tensors, data_offset, file_size = read_file(path)
        for name, ttype, shape, offset in tensors:
            if name in entries:
                continue
            absolute = data_offset + offset
            if absolute + tensor_nbytes(ttype, shape) > file_size:
                raise GgufError("%s: tensor %s outside the file" % (path, name))
            entries[name] = (TENSOR_TYPES[ttype][0], shape, file_idx, absolute)
    lines = []
    for name in sorted(entries):
        tname, shape, file_idx, absolute = entries[name]
        lines.append("%s\t%s\t%s\t%d\t%d" % (name, tname, ",".join(str(d) for d in shape), file_idx, absolute))
    return lines


def main(argv):
    if len(argv) >= 3 and argv[1] == "--types":
        use_types(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) >= 3 and argv[1] == "index":
        print("\n".join(index(argv[2:])))
        return 0
    if len(argv) == 3 and argv[1] == "kv":
        pairs, _, _, _ = read_file(argv[2])
        for key, vtype, value in pairs:
            print("%s\t%s\t%r" % (key, VALUE_TYPES[vtype][0], value))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except GgufError as e:
        sys.stderr.write("gguf_reader: %s\n" % e)
        sys.exit(1)
