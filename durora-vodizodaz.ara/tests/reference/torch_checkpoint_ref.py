#!/usr/bin/env python3
"""Writes PyTorch checkpoints with the standard library alone, for the
checkpoint readers' tests and the tensor loading tests.

No PyTorch is needed or used: small stand-in modules named `torch` and
`torch._utils` give the pickler the globals a real checkpoint names (the
storage classes and the tensor rebuild function), and Python's own pickler
and zipfile module write the files, so the bytes are what those libraries
produce, not what the C++ reader expects.

    torch_checkpoint_ref.py write <dir>

writes into <dir>:
  - zip checkpoints (stored, deflated, forced zip64), legacy checkpoints
    (with and without the magic-number header), and the state dictionary
    pickled at protocols 2 to 5;
  - manifest.json: per file its format and per tensor the name, the stored
    dtype, the shape, the values, and the record a reader must produce
    (loaded type, flags, innermost-first extents, data offset, zip entry);
  - in the manifest too: zip archives for the zip reader's edge cases
    ("zipcases"), checkpoints each reader accepts or refuses with the
    expected message ("reader_cases"), and hostile pickles with the
    message their parse must end with ("hostile").
Prints "manifest <path>" when done.
"""

import collections
import json
import os
import pickle
import struct
import sys
import types
import zipfile

LEGACY_MAGIC = 0x1950A86A20F9469CFC6C
LEGACY_PROTOCOL = 1001

# ---------------------------------------------------------------- stand-ins

torch_mod = types.ModuleType("torch")
utils_mod = types.ModuleType("torch._utils")
torch_mod._utils = utils_mod
sys.modules.setdefault("torch", torch_mod)
sys.modules.setdefault("torch._utils", utils_mod)

# dtype -> (storage class, struct code, element size, loaded type, flag)
DTYPES = {
    "float32": ("FloatStorage", "f", 4, "f32", None),
    "float64": ("DoubleStorage", "d", 8, "f32", "is_f64"),
    "float16": ("HalfStorage", "e", 2, "f16", None),
    "bfloat16": ("BFloat16Storage", None, 2, "bf16", None),
    "int32": ("IntStorage", "i", 4, "i32", None),
    "int64": ("LongStorage", "q", 8, "i32", "is_i64"),
}

STORAGE_CLASSES = {}
for _dtype, (_cls, *_rest) in DTYPES.items():
    c = type(_cls, (), {"__module__": "torch"})
    setattr(torch_mod, _cls, c)
    STORAGE_CLASSES[_dtype] = c


def _rebuild_tensor_v2(*args):
    raise RuntimeError("stand-in: never called")


_rebuild_tensor_v2.__module__ = "torch._utils"
_rebuild_tensor_v2.__qualname__ = "_rebuild_tensor_v2"
utils_mod._rebuild_tensor_v2 = _rebuild_tensor_v2


def _opaque_wrapper(*args):
    raise RuntimeError("stand-in: never called")


_opaque_wrapper.__module__ = "torch._utils"
_opaque_wrapper.__qualname__ = "_opaque_wrapper"
utils_mod._opaque_wrapper = _opaque_wrapper


def encode(dtype, values):
    if dtype == "bfloat16":
        return b"".join(struct.pack("<f", v)[2:] for v in values)
    return struct.pack("<%d%s" % (len(values), DTYPES[dtype][1]), *values)


class Storage:
    """One storage: its key, dtype and element values."""

    def __init__(self, key, dtype, values):
        self.key = key
        self.dtype = dtype
        self.values = values

    def data(self):
        return encode(self.dtype, self.values)


class Tensor:
    """A view of a storage, pickled as the rebuild call a checkpoint holds."""

    def __init__(self, storage, offset, shape, stride=None):
        self.storage = storage
        self.offset = offset
        self.shape = tuple(shape)
        if stride is None:
            stride, acc = [], 1
            for s in reversed(self.shape):
                stride.insert(0, acc)
                acc *= s
        self.stride = tuple(stride)

    def __reduce_ex__(self, protocol):
        return (_rebuild_tensor_v2,
                (self.storage, self.offset, self.shape, self.stride, False, collections.OrderedDict()))

    def values(self):
        n = 1
        for s in self.shape:
            n *= s
        return self.storage.values[self.offset:self.offset + n]


class Wrapped:
    """A tensor behind a callable the reader does not know: left opaque."""

    def __init__(self, tensor):
        self.tensor = tensor

    def __reduce_ex__(self, protocol):
        return (_opaque_wrapper, (self.tensor,))


