#!/usr/bin/env python3
"""A numpy CLIP text encoder for the CLIP parity tests.

    clip_text_ref.py CASE.json

CASE.json names a safetensors weight file (read with the shared reader of
tests/reference/safetensors_ref.py), the encoder's configuration (prefix,
sizes, version, final_norm_hidden) and a list of runs: token ids (any number
of 77-id chunks), custom rows appended to the token table (row after row,
float values), the pooled switch and index, and the clip skip. For each run
it prints

    case clip <run name>
    tensor y <rank> <dims innermost first> <float32 bits in hex...>

hidden states [width, 77, chunks] or the pooled vector [width]. Computed in
float64 from the file's values; the weight names are those of the Stable
Diffusion checkpoints, written out here from the model description:

    <prefix>.embeddings.token_embedding.weight      [vocab, width]
    <prefix>.embeddings.position_embedding.weight   [77, width]
    <prefix>.encoder.layers.<i>.self_attn.{q,k,v,out}_proj.{weight,bias}
    <prefix>.encoder.layers.<i>.self_attn.in_proj.{weight,bias}  (fused q, k, v)
    <prefix>.encoder.layers.<i>.layer_norm{1,2}.{weight,bias}
    <prefix>.encoder.layers.<i>.mlp.fc{1,2}.{weight,bias}
    <prefix>.final_layer_norm.{weight,bias}
    <prefix>.text_projection                        [projection, width] (CLIP-G)

With half-precision matrices the activations are rounded to half precision
before each product with them, as the CPU does.
"""

import collections.abc
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests",
                                "reference"))
import safetensors_ref  # noqa: E402
from tensor_emit import bit_words  # noqa: E402


class Loaded(collections.abc.Mapping):
    """A weight file's tensors by name, each (float64 array, stored in half
    precision), converted when first asked for: a checkpoint read for one
    model among several (a pipeline's text encoder beside its UNet and
    autoencoder) converts only what its readers ask for."""

    def __init__(self, tensors):
        self.stored = {}
        self.wide = {}
        for name, (dtype, dims, _begin, _end, raw) in tensors.items():
            if dtype in ("I64", "I32"):
                continue  # buffers such as "position_ids", not weights
            if dtype not in ("F32", "F16"):
                raise SystemExit("unsupported dtype " + dtype)
            self.stored[name.decode("utf-8")] = (dtype, dims, raw)

    def values_of(self, name):
        dtype, dims, raw = self.stored[name]
        return np.frombuffer(raw, dtype="<f2" if dtype == "F16" else "<f4").reshape(dims)

    def __getitem__(self, name):
        got = self.wide.get(name)
        if got is None:
            got = (self.values_of(name).astype(np.float64), self.stored[name][0] == "F16")
            self.wide[name] = got
        return got

    def rows(self, name, ids):
        """Rows `ids` of a table in float64, without converting the others."""
        if name in self.wide:
            return self.wide[name][0][ids]
        return self.values_of(name)[ids].astype(np.float64)

    def __iter__(self):
        return iter(self.stored)

    def __len__(self):
        return len(self.stored)


def load(path):
    _, _, tensors = safetensors_ref.read_file(path)
    return Loaded(tensors)


def gelu_as_the_library(x):
    """The CPU GELU: half-precision input, tanh form, rounded to half
    precision; 0 at or below -10 and x at or above 10."""
    h = x.astype(np.float16).astype(np.float64)
    g = (0.5 * h * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (h + 0.044715 * h ** 3)))).astype(np.float16)
    return np.where(x <= -10.0, 0.0, np.where(x >= 10.0, x, g.astype(np.float64)))


def quick_gelu(x):
    return x / (1.0 + np.exp(-1.702 * x))


def layer_norm(x, w, b):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w + b


