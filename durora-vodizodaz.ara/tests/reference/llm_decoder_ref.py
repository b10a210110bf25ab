#!/usr/bin/env python3
"""A numpy decoder for the language-model text encoder's parity tests.

    llm_decoder_ref.py CASE.json

CASE.json names a safetensors weight file, the configuration (architecture,
sizes and switches) and a list of runs (token ids, an optional additive mask,
image embeddings, vision features per layer, image grids, explicit
positions, the hidden states asked for, all mode). For each run it prints

    case llm <run name>
    tensor y 2 <width> <tokens> <float32 bits in hex...>

the chosen hidden states of every token side by side (width innermost), as
the encoder returns them. Everything is computed in float64 from the file's
values, with its own safetensors reader, positions, masks and rotary
embedding (adjacent pairs, split halves, the two four-section multimodal
layouts, partial rotation and frequency factors), written from the model
description alone.
"""

import json
import math
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = data[base + begin:base + end]
        dtype = entry["dtype"]
        if dtype == "F32":
            a = np.frombuffer(raw, dtype="<f4")
        elif dtype == "F16":
            a = np.frombuffer(raw, dtype="<f2")
        elif dtype == "BF16":
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            a = bits.view(np.float32)
        else:
            raise SystemExit("unsupported dtype " + dtype)
        out[name] = a.astype(np.float64).reshape(entry["shape"])
    return out


