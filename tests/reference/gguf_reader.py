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
    gguf_reader.py tensors FILE    one line per tensor in the file's order:
                                   name<TAB>type<TAB>ne0,ne1,..
    gguf_reader.py cases DIR       write the weight-catalogue cases (files
                                   the tensor library's writer does not
                                   make: 5-D tensors, odd alignments,
                                   nested arrays, 8-bit float types, cut
                                   and corrupt headers) into DIR with
                                   DIR/manifest.json naming each file and
                                   what a catalogue reader must give for it

    gguf_reader.py package FILE    check an audio GGUF package (the
                                   "pemrik." keys, their order and types,
                                   names and aliases, exact shapes, the
                                   embedded files' offsets, alignment,
                                   consecutive offsets, zero gaps, nothing
                                   after the last tensor) and print
                                   key<TAB>KEY in order, then
                                   tensor<TAB>name<TAB>type<TAB>d0,d1,..
                                   <TAB>absolute offset<TAB>size (logical
                                   names and dims, outermost first), then
                                   sidecar<TAB>name<TAB>size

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
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise GgufError("unexpected end of file at %d" % self.pos)
        (out,) = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return out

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
            if VALUE_TYPES.get(etype, (None, None))[1] is not None:
                # numbers in one read (a vocabulary's scores and types);
                # a short file ends where the first missing element starts
                size = struct.calcsize(VALUE_TYPES[etype][1])
                whole = (len(self.data) - self.pos) // size
                if n > whole:
                    self.pos += whole * size
                    raise GgufError("unexpected end of file at %d" % self.pos)
                out = list(struct.unpack_from("<%d%s" % (n, VALUE_TYPES[etype][1][1:]), self.data, self.pos))
                self.pos += n * size
                return (etype, out)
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


# The package keys in the order they are written: (key, value type, array
# element type or None, always written).
PACKAGE_KEYS = [
    ("general.architecture", 8, None, True),
    ("general.name", 8, None, True),
    ("pemrik.tensor_name_format", 8, None, True),
    ("pemrik.source_format", 8, None, True),
    ("pemrik.weight_type", 8, None, True),
    ("pemrik.bnb_nf4_type", 8, None, False),
    ("pemrik.model_spec.version", 4, None, False),
    ("pemrik.model_spec.family", 8, None, False),
    ("pemrik.model_spec.json", 8, None, False),
    ("pemrik.tensor_sources.names", 9, 8, True),
    ("pemrik.tensor_sources.paths", 9, 8, True),
    ("pemrik.embedded_files.names", 9, 8, False),
    ("pemrik.embedded_files.offsets", 9, 10, False),
    ("pemrik.embedded_files.data", 9, 0, False),
    ("pemrik.tensor_names", 9, 8, True),
    ("pemrik.tensor_ranks", 9, 5, True),
    ("pemrik.tensor_shapes", 9, 11, True),
]

# Groups written all together or not at all.
PACKAGE_GROUPS = [
    ("pemrik.model_spec.version", "pemrik.model_spec.family", "pemrik.model_spec.json"),
    ("pemrik.embedded_files.names", "pemrik.embedded_files.offsets", "pemrik.embedded_files.data"),
]


