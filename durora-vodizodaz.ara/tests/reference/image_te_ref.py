#!/usr/bin/env python3
"""numpy references of Ming-Image's and LLaDA-Image's text stacks.

    image_te_ref.py CASE.json

CASE.json holds "kind" and that kind's inputs:
  taps     the bilinear position taps: for each [rows, cols] of "grids" over a
           "grid" x "grid" table, two fields resampled (the index grid and a
           seeded one), by separable 1-D interpolation matrices
  qf, tp   the query former and the text projection over "x"
  sigvq    the image tokenizer over "image"; also the patch vectors before
           the code choice and the smallest gap between the best and the
           second-best cosine of any patch
  ming     Ming-Image's text encoder over "ids"
  llada    the LLaDA-Image conditioner over the templated "ids" and, when
           given, the reference "image" resized to "size"
The language models run through llm_decoder_ref's decoder; everything else
is written here from the model descriptions, in float64 from the weight
file's values. Products with a float16 weight first round their input to
float16, as the tensor library does; GELU is the library's tanh form (its
half-precision table) or the exact error-function form where the model says.
Output: "case <kind> <name>" then "tensor <label> <rank> <extents> <bits>".
"""

import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import llm_decoder_ref as llm  # noqa: E402
from tensor_emit import emit_case  # noqa: E402


def layer_norm(x, eps, w=None, b=None):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def rms_norm(x, eps, w=None):
    y = x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)
    return y * w if w is not None else y


def attention(q, k, v, heads, mask=None):
    """q [m, E], k and v [n, E]: per-head soft-max attention."""
    m, E = q.shape
    d = E // heads
    out = np.zeros((m, E))
    for h in range(heads):
        s = q[:, h * d:(h + 1) * d] @ k[:, h * d:(h + 1) * d].T / math.sqrt(d)
        if mask is not None:
            s = s + mask
        s = np.exp(s - s.max(axis=1, keepdims=True))
        out[:, h * d:(h + 1) * d] = (s / s.sum(axis=1, keepdims=True)) @ v[:, h * d:(h + 1) * d]
    return out


def gelu_erf(x):
    erf = np.frompyfunc(math.erf, 1, 1)
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)).astype(np.float64))


def half(x):
    return np.asarray(x).astype(np.float16).astype(np.float64)


class Weights:
    def __init__(self, path):
        self.w = llm.read_safetensors(path)

    def __call__(self, name):
        return self.w[name]

    def lin(self, x, name):
        w = self.w[name + ".weight"]
        return x @ w.T + self.w[name + ".bias"]


# -- LLaDA-Image's networks --

def query_former(W, p, c, x):
    """x [n, E] -> [Q, E]"""
    E, heads = c["hidden"], c["heads"]
    q = W(p + ".meta_queries")
    kn = layer_norm(x, 1e-6)
    for i in range(c["layers"]):
        b = "%s.query_blocks.%d." % (p, i)
        qn = layer_norm(q, 1e-6)
        kv = kn
        w, bias = W(b + "cross_attn.in_proj_weight"), W(b + "cross_attn.in_proj_bias")
        Q = qn @ w[:E].T + bias[:E]
        K = kv @ w[E:2 * E].T + bias[E:2 * E]
        V = kv @ w[2 * E:].T + bias[2 * E:]
        h = qn + W.lin(attention(Q, K, V, heads), b + "cross_attn.out_proj")
        h2 = layer_norm(h, 1e-6)
        q = h2 + W.lin(llm.gelu_as_the_library(W.lin(h2, b + "mlp.fc1")), b + "mlp.fc2")
    return q


def text_projection(W, p, c, x):
    """x [L, E] -> [L, output]"""
    heads = c["heads"]
    E = x.shape[1]
    d = E // heads
    for i in range(c["layers"]):
        b = "%s.layers.%d." % (p, i)
        h = rms_norm(x, 1e-6)
        q = W.lin(h, b + "self_attn.q_proj").reshape(-1, heads, d)
        k = W.lin(h, b + "self_attn.k_proj").reshape(-1, heads, d)
        q = rms_norm(q, 1e-6).reshape(-1, E)
        k = rms_norm(k, 1e-6).reshape(-1, E)
        v = W.lin(h, b + "self_attn.v_proj")
        x = x + W.lin(attention(q, k, v, heads), b + "self_attn.out_proj")
        h = rms_norm(x, 1e-6)
        x = x + W.lin(llm.gelu_as_the_library(W.lin(h, b + "mlp.fc1")), b + "mlp.fc2")
    return W.lin(x, p + ".projector")


def interp_matrix(out_size, in_size):
    """[out, in]: half-pixel centres, both taps clamped to the edge."""
    A = np.zeros((out_size, in_size))
    for i in range(out_size):
        c = (i + 0.5) * in_size / out_size - 0.5
        f = math.floor(c)
        t = c - f
        A[i, min(max(f, 0), in_size - 1)] += 1.0 - t
        A[i, min(max(f + 1, 0), in_size - 1)] += t
    return A


