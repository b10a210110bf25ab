"""PLaMo3 for lm_forward.py, token by token in float64 like the other rows.

Per layer, x normed (RMS) times "attn_norm" enters the fused "attn_qkv",
split into the layer's own query heads, key/value heads
("attention.head_count", "head_count_kv": one count or one per layer) of the
file's head sizes; each head of Q and K RMS-normed times "attn_q_norm" /
"attn_k_norm", then NEOX halves turned (window layers at
"rope.freq_base_swa", 10000 without it). With "attention.sliding_window" not
0, layers whose "attention.sliding_window_pattern" flag is set (one per
layer, or a period n of 8 by default: il mod n < n - 1) see the last
window positions; without a window (or at 0) every layer sees all and the
pattern is not read. The attention output through "attn_output", RMS-normed
times "blk.N.post_attention_norm", joins x as r; then r normed times
"ffn_norm" enters "ffn_up" (gate rows, then up rows): down(silu(gate) x up),
RMS-normed times "blk.N.post_ffw_norm", joins r. The head is "output", else
"token_embd".
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("plamo3",)


def per_layer(v, n):
    return [int(x) for x in v[1]] if isinstance(v, tuple) else [int(v)] * n


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a, kv = "plamo3", self.kv
        self.tr.rope_neox = True
        self.heads = per_layer(kv[a + ".attention.head_count"], self.n_layer)
        self.kv_heads = per_layer(kv.get(a + ".attention.head_count_kv", kv[a + ".attention.head_count"]), self.n_layer)
        self.hk = kv.get(a + ".attention.key_length", self.n_embd // self.heads[0])
        self.hv = kv.get(a + ".attention.value_length", self.hk)
        self.n_rot = kv.get(a + ".rope.dimension_count", self.hk)
        window = kv.get(a + ".attention.sliding_window", 0)
        if window:
            self.tr.swa_kind, self.tr.n_swa = "standard", window
            self.tr.swa = lf.Traits.pattern(kv, a, self.n_layer, 8)
            self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", 10000.0)

    def rms(self, name, x):
        return lf.rms_norm_rows(x, self.eps) * self.t[name] if x.ndim == 2 else lf.rms_norm(x, self.eps) * self.t[name]

    def layer_attention(self, il, x, pos):
        p = "blk.%d." % il
        h, g, k, v = self.heads[il], self.kv_heads[il], self.hk, self.hv
        qkv = self.mm(p + "attn_qkv.weight", x)
        q = qkv[:h * k].reshape(h, k)
        kk = qkv[h * k:(h + g) * k].reshape(g, k)
        vv = qkv[(h + g) * k:].reshape(g, v)
        q = self.rope(self.rms(p + "attn_q_norm.weight", q), pos, il)
        kk = self.rope(self.rms(p + "attn_k_norm.weight", kk), pos, il)
        if self.kv_f16:
            kk, vv = lf.f16_kv(kk), lf.f16_kv(vv)
        ks, vs = self.cache[il]
        ks.append((pos, kk))
        vs.append(vv)
        K, V = np.stack([e for _, e in ks]), np.stack(vs)
        vis = np.array([self.tr.visible(il, pos, kp) for kp, _ in ks])
        out = np.empty((h, v))
        for j in range(h):
            s = np.where(vis, K[:, j // (h // g), :] @ q[j] / math.sqrt(k), -np.inf)
            s = np.exp(s - s.max())
            out[j] = (s / s.sum()) @ V[:, j // (h // g), :]
        return self.mm(p + "attn_output.weight", out.reshape(-1))

    def step(self, x, pos, deep=None):
        def layer(il, x):
            p = "blk.%d." % il
            a = self.layer_attention(il, self.rms(p + "attn_norm.weight", x), pos)
            r = x + self.rms(p + "post_attention_norm", a)
            gu = self.mm(p + "ffn_up.weight", self.rms(p + "ffn_norm.weight", r))
            f = len(gu) // 2
            y = self.mm(p + "ffn_down.weight", lf.silu(gu[:f]) * gu[f:])
            return self.add_cvec(il, r + self.rms(p + "post_ffw_norm", y))
        return lf.layers(self, range(self.start, self.end), x, layer)


def make(spec):
    return Decoder(spec)