def pickle_state(state, protocol, legacy=False, int_keys=False):
    def persistent_id(obj):
        if not isinstance(obj, Storage):
            return None
        key = int(obj.key) if int_keys else obj.key
        cls = STORAGE_CLASSES[obj.dtype]
        if legacy:
            return ("storage", cls, key, "cpu", len(obj.values), None)
        return ("storage", cls, key, "cpu", len(obj.values))

    import io
    buf = io.BytesIO()
    p = pickle.Pickler(buf, protocol=protocol)
    p.persistent_id = persistent_id
    p.dump(state)
    return buf.getvalue()


# ---------------------------------------------------------------- state

def bf16_exact(values):
    """The values as bfloat16 holds them (float32 with the low half cut)."""
    return [struct.unpack("<f", b"\0\0" + struct.pack("<f", v)[2:])[0] for v in values]


def sample_state():
    """The tensors every checkpoint file holds, and the storages under them."""
    s_f32 = Storage("0", "float32", [0.5 * i - 3.0 for i in range(24)])
    s_f16 = Storage("1", "float16", [0.25 * i - 1.5 for i in range(12)])
    s_f64 = Storage("2", "float64", [1.0 / (i + 1) for i in range(10)])
    s_bf16 = Storage("3", "bfloat16", bf16_exact([1.5, -2.0, 0.15625, 3.0, -0.5, 8.0]))
    s_i64 = Storage("4", "int64", [(1 << 33) + i if i % 2 else -i for i in range(6)])
    s_i32 = Storage("10", "int32", [7, -8, 9, 100000])
    tensors = collections.OrderedDict()
    tensors["model.weight"] = Tensor(s_f32, 0, (2, 3, 4))
    tensors["model.tail"] = Tensor(s_f32, 20, (4,))          # a view at an element offset
    tensors["half.w"] = Tensor(s_f16, 0, (3, 4))
    tensors["double.w"] = Tensor(s_f64, 5, (5,))              # ends at the storage end
    tensors["bf16.w"] = Tensor(s_bf16, 0, (2, 3))
    tensors["long.ids"] = Tensor(s_i64, 0, (6,))
    tensors["int.ids"] = Tensor(s_i32, 0, (2, 2))
    tensors["scalar"] = Tensor(s_f32, 7, ())
    storages = [s_f32, s_f16, s_f64, s_bf16, s_i64, s_i32]
    return tensors, storages


def state_for_pickle(tensors):
    """The state dictionary as checkpoints carry it: an OrderedDict with
    attribute state (BUILD), a nested dictionary, and values the reader
    steps over (floats, a bool, a large int, an opaque call)."""
    outer = collections.OrderedDict()
    first = list(tensors.items())[:5]
    rest = list(tensors.items())[5:]
    for k, v in first:
        outer[k] = v
    outer["epoch"] = 3.5
    outer["frozen"] = True
    outer["step"] = 1 << 40
    outer["ema"] = Wrapped(tensors["model.weight"])
    outer["nested"] = {k: v for k, v in rest}
    outer._metadata = {"": {"version": 1}}
    return outer


def expected_records(tensors, zip_prefix=None, storage_starts=None):
    out = []
    for name, t in tensors.items():
        dtype = t.storage.dtype
        _, _, esize, loaded, flag = DTYPES[dtype]
        ne = list(reversed(t.shape)) + [1] * (5 - len(t.shape))
        rec = {
            "name": name, "dtype": dtype, "shape": list(t.shape), "values": t.values(),
            "type": loaded, "is_f64": flag == "is_f64", "is_i64": flag == "is_i64",
            "ne": ne, "n_dims": len(t.shape), "storage_key": t.storage.key,
        }
        if zip_prefix is not None:
            rec["entry"] = zip_prefix + "data/" + t.storage.key
            rec["offset"] = t.offset * esize
        else:
            rec["offset"] = storage_starts[t.storage.key] + t.offset * esize
        out.append(rec)
    return out


# ---------------------------------------------------------------- writers

def put(zf, name, data, zip64):
    """One entry; zip64 asks for its zip64 header whatever its size."""
    with zf.open(name, "w", force_zip64=zip64) as f:
        f.write(data)


