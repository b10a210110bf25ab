"""gpt-oss, OpenELM and Orion for lm_forward.py, token by token in float64
like the other rows.

gpt-oss: pre-norm layers; attention over NEOX-rotated heads of
"rope.dimension_count" values, layers il mod 2 == 0 (or the file's pattern)
within the last "attention.sliding_window" positions and rotated at
"rope.freq_base_swa"; each head's soft-max has one more logit, the layer's
"attn_sinks" entry for that head, that adds to the denominator and carries
no value; the output projection has a bias. The expert block routes by the
biased router logits: the n_expert_used largest, weighted by a soft-max over
those alone; each expert computes g = gate x + b_g, u = up x + b_u, clamps g
to at most 7 and u to [-7, 7], and gives down (g sigmoid(1.702 g) (u + 1)) +
b_d.

OpenELM: head counts, K/V head counts and feed-forward widths per layer
(arrays of the file); one fused projection of h query, hkv key and hkv value
heads; every query and key head RMS-normalised with its own weight, then
NEOX-rotated; the head is the token table whatever the file holds.

Orion: the ROdIV layer with layer norms (mean and variance, times weight
plus bias) for the attention norm, the feed-forward norm and the output
norm, and NEOX rotation.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("gpt-oss", "openelm", "orion")


def per_layer(v, n):
    # a number or an array (element type, values) of the file
    return list(v[1]) if isinstance(v, tuple) else [v] * n


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = self.arch = kv["general.architecture"]
        self.tr.rope_neox = True
        n = self.n_layer
        self.heads = per_layer(kv[a + ".attention.head_count"], n)
        self.heads_kv = per_layer(kv.get(a + ".attention.head_count_kv", kv[a + ".attention.head_count"]), n)
        if a == "gpt-oss":
            self.tr.swa_kind, self.tr.n_swa = "standard", kv[a + ".attention.sliding_window"]
            self.tr.swa = lf.Traits.pattern(kv, a, n, 2)
            self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", self.base)
        else:
            self.tr.swa = [False] * n

    def attend_sinks(self, il, q, q_pos, K, V, k_pos, h_n, hkv, sinks=None):
        group = h_n // hkv
        out = np.empty((h_n, self.hd))
        vis = np.array([self.tr.visible(il, q_pos, kp) for kp in k_pos])
        scale = 1.0 / math.sqrt(self.hd)
        for h in range(h_n):
            s = np.where(vis, K[:, h // group, :] @ q[h] * scale, -np.inf)
            top = s.max() if sinks is None else max(s.max(), sinks[h])
            e = np.exp(s - top)
            den = e.sum() + (0.0 if sinks is None else math.exp(sinks[h] - top))
            out[h] = (e / den) @ V[:, h // group, :]
        return out.reshape(-1)

    def cached(self, il, pos, k, v):
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        return np.stack([kk for _, kk in ks]), np.stack(vs), [pp for pp, _ in ks]

    def attention(self, il, x, pos):
        p = "blk.%d." % il
        h_n, hkv, d = self.heads[il], self.heads_kv[il], self.hd
        if self.arch == "openelm":
            qkv = self.mm(p + "attn_qkv.weight", x).reshape(h_n + 2 * hkv, d)
            q, k, v = qkv[:h_n], qkv[h_n:h_n + hkv], qkv[h_n + hkv:]
            q = lf.rms_norm_rows(q, self.eps) * self.t[p + "attn_q_norm.weight"]
            k = lf.rms_norm_rows(k, self.eps) * self.t[p + "attn_k_norm.weight"]
        else:
            q = self.mm(p + "attn_q.weight", x).reshape(h_n, d)
            k = self.mm(p + "attn_k.weight", x).reshape(hkv, d)
            v = self.mm(p + "attn_v.weight", x).reshape(hkv, d)
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        K, V, k_pos = self.cached(il, pos, k, v)
        sinks = self.t[p + "attn_sinks.weight"] if self.arch == "gpt-oss" else None
        return self.attn_out(il, self.attend_sinks(il, q, pos, K, V, k_pos, h_n, hkv, sinks))

    def dense(self, il, x):
        p = "blk.%d." % il
        return self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", x)) * self.mm(p + "ffn_up.weight", x))

    def experts(self, il, x):
        p = "blk.%d." % il
        t = self.t
        logits = self.wx(p + "ffn_gate_inp.weight", x) + t[p + "ffn_gate_inp.bias"]
        chosen = np.argsort(-logits, kind="stable")[: self.n_expert_used]
        w = np.exp(logits[chosen] - logits[chosen].max())
        w /= w.sum()
        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            g = np.minimum(self.wx(p + "ffn_gate_exps.weight", x, e) + t[p + "ffn_gate_exps.bias"][e], 7.0)
            u = np.clip(self.wx(p + "ffn_up_exps.weight", x, e) + t[p + "ffn_up_exps.bias"][e], -7.0, 7.0)
            act = g / (1.0 + np.exp(-1.702 * g)) * (u + 1.0)
            out += we * (self.wx(p + "ffn_down_exps.weight", act, e) + t[p + "ffn_down_exps.bias"][e])
        return out

    def ln(self, x, name):
        return lf.layer_norm(x, self.t[name + ".weight"], self.t[name + ".bias"], self.ln_eps)

    def step(self, x, pos, deep=None):
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            if self.arch == "orion":
                x = x + self.attention(il, self.ln(x, p + "attn_norm"), pos)
                x = x + self.dense(il, self.ln(x, p + "ffn_norm"))
            else:
                x = x + self.attention(il, lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"], pos)
                if self.arch == "gpt-oss":
                    x = x + self.experts(il, lf.rms_norm(x, self.eps) * self.t[p + "post_attention_norm.weight"])
                else:
                    x = x + self.dense(il, lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"])
            x = self.add_cvec(il, x)
        return x

    def norm(self, x):
        if self.arch == "orion":
            return self.ln(x, "output_norm")
        return lf.rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        w = "token_embd.weight" if self.arch == "openelm" else "output.weight"
        return self.mm(w, self.norm(x))


def make(spec):
    return Decoder(spec)