def check_package(path):
    """The package's lines (see the usage); GgufError at the first fault."""
    with open(path, "rb") as f:
        data = f.read()
    if struct.unpack_from("<I", data, 4)[0] != 3:
        raise GgufError("%s: a package is GGUF version 3" % path)
    pairs, tensors, data_offset, file_size = read_file(path)
    kv = {}
    order = [k for k, _, _, _ in PACKAGE_KEYS]
    last = -1
    for key, vtype, value in pairs:
        if key not in order:
            raise GgufError("%s: unexpected key %s" % (path, key))
        at = order.index(key)
        if at <= last:
            raise GgufError("%s: key %s out of order" % (path, key))
        last = at
        _, want, element, _ = PACKAGE_KEYS[at]
        if vtype != want or (element is not None and value[0] != element):
            raise GgufError("%s: key %s has the wrong type" % (path, key))
        kv[key] = value[1] if element is not None else value
    for key, _, _, always in PACKAGE_KEYS:
        if always and key not in kv:
            raise GgufError("%s: key %s is missing" % (path, key))
    for group in PACKAGE_GROUPS:
        if len({k in kv for k in group}) != 1:
            raise GgufError("%s: keys %s are not written together" % (path, ", ".join(group)))
    if kv["general.architecture"] != "pemrik" or kv["pemrik.tensor_name_format"] != "native":
        raise GgufError("%s: not a pemrik package" % path)
    if kv.get("pemrik.model_spec.version", 1) != 1:
        raise GgufError("%s: model spec version is not 1" % path)
    if len(kv["pemrik.tensor_sources.names"]) != len(kv["pemrik.tensor_sources.paths"]):
        raise GgufError("%s: source names and paths differ in count" % path)

    names, ranks, dims = kv["pemrik.tensor_names"], kv["pemrik.tensor_ranks"], kv["pemrik.tensor_shapes"]
    if len(names) != len(tensors) or len(ranks) != len(tensors):
        raise GgufError("%s: tensor names or ranks do not match the tensor count" % path)
    if len(set(names)) != len(names):
        raise GgufError("%s: duplicate logical tensor name" % path)
    if any(r < 0 or r > 4 for r in ranks) or sum(ranks) != len(dims):
        raise GgufError("%s: tensor ranks do not match the shapes" % path)
    if data_offset % DEFAULT_ALIGNMENT:
        raise GgufError("%s: data section not aligned" % path)
    lines = ["key\t%s" % key for key, _, _ in pairs]
    cursor = 0
    given = set()
    expected_offset = 0
    end = data_offset
    for i, (gguf_name, ttype, ne, offset) in enumerate(tensors):
        name = names[i]
        shape = dims[cursor:cursor + ranks[i]]
        cursor += ranks[i]
        alias = gguf_name != name
        want_alias = len(name.encode("utf-8")) > 63 or name in given
        if alias != want_alias or (alias and gguf_name != "_pemrik.%d" % i):
            raise GgufError("%s: tensor %d is named %s for %s" % (path, i, gguf_name, name))
        given.add(gguf_name)
        # the library's dims drop outer dims of 1 that the exact shape keeps
        pad = lambda d: list(d) + [1] * (4 - len(d))  # noqa: E731
        if len(ne) > max(len(shape), 1) or pad(ne) != pad(list(reversed(shape))):
            raise GgufError("%s: tensor %s has dims %s, its exact shape %s" % (path, name, ne, shape))
        if offset != expected_offset or offset % DEFAULT_ALIGNMENT:
            raise GgufError("%s: tensor %s at offset %d, expected %d" % (path, name, offset, expected_offset))
        size = tensor_nbytes(ttype, ne)
        gap = data[end:data_offset + offset]
        if gap.strip(b"\0"):
            raise GgufError("%s: the gap before tensor %s is not zero bytes" % (path, name))
        end = data_offset + offset + size
        expected_offset = offset + (size + DEFAULT_ALIGNMENT - 1) // DEFAULT_ALIGNMENT * DEFAULT_ALIGNMENT
        lines.append("tensor\t%s\t%s\t%s\t%d\t%d" % (name, TENSOR_TYPES[ttype][0],
                                                      ",".join(str(d) for d in shape), data_offset + offset, size))
    if end != file_size:
        raise GgufError("%s: %d bytes after the last tensor" % (path, file_size - end))

    if "pemrik.embedded_files.names" in kv:
        files = kv["pemrik.embedded_files.names"]
        offsets = kv["pemrik.embedded_files.offsets"]
        blob = kv["pemrik.embedded_files.data"]
        if len(offsets) != len(files) + 1 or offsets[0] != 0 or offsets[-1] != len(blob):
            raise GgufError("%s: embedded file offsets do not cover the data" % path)
        for i, name in enumerate(files):
            if offsets[i + 1] < offsets[i]:
                raise GgufError("%s: embedded file offsets decrease at %s" % (path, name))
            lines.append("sidecar\t%s\t%d" % (name, offsets[i + 1] - offsets[i]))
    return lines


