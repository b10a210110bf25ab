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
    safetensors_ref.py cases DIR            write the weight-catalogue cases
        (every dtype with its loaded type and mark, U8 and ".comfy_quant"
        entries, 5-D and scalar tensors, descending keys, metadata with
        number values, and every refusal) into DIR with DIR/manifest.json
    safetensors_ref.py index DIR            index files of sharded models and
        their expected shard lists, DIR/manifest.json
    safetensors_ref.py diffusers DIR [--no-vae]  a small diffusers folder
        (model_index.json, one safetensors file per component) and
        DIR/manifest.json listing each file's tensors

Dump lines, sorted: "offset<TAB>N+8", "meta<TAB>key_hex<TAB>value_hex",
"tensor<TAB>name_hex<TAB>dtype<TAB>d0,d1,..<TAB>begin<TAB>end<TAB>data_hex".
Names travel as hex so that any byte survives the trip.
"""

import json
import mmap
import os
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
    """Returns (data offset, metadata, {name bytes: (dtype, dims, begin, end, data)}).
    Each tensor's data is a read-only view of the file's bytes (a bytes-like
    object, not a copy): the file is mapped, not read, so a model's weights
    are the page cache's pages and are never copied into the process. The
    file must not be truncated or rewritten while its views are in use."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size == 0:
            blob = b""  # an empty file cannot be mapped
        else:
            blob = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    (n,) = struct.unpack_from("<Q", blob, 0)
    header = json.loads(blob[8:8 + n].decode("utf-8", "surrogateescape"))
    data = memoryview(blob)[8 + n:]
    meta = {}
    tensors = {}
    for key, value in header.items():
        raw_key = key.encode("utf-8", "surrogateescape")
        if key == "__metadata__":
            meta = {k.encode("utf-8", "surrogateescape"): v.encode("utf-8", "surrogateescape")
                    for k, v in value.items() if isinstance(v, str)}
            continue
        begin, end = value["data_offsets"]
        tensors[raw_key] = (value["dtype"], list(value["shape"]), begin, end, data[begin:end])
    return 8 + n, meta, tensors


def read_f32_arrays(path):
    """{name: float32 array of its dims} of a file whose tensors are all F32
    (a model reference's weights); any other dtype ends the script."""
    import numpy as np
    _, _, tensors = read_file(path)
    out = {}
    for name, (dtype, dims, _b, _e, data) in tensors.items():
        if dtype != "F32":
            raise SystemExit("reference reads f32 weights only: " + name.decode())
        out[name.decode()] = np.frombuffer(data, dtype="<f4").reshape(dims).astype(np.float32)
    return out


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


# dtype -> (loaded type id of the image worker's tensor library, mark,
# bytes per element stored, bytes per element loaded)
LOADED = {
    "F32": (0, "", 4, 4), "F16": (1, "", 2, 2), "BF16": (30, "", 2, 2),
    "F64": (0, "f64", 8, 4), "I32": (26, "", 4, 4), "I64": (26, "i64", 8, 4),
    "I8": (24, "", 1, 1), "F8_E4M3": (1, "f8_e4m3", 1, 2), "F8_E5M2": (1, "f8_e5m2", 1, 2),
}


def raw_file(path, header_text, data, header_size=None):
    """A file from a header text as given (any key order, any bytes) and the
    data section; header_size overrides the stored length."""
    text = header_text.encode("utf-8") if isinstance(header_text, str) else header_text
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text) if header_size is None else header_size))
        f.write(text)
        f.write(data)


def entry_text(name, dtype, shape, begin, end):
    return "%s:%s" % (json.dumps(name), json.dumps({"dtype": dtype, "shape": shape, "data_offsets": [begin, end]}))


def expected_record(name, dtype, shape, data_start, begin):
    tid, mark, _, _ = LOADED[dtype]
    dims = list(shape)
    if len(dims) == 5:
        dims = [dims[0] * dims[1]] + dims[2:]
    ne = list(reversed(dims)) or [1]
    return {"name": name, "type": tid, "mark": mark, "ne": ne + [1] * (5 - len(ne)), "n_dims": len(ne),
            "offset": data_start + begin}