class Encoder:
    def __init__(self, cfg, weights):
        self.c = cfg
        self.w = weights
        self.p = cfg["prefix"] + "."

    def get(self, name):
        return self.w[self.p + name][0]

    def linear(self, x, name, bias=True):
        w, half = self.w[self.p + name + ".weight"]
        if half:
            x = x.astype(np.float16).astype(np.float64)
        y = x @ w.T
        if bias:
            y = y + self.get(name + ".bias")
        return y

    def attention(self, x, p):
        W = x.shape[-1]
        H = self.c["num_heads"]
        d = W // H
        if self.c["fused_qkv"]:
            qkv = self.linear(x, p + "self_attn.in_proj")
            q, k, v = qkv[:, :W], qkv[:, W:2 * W], qkv[:, 2 * W:]
        else:
            q = self.linear(x, p + "self_attn.q_proj")
            k = self.linear(x, p + "self_attn.k_proj")
            v = self.linear(x, p + "self_attn.v_proj")
        T = x.shape[0]
        causal = np.triu(np.full((T, T), -np.inf), 1) if self.c.get("causal", True) else np.zeros((T, T))
        out = np.zeros_like(q)
        for h in range(H):
            s = slice(h * d, (h + 1) * d)
            scores = q[:, s] @ k[:, s].T / math.sqrt(d) + causal
            scores = np.exp(scores - scores.max(axis=1, keepdims=True))
            scores /= scores.sum(axis=1, keepdims=True)
            out[:, s] = scores @ v[:, s]
        return self.linear(out, p + "self_attn.out_proj")

    def layer(self, x, i):
        p = "encoder.layers.%d." % i
        x = x + self.attention(layer_norm(x, self.get(p + "layer_norm1.weight"), self.get(p + "layer_norm1.bias")), p)
        h = layer_norm(x, self.get(p + "layer_norm2.weight"), self.get(p + "layer_norm2.bias"))
        h = self.linear(h, p + "mlp.fc1")
        h = quick_gelu(h) if self.c["version"] == "clip_l" else gelu_as_the_library(h)
        return x + self.linear(h, p + "mlp.fc2")

    def chunk(self, ids, custom, pooled, pooled_index, clip_skip, final_norm_hidden):
        name = self.p + "embeddings.token_embedding.weight"
        if custom is not None and len(custom):
            x = np.concatenate([self.w[name][0], custom], axis=0)[np.array(ids)]
        elif hasattr(self.w, "rows"):
            x = self.w.rows(name, np.array(ids))  # a few rows of a large table
        else:
            x = self.w[name][0][np.array(ids)]
        x = x + self.get("embeddings.position_embedding.weight")
        n = self.c["num_layers"]
        skip = -1 if pooled else clip_skip
        run = n - skip + 1 if skip > 0 else n
        if run < 0 or run > n:
            run = n
        for i in range(run):
            x = self.layer(x, i)
        if pooled or final_norm_hidden:
            x = layer_norm(x, self.get("final_layer_norm.weight"), self.get("final_layer_norm.bias"))
        if not pooled:
            return x
        row = x[pooled_index]
        if self.p + "text_projection" in self.w:
            return self.get("text_projection") @ row
        return row


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    cfg = case["config"]
    enc = Encoder(cfg, load(case["weights"]))
    W = cfg["hidden_size"]
    for r in case["runs"]:
        ids = r["ids"]
        custom = np.array(r.get("custom", []), dtype=np.float64).reshape(-1, W) if r.get("custom") else None
        if r["pooled"]:
            y = enc.chunk(ids[:77], custom, True, r["pooled_index"], r["clip_skip"], cfg["final_norm_hidden"])
            dims = [y.shape[0]]
        else:
            chunks = [enc.chunk(ids[c:c + 77], custom, False, 0, r["clip_skip"], cfg["final_norm_hidden"])
                      for c in range(0, len(ids), 77)]
            y = np.stack(chunks)  # [chunks, 77, W]
            dims = [W, 77, len(chunks)]
        y = y.astype(np.float32)
        print("case clip " + r["name"])
        words = ["tensor", "y", str(len(dims))] + [str(d) for d in dims]
        words += bit_words(y.reshape(-1).view(np.uint32))
        print(" ".join(words))


if __name__ == "__main__":
    main()
