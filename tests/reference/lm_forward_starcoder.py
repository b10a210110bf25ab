"""StarCoder, StarCoder2 and StableLM for lm_forward.py, token by token in
float64 like the other rows.

Every norm is a layer norm with weight and bias (epsilon
"attention.layer_norm_epsilon"); a missing bias counts as zero.
starcoder: the token's row plus row p of "position_embd" at position p; the
fused "attn_qkv" with its bias, no rotation; attention through the biased
"attn_output"; then the biased layer norm "ffn_norm" and
down(gelu(up(x) + b_up)) + b_down. starcoder2: as starcoder without the
position rows, Q, K and V separate or fused, each with its bias, and NEOX
turning of whole heads. stablelm: separate Q, K, V without biases, each head of Q and K
layer-normed over its values times that head's "attn_q_norm" /
"attn_k_norm" row (no bias) when the layer has them, NEOX turning of the
first "rope.dimension_count" values, "attn_output" without bias; the SwiGLU
block reads the layer norm of the attention sum with "ffn_norm", or the
attention norm's output when the layer has none. The head is "output",
else (starcoder, starcoder2) "token_embd".
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("starcoder", "starcoder2", "stablelm")


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        self.arch = self.kv["general.architecture"]
        self.tr.rope_neox = True
        # (the kin of lm_forward_gpt2.py set these their own way)
        self.learned_pos = self.arch == "starcoder"
        self.rotates = self.arch != "starcoder"

    def ln(self, name, x):
        b = self.t.get(name + ".bias")
        return lf.layer_norm(x, self.t[name + ".weight"], 0.0 if b is None else b, self.ln_eps)

    def lin(self, name, x):
        y = self.mm(name + ".weight", x)
        b = self.t.get(name + ".bias")
        return y if b is None else y + b

    def attention(self, il, x, pos):
        p = "blk.%d." % il
        qw, kw = self.n_head * self.hd, self.n_head_kv * self.hd
        if p + "attn_qkv.weight" in self.t:
            qkv = self.lin(p + "attn_qkv", x)
            q, k, v = qkv[:qw], qkv[qw:qw + kw], qkv[qw + kw:]
        else:
            q, k, v = (self.lin(p + n, x) for n in ("attn_q", "attn_k", "attn_v"))
        q, k, v = q.reshape(self.n_head, self.hd), k.reshape(self.n_head_kv, self.hd), v.reshape(self.n_head_kv, self.hd)
        for name, rows in (("attn_q_norm", q), ("attn_k_norm", k)):
            w = self.t.get(p + name + ".weight")
            if w is not None:
                rows[:] = np.stack([lf.layer_norm(r, 1.0, 0.0, self.ln_eps) for r in rows]) * w
        if self.rotates:
            q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        K, V = np.stack([kk for _, kk in ks]), np.stack(vs)
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        for h in range(self.n_head):
            s = K[:, h // group, :] @ q[h] / math.sqrt(self.hd)
            s = np.exp(s - s.max())
            out[h] = (s / s.sum()) @ V[:, h // group, :]
        return self.lin(p + "attn_output", out.reshape(-1))

    def step(self, x, pos, deep=None):
        if self.learned_pos:
            x = x + self.t["position_embd.weight"][pos]
        def layer(il, x):
            p = "blk.%d." % il
            a = self.ln(p + "attn_norm", x)
            x = x + self.attention(il, a, pos)
            if self.arch == "stablelm":
                f = self.ln(p + "ffn_norm", x) if p + "ffn_norm.weight" in self.t else a
                y = self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", f)) * self.mm(p + "ffn_up.weight", f))
            else:
                y = self.gelu_block(p, self.ln(p + "ffn_norm", x))
            x = self.add_cvec(il, x + y)
            return x
        return lf.layers(self, range(self.start, self.end), x, layer)

    def gelu_block(self, p, x):
        return self.lin(p + "ffn_down", lf.gelu(self.lin(p + "ffn_up", x)))

    def norm(self, x):
        return self.ln("output_norm", x)


def make(spec):
    return Decoder(spec)
