"""SenseNova-U1 for lm_forward.py, token by token in float64 like the other
rows.

A token's planes are (t, h, w): a token id has its sequence position as t
and 0 as h and w; a given input row its "positions" entry of the request. Per layer,
x normed (RMS) times "attn_norm" gives Q, K and V (heads of d values); each
head of Q and K is two halves of d/2, each RMS-normed and multiplied by its
half of "attn_q_norm" / "attn_k_norm"; then values [0, d/2) turn in NEOX
halves (pairs i, i + d/4) by t at "rope.freq_base", [d/2, 3d/4) by h and
[3d/4, d) by w at "rope.freq_base_spatial", each section's frequencies
base^(-2i/n) over its own n values. Attention at 1/sqrt(d); RMS-normed
SwiGLU block; the head "output", else "token_embd".
"""

import numpy as np

import lm_forward as lf

ARCHS = ("sensenova_u1",)


def turn(x, p, base, lo, n):
    # NEOX halves of values [lo, lo + n) of every row turned by position p
    f = p * base ** (-2.0 * np.arange(n // 2) / n)
    c, s = np.cos(f), np.sin(f)
    out = np.array(x, dtype=np.float64, copy=True)
    x0, x1 = x[:, lo:lo + n // 2], x[:, lo + n // 2:lo + n]
    out[:, lo:lo + n // 2] = x0 * c - x1 * s
    out[:, lo + n // 2:lo + n] = x0 * s + x1 * c
    return out


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        self.base_spatial = self.kv["sensenova_u1.rope.freq_base_spatial"]
        self.given = spec.get("embd") is not None

    def norm_and_turn(self, x, w, planes):
        d = self.hd
        halves = lf.rms_norm_rows(x.reshape(-1, d // 2), self.eps).reshape(x.shape)
        x = halves * w
        t, h, wp = planes[0], planes[1], planes[2]
        x = turn(x, t, self.base, 0, d // 2)
        x = turn(x, h, self.base_spatial, d // 2, d // 4)
        return turn(x, wp, self.base_spatial, d // 2 + d // 4, d // 4)

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        planes = pos if isinstance(pos, (list, tuple)) else [pos, 0, 0, 0]
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        q = self.norm_and_turn(q, self.t[p + "attn_q_norm.weight"], planes)
        k = self.norm_and_turn(k, self.t[p + "attn_k_norm.weight"], planes)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        return q, k, v


def make(spec):
    return Decoder(spec)