def write_zip(path, tensors, storages, compression, zip64=False, prefix="archive/", protocol=2):
    data_pkl = pickle_state(state_for_pickle(tensors), protocol)
    saved = zipfile.ZIP64_LIMIT
    if zip64:
        zipfile.ZIP64_LIMIT = 1  # every size and offset takes its zip64 form
    try:
        with zipfile.ZipFile(path, "w", compression=compression, allowZip64=True) as zf:
            put(zf, prefix + "data.pkl", data_pkl, zip64)
            put(zf, prefix + "byteorder", b"little", zip64)
            for s in storages:
                put(zf, prefix + "data/" + s.key, s.data(), zip64)
            put(zf, prefix + "version", b"3\n", zip64)
    finally:
        zipfile.ZIP64_LIMIT = saved
    with zipfile.ZipFile(path) as zf:  # what was written reads back
        for s in storages:
            assert zf.read(prefix + "data/" + s.key) == s.data()
    return expected_records(tensors, zip_prefix=prefix)


def write_legacy(path, tensors, storages, with_magic=True):
    parts = []
    if with_magic:
        parts.append(pickle.dumps(LEGACY_MAGIC, protocol=2))
        parts.append(pickle.dumps(LEGACY_PROTOCOL, protocol=2))
        parts.append(pickle.dumps({"protocol_version": LEGACY_PROTOCOL, "little_endian": True,
                                   "type_sizes": {"short": 2, "int": 4, "long": 4}}, protocol=2))
    parts.append(pickle_state(state_for_pickle(tensors), 2, legacy=True))
    keys = sorted(s.key for s in storages)  # byte-wise: "10" before "2"
    parts.append(pickle.dumps(keys, protocol=2))
    by_key = {s.key: s for s in storages}
    pos = sum(len(p) for p in parts)
    starts = {}
    for k in keys:
        s = by_key[k]
        parts.append(struct.pack("<q", len(s.values)))
        pos += 8
        starts[k] = pos
        parts.append(s.data())
        pos += len(s.data())
    with open(path, "wb") as f:
        f.write(b"".join(parts))
    return expected_records(tensors, storage_starts=starts)


# ---------------------------------------------------------------- zip cases

def patch_central(data, name, comp_size=None, uncomp_size=None, crc=None):
    """Rewrites the sizes or the CRC of one entry's central record."""
    data = bytearray(data)
    sig = b"PK\x01\x02"
    pos = data.find(sig)
    while pos >= 0:
        n = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + n] == name.encode():
            if comp_size is not None:
                struct.pack_into("<I", data, pos + 20, comp_size)
            if uncomp_size is not None:
                struct.pack_into("<I", data, pos + 24, uncomp_size)
            if crc is not None:
                struct.pack_into("<I", data, pos + 16, crc)
            return bytes(data)
        pos = data.find(sig, pos + 4)
    raise KeyError(name)


def write_zip_cases(d):
    cases = {}
    payload = bytes((i * 37 + 11) & 0xFF for i in range(5000))
    text = (b"deflate me " * 700)

    def make(name, entries, compression=zipfile.ZIP_STORED, zip64=False):
        path = os.path.join(d, name)
        saved = zipfile.ZIP64_LIMIT
        if zip64:
            zipfile.ZIP64_LIMIT = 1
        try:
            with zipfile.ZipFile(path, "w", compression=compression, allowZip64=True) as zf:
                for ename, data in entries:
                    if ename.endswith("/"):
                        info = zipfile.ZipInfo(ename)
                        info.external_attr = 0x10
                        zf.writestr(info, b"")
                    else:
                        put(zf, ename, data, zip64)
        finally:
            zipfile.ZIP64_LIMIT = saved
        return path

    entries = [("a\\b\\c.bin", payload), ("dir/", b""), ("Text.txt", text), ("empty", b"")]
    cases["stored"] = make("zc_stored.zip", entries)
    cases["deflated"] = make("zc_deflated.zip", entries, zipfile.ZIP_DEFLATED)
    cases["zip64"] = make("zc_zip64.zip", entries, zipfile.ZIP_DEFLATED, zip64=True)
    with open(cases["stored"], "rb") as f:
        base = f.read()
    # a stored entry declaring more bytes than the archive holds after it
    big = patch_central(base, "a\\b\\c.bin", comp_size=len(base) * 4, uncomp_size=len(base) * 4)
    cases["oversized_stored"] = os.path.join(d, "zc_oversized_stored.zip")
    with open(cases["oversized_stored"], "wb") as f:
        f.write(big)
    with open(cases["deflated"], "rb") as f:
        dbase = f.read()
    # a deflated entry declaring one byte more than its data inflates to
    cases["long_deflated"] = os.path.join(d, "zc_long_deflated.zip")
    with open(cases["long_deflated"], "wb") as f:
        f.write(patch_central(dbase, "Text.txt", uncomp_size=len(text) + 1))
    # a deflated entry declaring far more than its compressed bytes can make
    cases["bomb_deflated"] = os.path.join(d, "zc_bomb_deflated.zip")
    with open(cases["bomb_deflated"], "wb") as f:
        f.write(patch_central(dbase, "Text.txt", uncomp_size=0xF0000000))
    # a deflated entry whose compressed bytes are cut short
    info = zipfile.ZipFile(cases["deflated"]).getinfo("Text.txt")
    cases["short_deflated"] = os.path.join(d, "zc_short_deflated.zip")
    with open(cases["short_deflated"], "wb") as f:
        f.write(patch_central(dbase, "Text.txt", comp_size=info.compress_size - 4))
    # a CRC that does not match the data
    cases["bad_crc"] = os.path.join(d, "zc_bad_crc.zip")
    with open(cases["bad_crc"], "wb") as f:
        f.write(patch_central(dbase, "Text.txt", crc=info.CRC ^ 1))
    cases["not_zip"] = os.path.join(d, "zc_not_zip.bin")
    with open(cases["not_zip"], "wb") as f:
        f.write(b"PK\x03\x04 but nothing more" * 3)
    return {
        "files": cases,
        "entries": [{"name": n.replace("\\", "/"), "size": len(b), "is_dir": n.endswith("/"),
                     "hex": b.hex() if len(b) <= 8192 else ""} for n, b in entries],
        "text_hex": text.hex(), "payload_hex": payload.hex(),
    }


