"""Ricursive for lm_forward.py, token by token in float64 like the other rows.

Window layers (the "attention.sliding_window_pattern" flags; without the
key, period 5: layer il slides when il mod 5 < 4) see the last
"attention.sliding_window" positions and alone turn NEOX halves, at
"rope.freq_base_swa" (else the file's base); global layers see everything
unturned. Every input row is scaled by "embedding_scale" when it is not 0.
Per layer: h = RMS-normed x; Q and K from h, V from h or, with
"attn_vres_lambda" l, from e + (h - e) sigmoid(l) (e the token's scaled
input row); Q and K RMS-normed per head ("attn_q_norm", "attn_k_norm")
before turning; the heads' output times sigmoid("attn_gate" h) when the
layer has the gate, then "attn_output"; the result RMS-normed by
"post_attention_norm" joins x; the feed-forward block is
down(silu(min(g, c)) clip(u, -c, c)) for the layer's "swiglu_clamp" c > 0,
else down(silu(g) u), RMS-normed by "post_ffw_norm" before its residual add.
"""

import numpy as np

import lm_forward as lf

ARCHS = ("ricursive",)


def flags(v, n):
    vals = list(v[1]) if isinstance(v, tuple) else list(v)
    return [bool(x) for x in vals][:n]


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, "ricursive"
        self.tr.rope_neox, self.tr.qk_norm = True, True
        self.tr.swa_kind, self.tr.n_swa = "standard", kv[a + ".attention.sliding_window"]
        pat = kv.get(a + ".attention.sliding_window_pattern", 5)
        if isinstance(pat, (tuple, list)):
            self.tr.swa = flags(pat, self.n_layer)
        else:
            self.tr.swa = [pat == 0 or il % pat < pat - 1 for il in range(self.n_layer)]
        self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", self.base)
        self.tr.scale_all_rows = kv.get(a + ".embedding_scale", 0.0)
        c = kv.get(a + ".swiglu_clamp", 0.0)
        self.clamp = list(c[1]) if isinstance(c, tuple) else [c] * self.n_layer
        self.e = None
        self.gate = None

    def rope(self, x, pos, il):
        return super().rope(x, pos, il) if self.tr.swa[il] else np.array(x, dtype=np.float64)

    def qkv(self, il, h, pos):
        p = "blk.%d." % il
        lam = self.opt(p + "attn_vres_lambda.weight")
        vin = h if lam is None else self.e + (h - self.e) / (1.0 + np.exp(-lam.reshape(-1)[0]))
        q = self.mm(p + "attn_q.weight", h).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", h).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", vin).reshape(self.n_head_kv, self.hd)
        q = lf.rms_norm_rows(q, self.eps) * self.t[p + "attn_q_norm.weight"]
        k = lf.rms_norm_rows(k, self.eps) * self.t[p + "attn_k_norm.weight"]
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        return q, k, v

    def attn_out(self, il, o):
        if self.gate is not None:
            o = o * self.gate
        return self.mm("blk.%d.attn_output.weight" % il, o)

    def rms(self, name, x):
        return lf.rms_norm(x, self.eps) * self.t[name]

    def step(self, x, pos, deep=None):
        self.e = x

        def layer(il, x):
            p = "blk.%d." % il
            h = self.rms(p + "attn_norm.weight", x)
            g = self.opt(p + "attn_gate.weight")
            self.gate = None if g is None else 1.0 / (1.0 + np.exp(-self.mm(p + "attn_gate.weight", h)))
            a = self.rms(p + "post_attention_norm.weight", self.attention(il, h, pos))
            f_in = a + x
            f = self.rms(p + "ffn_norm.weight", f_in)
            gg, u = self.mm(p + "ffn_gate.weight", f), self.mm(p + "ffn_up.weight", f)
            c = self.clamp[il]
            act = lf.silu(np.minimum(gg, c)) * np.clip(u, -c, c) if c > 0 else lf.silu(gg) * u
            d = self.rms(p + "post_ffw_norm.weight", self.mm(p + "ffn_down.weight", act))
            return self.add_cvec(il, d + f_in)

        return lf.layers(self, range(self.start, self.end), x, layer)

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, self.norm(x))


def make(spec):
    return Decoder(spec)