def write_cases(folder):
    cases = []

    def path_of(name):
        return os.path.join(folder, name + ".safetensors")

    # The main file: entries stored in descending key order, every dtype.
    tensors = [
        ("zz.f64", "F64", [3]), ("yy.i64", "I64", [2, 2]), ("xx.e4m3", "F8_E4M3", [4]),
        ("ww.e5m2", "F8_E5M2", [2, 3]), ("vv.bf16", "BF16", [5]), ("uu.i8", "I8", [3, 1]),
        ("tt.i32", "I32", [2]), ("ss.f16", "F16", [1, 2, 3]), ("rr.conv5d", "F32", [2, 3, 4, 5, 6]),
        ("qq.scalar", "F32", []), ("pp.bytes", "U8", [7]), ("oo.empty", "F32", [0, 4]),
        ("nn.weight.comfy_quant", "U8", None), ("nn.weight", "F8_E4M3", [2, 2]),
        ("mm.scale_input", "F32", [1]),
    ]
    quant = json.dumps({"format": "float8_e4m3fn", "convrot": False, "convrot_groupsize": 0}).encode()
    entries, blobs, offset = [], [], 0
    for name, dtype, shape in tensors:
        if shape is None:
            data, shape = quant, [len(quant)]
        else:
            count = 1
            for d in shape:
                count *= d
            data = bytes((offset + k) & 0xFF for k in range(count * (1 if dtype == "U8" else LOADED[dtype][2])))
        entries.append((name, dtype, shape, offset, offset + len(data)))
        blobs.append(data)
        offset += len(data)
    meta = '"__metadata__":{"format":"pt","steps":1200,"ratio":0.5,"nested":{"a":"b"},"note":"caf\u00e9"}'
    header = "{" + ",".join(entry_text(*e) for e in sorted(entries, reverse=True)) + "," + meta + "}"
    header += " " * ((8 - len(header.encode()) % 8) % 8)
    data_start = 8 + len(header.encode())
    raw_file(path_of("main"), header, b"".join(blobs))
    records = [expected_record(n, d, sh, data_start, b) for n, d, sh, b, _ in sorted(entries)
               if d != "U8" and not n.endswith(".scale_input")]
    names = sorted(n for n, _, _, _, _ in entries if not n.endswith(".scale_input"))
    cases.append({"name": "main", "file": path_of("main"), "ok": True, "records": records,
                  "metadata": {"format": "pt", "note": "caf\u00e9"}, "names": names, "probe": True})

    raw_file(path_of("empty_header"), "{}", b"")
    cases.append({"name": "empty_header", "file": path_of("empty_header"), "ok": True, "records": [],
                  "metadata": {}, "names": [], "probe": False})
    # the header text ends at its first NUL; what follows is padding
    padded = entry_text("a", "F16", [2], 0, 4).join(["{", "}"]) + "\0garbage"
    raw_file(path_of("nul_padded"), padded, b"\1\2\3\4")
    cases.append({"name": "nul_padded", "file": path_of("nul_padded"), "ok": True,
                  "records": [expected_record("a", "F16", [2], 8 + len(padded), 0)], "metadata": {}, "names": ["a"],
                  "probe": True})

    def error_case(name, message, probe=True):
        cases.append({"name": name, "file": path_of(name), "ok": False, "error": message.replace("<path>", path_of(name)),
                      "probe": probe})

    def one_entry(name, text, data, message, probe=True):
        raw_file(path_of(name), "{" + text + "}", data)
        error_case(name, message, probe)

    with open(path_of("eight_bytes"), "wb") as f:
        f.write(struct.pack("<Q", 0))
    error_case("eight_bytes", "invalid safetensor file '<path>'", False)
    raw_file(path_of("length_past_end"), "{}", b"", header_size=3)
    error_case("length_past_end", "invalid safetensor file '<path>'", False)
    raw_file(path_of("one_brace"), "{", b"")
    error_case("one_brace", "parsing safetensors header failed: '<path>'", False)
    # a length above the cap that the file does hold (sparse): refused
    # before the header is read
    big = 100 * 1024 * 1024 + 1
    with open(path_of("huge_header"), "wb") as f:
        f.write(struct.pack("<Q", big))
        f.truncate(8 + big)
    error_case("huge_header", "safetensors header of %d bytes exceeds the %d-byte limit: '<path>'"
               % (big, 100 * 1024 * 1024), False)
    error_case("missing", "failed to open '<path>'", False)

    q = "nn.comfy_quant"
    one_entry("quant_dtype", entry_text(q, "I8", [2], 0, 2), b"{}", "invalid dtype for ComfyUI quantization metadata tensor '%s'" % q)
    one_entry("quant_empty", entry_text(q, "U8", [0], 0, 0), b"", "invalid ComfyUI quantization metadata tensor '%s' in '<path>'" % q)
    one_entry("quant_too_long", entry_text(q, "U8", [65537], 0, 65537), b" " * 65537,
              "invalid ComfyUI quantization metadata tensor '%s' in '<path>'" % q)
    one_entry("quant_bounds", entry_text(q, "U8", [4], 0, 5), b"{}  ", "data offsets out of bounds for tensor '%s'" % q)
    one_entry("quant_json", entry_text(q, "U8", [3], 0, 3), b"{x}", "parsing ComfyUI quantization metadata tensor failed: '%s'" % q)
    one_entry("quant_member_type", entry_text(q, "U8", [14], 0, 14), b'{"format":12} ',
              "parsing ComfyUI quantization metadata tensor failed: '%s'" % q)
    tw = b'{"format":"int8_tensorwise","convrot":true}'
    one_entry("quant_int8", entry_text(q, "U8", [len(tw)], 0, len(tw)), tw,
              "INT8 tensorwise/convrot is not supported by this dade build (tensor '%s')" % q)

    one_entry("past_end", entry_text("t", "F32", [2], 0, 9), b"\0" * 8, "data offsets out of bounds for tensor 't'")
    one_entry("end_before_begin", entry_text("t", "F32", [0], 8, 4), b"\0" * 8, "data offsets out of bounds for tensor 't'")
    one_entry("negative_offset", entry_text("t", "F32", [1], -4, 0), b"\0" * 8, "data offsets out of bounds for tensor 't'")
    one_entry("u8_size", entry_text("t", "U8", [3], 0, 4), b"\0" * 4, "size mismatch for tensor 't'")
    one_entry("u8_negative", entry_text("t", "U8", [-1], 0, 0), b"", "invalid dimensions for tensor 't'")
    one_entry("u8_overflow", entry_text("t", "U8", [1 << 33, 1 << 33], 0, 0), b"", "invalid dimensions for tensor 't'")
    one_entry("dtype", entry_text("t", "Q4_0", [32], 0, 18), b"\0" * 18, "unsupported dtype 'Q4_0' (tensor 't')")
    one_entry("six_dims", entry_text("t", "F32", [1] * 6, 0, 4), b"\0" * 4, "invalid tensor 't'")
    one_entry("negative_dim", entry_text("t", "F32", [2, -1], 0, 0), b"", "invalid dimensions for tensor 't'")
    one_entry("dims_overflow", entry_text("t", "F32", [1 << 32, 1 << 32], 0, 0), b"", "invalid dimensions for tensor 't'")
    one_entry("storage_size", entry_text("t", "F32", [1 << 61], 0, 0), b"", "invalid storage size for tensor 't'")
    one_entry("storage_size_f64", entry_text("t", "F64", [1 << 60], 0, 0), b"", "invalid storage size for tensor 't'")
    one_entry("f64_size", entry_text("t", "F64", [3], 0, 12), b"\0" * 12, "size mismatch for tensor 't' (F64)")
    one_entry("e4m3_size", entry_text("t", "F8_E4M3", [4], 0, 8), b"\0" * 8, "size mismatch for tensor 't' (F8_E4M3)")
    one_entry("scalar_size", entry_text("t", "F16", [], 0, 4), b"\0" * 4, "size mismatch for tensor 't' (F16)")
    one_entry("no_dtype", '"t":{"shape":[1],"data_offsets":[0,4]}', b"\0" * 4,
              "invalid header entry for tensor 't' in '<path>'")
    raw_file(path_of("top_level_array"), "[1,2]", b"")
    error_case("top_level_array", "safetensors header is not a JSON object: '<path>'")

    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"cases": cases}, f, indent=1)


