#!/usr/bin/env python3
"""A numpy decoder for the language-model text encoder's parity tests.

    llm_decoder_ref.py CASE.json

CASE.json names a safetensors weight file, the configuration (architecture,
sizes and switches) and a list of runs (token ids or the hidden states to
start from, an optional additive mask, image embeddings, vision features per
layer, image grids, explicit positions, an image mask for "bailing_moe"'s
image router, the hidden states asked for, all mode). For each run it prints

    case llm <run name>
    tensor y 2 <width> <tokens> <float32 bits in hex...>

the chosen hidden states of every token side by side (width innermost), as
the encoder returns them. Everything is computed in float64 from the file's
values, with its own safetensors reader, positions, masks and rotary
embedding (adjacent pairs, split halves, the two four-section multimodal
layouts, partial rotation, frequency factors and YaRN), attention sinks,
the routed experts (GPT-OSS's clamped SwiGLU over a softmax of the chosen
logits; LLaDA2's group-limited sigmoid routing with shared experts) and the
gated delta rule as a plain loop over tokens, written from the model
description alone.
"""

import json
import math
import struct
import sys

import numpy as np

from tensor_emit import bit_words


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


def exp_of_shifted(s):
    """np.exp(s) for logits already shifted to at most 0, equal to it element
    for element: below -800 the exponential is 0 in float64 (under a quarter
    of the smallest subnormal), and numpy takes a slow path for results
    that underflow, which a masked row of 512 keys is nearly all of; so only
    the others are computed."""
    e = np.zeros_like(s)
    np.exp(s, out=e, where=s > -800.0)
    return e


# A logit at or below this takes no probability whatever the product added
# to it: its exponential, shifted by a row's largest logit, underflows to 0.
HIDDEN = -1e30


