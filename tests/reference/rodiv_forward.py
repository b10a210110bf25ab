#!/usr/bin/env python3
"""An independent forward pass of a ROdIV model file in numpy.

It reads the file with gguf_reader.py (nothing of the C++ reader or graph)
and evaluates tokens one at a time with a key/value cache of its own, in
float64 except where the runtime stores values in a narrower type.

    rodiv_forward.py SPEC OUT

SPEC is a JSON object:
    "model":      path of the ROdIV GGUF file (F32 or F16 weights)
    "calls":      list of token-id lists, evaluated in order on one sequence
    "kv_f16":     round every stored key and value to f16 (default false)
    "lora":       optional [path, user scale] of a LoRA adapter
    "cvec":       optional {"data": [floats], "start": il, "end": il}: one
                  vector of n_embd values per layer from layer 1 on, added to
                  the output of layers start..end (inclusive, layer 0 never)
    "layers":     optional [start, end): the layers to run (default all)
    "embd":       optional list of input rows (n_embd floats each) used in
                  place of the token lookup, one per token of every call
    "head":       false to write the hidden rows after the last layer
                  instead of logits (default true); "norm" writes them after
                  the output norm
    "attn_scale": the attention scale (default 1/sqrt(head size))

OUT receives, as little-endian float32, one row per evaluated token in
order: the logits (n_vocab values) or, without the head, the hidden state.
"""

import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gguf_reader  # noqa: E402


def load(path):
    pairs, tensors, data_offset, _ = gguf_reader.read_file(path)
    with open(path, "rb") as f:
        raw = f.read()
    kv = {k: v for k, _, v in pairs}
    out = {}
    for name, ttype, shape, offset in tensors:
        tname = gguf_reader.TENSOR_TYPES[ttype][0]
        n = 1
        for d in shape:
            n *= d
        start = data_offset + offset
        if tname == "f32":
            a = np.frombuffer(raw, dtype="<f4", count=n, offset=start)
        elif tname == "f16":
            a = np.frombuffer(raw, dtype="<f2", count=n, offset=start)
        else:
            raise SystemExit("rodiv_forward: tensor %s has type %s, which this reference does not read" % (name, tname))
        # GGUF shapes are innermost first; numpy wants outermost first
        out[name] = a.astype(np.float64).reshape(list(reversed(shape)))
    return kv, out


def rms_norm(x, eps):
    return x / np.sqrt(np.mean(x * x) + eps)


def silu(x):
    return x / (1.0 + np.exp(-x))


def f16(x):
    return x.astype(np.float16).astype(np.float64)