def encode_value(vtype, value):
    """GGUF bytes of one value; arrays are (element type, [values]) and may
    nest."""
    if vtype == 8:
        raw = value.encode("utf-8") if isinstance(value, str) else value
        return struct.pack("<Q", len(raw)) + raw
    if vtype == 9:
        etype, items = value
        return struct.pack("<IQ", etype, len(items)) + b"".join(encode_value(etype, v) for v in items)
    return struct.pack(VALUE_TYPES[vtype][1], value)


def write_gguf(path, kvs, tensors, alignment=DEFAULT_ALIGNMENT, version=3):
    """Writes a GGUF file. kvs: (key, value type, value); tensors: (name,
    type id, dims innermost first, data byte count[, data bytes]); without
    data bytes a tensor gets a fixed pattern. The data section starts
    at the next multiple of `alignment` (the alignment a reader must use),
    each tensor padded to it. Returns (absolute data offsets, positions of
    the first tensor info's fields: name length, name, n_dims, dims, type,
    offset)."""
    out = bytearray(b"GGUF")
    out += struct.pack("<IQQ", version, len(tensors), len(kvs))
    for key, vtype, value in kvs:
        raw = key.encode("utf-8")
        out += struct.pack("<Q", len(raw)) + raw + struct.pack("<I", vtype) + encode_value(vtype, value)
    fields = None
    rel = []
    offset = 0
    for name, ttype, dims, nbytes in (t[:4] for t in tensors):
        raw = name.encode("utf-8")
        pos = {"name_length": len(out)}
        out += struct.pack("<Q", len(raw))
        pos["name"] = len(out)
        out += raw
        pos["n_dims"] = len(out)
        out += struct.pack("<I", len(dims))
        pos["dims"] = len(out)
        out += b"".join(struct.pack("<Q", d) for d in dims)
        pos["type"] = len(out)
        out += struct.pack("<I", ttype)
        pos["offset"] = len(out)
        out += struct.pack("<Q", offset)
        fields = fields or pos
        rel.append(offset)
        offset += (nbytes + alignment - 1) // alignment * alignment
    data_offset = (len(out) + alignment - 1) // alignment * alignment
    out += b"\0" * (data_offset - len(out))
    for i, t in enumerate(tensors):
        nbytes = t[3]
        out += t[4] if len(t) > 4 else bytes((i * 31 + k) & 0xFF for k in range(nbytes))
        out += b"\0" * ((-nbytes) % alignment)
    with open(path, "wb") as f:
        f.write(out)
    return [data_offset + r for r in rel], fields


# Type ids and byte sizes the cases use; ids outside the tensor library's
# table are written with no data.
CASE_TYPE_BYTES = {0: 4, 1: 2, 30: 2, 43: 1, 44: 1}


def case_nbytes(ttype, dims):
    n = 1
    for d in dims:
        n *= d
    return n * CASE_TYPE_BYTES.get(ttype, 0)


def expect_record(name, ttype, dims, offset, own_list):
    """The record a catalogue reader gives: the own list keeps the stored
    dimension count (folding a fifth and later into the fourth); the
    library path counts up to the last extent above 1 (at least one)."""
    dims = list(dims)
    if len(dims) > 4:
        folded = 1
        for d in dims[3:]:
            folded *= d
        dims = dims[:3] + [folded]
    if own_list:
        n_dims = len(dims)
    else:
        n_dims = max([i + 1 for i, d in enumerate(dims) if d > 1] + [1])
        dims = dims[:n_dims]
    ne = dims + [1] * (5 - len(dims))
    return {"name": name, "type": ttype, "ne": ne, "n_dims": n_dims, "offset": offset}