def write_index_cases(folder):
    cases = []

    def index(rel, doc):
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc))
        return path

    def ok(name, rel, weight_map, shards, outside=()):
        path = index(rel, {"metadata": {"total_size": 1}, "weight_map": weight_map})
        cases.append({"name": name, "file": path, "ok": True, "shards": shards, "outside": list(outside)})

    def err(name, rel, doc, message):
        path = index(rel, doc) if doc is not None else os.path.join(folder, rel)
        cases.append({"name": name, "file": path, "ok": False, "error": message.replace("<path>", path)})

    d = os.path.join(folder, "order")
    ok("first_by_name", "order/index.json", {"b": "two.safetensors", "a": "one.safetensors", "c": "two.safetensors"},
       [d + "/one.safetensors", d + "/two.safetensors"])
    ok("one_shard", "one/index.json", {"t%d" % i: "./m.safetensors" for i in range(10)}, [folder + "/one/m.safetensors"])
    ok("parent", "models/x/index.json", {"w": "../y/part.safetensors"}, [folder + "/models/y/part.safetensors"],
       [folder + "/models/y/part.safetensors"])
    ok("absolute", "abs/index.json", {"w": "/abs/dir/./p.safetensors"}, ["/abs/dir/p.safetensors"], ["/abs/dir/p.safetensors"])
    inside = folder + "/inside/sub//q.safetensors"
    ok("absolute_inside", "inside/index.json", {"w": inside}, [folder + "/inside/sub/q.safetensors"])
    ok("collapse", "collapse/index.json", {"a": "sub/../x.safetensors", "b": "x.safetensors"},
       [folder + "/collapse/x.safetensors"])
    err("number", "number/index.json", {"weight_map": {"a": "x.safetensors", "bad": 3}}, "invalid shard path for tensor 'bad'")
    err("empty", "empty/index.json", {"weight_map": {}}, "safetensors index has no tensors: '<path>'")
    err("array", "array/index.json", {"weight_map": ["x"]}, "invalid safetensors index '<path>'")
    err("no_map", "nomap/index.json", {"metadata": {}}, "invalid safetensors index '<path>'")
    err("not_json", "notjson/index.json", "{weight_map", "parsing safetensors index failed: '<path>'")
    err("missing", "missing/index.json", None, "failed to open '<path>'")
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"cases": cases}, f, indent=1)