def resample_grid(field, rows, cols):
    """field [G, G] (row, column) -> [rows, cols]"""
    G = field.shape[0]
    return interp_matrix(rows, G) @ field @ interp_matrix(cols, G).T


def sigvq(W, p, c, image):
    """image [3, H, W] -> tokens [T, prior], the smallest best-to-second gap"""
    P, G, heads = c["patch"], c["grid"], c["heads"]
    C, H, Wd = image.shape
    rows, cols = H // P, Wd // P
    w = W(p + ".visual.patch_embed.proj.weight")  # [hidden, C, P, P]
    patches = half(image[:, :rows * P, :cols * P]).reshape(C, rows, P, cols, P).transpose(1, 3, 0, 2, 4)
    x = patches.reshape(rows * cols, -1) @ w.reshape(w.shape[0], -1).T + W(p + ".visual.patch_embed.proj.bias")
    table = W(p + ".visual.embeddings.position_embedding.weight")  # [G*G, hidden]
    pos = np.stack([resample_grid(table[:, k].reshape(G, G), rows, cols).reshape(-1)
                    for k in range(table.shape[1])], axis=1)
    x = x + pos
    for i in range(c["layers"]):
        b = "%s.visual.blocks.%d." % (p, i)
        h = layer_norm(x, 1e-6, W(b + "norm1.weight"), W(b + "norm1.bias"))
        qkv = W.lin(h, b + "attn.qkv")
        E = x.shape[1]
        x = x + W.lin(attention(qkv[:, :E], qkv[:, E:2 * E], qkv[:, 2 * E:], heads), b + "attn.proj")
        h = layer_norm(x, 1e-6, W(b + "norm2.weight"), W(b + "norm2.bias"))
        x = x + W.lin(gelu_erf(W.lin(h, b + "mlp.fc1")), b + "mlp.fc2")
    qw = W(p + ".vqmodel.quant_conv.weight")
    z = half(x) @ qw.reshape(qw.shape[0], -1).T + W(p + ".vqmodel.quant_conv.bias")
    codes = W(p + ".vqmodel.quantize.embedding.weight")  # [codes, dim]
    cos = (z / np.linalg.norm(z, axis=1, keepdims=True)) @ (codes / np.linalg.norm(codes, axis=1, keepdims=True)).T
    ranked = np.sort(cos, axis=1)
    gap = float((ranked[:, -1] - ranked[:, -2]).min()) if cos.shape[1] > 1 else 1.0
    prior = W(p + ".prior_token_embedding.weight")[np.argmax(cos, axis=1)]
    h = W.lin(prior, p + ".prior_projector.net.0.proj")
    h = h / (1.0 + np.exp(-h))
    return W.lin(h, p + ".prior_projector.net.2"), gap, z


def resize_bilinear(image, width, height):
    """image [C, H, W] -> [C, height, width], half-pixel centres, clamped."""
    rows, cols = interp_matrix(height, image.shape[1]), interp_matrix(width, image.shape[2])
    return np.stack([rows @ c @ cols.T for c in image])


# -- the language models --

def llm_config(c, prefix):
    arch = c["arch"]
    cfg = {
        "arch": arch, "prefix": prefix, "hidden_size": c["hidden"], "num_heads": c["heads"],
        "num_kv_heads": c["kv_heads"], "head_dim": c["head_dim"], "rms_norm_eps": 1e-6, "norm_add_one": False,
        "qk_norm": arch != "qwen2", "embed_scale": False, "gelu": False, "sliding_windows": [],
        "global_head_dim": 0, "global_num_kv_heads": 0, "global_partial_rotary_factor": 1.0,
        "partial_rotary_factor": 0.5 if arch != "qwen2" else 1.0, "k_eq_v": False, "v_norm": False,
        "use_layer_scalar": False, "unit_attention_scale": False, "fused_qkv": arch != "qwen2",
        "bidirectional": arch != "bailing_moe", "rope_thetas": [600000.0] if arch != "qwen2" else [1e6],
        "final_norm": True, "spatial_merge_size": 2, "num_layers": c["layers"], "layer_begin": 0,
        "layer_end": c["layers"], "owns_embed": True, "owns_norm": True,
        "num_experts": c.get("experts", 0), "num_experts_per_tok": 2, "num_expert_groups": 4,
        "topk_expert_groups": 2, "routed_scaling_factor": 2.5, "first_dense_layers": c.get("dense", 0),
    }
    return cfg


class TableRotation(llm.Model):
    """The decoder with the rotation taken from precomputed tables."""

    def __init__(self, cfg, weights, cos, sin):
        super().__init__(cfg, weights)
        self.cos, self.sin = cos[:, None, :], sin[:, None, :]  # [T, 1, r]

    def rotate(self, x, pos, rule):
        r = self.cos.shape[2]
        out = x.copy()
        a, b = x[..., :r], x[..., r:2 * r]
        out[..., :r] = a * self.cos - b * self.sin
        out[..., r:2 * r] = b * self.cos + a * self.sin
        return out


def hidden(x):
    return {"shape": [x.shape[1], x.shape[0]], "values": x.reshape(-1)}