class Model:
    def __init__(self, spec):
        self.kv, self.t = load(spec["model"])
        kv = self.kv
        a = kv["general.architecture"]
        self.n_layer = kv[a + ".block_count"]
        self.n_embd = kv[a + ".embedding_length"]
        self.n_head = kv[a + ".attention.head_count"]
        self.n_head_kv = kv.get(a + ".attention.head_count_kv", self.n_head)
        self.eps = kv[a + ".attention.layer_norm_rms_epsilon"]
        self.base = kv.get(a + ".rope.freq_base", 10000.0)
        self.n_expert = kv.get(a + ".expert_count", 0)
        self.n_expert_used = kv.get(a + ".expert_used_count", 0)
        self.hd = self.n_embd // self.n_head
        self.kv_f16 = spec.get("kv_f16", False)
        self.lora = {}
        self.lora_scale = 0.0
        if spec.get("lora"):
            path, user = spec["lora"]
            lkv, lt = load(path)
            alpha = lkv.get("adapter.lora.alpha", 0.0)
            for name, w in lt.items():
                if name.endswith(".lora_a"):
                    base = name[: -len(".lora_a")]
                    b = lt[base + ".lora_b"]
                    rank = w.shape[0]
                    s = user * alpha / rank if alpha != 0.0 else user
                    self.lora[base] = (w, b, s)
        self.cvec = spec.get("cvec")
        self.attn_scale = spec.get("attn_scale")
        if isinstance(self.attn_scale, list):
            self.attn_scale = self.attn_scale[0]
        self.start, self.end = spec.get("layers", [0, self.n_layer])
        self.cache = [([], []) for _ in range(self.n_layer)]

    def mm(self, name, x):
        y = self.t[name] @ x
        if name in self.lora:
            a, b, s = self.lora[name]
            y = y + s * (b @ (a @ x))
        return y

    def opt(self, name):
        return self.t.get(name)

    def rope(self, x, pos):
        # adjacent pairs (2i, 2i + 1) turn by pos x base^(-2i/d) / factor_i
        d = self.hd
        i = np.arange(d // 2)
        theta = pos * self.base ** (-2.0 * i / d)
        ff = self.opt("rope_freqs.weight")
        if ff is not None:
            theta = theta / ff
        c, s = np.cos(theta), np.sin(theta)
        x0, x1 = x[:, 0::2], x[:, 1::2]
        out = np.empty_like(x)
        out[:, 0::2] = x0 * c - x1 * s
        out[:, 1::2] = x0 * s + x1 * c
        return out

    def attention(self, il, x, pos):
        p = "blk.%d." % il
        q_w = self.n_head * self.hd
        k_w = self.n_head_kv * self.hd
        if p + "attn_qkv.weight" in self.t:
            qkv = self.mm(p + "attn_qkv.weight", x)
            bias = self.opt(p + "attn_qkv.bias")
            if bias is None and p + "attn_q.bias" in self.t:
                bias = np.concatenate([self.t[p + "attn_q.bias"], self.t[p + "attn_k.bias"], self.t[p + "attn_v.bias"]])
            if bias is not None:
                qkv = qkv + bias
            q, k, v = qkv[:q_w], qkv[q_w:q_w + k_w], qkv[q_w + k_w:]
        else:
            q = self.mm(p + "attn_q.weight", x)
            k = self.mm(p + "attn_k.weight", x)
            v = self.mm(p + "attn_v.weight", x)
            if p + "attn_q.bias" in self.t:
                q = q + self.t[p + "attn_q.bias"]
            if p + "attn_k.bias" in self.t:
                k = k + self.t[p + "attn_k.bias"]
            if p + "attn_v.bias" in self.t:
                v = v + self.t[p + "attn_v.bias"]
        q = self.rope(q.reshape(self.n_head, self.hd), pos)
        k = self.rope(k.reshape(self.n_head_kv, self.hd), pos)
        v = v.reshape(self.n_head_kv, self.hd)
        if self.kv_f16:
            k, v = f16(k), f16(v)
        ks, vs = self.cache[il]
        ks.append(k)
        vs.append(v)
        K = np.stack(ks)  # [n_kv, heads_kv, hd]
        V = np.stack(vs)
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        scale = self.attn_scale if self.attn_scale is not None else 1.0 / math.sqrt(self.hd)
        for h in range(self.n_head):
            kh = K[:, h // group, :]
            s = kh @ q[h] * scale
            s = np.exp(s - s.max())
            s /= s.sum()
            out[h] = s @ V[:, h // group, :]
        y = self.mm(p + "attn_output.weight", out.reshape(-1))
        b = self.opt(p + "attn_output.bias")
        return y + b if b is not None else y

    def ffn(self, il, x):
        p = "blk.%d." % il

        def lin(name, v):
            y = self.mm(p + name + ".weight", v)
            b = self.opt(p + name + ".bias")
            return y + b if b is not None else y

        if p + "ffn_gate_inp.weight" not in self.t:
            return lin("ffn_down", silu(lin("ffn_gate", x)) * lin("ffn_up", x))
        logits = self.t[p + "ffn_gate_inp.weight"] @ x
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        chosen = np.argsort(-probs, kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        w = w / w.sum()
        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            g = self.t[p + "ffn_gate_exps.weight"][e] @ x
            u = self.t[p + "ffn_up_exps.weight"][e] @ x
            out += we * (self.t[p + "ffn_down_exps.weight"][e] @ (silu(g) * u))
        return out

    def step(self, x, pos):
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            h = rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"]
            x = x + self.attention(il, h, pos)
            h = rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"]
            x = x + self.ffn(il, h)
            c = self.cvec
            if c and il >= 1 and c["start"] <= il <= c["end"]:
                off = self.n_embd * (il - 1)
                if off + self.n_embd <= len(c["data"]):
                    x = x + np.asarray(c["data"][off:off + self.n_embd], dtype=np.float64)
        return x

    def norm(self, x):
        return rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        h = self.norm(x)
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, h)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        spec = json.load(f)
    m = Model(spec)
    rows = []
    embd = spec.get("embd")
    pos = 0
    for call in spec["calls"]:
        for tok in call:
            x = np.asarray(embd[pos], dtype=np.float64) if embd else m.t["token_embd.weight"][tok]
            x = m.step(x, pos)
            head = spec.get("head", True)
            rows.append(m.head(x) if head is True else m.norm(x) if head == "norm" else x)
            pos += 1
    with open(argv[2], "wb") as f:
        for r in rows:
            f.write(struct.pack("<%df" % len(r), *r.astype(np.float32)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