def write_cases(folder):
    import json
    import os

    cases = []

    def path_of(name):
        return os.path.join(folder, name + ".gguf")

    def ok_case(name, kvs, tensors, alignment, own_list, logs=()):
        offsets, _ = write_gguf(path_of(name), kvs, [(n, t, d, case_nbytes(t, d)) for n, t, d in tensors], alignment)
        records = [expect_record(n, t, d, o, own_list) for (n, t, d), o in zip(tensors, offsets)]
        cases.append({"name": name, "file": path_of(name), "ok": True, "records": records, "logs": list(logs)})

    def error_case(name, error, logs=(), gguf_magic=True):
        cases.append({"name": name, "file": path_of(name), "ok": False, "error": error, "logs": list(logs),
                      "gguf_magic": gguf_magic})

    five = ("conv3d.weight", 0, [2, 3, 4, 5, 6])
    last_one = ("proj.weight", 0, [2, 3, 4, 1])
    plain = ("norm.bias", 1, [7])
    arch = ("general.architecture", 8, "test")

    ok_case("five_d", [arch], [plain, five, last_one], 32, True)
    ok_case("four_d", [arch], [plain, last_one, ("bf.weight", 30, [8, 2])], 32, False)
    for value, used in ((0, 32), (48, 32), (64, 64)):
        logs = ([[1, "Found alignment: %d" % value]] if value == used else
                [[4, "Invalid alignment value %d, fallback to default %d" % (value, used)]])
        ok_case("alignment_%d" % value, [arch, ("general.alignment", 4, value)], [plain, five], used, True, logs)
    ok_case("alignment_64_library", [("general.alignment", 4, 64)], [plain, last_one], 64, False)
    ok_case("fp8_library", [arch], [("e4m3.weight", 43, [16, 2]), plain], 32, False)

    nested = ("tokenizer.merges", 9, (9, [(4, [1, 2]), (4, [3])]))
    write_gguf(path_of("nested_arrays"), [arch, nested], [(n, t, d, case_nbytes(t, d)) for n, t, d in [plain]])
    error_case("nested_arrays", "failed to open '%s' with GGUFReader" % path_of("nested_arrays"),
               [[4, "Unknown metadata type=9"], [4, "read meta data failed"]])

    for name, ttype in (("fp8_e4m3_5d", 43), ("fp8_e5m2_5d", 44)):
        write_gguf(path_of(name), [arch], [(n, t, d, case_nbytes(t, d)) for n, t, d in
                                           [plain, five, ("fp8.weight", ttype, [4])]])
        error_case(name, "FP8 is not supported by this dade build (tensor 'fp8.weight')")
    for name, ttype in (("removed_type_5d", 4), ("unknown_type_5d", 99)):
        write_gguf(path_of(name), [], [(n, t, d, case_nbytes(t, d)) for n, t, d in
                                       [five, ("odd.weight", ttype, [4])]])
        error_case(name, "unsupported GGUF tensor type (tensor 'odd.weight')")

    # folded extents beyond 64 bits
    write_gguf(path_of("fold_overflow"), [], [("huge", 0, [1, 1, 1, 1 << 40, 1 << 40], 0)])
    error_case("fold_overflow", "failed to open '%s' with GGUFReader" % path_of("fold_overflow"),
               [[4, "invalid tensor dimensions"]])
    # a tensor offset whose sum with the data offset leaves 64 bits
    blob_path = path_of("offset_overflow")
    _, fields = write_gguf(blob_path, [], [five[:3] + (0,)])
    with open(blob_path, "r+b") as f:
        f.seek(fields["offset"])
        f.write(struct.pack("<Q", (1 << 64) - 8))
    error_case("offset_overflow", "invalid data offset (tensor 'conv3d.weight')")

    # the own reader refuses a key above 4,096 bytes; the library reads on
    ok_case("long_key", [("k" * 4097, 4, 1)], [plain], 32, False, [[4, "read meta data failed"]])

    # the first tensor info cut inside each of its fields
    good_path = path_of("cut_source")
    _, fields = write_gguf(good_path, [], [("cut.weight", 0, [4, 4], 64)])
    with open(good_path, "rb") as f:
        blob = f.read()
    os.remove(good_path)
    for field, message in (("name_length", "read tensor name length failed"), ("name", "read tensor name failed"),
                           ("n_dims", "read tensor dims failed"), ("dims", "read tensor shape failed"),
                           ("type", "read tensor type failed"), ("offset", "read tensor offset failed")):
        name = "cut_" + field
        with open(path_of(name), "wb") as f:
            f.write(blob[:fields[field] + 2])
        error_case(name, "failed to open '%s' with GGUFReader" % path_of(name), [[4, message]])
    # counts that promise more than the file holds: refused before storage
    for field, value, message in (("name_length", 1 << 62, "read tensor name failed"),
                                  ("n_dims", 0xFFFFFFFF, "read tensor shape failed")):
        name = "huge_" + field
        spoilt = bytearray(blob)
        fmt = "<Q" if field == "name_length" else "<I"
        struct.pack_into(fmt, spoilt, fields[field], value)
        with open(path_of(name), "wb") as f:
            f.write(spoilt)
        error_case(name, "failed to open '%s' with GGUFReader" % path_of(name), [[4, message]])

    with open(path_of("magic_only"), "wb") as f:
        f.write(b"GGUF")
    error_case("magic_only", "failed to open '%s' with GGUFReader" % path_of("magic_only"), [])
    with open(path_of("three_bytes"), "wb") as f:
        f.write(b"GGU")
    error_case("three_bytes", "failed to open '%s' with GGUFReader" % path_of("three_bytes"),
               [[4, "not a valid GGUF file"]], gguf_magic=False)
    error_case("missing", "failed to open '%s' with GGUFReader" % path_of("missing"),
               [[4, "failed to open '%s'" % path_of("missing")]], gguf_magic=False)

    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"cases": cases}, f, indent=1)