# ---------------------------------------------------------------- reader cases

def legacy_diagnostics(path, data):
    """The explanation the legacy reader gives for an unreadable file."""
    if not (path.endswith(".pt") or path.endswith(".pth")):
        return ""
    text = "unsupported PyTorch file '%s': " % path
    if not data:
        return text + "empty file"
    raw = data[0] == 0x80
    tar = len(data) > 261 and data[257:262] == b"ustar"
    text += "first bytes " + "-".join("%02X" % b for b in data[:32])
    text += ", raw_pickle=%s, tar=%s" % ("true" if raw else "false", "true" if tar else "false")
    if raw:
        text += "; raw pickle did not match the restricted state_dict layouts currently supported"
    elif tar:
        text += "; legacy tar PyTorch checkpoints are not supported yet"
    return text


def write_reader_cases(d):
    """Checkpoints each reader must refuse (or accept), with the message."""
    out = []

    def zip_of(name, entries, patch=None):
        path = os.path.join(d, name)
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf:
            for ename, data in entries:
                zf.writestr(ename, data)
        if patch:
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(patch_central(data, *patch[0], **patch[1]))
        return path

    def case(reader, path, error, ok=False, tensors=None):
        out.append({"reader": reader, "path": path, "error": error, "ok": ok, "tensors": tensors or []})

    s = Storage("0", "float32", [1.0, 2.0, 3.0, 4.0])
    good = pickle_state({"w": Tensor(s, 0, (2, 2))}, 2)
    p = zip_of("model_prefix.pt", [("model/data.pkl", good), ("model/data/0", s.data())])
    case("zip", p, "", True, [{"name": "w", "entry": "model/data/0", "offset": 0}])
    s3 = Storage("3", "float32", [1.0])
    p = zip_of("missing_storage.pt", [("archive/data.pkl", pickle_state({"w": Tensor(s3, 0, (1,))}, 2)),
                                      ("archive/data/0", s.data())])
    case("zip", p, "storage entry 'archive/data/3' was not found")
    big = Storage("0", "float32", [1.0] * 4)
    p = zip_of("short_storage.pt", [("archive/data.pkl", pickle_state({"w": Tensor(big, 0, (1,))}, 2)),
                                    ("archive/data/0", big.data()[:-1])])
    case("zip", p, "storage entry 'archive/data/0' is smaller than pickle metadata")
    p = zip_of("exact_end.pt", [("archive/data.pkl", pickle_state({"w": Tensor(big, 1, (3,))}, 2)),
                                ("archive/data/0", big.data())])
    case("zip", p, "", True, [{"name": "w", "entry": "archive/data/0", "offset": 4}])
    p = zip_of("past_end.pt", [("archive/data.pkl", pickle_state({"w": Tensor(big, 1, (4,))}, 2)),
                               ("archive/data/0", big.data())])
    case("zip", p, "tensor 'w' exceeds storage entry 'archive/data/0'")
    p = zip_of("no_pickle.pt", [("archive/data/0", s.data())])
    case("zip", p, "data.pkl was not found in '%s'" % p)
    p = zip_of("silent_pickle.pt", [("archive/data.pkl", b"\x80\x02J\x01")])
    case("zip", p, "failed to parse torch zip pickle metadata")
    p = zip_of("empty_dict.pt", [("archive/data.pkl", b"\x80\x02}.")])
    case("zip", p, "torch pickle does not contain a supported state_dict")
    p = zip_of("empty_pickle.pt", [("archive/data.pkl", b"")])
    case("zip", p, "failed to read 'archive/data.pkl' from '%s'" % p)
    p = zip_of("huge_pickle.pt", [("archive/data.pkl", good)],
               patch=(("archive/data.pkl",), {"uncomp_size": 0x7FFFFFFF}))
    case("zip", p, "'archive/data.pkl' in '%s' declares 2147483647 bytes, more than the 268435456 "
                   "a torch pickle may hold" % p)
    p = zip_of("lying_pickle.pt", [("archive/data.pkl", good)],
               patch=(("archive/data.pkl",), {"uncomp_size": 200 << 20}))
    case("zip", p, "failed to read 'archive/data.pkl' from '%s'" % p)
    p = os.path.join(d, "not_a_zip.pt")
    with open(p, "wb") as f:
        f.write(b"plain bytes")
    case("zip", p, "failed to open '%s'" % p)

    # legacy: a protocol version other than 1001
    tensors = {"w": Tensor(s, 0, (4,))}
    parts = [pickle.dumps(LEGACY_MAGIC, protocol=2), pickle.dumps(1000, protocol=2), pickle.dumps({}, protocol=2),
             pickle_state(tensors, 2, legacy=True), pickle.dumps(["0"], protocol=2),
             struct.pack("<q", 4), s.data()]
    p = os.path.join(d, "version_1000.pt")
    data = b"".join(parts)
    with open(p, "wb") as f:
        f.write(data)
    case("legacy", p, legacy_diagnostics(p, data))
    # the same, storage cut short: the payload step fails silently
    parts[1] = pickle.dumps(LEGACY_PROTOCOL, protocol=2)
    data = b"".join(parts)[:-1]
    p = os.path.join(d, "cut_storage.pth")
    with open(p, "wb") as f:
        f.write(data)
    case("legacy", p, legacy_diagnostics(p, data))
    # a tar archive named .pt
    import io
    import tarfile
    p = os.path.join(d, "archive_tar.pt")
    with tarfile.open(p, "w", format=tarfile.USTAR_FORMAT) as tf:
        info = tarfile.TarInfo("storages")
        payload = b"x" * 100
        info.size = len(payload)
        tf.addfile(info, io.BytesIO(payload))
    with open(p, "rb") as f:
        data = f.read()
    case("legacy", p, legacy_diagnostics(p, data))
    p = os.path.join(d, "junk.bin")
    with open(p, "wb") as f:
        f.write(b"\x80\x02J\x01")
    case("legacy", p, "")
    p = os.path.join(d, "empty.pt")
    open(p, "wb").close()
    case("legacy", p, "empty file '%s'" % p)
    p = os.path.join(d, "missing.pt")
    case("legacy", p, "failed to open '%s'" % p)
    # a pickle with its own message keeps it
    p = os.path.join(d, "no_tensors.pt")
    with open(p, "wb") as f:
        f.write(b"\x80\x02}.")
    case("legacy", p, "torch pickle does not contain a supported state_dict")
    return out