def visible_keys(k, v, mask):
    """The keys (and values and mask columns) that some row can see. A key
    every row masks contributes an exact 0 to each row's sum and product,
    and a prompt padded to 512 rows is mostly such keys; so they are left
    out when every row sees some key (its largest logit is then one it
    sees, as with them)."""
    if np.ndim(mask) != 2:
        return k, v, mask
    seen = mask > HIDDEN
    keep = np.any(seen, axis=0)
    if keep.all() or not np.any(seen, axis=1).all():
        return k, v, mask
    return k[keep], v[keep], mask[:, keep]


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
        if a == "gpt_oss_20b":
            scales = self.c.get("rope_scales") or [32.0]
            return ("yarn", hd, thetas[0] if thetas else 150000.0, 1.0 / scales[0], None, None)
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
        mscale = 1.0
        if mode == "yarn":
            # YaRN over an original context of 4096 (beta fast 32, slow 1):
            # pairs below the fast corner keep their extrapolated angle, pairs
            # past the slow corner are interpolated, a linear ramp between
            extrap = np.outer(np.asarray(pos, dtype=np.float64), inv)
            interp = extrap * fscale

            def corr(beta):
                return n_dims * math.log(4096 / (2 * beta * math.pi)) / (2 * math.log(base))

            low = max(0.0, math.floor(corr(32.0)))
            high = min(n_dims - 1.0, math.ceil(corr(1.0)))
            y = (p - low) / max(0.001, high - low)
            ramp = 1.0 - np.clip(y, 0.0, 1.0)
            ang = interp * (1 - ramp) + extrap * ramp
            mscale = 1.0 + 0.1 * math.log(1.0 / fscale)
            mode = "neox"
        elif mode in ("normal", "neox"):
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
        cos = np.cos(ang)[:, None, :] * mscale
        sin = np.sin(ang)[:, None, :] * mscale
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
        k, v, mask = visible_keys(k, v, mask)
        out = np.zeros((T, H, hd))
        group = H // kv
        sinks = self.get(a + "sinks") if c["arch"] == "gpt_oss_20b" else None
        # each head's logits worked on in place: the same operations, with
        # no fresh (rows, keys) array per step
        for head in range(H):
            s = q[:, head, :] @ k[:, head // group, :].T
            s /= math.sqrt(hd)
            s += mask
            if sinks is not None:
                # one more logit per head that takes probability and gives no value
                m = np.maximum(s.max(axis=1, keepdims=True), sinks[head])
                e = exp_of_shifted(s - m)
                out[:, head, :] = (e / (e.sum(axis=1, keepdims=True) + np.exp(sinks[head] - m))) @ v[:, head // group, :]
                continue
            s -= s.max(axis=1, keepdims=True)
            e = exp_of_shifted(s)
            e /= e.sum(axis=1, keepdims=True)
            out[:, head, :] = e @ v[:, head // group, :]
        out = out.reshape(T, H * hd)
        if gate is not None:
            out = out / (1.0 + np.exp(-gate))
        return self.linear(out, a + "o_proj")

    def mlp(self, l, h, image_mask=None):
        a = self.c["arch"]
        if a == "gpt_oss_20b":
            return self.gpt_oss_experts(l, h)
        if a in ("llada2_moe", "bailing_moe") and l >= self.c.get("first_dense_layers", 0):
            return self.llada2_experts(l, h, image_mask)
        return self.dense_mlp("layers.%d.mlp." % l, h)

    def experts(self, name, in_dim):
        """An expert tensor as [E, out, in], from [E, out, in] or [E x out, in]."""
        w = self.get(name)
        return w.reshape(self.c["num_experts"], -1, in_dim)

    def gpt_oss_experts(self, l, h):
        p = "layers.%d.mlp." % l
        k = self.c["num_experts_per_tok"]
        H = h.shape[1]
        logits = self.linear(h, p + "router")
        fused = self.get(p + "experts.gate_up_proj.weight") is not None
        if fused:
            gu_w, gu_b = self.experts(p + "experts.gate_up_proj.weight", H), self.get(p + "experts.gate_up_proj.bias")
        else:
            g_w, g_b = self.experts(p + "experts.gate_proj.weight", H), self.get(p + "experts.gate_proj.bias")
            u_w, u_b = self.experts(p + "experts.up_proj.weight", H), self.get(p + "experts.up_proj.bias")
        d_w = self.get(p + "experts.down_proj.weight")
        d_b = self.get(p + "experts.down_proj.bias")
        out = np.zeros_like(h)
        for t in range(h.shape[0]):
            chosen = np.argsort(-logits[t], kind="stable")[:k]
            z = logits[t, chosen] - logits[t, chosen].max()
            w = np.exp(z) / np.exp(z).sum()
            for e, we in zip(chosen, w):
                if fused:
                    gu = gu_w[e] @ h[t] + gu_b[e]
                    gate, up = gu[0::2], gu[1::2]
                else:
                    gate, up = g_w[e] @ h[t] + g_b[e], u_w[e] @ h[t] + u_b[e]
                xc = np.minimum(gate, 7.0)
                uc = np.clip(up, -7.0, 7.0)
                act = xc / (1.0 + np.exp(-1.702 * xc)) * (uc + 1.0)
                out[t] += we * (d_w[e].reshape(H, -1) @ act + d_b[e])
        return out

    def llada2_experts(self, l, h, image_mask):
        c = self.c
        p = "layers.%d.mlp." % l
        E, k = c["num_experts"], c["num_experts_per_tok"]
        G, keep = c["num_expert_groups"], c["topk_expert_groups"]
        H = h.shape[1]
        logits = h @ self.get(p + "gate.weight").T
        bias = np.broadcast_to(self.get(p + "gate.expert_bias"), logits.shape)
        if c["arch"] == "bailing_moe":
            m = np.asarray(image_mask, dtype=np.float64)[:, None]
            logits = logits * (1 - m) + (h @ self.get(p + "image_gate.weight").T) * m
            bias = bias * (1 - m) + self.get(p + "image_gate.expert_bias")[None, :] * m
        scores = 1.0 / (1.0 + np.exp(-logits))
        choice = scores + bias
        fused = self.get(p + "experts.gate_up_proj.weight") is not None
        if fused:
            gu_w = self.experts(p + "experts.gate_up_proj.weight", H)
        else:
            g_w = self.experts(p + "experts.gate_proj.weight", H)
            u_w = self.experts(p + "experts.up_proj.weight", H)
        d_w = self.get(p + "experts.down_proj.weight")
        d_w = d_w.reshape(E, H, -1)
        out = np.zeros_like(h)
        C = E // G
        for t in range(h.shape[0]):
            groups = choice[t].reshape(G, C)
            gscore = np.sort(groups, axis=1)[:, -2:].sum(axis=1)
            thr = np.sort(gscore)[::-1][keep - 1]
            eligible = np.repeat(gscore >= thr, C)
            masked = np.where(eligible, choice[t], -1e30)
            chosen = np.argsort(-masked, kind="stable")[:k]
            w = scores[t, chosen]
            if k > 1:
                w = w / (w.sum() + 1e-20)
            w = w * c["routed_scaling_factor"]
            for e, we in zip(chosen, w):
                if fused:
                    gu = gu_w[e] @ h[t]
                    M = gu.shape[0] // 2
                    gate, up = gu[:M], gu[M:]
                else:
                    gate, up = g_w[e] @ h[t], u_w[e] @ h[t]
                act = gate / (1.0 + np.exp(-gate)) * up
                out[t] += we * (d_w[e] @ act)
        if self.get(p + "shared_experts.gate_proj.weight") is not None:
            out = out + self.dense_mlp(p + "shared_experts.", h)
        return out

    def linear_attention(self, l, h):
        """The gated delta rule, one token at a time from a zero state."""
        c = self.c
        p = "layers.%d.linear_attn." % l
        hd, nk, nv = c["linear_head_dim"], c["linear_num_key_heads"], c["linear_num_value_heads"]
        K = c["linear_conv_kernel"]
        T = h.shape[0]
        qkv = h @ self.get(p + "in_proj_qkv.weight").T  # [T, C]
        kernel = self.get(p + "conv1d.weight").reshape(qkv.shape[1], K)  # [C, K]
        conv = np.zeros_like(qkv)
        for t in range(T):
            for i in range(K):
                src = t - (K - 1) + i  # tap K - 1 is the token itself
                if src >= 0:
                    conv[t] += kernel[:, i] * qkv[src]
        conv = conv / (1.0 + np.exp(-conv))
        q = conv[:, :hd * nk].reshape(T, nk, hd)
        k = conv[:, hd * nk:2 * hd * nk].reshape(T, nk, hd)
        v = conv[:, 2 * hd * nk:].reshape(T, nv, hd)
        q = q / np.sqrt((q * q).sum(axis=-1, keepdims=True) + 1e-6)
        k = k / np.sqrt((k * k).sum(axis=-1, keepdims=True) + 1e-6)
        converted = c["linear_attn_converted"]
        key_head = [(hh % nk) if converted else hh // (nv // nk) for hh in range(nv)]
        beta = 1.0 / (1.0 + np.exp(-(h @ self.get(p + "in_proj_b.weight").T)))  # [T, nv]
        d = self.get(p + "A") if converted else -np.exp(self.get(p + "A_log"))
        a = h @ self.get(p + "in_proj_a.weight").T + self.get(p + "dt_bias")
        g = np.logaddexp(0.0, a) * d  # softplus
        o = np.zeros((T, nv, hd))
        for hh in range(nv):
            S = np.zeros((hd, hd))  # S[m, j]: value m, key j
            j = key_head[hh]
            for t in range(T):
                S = S * np.exp(g[t, hh])
                delta = beta[t, hh] * (v[t, hh] - S @ k[t, j])
                S = S + np.outer(delta, k[t, j])
                o[t, hh] = S @ q[t, j] / math.sqrt(hd)
        o = o / np.sqrt(np.mean(o * o, axis=-1, keepdims=True) + 1e-6) * self.get(p + "norm.weight")
        z = (h @ self.get(p + "in_proj_z.weight").T).reshape(T, nv, hd)
        o = o * (z / (1.0 + np.exp(-z)))
        return o.reshape(T, nv * hd) @ self.get(p + "out_proj.weight").T

    def dense_mlp(self, p, h):
        g = self.linear(h, p + "gate_proj")
        if self.c["gelu"]:
            g = gelu_as_the_library(g)
        else:
            g = g / (1.0 + np.exp(-g))
        return self.linear(g * self.linear(h, p + "up_proj"), p + "down_proj")

    def norm_names(self):
        a = self.c["arch"]
        if a in ("gemma2_2b", "gemma4_12b"):
            return "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"
        if a == "gemma3_12b":
            return "post_attention_norm", "post_attention_layernorm", "post_ffw_norm"
        if a == "gpt_oss_20b":
            return None, "post_attention_norm", None
        return None, "post_attention_layernorm", None

    def layer(self, l, x, pos, mask, sliding_mask, image_mask=None):
        windowed = self.c["arch"] in ("gemma3_12b", "gemma4_12b", "gpt_oss_20b") and self.window(l) > 0
        m = sliding_mask if windowed else mask
        post_attn, pre_ffn, post_ffn = self.norm_names()
        p = "layers.%d." % l
        h = self.rms(x, self.get(p + "input_layernorm.weight"))
        if l in self.c.get("linear_attn_layers", []):
            a = self.linear_attention(l, h)
        else:
            a = self.attention(l, h, pos, m, windowed)
        if post_attn:
            a = self.rms(a, self.get(p + post_attn + ".weight"))
        r = a + x
        f = self.mlp(l, self.rms(r, self.get(p + pre_ffn + ".weight")), image_mask)
        if post_ffn:
            f = self.rms(f, self.get(p + post_ffn + ".weight"))
        out = f + r
        if self.c["use_layer_scalar"]:
            out = out * self.get(p + "layer_scalar")[0]
        return out


def qwen3_config(fixture, prefix, hidden_size, num_layers, begin, end, owns_embed, owns_norm):
    """The configuration of a fixture writer's Qwen3 text encoder: its head
    layout from the fixture's record, everything else Qwen3's."""
    return {
        "arch": "qwen3", "prefix": prefix, "hidden_size": hidden_size,
        "num_heads": fixture["num_heads"], "num_kv_heads": fixture["num_kv_heads"],
        "head_dim": fixture["head_dim"], "rms_norm_eps": 1e-6, "norm_add_one": False, "qk_norm": True,
        "embed_scale": False, "gelu": False, "sliding_windows": [], "global_head_dim": 0,
        "global_num_kv_heads": 0, "global_partial_rotary_factor": 1.0, "partial_rotary_factor": 1.0,
        "k_eq_v": False, "v_norm": False, "use_layer_scalar": False, "unit_attention_scale": False,
        "fused_qkv": False, "bidirectional": False, "rope_thetas": [1e6], "final_norm": True,
        "spatial_merge_size": 2, "num_layers": num_layers, "layer_begin": begin,
        "layer_end": end, "owns_embed": owns_embed, "owns_norm": owns_norm,
    }


def whole_fixture_model(path, fixture, arch):
    """A fixture writer's whole text encoder file (every layer, the embedding
    and the final norm; names without a component prefix) as one model of
    the Qwen3 configuration under `arch`; the model and its configuration."""
    cfg = qwen3_config(fixture, "", fixture["hidden_size"], fixture["num_layers"], 0, fixture["num_layers"], True,
                       True)
    cfg["arch"] = arch
    model = Model(cfg, read_safetensors(path))
    model.p = "model."  # the file's names carry no component prefix
    return model, cfg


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
    if cfg["owns_embed"] and "hidden_in" not in r:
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
        x = model.layer(l, x, pos, mask, sliding, r.get("image_mask"))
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
        words += bit_words(y.reshape(-1).view(np.uint32))
        print(" ".join(words))


if __name__ == "__main__":
    main()