COMMANDS = {"index": "FILE...", "kv": "FILE", "tensors": "FILE", "cases": "DIR", "package": "FILE"}


def usage_error(text):
    sys.stderr.write("gguf_reader: %s; see --help\n" % text)
    return 2


def main(argv):
    if any(a in ("-h", "--help") for a in argv[1:]):
        sys.stdout.write("usage: gguf_reader.py [--types VARIANT] COMMAND ARGS\n" + __doc__)
        return 0
    if len(argv) >= 2 and argv[1] == "--types":
        if len(argv) < 3:
            return usage_error("--types needs a VARIANT (%s)" % ", ".join(sorted(VARIANT_TENSOR_TYPES)))
        if argv[2] not in VARIANT_TENSOR_TYPES:
            return usage_error("--types %r: one of %s is needed" % (argv[2], ", ".join(sorted(VARIANT_TENSOR_TYPES))))
        use_types(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) < 2:
        return usage_error("needs a command: %s" % ", ".join(COMMANDS))
    if argv[1].startswith("-"):
        return usage_error("unknown option '%s'" % argv[1])
    if argv[1] not in COMMANDS:
        return usage_error("unknown command '%s' (the commands: %s)" % (argv[1], ", ".join(COMMANDS)))
    want = COMMANDS[argv[1]]
    if len(argv) < 3:
        return usage_error("%s needs %s" % (argv[1], want))
    for a in argv[2:]:
        if a.startswith("-") and len(a) > 1:
            return usage_error("unknown option '%s'" % a)
    if not want.endswith("...") and len(argv) > 3:
        return usage_error("unexpected argument '%s'" % argv[3])
    if len(argv) >= 3 and argv[1] == "index":
        print("\n".join(index(argv[2:])))
        return 0
    if len(argv) == 3 and argv[1] == "cases":
        write_cases(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "kv":
        pairs, _, _, _ = read_file(argv[2])
        for key, vtype, value in pairs:
            print("%s\t%s\t%r" % (key, VALUE_TYPES[vtype][0], value))
        return 0
    if len(argv) == 3 and argv[1] == "package":
        print("\n".join(check_package(argv[2])))
        return 0
    if len(argv) == 3 and argv[1] == "tensors":
        _, tensors, _, _ = read_file(argv[2])
        for name, ttype, shape, _ in tensors:
            print("%s\t%s\t%s" % (name, TENSOR_TYPES[ttype][0], ",".join(str(d) for d in shape)))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except GgufError as e:
        sys.stderr.write("gguf_reader: %s\n" % e)
        sys.exit(1)
    except BrokenPipeError:
        # a reader that stopped early (| head): nothing to say
        sys.stderr.close()
        sys.exit(1)
    except OSError as e:
        sys.stderr.write("gguf_reader: %s: %s\n" % (e.filename or "?", e.strerror or e))
        sys.exit(1)