def write_diffusers(folder, with_vae=True):
    """A small diffusers folder: model_index.json and one safetensors file
    per component. The manifest lists each file with its tensors as
    name, dtype, shape (outermost first)."""
    components = {
        "unet": ("diffusion_pytorch_model.safetensors",
                 [("conv_in.weight", "F16", [32, 4, 3, 3]), ("mid_block.resnets.1.conv1.weight", "F16", [32, 32, 3, 3])]),
        "text_encoder": ("model.safetensors",
                         [("text_model.embeddings.token_embedding.weight", "F32", [16, 768])]),
        "vae": ("diffusion_pytorch_model.safetensors", [("decoder.conv_in.weight", "F32", [8, 4, 3, 3])]),
    }
    if not with_vae:
        del components["vae"]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "model_index.json"), "w") as f:
        json.dump({"_class_name": "StableDiffusionPipeline",
                   **{k: ["diffusers", "Component"] for k in components}}, f)
    files = []
    for comp, (fname, tensors) in components.items():
        os.makedirs(os.path.join(folder, comp), exist_ok=True)
        path = os.path.join(folder, comp, fname)
        entries = []
        for name, dtype, shape in tensors:
            count = 1
            for d in shape:
                count *= d
            entries.append((name.encode(), dtype.encode(), shape, bytes(count * DTYPES[dtype][1])))
        write_file(path, entries)
        files.append({"component": comp, "file": path,
                      "tensors": [{"name": n, "dtype": d, "shape": s} for n, d, s in sorted(tensors)]})
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"folder": folder, "files": files}, f, indent=1)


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
    elif len(argv) == 3 and argv[1] == "cases":
        write_cases(argv[2])
    elif len(argv) == 3 and argv[1] == "index":
        write_index_cases(argv[2])
    elif len(argv) in (3, 4) and argv[1] == "diffusers":
        write_diffusers(argv[2], with_vae=argv[3:] != ["--no-vae"])
    elif len(argv) == 4 and argv[1] == "gen":
        generate(int(argv[2]), argv[3])
        print("\n".join(dump_lines(*read_file(argv[3]))))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
