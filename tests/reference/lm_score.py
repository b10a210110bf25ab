#!/usr/bin/env python3
"""The log-probability a plain decoder file gives each token of a text,
in numpy, evaluated as one causal batch: the perplexity reference of the
published-model tests, where lm_forward.py's token-at-a-time pass would
take minutes over two thousand tokens.

It reads the file with gguf_reader.py through lm_forward.load and takes the
architecture's traits from lm_forward.Traits (the rotation kind, query and
key norms); everything else is its own: matrix products in single
precision over whole rows, a causal mask, keys and values rounded to f16 as
the runtime's cache stores them. Q8_0 and Q4_0 weights are expanded to
floats, and the rows entering their products are rounded through Q8_0
blocks first, as the runtime's CPU products take them. Files with experts,
recurrent layers, sliding windows or softcaps are refused by name.

    lm_score.py SPEC OUT
SPEC: {"model": path, "tokens": [ids]}; OUT receives, as little-endian
float32, log p(token i | tokens before it) for i = 1 .. n - 1. With
"logits": true, OUT holds every token's logits instead. "checkpoint": a
folder in place of "model" reads a published checkpoint's config.json and
safetensors weights themselves, in their own row order (each head rotating
its halves), and so checks a converter's reordering of them.
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gguf_reader  # noqa: E402
import lm_forward  # noqa: E402

HEAD_ROWS = 256  # logits made and reduced this many rows at a time
ATTN_ROWS = 256  # queries attended at a time


Q4_0_BLOCK = np.dtype([("d", "<f2"), ("q", "u1", (16,))])


def load(path):
    """The file's pairs, its tensors as float32 arrays (outermost first) and
    the names of the quantised ones."""
    pairs, tensors, data_offset, _ = gguf_reader.read_file(path)
    with open(path, "rb") as f:
        raw = f.read()
    out, quantised = {}, set()
    for name, ttype, shape, offset in tensors:
        tname = gguf_reader.TENSOR_TYPES[ttype][0]
        n = int(np.prod(shape))
        start = data_offset + offset
        if tname == "f32":
            a = np.frombuffer(raw, dtype="<f4", count=n, offset=start)
        elif tname == "f16":
            a = np.frombuffer(raw, dtype="<f2", count=n, offset=start).astype(np.float32)
        elif tname == "q8_0":
            a = lm_forward.dequantize_q8_0(raw, start, n).astype(np.float32)
            quantised.add(name)
        elif tname == "q4_0":
            b = np.frombuffer(raw, dtype=Q4_0_BLOCK, count=n // 32, offset=start)
            q = np.concatenate([b["q"] & 0x0F, b["q"] >> 4], axis=1).astype(np.float32) - 8.0
            a = (b["d"].astype(np.float32)[:, None] * q).reshape(-1)
            quantised.add(name)
        else:
            raise SystemExit("lm_score: tensor %s has type %s, which this reference does not read" % (name, tname))
        out[name] = a.reshape(list(reversed(shape)))
    return {k: v for k, _, v in pairs}, out, quantised


def q8_rows(x):
    # each block of 32 as d = max |x| / 127 (stored as f16) times codes
    # rounded half away from zero
    b = x.reshape(-1, 32).astype(np.float32)
    d = np.abs(b).max(axis=1) / np.float32(127.0)
    inv = np.zeros_like(d)
    np.divide(np.float32(1.0), d, out=inv, where=d != 0)
    v = b * inv[:, None]
    q = np.trunc(v + np.where(v < 0, np.float32(-0.49999997), np.float32(0.49999997)))
    return (d.astype(np.float16).astype(np.float32)[:, None] * q).reshape(x.shape)


def rms_rows(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rotate(x, pos, base, neox):
    # x [n, heads, d]; pairs (2i, 2i + 1), or (i, i + d/2) for NEOX
    d = x.shape[-1]
    i = np.arange(d // 2)
    theta = pos[:, None].astype(np.float64) * base ** (-2.0 * i / d)
    c = np.cos(theta)[:, None, :].astype(np.float32)
    s = np.sin(theta)[:, None, :].astype(np.float32)
    out = np.empty_like(x)
    if neox:
        x0, x1 = x[..., : d // 2], x[..., d // 2:]
        out[..., : d // 2], out[..., d // 2:] = x0 * c - x1 * s, x0 * s + x1 * c
    else:
        x0, x1 = x[..., 0::2], x[..., 1::2]
        out[..., 0::2], out[..., 1::2] = x0 * c - x1 * s, x0 * s + x1 * c
    return out


def file_model(path):
    """The pass's sizes, weights and quantised names from a GGUF file."""
    kv, w, quantised = load(path)
    a = kv["general.architecture"]
    tr = lm_forward.Traits(a, kv)
    refused = [what for what, bad in (("experts", kv.get(a + ".expert_count", 0)),
                                      ("recurrent layers", tr.recurrent), ("sliding windows", any(tr.swa)),
                                      ("softcaps", tr.attn_softcap or tr.final_softcap), ("an encoder", tr.encoder),
                                      ("multi-section rotation", tr.sections), ("post norms", tr.post_norms))
               if bad]
    if refused:
        raise SystemExit("lm_score: %s: %s has %s, which this reference does not evaluate" % (path, a, refused[0]))
    n_head = kv[a + ".attention.head_count"]
    n_embd = kv[a + ".embedding_length"]
    shape = {"n_layer": kv[a + ".block_count"], "n_head": n_head,
             "n_kv": kv.get(a + ".attention.head_count_kv", n_head),
             "hd": kv.get(a + ".attention.key_length", n_embd // n_head),
             "eps": kv[a + ".attention.layer_norm_rms_epsilon"], "base": kv.get(a + ".rope.freq_base", 10000.0),
             "neox": tr.rope_neox, "qk_norm": tr.qk_norm}
    return shape, w, quantised


# a checkpoint's names -> the pass's; "{}" is the layer
CHECKPOINT_NAMES = {
    "model.embed_tokens.weight": "token_embd.weight", "model.norm.weight": "output_norm.weight",
    "lm_head.weight": "output.weight",
    "model.layers.{}.input_layernorm.weight": "blk.{}.attn_norm.weight",
    "model.layers.{}.post_attention_layernorm.weight": "blk.{}.ffn_norm.weight",
    "model.layers.{}.self_attn.o_proj.weight": "blk.{}.attn_output.weight",
    "model.layers.{}.self_attn.q_norm.weight": "blk.{}.attn_q_norm.weight",
    "model.layers.{}.self_attn.k_norm.weight": "blk.{}.attn_k_norm.weight",
    "model.layers.{}.mlp.gate_proj.weight": "blk.{}.ffn_gate.weight",
    "model.layers.{}.mlp.up_proj.weight": "blk.{}.ffn_up.weight",
    "model.layers.{}.mlp.down_proj.weight": "blk.{}.ffn_down.weight",
}
for _p in "qkv":
    for _k in ("weight", "bias"):
        CHECKPOINT_NAMES["model.layers.{}.self_attn.%s_proj.%s" % (_p, _k)] = "blk.{}.attn_%s.%s" % (_p, _k)


def checkpoint_model(folder):
    """The pass's sizes and weights read straight from a checkpoint folder
    (config.json and its single safetensors file), in the checkpoint's own
    row order: its heads rotate halves, whatever a converted file does."""
    import safetensors_ref

    with open(os.path.join(folder, "config.json")) as f:
        cfg = json.load(f)
    _, _, tensors = safetensors_ref.read_file(os.path.join(folder, "model.safetensors"))
    w = {}
    for raw, (dtype, dims, _, _, data) in tensors.items():
        name = raw.decode("utf-8")
        parts = name.split(".")
        layer = parts[2] if name.startswith("model.layers.") else None
        key = ".".join(parts[:2] + ["{}"] + parts[3:]) if layer is not None else name
        if key not in CHECKPOINT_NAMES:
            continue
        if dtype == "BF16":
            a = (np.frombuffer(data, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            a = np.frombuffer(data, dtype={"F16": "<f2", "F32": "<f4"}[dtype]).astype(np.float32)
        w[CHECKPOINT_NAMES[key].replace("{}", layer or "")] = a.reshape(dims)
    if cfg.get("tie_word_embeddings"):
        w.pop("output.weight", None)
    n_head = cfg["num_attention_heads"]
    shape = {"n_layer": cfg["num_hidden_layers"], "n_head": n_head,
             "n_kv": cfg.get("num_key_value_heads", n_head),
             "hd": cfg.get("head_dim") or cfg["hidden_size"] // n_head, "eps": cfg["rms_norm_eps"],
             "base": cfg.get("rope_theta", 10000.0), "neox": True, "qk_norm": cfg.get("model_type") == "qwen3"}
    return shape, w, set()


def final_rows(model, tokens):
    """The rows after the output norm, with the head's weight name."""
    shape, w, quantised = model
    n_layer, n_head, n_kv, hd = shape["n_layer"], shape["n_head"], shape["n_kv"], shape["hd"]
    eps, base = shape["eps"], shape["base"]
    ids = np.asarray(tokens, dtype=np.int64)
    n = len(ids)
    pos = np.arange(n)
    mask = np.triu(np.full((n, n), -np.inf, dtype=np.float32), 1)
    group = n_head // n_kv
    x = w["token_embd.weight"][ids]

    def lin(name, h):
        if name + ".weight" in quantised:
            h = q8_rows(h)
        y = h @ w[name + ".weight"].T
        b = w.get(name + ".bias")
        return y + b if b is not None else y

    for il in range(n_layer):
        p = "blk.%d." % il
        h = rms_rows(x, w[p + "attn_norm.weight"], eps)
        q = lin(p + "attn_q", h).reshape(n, n_head, hd)
        k = lin(p + "attn_k", h).reshape(n, n_kv, hd)
        v = lin(p + "attn_v", h).reshape(n, n_kv, hd)
        if shape["qk_norm"]:
            q = rms_rows(q, w[p + "attn_q_norm.weight"], eps)
            k = rms_rows(k, w[p + "attn_k_norm.weight"], eps)
        q, k = rotate(q, pos, base, shape["neox"]), rotate(k, pos, base, shape["neox"])
        k = k.astype(np.float16).astype(np.float32)
        v = v.astype(np.float16).astype(np.float32)
        o = np.empty((n, n_head, hd), dtype=np.float32)
        scale = np.float32(1.0 / np.sqrt(hd))
        for r0 in range(0, n, ATTN_ROWS):
            # a block of queries sees the keys up to its last row; the
            # softmax in place, the score block being the pass's largest
            r1 = min(n, r0 + ATTN_ROWS)
            for hh in range(n_head):
                s = q[r0:r1, hh, :] @ k[:r1, hh // group, :].T
                s *= scale
                s += mask[r0:r1, :r1]
                s -= s.max(axis=1, keepdims=True)
                np.exp(s, out=s)
                s /= s.sum(axis=1, keepdims=True)
                o[r0:r1, hh, :] = s @ v[:r1, hh // group, :]
        x = x + lin(p + "attn_output", o.reshape(n, n_head * hd))
        h = rms_rows(x, w[p + "ffn_norm.weight"], eps)
        g = lin(p + "ffn_gate", h)
        x = x + lin(p + "ffn_down", g / (1.0 + np.exp(-g)) * lin(p + "ffn_up", h))
    h = rms_rows(x, w["output_norm.weight"], eps)
    head = "output.weight" if "output.weight" in w else "token_embd.weight"
    if head in quantised:
        h = q8_rows(h)
    return h, head


def logits(model, tokens):
    h, head = final_rows(model, tokens)
    return h @ model[1][head].T


def scores(model, tokens):
    """log p(token i | the tokens before it) for i = 1 .. n - 1."""
    h, head = final_rows(model, tokens)
    w, ids, n = model[1], np.asarray(tokens, dtype=np.int64), len(tokens)
    out = np.empty(n - 1, dtype=np.float64)
    for r0 in range(0, n - 1, HEAD_ROWS):
        r1 = min(n - 1, r0 + HEAD_ROWS)
        z = (h[r0:r1] @ w[head].T).astype(np.float64)
        top = z.max(axis=1, keepdims=True)
        lse = top[:, 0] + np.log(np.exp(z - top).sum(axis=1))
        out[r0:r1] = z[np.arange(r1 - r0), ids[r0 + 1:r1 + 1]] - lse
    return out


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        spec = json.load(f)
    model = checkpoint_model(spec["checkpoint"]) if "checkpoint" in spec else file_model(spec["model"])
    rows = logits(model, spec["tokens"]) if spec.get("logits") else scores(model, spec["tokens"])
    rows.astype("<f4").tofile(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
