#!/usr/bin/env python3
"""Attention-profile fixtures written with the standard library: the profile
document (a JSON object whose SHA-256 is its identity) and one projection
file per indexed layer (a safetensors file with the layer's query and key
matrices, float32 row-major [in_dim, index_dim]).

`write(dir, spec)` writes both and returns (document path, profile id,
matrices by layer); spec names the model's geometry and the profile's
parameters (see DEFAULTS), and may spoil what it writes through "edit" (a
function of the document object), "set" (pairs of a member path and its
new value, for callers that pass JSON) and "projection" (header members added,
a dtype, or a header length written in place of the true one).

Command line, for C++ tests through the script server:
  lsa_profile.py DIR SPEC.json    prints the document path and the id
"""

import copy
import hashlib
import json
import os
import random
import struct
import sys

DEFAULTS = {
    "layer_count": 4,
    "query_heads": 4,
    "kv_heads": 2,
    "head_dim": 16,
    "rotary_dim": 8,
    "layout": "prefix",
    "indexed": [1, 2],
    "max_context": 256,
    "model_fp": "sha256:" + "a" * 64,
    "bundle_fp": "sha256:" + "b" * 64,
    "precision": "F32",
    "kv": ["f16", "f16"],
    "seed": 7,
    "parameters": {
        "indexDim": 8,
        "poolSize": 4,
        "bucketSize": 8,
        "bucketCap": 16,
        "blockSize": 16,
        "windowSize": 256,
        "sinkSize": 0,
        "topK": 1,
        "topP": 1,
    },
}


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def in_dim(spec):
    return (spec["head_dim"] - spec["rotary_dim"]) * spec["kv_heads"]


def matrix(rng, rows, cols):
    return [[rng.gauss(0.0, 1.0) for _ in range(cols)] for _ in range(rows)]


def safetensors(layer, q, k, extra=None, dtype="F32", header_len=None):
    # two float32 matrices [rows, cols] at data offsets 0 and S
    rows, cols = len(q), len(q[0])
    size = rows * cols * 4
    header = {
        "%d.W_Q_idx" % layer: {"dtype": dtype, "shape": [rows, cols], "data_offsets": [0, size]},
        "%d.W_K_idx" % layer: {"dtype": dtype, "shape": [rows, cols], "data_offsets": [size, 2 * size]},
    }
    header.update(extra or {})
    text = json.dumps(header).encode()
    n = len(text) if header_len is None else header_len
    data = b"".join(struct.pack("<%df" % cols, *r) for r in q) + b"".join(struct.pack("<%df" % cols, *r) for r in k)
    return struct.pack("<Q", n) + text + data


def write(directory, given=None):
    spec = copy.deepcopy(DEFAULTS)
    for key, value in (given or {}).items():
        if key == "parameters":
            spec["parameters"].update(value)
        else:
            spec[key] = value
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(spec["seed"])
    width, dim = in_dim(spec), spec["parameters"]["indexDim"]
    proj = spec.get("projection", {})
    entries, matrices = [], {}
    for layer in spec["indexed"]:
        q, k = matrix(rng, width, dim), matrix(rng, width, dim)
        matrices[layer] = (q, k)
        name = "layer%d.safetensors" % layer
        data = safetensors(layer, q, k, proj.get("extra"), proj.get("dtype", "F32"), proj.get("header_len"))
        if layer not in spec.get("no_file", []):
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
        entries.append({"layer": layer, "file": name, "sha256": sha256_hex(data), "bytes": len(data)})
    doc = {
        "schemaVersion": 1,
        "algorithm": "d_lsa_flat",
        "algorithmRevision": "lsa-flat-v1",
        "numerics": "f32-reference-v1",
        "modelFingerprint": spec["model_fp"],
        "bundleFingerprint": spec["bundle_fp"],
        "weightPrecision": spec["precision"],
        "kvTypes": {"k": spec["kv"][0], "v": spec["kv"][1]},
        "maxContext": spec["max_context"],
        "geometry": {
            "layerCount": spec["layer_count"],
            "queryHeads": spec["query_heads"],
            "kvHeads": spec["kv_heads"],
            "headDim": spec["head_dim"],
            "rotaryDim": spec["rotary_dim"],
            "rotaryLayout": spec["layout"],
            "indexedLayers": list(spec["indexed"]),
        },
        "parameters": dict(spec["parameters"]),
        "projections": entries,
        "source": {"revision": "0" * 40, "sha256": "1" * 64},
    }
    if spec.get("edit"):
        spec["edit"](doc)
    for where, value in spec.get("set", []):
        node = doc
        for key in where[:-1]:
            node = node[key]
        node[where[-1]] = value
    text = json.dumps(doc, indent=1).encode()
    path = os.path.join(directory, "profile.json")
    with open(path, "wb") as f:
        f.write(text)
    return path, "sha256:" + sha256_hex(text), matrices


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    with open(sys.argv[2]) as f:
        path, pid, _ = write(sys.argv[1], json.load(f))
    print(path)
    print(pid)