# ---------------------------------------------------------------- hostile

def hostile_pickles(d):
    """Pickles built to exhaust a naive reader, each with the message the
    restricted reader must give ("" for a silent refusal)."""
    P = b"\x80\x02"
    cases = [
        # each DUP + APPEND doubles the tree a copying reader would build
        ("dup_doubling", P + b"]" + b"2a" * 200000 + b".", "torch pickle nests deeper than 256 levels"),
        # the same through the memo: PUT, GET, APPEND
        ("memo_doubling", P + b"]" + b"q\x00h\x00a" * 100000 + b".", "torch pickle nests deeper than 256 levels"),
        # a list of a copy of itself, the copies flat: wide, not deep
        ("dup_wide", P + b"]" + (b"2" + b"]" + b"a") * 300000 + b".",
         "torch pickle builds too many values for its size"),
        ("deep_lists", P + b"]" * 100000 + b"a" * 99999 + b".", "torch pickle nests deeper than 256 levels"),
        ("deep_dicts", P + b"}\x8c\x01k" * 100000 + b"N" + b"s" * 100000 + b".",
         "torch pickle nests deeper than 256 levels"),
        ("deep_tuples", P + b"N" + b"\x85" * 100000 + b".", "torch pickle nests deeper than 256 levels"),
        ("many_marks", P + b"(" * 3000000 + b".", "torch pickle stack holds more than 1048576 values"),
        ("newobj", P + b"}\x81.", "unsupported torch pickle opcode 0x81 at offset 3"),
        ("second_proto", P + b"\x80\x02}.", "unsupported torch pickle opcode 0x80 at offset 2"),
        ("inst", P + b"(i__builtin__\nobject\n.", "unsupported torch pickle opcode 0x69 at offset 3"),
        ("huge_unicode8", P + b"\x8d" + struct.pack("<Q", 1 << 62) + b"abc.", ""),
        ("huge_binbytes", P + b"B" + struct.pack("<i", 0x7FFFFFFF) + b"abc.", ""),
        ("negative_binunicode", P + b"X" + struct.pack("<i", -5) + b"abc.", ""),
        ("huge_storage",
         P + b"}\x8c\x01w" + b"ctorch._utils\n_rebuild_tensor_v2\n(" +
         b"(\x8c\x07storage" + b"ctorch\nFloatStorage\n" + b"\x8c\x010\x8c\x03cpu\x8a\x08" +
         struct.pack("<q", 1 << 61) + b"tQ" + b"K\x00" + b"\x8a\x08" + struct.pack("<q", 1 << 61) +
         b"\x85K\x01\x85tRs.",
         "invalid tensor shape or stride in torch pickle"),
        ("overflowing_storage",
         P + b"(\x8c\x07storage" + b"ctorch\nDoubleStorage\n" + b"\x8c\x010\x8c\x03cpu\x8a\x08" +
         struct.pack("<q", 1 << 62) + b"tQ.",
         "invalid storage size in torch pickle"),
        ("truncated", P + b"}(", "unterminated torch state_dict pickle"),
    ]
    out = []
    for name, data, message in cases:
        path = os.path.join(d, "hostile_" + name + ".pkl")
        with open(path, "wb") as f:
            f.write(data)
        out.append({"name": name, "path": path, "size": len(data), "message": message})
    return out


