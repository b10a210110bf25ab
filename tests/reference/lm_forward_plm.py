"""PLM for lm_forward.py, token by token in float64 like the other rows.

Widths: k "attention.key_length", v "value_length", r "rope.dimension_count",
nope = k - r, the latent "attention.kv_lora_rank". Per layer, x normed (RMS)
times "attn_norm": q = "attn_q" x as heads of k values whose last r turn in
adjacent pairs; "attn_kv_a_mqa" x gives the latent (its first values) and
one rotary key part of r values (turned alike) shared by every head; the
latent RMS-normed times "attn_kv_a_norm" enters "attn_kv_b", which gives
each head nope key values then v values; each head's key is its nope
values followed by the shared turned part. Attention at 1/sqrt(k) through
"attn_output"; the block down(relu(up x)^2) without gate; RMS norms; the
head is always "token_embd".
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("plm",)


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = "plm"
        self.hv = self.kv.get(a + ".attention.value_length", self.hd)
        self.rank = self.kv[a + ".attention.kv_lora_rank"]
        self.tr.tied = True

    def attention(self, il, x, pos):
        p = "blk.%d." % il
        h, k, v, r = self.n_head, self.hd, self.hv, self.n_rot
        nope = k - r
        q = self.mm(p + "attn_q.weight", x).reshape(h, k)
        q = np.concatenate([q[:, :nope], self.rope(q[:, nope:], pos, il)], axis=1)
        kv_pe = self.mm(p + "attn_kv_a_mqa.weight", x)
        latent = lf.rms_norm(kv_pe[:self.rank], self.eps) * self.t[p + "attn_kv_a_norm.weight"]
        k_pe = self.rope(kv_pe[self.rank:].reshape(1, r), pos, il)
        kv = self.mm(p + "attn_kv_b.weight", latent).reshape(h, nope + v)
        keys = np.concatenate([kv[:, :nope], np.repeat(k_pe, h, axis=0)], axis=1)
        vals = kv[:, nope:]
        if self.kv_f16:
            keys, vals = lf.f16_kv(keys), lf.f16_kv(vals)
        ks, vs = self.cache[il]
        ks.append((pos, keys))
        vs.append(vals)
        K, V = np.stack([e for _, e in ks]), np.stack(vs)
        out = np.empty((h, v))
        for j in range(h):
            s = K[:, j, :] @ q[j] / math.sqrt(k)
            s = np.exp(s - s.max())
            out[j] = (s / s.sum()) @ V[:, j, :]
        return self.mm(p + "attn_output.weight", out.reshape(-1))

    def step(self, x, pos, deep=None):
        def layer(il, x):
            p = "blk.%d." % il
            x = x + self.attention(il, lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"], pos)
            f = lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"]
            y = self.mm(p + "ffn_down.weight", np.maximum(self.mm(p + "ffn_up.weight", f), 0.0) ** 2)
            return self.add_cvec(il, x + y)
        return lf.layers(self, range(self.start, self.end), x, layer)


def make(spec):
    return Decoder(spec)
