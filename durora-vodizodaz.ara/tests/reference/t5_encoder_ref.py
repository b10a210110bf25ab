#!/usr/bin/env python3
"""A numpy T5 / UMT5 encoder for the T5 runner's parity tests.

    t5_encoder_ref.py CASE.json
    t5_encoder_ref.py --buckets MAX

CASE.json names a safetensors weight file, the prefix, whether the model is
UMT5, the head count and a list of runs (token ids, an optional additive
mask laid out query by query). For each run it prints

    case t5 <run name>
    tensor y 2 <width> <tokens> <float32 bits in hex...>

the final hidden states. --buckets prints "case bucket <rel> <bucket>" for
every relative position from -MAX to MAX. Written from the model
description: the bucket formula in float32 (numpy), the attention without
1/sqrt(d), the learned per-head bias (block 0's in every block unless the
model is UMT5), the feed-forward the weights hold (a gated GELU under
"wi_0" and "wi_1", the original T5's ReLU under "wi") and RMS norms with
epsilon 1e-6, everything else in float64. The GELU is the tensor library's
half-precision one (as in the decoder reference) unless the config says
"gelu": "exact", the tanh form in float64 that published checkpoints were
trained with.
"""

import json
import sys

import numpy as np

from llm_decoder_ref import gelu_as_the_library, read_safetensors
from tensor_emit import bit_words


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))


def relative_position_bucket(rel, num_buckets=32, max_distance=128):
    """Bidirectional buckets: 16 per direction, 8 exact, then logarithmic
    up to max_distance; keys after the query add 16."""
    rel = np.asarray(rel, dtype=np.int64)
    half = num_buckets // 2
    bucket = np.where(rel > 0, half, 0)
    dist = np.abs(rel)
    max_exact = half // 2
    with np.errstate(divide="ignore"):
        q = np.log(dist.astype(np.float32) / np.float32(max_exact))
    den = np.log(np.float32(max_distance) / np.float32(max_exact))
    large = (q / den * np.float32(half - max_exact)).astype(np.float32)
    large = np.trunc(np.where(dist < max_exact, 0, large)).astype(np.int64)
    large = np.minimum(max_exact + large, half - 1)
    return bucket + np.where(dist < max_exact, dist, large)


def rms(x, w):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + 1e-6) * w


def encode(w, cfg, ids, mask):
    p = cfg["prefix"] + "." if cfg["prefix"] else ""
    heads = cfg["num_heads"]
    x = w[p + "shared.weight"][np.asarray(ids)]
    T = x.shape[0]
    rel = np.arange(T)[None, :] - np.arange(T)[:, None]  # [query, key]
    buckets = relative_position_bucket(rel)
    add = np.zeros((T, T)) if mask is None else np.asarray(mask, dtype=np.float64).reshape(T, T)
    bias = None
    for i in range(cfg["num_layers"]):
        b = p + "encoder.block.%d." % i
        a = b + "layer.0.SelfAttention."
        if cfg["umt5"] or i == 0:
            table = w[a + "relative_attention_bias.weight"]  # [32, heads]
            bias = np.transpose(table[buckets], (2, 0, 1))  # [heads, query, key]
        h = rms(x, w[b + "layer.0.layer_norm.weight"])
        q, k, v = (h @ w[a + n + ".weight"].T for n in "qkv")
        d = q.shape[1] // heads
        out = np.zeros_like(q)
        for hh in range(heads):
            s = slice(hh * d, (hh + 1) * d)
            scores = q[:, s] @ k[:, s].T + bias[hh] + add
            scores = scores - scores.max(axis=1, keepdims=True)
            e = np.exp(scores)
            out[:, s] = (e / e.sum(axis=1, keepdims=True)) @ v[:, s]
        x = x + out @ w[a + "o.weight"].T
        h = rms(x, w[b + "layer.1.layer_norm.weight"])
        m = b + "layer.1.DenseReluDense."
        if m + "wi.weight" in w:
            g = np.maximum(h @ w[m + "wi.weight"].T, 0.0)
        else:
            gelu = gelu_tanh if cfg.get("gelu") == "exact" else gelu_as_the_library
            g = gelu(h @ w[m + "wi_0.weight"].T) * (h @ w[m + "wi_1.weight"].T)
        x = x + g @ w[m + "wo.weight"].T
    return rms(x, w[p + "encoder.final_layer_norm.weight"])


def main():
    if sys.argv[1] == "--buckets":
        n = int(sys.argv[2])
        rel = np.arange(-n, n + 1)
        for r, b in zip(rel, relative_position_bucket(rel)):
            print("case bucket %d %d" % (r, b))
        return
    with open(sys.argv[1]) as f:
        case = json.load(f)
    cfg = case["config"]
    w = read_safetensors(case["weights"])
    for r in case["runs"]:
        y = encode(w, cfg, r["ids"], r.get("mask")).astype(np.float32)
        print("case t5 " + r["name"])
        words = ["tensor", "y", "2", str(y.shape[1]), str(y.shape[0])]
        words += bit_words(y.reshape(-1).view(np.uint32))
        print(" ".join(words))


if __name__ == "__main__":
    main()