def ming(W, p, c, ids):
    n, Q = len(ids), c["queries"]
    m = n + Q + 2
    bb = llm_config(c["backbone"], p + ".backbone")
    table = W(p + ".backbone.embed_tokens.weight")
    seq = list(ids) + [157158] + [157157] * Q + [157159]
    x = table[seq].copy()
    x[n + 1:n + 1 + Q] = W(p + ".query_tokens_dict.16x16")
    pos = np.zeros((m, 32))
    for t in range(m):
        for ch in range(32):
            if t <= n:
                pos[t, ch] = t
            elif t <= n + Q:
                pos[t, ch] = t - 127 if (ch % 2 == 1 and ch < 24) else n + 1
            else:
                pos[t, ch] = n + 2
    inv = np.float32(1.0) / np.power(np.float32(600000.0), np.arange(32, dtype=np.float32) * 2 / np.float32(64))
    ang = pos.astype(np.float32) * inv.astype(np.float32)
    model = TableRotation(bb, W.w, np.cos(ang).astype(np.float64), np.sin(ang).astype(np.float64))
    model.p = p + ".backbone."
    mask = np.where(np.arange(m)[None, :] > np.arange(m)[:, None], -np.inf, 0.0)
    image_mask = [1.0 if n + 1 <= t <= n + Q else 0.0 for t in range(m)]
    states = llm.run(model, bb, {"hidden_in": hidden(x), "mask": mask.reshape(-1), "out_layers": [5, 12, 21],
                                 "image_mask": image_mask})
    Hb = table.shape[1]
    direct = W.lin(rms_norm(states[:n], 1e-5, W(p + ".proj_directvlm.0.weight")), p + ".proj_directvlm.1")
    q = states[n + 1:n + 1 + Q, 2 * Hb:]
    cc = llm_config(c["connector"], p + ".connector")
    conn = llm.Model(cc, W.w)
    conn.p = p + ".connector."
    h = llm.run(conn, cc, {"hidden_in": hidden(W.lin(q, p + ".proj_in")), "position_ids": list(range(Q))})
    cap = W.lin(h, p + ".proj_out")
    pad = np.zeros((Q, direct.shape[1]))
    pad[:, :cap.shape[1]] = cap
    return np.concatenate([pad, direct], axis=0)


def llada(W, c, ids, image):
    n, Q = len(ids), c["qf"]["queries"]
    L = n + Q
    cfg = llm_config(c["llm"], "text_encoders.llm")
    model = llm.Model(cfg, W.w)
    table = model.get("embed_tokens.weight")
    queries = query_former(W, "queryformer", c["qf"], table[ids])
    x = table[list(ids) + [156892] * Q].copy()
    x[n:] = queries
    mask = np.zeros((L, L))
    mask[:n, n:] = -np.finfo(np.float32).max / 4
    states = llm.run(model, cfg, {"hidden_in": hidden(x), "mask": mask.reshape(-1),
                                  "out_layers": [c["llm"]["layers"] + 1]})
    out = {"context": text_projection(W, "text_projection", c["tp"], states)}
    gap = 1.0
    if image is not None:
        w, h = c["size"]
        prior, gap, _ = sigvq(W, "sigvq", c["vq"], resize_bilinear(image, w, h) * 2.0 - 1.0)
        out["prior"] = prior
    return out, gap


def tensor_of(t):
    """{"shape": innermost first, "values"} -> array, outermost axis first"""
    return np.asarray(t["values"], dtype=np.float64).reshape(list(reversed(t["shape"])))


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    kind = case["kind"]
    if kind == "taps":
        G = case["grid"]
        rng = np.random.default_rng(7)
        seeded = rng.uniform(-1, 1, (G, G))
        index = np.arange(G * G, dtype=np.float64).reshape(G, G)
        for rows, cols in case["grids"]:
            emit_case("taps", "%dx%d" % (rows, cols), {},
                      {"index": resample_grid(index, rows, cols), "seeded": resample_grid(seeded, rows, cols),
                       "field": seeded})
        return
    W = Weights(case["weights"])
    c = case["config"]
    if kind == "qf":
        emit_case(kind, "qf", {}, {"y": query_former(W, case["prefix"], c, tensor_of(case["x"]))})
    elif kind == "tp":
        emit_case(kind, "tp", {}, {"y": text_projection(W, case["prefix"], c, tensor_of(case["x"]))})
    elif kind == "sigvq":
        y, gap, z = sigvq(W, case["prefix"], c, tensor_of(case["image"])[0])
        emit_case(kind, "sigvq", {}, {"y": y, "gap": np.array([gap]), "z": z})
    elif kind == "ming":
        emit_case(kind, "ming", {}, {"y": ming(W, case["prefix"], c, case["ids"])})
    elif kind == "llada":
        image = tensor_of(case["image"])[0] if "image" in case else None
        out, gap = llada(W, c, case["ids"], image)
        out["gap"] = np.array([gap])
        emit_case(kind, "llada", {}, out)


if __name__ == "__main__":
    main()
