#!/usr/bin/env python3
"""The velocity network in numpy, the reference of the `ynar_` stage's tests.

One layer range of a flow-matching velocity network: with the head, latent
rows (64 wide) are projected to the hidden width 2048 and the time
embedding (an MLP over 256 time features) and the first rows of the
position embedding are added; each body layer is an RMS-normed attention
of 16 query heads over 8 key/value heads of 128 (query and key RMS norms
per head, NeoX rotary embedding at base 1e6 over all 128 dimensions), whose
keys and values are the autoregressive prefix's rows followed by the
layer's own, every row seeing every key, then a SwiGLU MLP, both with
residuals; with the tail, the final norm and the projection to the latent
width, of which the rows between the first and the last are the velocity.

Keys and values are rounded to half precision as the network stores them
(the prefix comes as halves); everything else is computed in float64.

    velocity_ref.py REQUEST.json

REQUEST: {"model": path, "layer_start": int, "layer_end": int, "head": bool,
"tail": bool, "nar_length": int, "input": path of float32 rows, "time":
path of 256 float32 (with the head), "positions": [int...] (with body
layers), "prefix": path of the prefix's bytes (with body layers), "s_ar":
int, "out": path}. Writes the output rows to "out" as float32.
"""

import json
import sys

import numpy as np

import gguf_reader

HIDDEN, HEAD_DIM, Q_HEADS, KV_HEADS, LATENT, TIME = 2048, 128, 16, 8, 64, 256
EPS, ROPE_BASE = 1e-6, 1e6
PREFIX = "model_weights/"


def load_tensors(path):
    """name -> float64 array in row-major order (outer extent first)."""
    _, tensors, data_offset, _ = gguf_reader.read_file(path)
    with open(path, "rb") as f:
        data = f.read()
    out = {}
    for name, ttype, shape, offset in tensors:
        tname = gguf_reader.TENSOR_TYPES[ttype][0]
        n = int(np.prod(shape))
        start = data_offset + offset
        if tname == "f32":
            a = np.frombuffer(data, dtype="<f4", count=n, offset=start).astype(np.float64)
        elif tname == "f16":
            a = np.frombuffer(data, dtype="<f2", count=n, offset=start).astype(np.float64)
        elif tname == "bf16":
            bits = np.frombuffer(data, dtype="<u2", count=n, offset=start).astype(np.uint32) << 16
            a = bits.view(np.float32).astype(np.float64)
        else:
            raise ValueError("%s: type %s" % (name, tname))
        out[name] = a.reshape(list(reversed(shape)))
    return out


def rms_norm(x, w):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + EPS) * w


def rope_neox(x, positions):
    """x: (rows, heads, 128); dimension i turns with i + 64."""
    half = HEAD_DIM // 2
    inv = ROPE_BASE ** (-np.arange(half, dtype=np.float64) * 2.0 / HEAD_DIM)
    ang = np.asarray(positions, dtype=np.float64)[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def half(x):
    return x.astype(np.float16).astype(np.float64)


def silu(x):
    return x / (1.0 + np.exp(-x))


def body_layer(W, b, x, positions, pk, pv):
    h = x.shape[0]
    a = rms_norm(x, W[b + "nar_input_layernorm.weight"])
    q = (a @ W[b + "nar_self_attn.q_proj.weight"].T).reshape(h, Q_HEADS, HEAD_DIM)
    k = (a @ W[b + "nar_self_attn.k_proj.weight"].T).reshape(h, KV_HEADS, HEAD_DIM)
    v = (a @ W[b + "nar_self_attn.v_proj.weight"].T).reshape(h, KV_HEADS, HEAD_DIM)
    q = rope_neox(rms_norm(q, W[b + "nar_self_attn.q_norm.weight"]), positions)
    k = rope_neox(rms_norm(k, W[b + "nar_self_attn.k_norm.weight"]), positions)
    K = np.concatenate([pk, half(k)], axis=0)  # (T, 8, 128)
    V = np.concatenate([pv, half(v)], axis=0)
    o = np.empty((h, Q_HEADS, HEAD_DIM))
    for j in range(Q_HEADS):
        kv = j // (Q_HEADS // KV_HEADS)
        s = q[:, j, :] @ K[:, kv, :].T / np.sqrt(HEAD_DIM)
        s = np.exp(s - s.max(axis=1, keepdims=True))
        s /= s.sum(axis=1, keepdims=True)
        o[:, j, :] = s @ V[:, kv, :]
    x = x + o.reshape(h, HIDDEN) @ W[b + "nar_self_attn.o_proj.weight"].T
    m = rms_norm(x, W[b + "nar_pre_mlp_layernorm.weight"])
    g = silu(m @ W[b + "nar_mlp.gate_proj.weight"].T) * (m @ W[b + "nar_mlp.up_proj.weight"].T)
    return x + g @ W[b + "nar_mlp.down_proj.weight"].T


def velocity(req):
    T = load_tensors(req["model"])
    W = {k[len(PREFIX):]: v for k, v in T.items() if k.startswith(PREFIX)}
    n = req["nar_length"]
    width = LATENT if req["head"] else HIDDEN
    x = np.fromfile(req["input"], dtype="<f4", count=n * width).astype(np.float64).reshape(n, width)
    if req["head"]:
        t = np.fromfile(req["time"], dtype="<f4", count=TIME).astype(np.float64)
        x = x @ W["vae2llm.weight"].T + W["vae2llm.bias"]
        e = W["time_embedder.mlp.0.weight"] @ t + W["time_embedder.mlp.0.bias"]
        e = W["time_embedder.mlp.2.weight"] @ silu(e) + W["time_embedder.mlp.2.bias"]
        x = x + e[None, :] + W["latent_pos_embed.pe"][:n]
    n_layers = req["layer_end"] - req["layer_start"]
    if n_layers > 0:
        s_ar = req["s_ar"]
        raw = np.fromfile(req["prefix"], dtype="<f2").astype(np.float64)
        blocks = raw.reshape(n_layers, 2, s_ar, KV_HEADS, HEAD_DIM)
        for l in range(n_layers):
            b = "model.layers.%d." % (req["layer_start"] + l)
            x = body_layer(W, b, x, req["positions"], blocks[l, 0], blocks[l, 1])
    if req["tail"]:
        y = rms_norm(x, W["model.norm.weight"]) @ W["llm2vae.weight"].T + W["llm2vae.bias"]
        x = y[1:n - 1]
    return x


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        req = json.load(f)
    out = velocity(req)
    out.astype("<f4").tofile(req["out"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
