"""MPT for lm_forward.py, token by token in float64 like the other rows.

Each layer: a layer norm with weight and bias ("layer_norm_epsilon"), the
fused Q/K/V with its bias (clipped to +-"attention.clamp_kqv" when set),
and, when the layer has "attn_q_norm", layer norms of Q and of K over each
token's whole row; no rotation. The scores of head h are q.k / sqrt(head)
plus slope_h x -(query position - key position), the ALiBi bias: with n2
the largest power of two not above the head count and b the file's
"attention.max_alibi_bias", slope_h = 2^(-b/n2)^(h + 1) for h < n2, else
2^(-b/(2 n2))^(2 (h - n2) + 1); without a positive b there is no bias. The output projection and its bias are
added back; then a biased layer norm, the up projection with its bias,
the runtime's GELU (lm_forward.gelu) divided by "ffn.act.scales" when the
layer has them, the down projection with its bias, added back. The input
adds the "position_embd" row of the token's position when the file has
that table. The head: a biased layer norm and "output" (or the token
table).
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("mpt",)


def alibi_slopes(n_head, max_bias):
    # no maximum bias: no distances in the scores at all
    if max_bias <= 0:
        return np.zeros(n_head)
    n2 = 1 << int(math.floor(math.log2(n_head)))
    m0 = 2.0 ** (-max_bias / n2)
    m1 = 2.0 ** (-max_bias / 2.0 / n2)
    return np.array([m0 ** (h + 1) if h < n2 else m1 ** (2 * (h - n2) + 1) for h in range(n_head)])


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        self.max_bias = self.kv.get(a + ".attention.max_alibi_bias", 0.0)
        self.clamp = self.kv.get(a + ".attention.clamp_kqv", 0.0)
        self.slopes = alibi_slopes(self.n_head, self.max_bias)

    def ln(self, name, x):
        b = self.t.get(name + ".bias")
        return lf.layer_norm(x, self.t[name + ".weight"], 0.0 if b is None else b, self.ln_eps)

    def lin(self, name, x):
        y = self.mm(name + ".weight", x)
        b = self.t.get(name + ".bias")
        return y if b is None else y + b

    def attention(self, il, x, pos):
        p = "blk.%d." % il
        qkv = self.lin(p + "attn_qkv", x)
        if self.clamp > 0:
            qkv = np.clip(qkv, -self.clamp, self.clamp)
        qw, kw = self.n_head * self.hd, self.n_head_kv * self.hd
        q, k, v = qkv[:qw], qkv[qw:qw + kw], qkv[qw + kw:]
        if p + "attn_q_norm.weight" in self.t:
            q, k = self.ln(p + "attn_q_norm", q), self.ln(p + "attn_k_norm", k)
        q, k, v = q.reshape(self.n_head, self.hd), k.reshape(self.n_head_kv, self.hd), v.reshape(self.n_head_kv, self.hd)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        K, V = np.stack([kk for _, kk in ks]), np.stack(vs)
        dist = np.array([pos - pp for pp, _ in ks], dtype=np.float64)
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        for h in range(self.n_head):
            s = K[:, h // group, :] @ q[h] / math.sqrt(self.hd) - self.slopes[h] * dist
            s = np.exp(s - s.max())
            out[h] = (s / s.sum()) @ V[:, h // group, :]
        return self.lin(p + "attn_output", out.reshape(-1))

    def step(self, x, pos, deep=None):
        pe = self.t.get("position_embd.weight")
        if pe is not None:
            x = x + pe[pos]
        def layer(il, x):
            p = "blk.%d." % il
            x = x + self.attention(il, self.ln(p + "attn_norm", x), pos)
            a = lf.gelu(self.lin(p + "ffn_up", self.ln(p + "ffn_norm", x)))
            sc = self.t.get(p + "ffn.act.scales")
            if sc is not None:
                a = a / sc
            x = self.add_cvec(il, x + self.lin(p + "ffn_down", a))
            return x
        return lf.layers(self, range(self.start, self.end), x, layer)

    def norm(self, x):
        return self.ln("output_norm", x)


def make(spec):
    return Decoder(spec)