class Model:
    def __init__(self, cfg, weights):
        self.c = cfg
        self.w = weights
        self.p = cfg["prefix"] + ".model."

    def get(self, name):
        return self.w.get(self.p + name)

    # -- pieces --

    def rms(self, x, weight):
        eps = self.c["rms_norm_eps"]
        n = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
        if weight is None:
            return n
        return n * (1.0 + weight) if self.c["norm_add_one"] else n * weight

    def linear(self, x, name):
        y = x @ self.get(name + ".weight").T
        b = self.get(name + ".bias")
        return y + b if b is not None else y

    def window(self, l):
        sw = self.c["sliding_windows"]
        return sw[l % len(sw)] if sw else 0

    def rope_rule(self, hd, full, sliding):
        """(mode, n_dims, base, freq_scale, factors, sections)"""
        a = self.c["arch"]
        thetas = self.c["rope_thetas"]
        part = self.c["partial_rotary_factor"]
        if full and self.c["global_partial_rotary_factor"] != 1.0:
            part = self.c["global_partial_rotary_factor"]
        half = int(hd * part * 0.5)
        if a in ("qwen3", "qwen2"):
            return ("neox", 128, 1e6, 1.0, None, None)
        if a == "qwen3vl":
            return ("imrope", hd, 5e6, 1.0, None, (24, 20, 20, 0))
        if a in ("qwen3.5", "llada2_moe"):
            return ("neox", 2 * half, thetas[0], 1.0, None, None)
        if a == "mistral_small3.2":
            return ("normal", 128, 1e9, 1.0, None, None)
        if a == "ministral3.3b":
            return ("neox", 128, 1e6, 1.0, None, None)
        if a == "gemma3_12b":
            return ("neox", hd, 1e4 if sliding else 1e6, 1.0 if sliding else 0.125, None, None)
        if a == "gemma2_2b":
            return ("neox", hd, 1e4, 1.0, None, None)
        if a == "gemma4_12b":
            ff = None
            if half < hd // 2:
                ff = np.array([1.0] * half + [1e30] * (hd // 2 - half))
            return ("neox", hd, 1e4 if sliding else 1e6, 1.0, ff, None)
        return ("mrope", hd, 1e6, 1.0, None, (16, 24, 24, 0))

    def rotate(self, x, pos, rule):
        """x [T, heads, hd]; pos [T] or [4, T]"""
        mode, n_dims, base, fscale, ff, sections = rule
        T, _, hd = x.shape
        assert n_dims <= hd
        npairs = n_dims // 2
        p = np.arange(npairs)
        inv = base ** (-2.0 * p / n_dims)
        if ff is not None:
            inv = inv / ff[:npairs]
        if mode in ("normal", "neox"):
            ang = np.outer(np.asarray(pos, dtype=np.float64), inv) * fscale  # [T, pairs]
        else:
            s = sections
            total = sum(s)
            sector = p % total
            which = np.full(npairs, 3)
            if mode == "imrope":
                which[(sector % 3 == 1) & (sector < 3 * s[1])] = 1
                which[(sector % 3 == 2) & (sector < 3 * s[2])] = 2
                which[(sector % 3 == 0) & (sector < 3 * s[0])] = 0
            else:
                which[(sector >= s[0]) & (sector < s[0] + s[1])] = 1
                which[(sector >= s[0] + s[1]) & (sector < s[0] + s[1] + s[2])] = 2
                which[sector < s[0]] = 0
            P = np.asarray(pos, dtype=np.float64).reshape(4, T)
            ang = P[which].T * inv * fscale  # [T, pairs]
        cos = np.cos(ang)[:, None, :]
        sin = np.sin(ang)[:, None, :]
        out = x.copy()
        if mode == "normal":
            a, b = x[..., 0:n_dims:2], x[..., 1:n_dims:2]
            out[..., 0:n_dims:2] = a * cos - b * sin
            out[..., 1:n_dims:2] = a * sin + b * cos
        else:
            a, b = x[..., :npairs], x[..., npairs:n_dims]
            out[..., :npairs] = a * cos - b * sin
            out[..., npairs:n_dims] = a * sin + b * cos
        return out

    def attention(self, l, h, pos, mask, sliding):
        c = self.c
        full = self.window(l) == 0
        H = c["num_heads"]
        hd = c["global_head_dim"] if full and c["global_head_dim"] > 0 else c["head_dim"]
        kv = c["global_num_kv_heads"] if full and c["global_num_kv_heads"] > 0 else c["num_kv_heads"]
        T = h.shape[0]
        a = "layers.%d.self_attn." % l
        if c["fused_qkv"]:
            qkv = self.linear(h, a + "query_key_value")
            q, k, v = qkv[:, :H * hd], qkv[:, H * hd:(H + kv) * hd], qkv[:, (H + kv) * hd:]
        else:
            q = self.linear(h, a + "q_proj")
            k = self.linear(h, a + "k_proj")
            v = k if (full and c["k_eq_v"]) else self.linear(h, a + "v_proj")
        gate = None
        if c["arch"] == "qwen3.5":
            qg = q.reshape(T, H, 2 * hd)
            q = qg[:, :, :hd]
            gate = qg[:, :, hd:].reshape(T, H * hd)
        q = q.reshape(T, H, hd)
        k = k.reshape(T, kv, hd)
        v = v.reshape(T, kv, hd)
        if c["qk_norm"]:
            q = self.rms(q, self.get(a + "q_norm.weight"))
            k = self.rms(k, self.get(a + "k_norm.weight"))
        if c["v_norm"]:
            v = self.rms(v, None)
        rule = self.rope_rule(hd, full, sliding)
        q = self.rotate(q, pos, rule)
        k = self.rotate(k, pos, rule)
        if c["unit_attention_scale"]:
            q = q * math.sqrt(hd)
        out = np.zeros((T, H, hd))
        group = H // kv
        for head in range(H):
            s = q[:, head, :] @ k[:, head // group, :].T / math.sqrt(hd)
            s = s + mask
            s = s - s.max(axis=1, keepdims=True)
            e = np.exp(s)
            out[:, head, :] = (e / e.sum(axis=1, keepdims=True)) @ v[:, head // group, :]
        out = out.reshape(T, H * hd)
        if gate is not None:
            out = out / (1.0 + np.exp(-gate))
        return self.linear(out, a + "o_proj")

    def mlp(self, l, h):
        g = self.linear(h, "layers.%d.mlp.gate_proj" % l)
        if self.c["gelu"]:
            g = gelu_as_the_library(g)
        else:
            g = g / (1.0 + np.exp(-g))
        return self.linear(g * self.linear(h, "layers.%d.mlp.up_proj" % l), "layers.%d.mlp.down_proj" % l)

    def norm_names(self):
        a = self.c["arch"]
        if a in ("gemma2_2b", "gemma4_12b"):
            return "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"
        if a == "gemma3_12b":
            return "post_attention_norm", "post_attention_layernorm", "post_ffw_norm"
        return None, "post_attention_layernorm", None

    def layer(self, l, x, pos, mask, sliding_mask):
        windowed = self.c["arch"] in ("gemma3_12b", "gemma4_12b", "gpt_oss_20b") and self.window(l) > 0
        m = sliding_mask if windowed else mask
        post_attn, pre_ffn, post_ffn = self.norm_names()
        p = "layers.%d." % l
        h = self.rms(x, self.get(p + "input_layernorm.weight"))
        a = self.attention(l, h, pos, m, windowed)
        if post_attn:
            a = self.rms(a, self.get(p + post_attn + ".weight"))
        r = a + x
        f = self.mlp(l, self.rms(r, self.get(p + pre_ffn + ".weight")))
        if post_ffn:
            f = self.rms(f, self.get(p + post_ffn + ".weight"))
        out = f + r
        if self.c["use_layer_scalar"]:
            out = out * self.get(p + "layer_scalar")[0]
        return out


def gelu_as_the_library(x):
    """The tensor library's CPU GELU of single-precision rows: 0 at or below
    -10, x at or above 10, and between them the GELU (tanh form) of the
    half-precision input, rounded to half precision."""
    h = x.astype(np.float16).astype(np.float64)
    g = (0.5 * h * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (h + 0.044715 * h ** 3)))).astype(np.float16)
    return np.where(x <= -10.0, 0.0, np.where(x >= 10.0, x, g.astype(np.float64)))


def positions(cfg, T, grids):
    if cfg["arch"] not in ("qwen2.5vl", "qwen3vl", "bailing_moe"):
        return np.arange(T)
    pos = np.zeros((4, T), dtype=np.int64)
    pos[0:3, :] = np.arange(T)
    if cfg["arch"] == "qwen3vl":
        merge = cfg["spatial_merge_size"]
        shift = 0
        for index, size, gh, gw in grids:
            rows, cols = gh // merge, gw // merge
            assert rows * cols == size and index + size <= T
            span = max(rows, cols)
            # the text after the image continues at its start plus span
            pos[0:3, index:] = np.arange(index, T) + shift + span - size
            for k in range(size):
                pos[0, index + k] = index + shift
                pos[1, index + k] = index + shift + k // cols
                pos[2, index + k] = index + shift + k % cols
            shift += span - size
    return pos.reshape(-1)


def masks(cfg, T, given):
    if given is not None:
        mask = np.asarray(given, dtype=np.float64).reshape(T, T)
    elif cfg["bidirectional"]:
        mask = np.zeros((T, T))
    else:
        mask = np.where(np.arange(T)[None, :] > np.arange(T)[:, None], -np.inf, 0.0)
    sliding = mask.copy()
    w = max([x for x in cfg["sliding_windows"] if x > 0], default=0)
    if w > 0:
        q = np.arange(T)[:, None]
        k = np.arange(T)[None, :]
        sliding[q >= k + w] = -np.inf
    return mask, sliding


def host(t):
    """[index, [W, k], values] -> (index, array [k, W])"""
    index, shape, values = t
    return index, np.asarray(values, dtype=np.float64).reshape(shape[1], shape[0])


def run(model, cfg, r):
    n = cfg["num_layers"]
    begin, end_layer = cfg["layer_begin"], cfg["layer_end"]
    if cfg["owns_embed"]:
        ids = np.asarray(r["ids"], dtype=np.int64)
        x = model.get("embed_tokens.weight")[ids]
        T = len(ids)
        if cfg["embed_scale"]:
            x = x * np.float64(np.float32(math.sqrt(cfg["hidden_size"])))
        for index, e in map(host, r.get("image_embeds", [])):
            x[index:index + e.shape[0]] = e
    else:
        shape = r["hidden_in"]["shape"]
        x = np.asarray(r["hidden_in"]["values"], dtype=np.float64).reshape(shape[1], shape[0])
        T = x.shape[0]
    if r.get("position_ids"):
        pos = np.asarray(r["position_ids"])
    else:
        pos = positions(cfg, T, r.get("grids", []))
    mask, sliding = masks(cfg, T, r.get("mask"))
    out_layers = set(r.get("out_layers", []))
    all_mode = r.get("all", False)
    end = end_layer
    if not all_mode and out_layers and max(out_layers) < end:
        end = max(out_layers)
    collected = [x] if all_mode and cfg["owns_embed"] else []
    deepstack = r.get("deepstack", [])
    for l in range(begin, end):
        x = model.layer(l, x, pos, mask, sliding)
        if l < len(deepstack):
            for index, f in map(host, deepstack[l]):
                x = x.copy()
                x[index:index + f.shape[0]] += f
        if (all_mode and l + 1 < n) or (not all_mode and (l + 1) in out_layers):
            collected.append(x)
    if cfg["final_norm"] and cfg["owns_norm"]:
        x = model.rms(x, model.get("norm.weight"))
    if not all_mode:
        if not collected:
            return x
        if (n + 1) in out_layers:
            collected.append(x)
    elif cfg["owns_norm"]:
        collected.append(x)
    return np.concatenate(collected, axis=1)


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    cfg = case["config"]
    model = Model(cfg, read_safetensors(case["weights"]))
    for r in case["runs"]:
        y = run(model, cfg, r).astype(np.float32)
        print("case llm " + r["name"])
        words = ["tensor", "y", "2", str(y.shape[1]), str(y.shape[0])]
        words += ["%08x" % b for b in y.reshape(-1).view(np.uint32)]
        print(" ".join(words))


if __name__ == "__main__":
    main()