# ---------------------------------------------------------------- main

def write_all(d):
    os.makedirs(d, exist_ok=True)
    tensors, storages = sample_state()
    files = []
    for name, comp, z64, prefix in [("stored.pt", zipfile.ZIP_STORED, False, "archive/"),
                                    ("deflated.pt", zipfile.ZIP_DEFLATED, False, "archive/"),
                                    ("zip64.pt", zipfile.ZIP_DEFLATED, True, "archive/"),
                                    ("toplevel.pt", zipfile.ZIP_STORED, False, "")]:
        path = os.path.join(d, name)
        recs = write_zip(path, tensors, storages, comp, z64, prefix)
        files.append({"path": path, "format": "zip", "compression": "deflated" if comp else "stored",
                      "zip64": z64, "prefix": prefix, "tensors": recs})
    for name, magic in [("legacy.pt", True), ("legacy_nomagic.pth", False)]:
        path = os.path.join(d, name)
        recs = write_legacy(path, tensors, storages, magic)
        files.append({"path": path, "format": "legacy", "magic": magic, "tensors": recs})
    pickles = []
    for protocol in (2, 3, 4, 5):
        for int_keys in (False, True):
            path = os.path.join(d, "state_p%d%s.pkl" % (protocol, "_intkeys" if int_keys else ""))
            with open(path, "wb") as f:
                f.write(pickle_state(state_for_pickle(tensors), protocol, int_keys=int_keys))
            recs = expected_records(tensors, zip_prefix="")
            sizes = {s.key: len(s.data()) for s in storages}
            pickles.append({"path": path, "protocol": protocol, "int_keys": int_keys,
                            "tensors": recs, "storage_nbytes": sizes})
    manifest = {"files": files, "pickles": pickles, "zipcases": write_zip_cases(d),
                "reader_cases": write_reader_cases(d),
                "hostile": hostile_pickles(d)}
    path = os.path.join(d, "manifest.json")
    with open(path, "w") as f:
        json.dump(manifest, f, indent=1)
    print("manifest", path)


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "write":
        sys.stderr.write("usage: torch_checkpoint_ref.py write <dir>\n")
        return 2
    write_all(sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
