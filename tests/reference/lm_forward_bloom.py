"""BLOOM, ChatGLM, BitNet and Chameleon for lm_forward.py, token by token in
float64 like the other rows.

bloom: the embedding row is layer-normed with "token_embd_norm" first; each
layer a biased layer norm, the fused biased Q/K/V, no rotation, the scores
of head h biased by its ALiBi slope of a maximum bias of 8 times minus the
distance (lm_forward_xverse's pass), the biased output projection added
back, then a biased layer norm and the biased GELU block (lm_forward.gelu)
added back; the head a biased layer norm and "output" (or the token table).

chatglm: the plain pre-norm RMS decoder turning adjacent pairs; its block
is one up projection of twice the width, silu(first half) x second half.

bitnet: NEOX halves turn; the heads' output is RMS-normed with
"attn_sub_norm" before the output projection, and the block's silu(gate) x
up is RMS-normed with "ffn_sub_norm" before the down projection; every
product is multiplied by its weight's one-value "scale" when the file has
it; the head is always the token table.

chameleon: each query and key head is layer-normed (epsilon 1e-5) with its
own row of "attn_q_norm" / "attn_k_norm" and their biases before adjacent
pairs turn. With "swin_norm" the attention reads the unnormed input, its
output is RMS-normed with "attn_norm" and feeds the block, whose output is
RMS-normed with "ffn_norm", both added to the layer input. Logits 4 .. 8195
of every row, as far as the vocabulary reaches, are the most negative
finite f32 value.
"""

import numpy as np

import lm_forward as lf
import lm_forward_mpt
import lm_forward_xverse

ARCHS = ("bloom", "chatglm", "bitnet", "chameleon")

BLOOM_MAX_BIAS = 8.0
IMG_FIRST, IMG_LAST = 4, 8195
F32_LOWEST = -float(np.finfo(np.float32).max)


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.arch = self.kv["general.architecture"]
        self.tr.rope_neox = a == "bitnet"
        self.tr.tied = a == "bitnet"
        self.swin = bool(self.kv.get(a + ".swin_norm", False))
        self.slopes = lm_forward_mpt.alibi_slopes(self.n_head, BLOOM_MAX_BIAS) if a == "bloom" else None

    def ln(self, name, x):
        return lf.layer_norm(x, self.t[name + ".weight"], self.t[name + ".bias"], self.ln_eps)

    def lin(self, name, x):
        y = self.mm(name + ".weight", x)
        b = self.opt(name + ".bias")
        return y if b is None else y + b

    def mm(self, name, x):
        y = super().mm(name, x)
        s = self.opt(name[: -len(".weight")] + ".scale") if name.endswith(".weight") else None
        return y if s is None else y * s[0]

    def input(self, tok, row):
        x = super().input(tok, row)
        return self.ln("token_embd_norm", x) if self.arch == "bloom" else x

    def rope(self, x, pos, il):
        if self.arch == "bloom":
            return np.array(x, dtype=np.float64)
        return super().rope(x, pos, il)

    def qkv(self, il, x, pos):
        if self.arch != "chameleon":
            return super().qkv(il, x, pos)
        p = "blk.%d." % il
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)

        def heads(name, r):
            w, b = self.t[p + name + ".weight"], self.opt(p + name + ".bias")
            return np.stack([lf.layer_norm(r[h], w[h], 0.0 if b is None else b[h], 1e-5) for h in range(len(r))])

        q = self.rope(heads("attn_q_norm", q), pos, il)
        k = self.rope(heads("attn_k_norm", k), pos, il)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        return q, k, v

    def attend(self, il, q, q_pos, K, V, k_pos):
        if self.slopes is None:
            return super().attend(il, q, q_pos, K, V, k_pos)
        return lm_forward_xverse.Decoder.attend(self, il, q, q_pos, K, V, k_pos)

    def attn_out(self, il, o):
        p = "blk.%d." % il
        if self.arch == "bitnet":
            o = lf.rms_norm(o, self.eps) * self.t[p + "attn_sub_norm.weight"]
        return self.lin(p + "attn_output", o)

    def ffn(self, il, x):
        p = "blk.%d." % il
        if self.arch == "bloom":
            return self.lin(p + "ffn_down", lf.gelu(self.lin(p + "ffn_up", x)))
        if self.arch == "chatglm":
            up = self.mm(p + "ffn_up.weight", x)
            n = len(up) // 2
            return self.mm(p + "ffn_down.weight", lf.silu(up[:n]) * up[n:])
        y = lf.silu(self.mm(p + "ffn_gate.weight", x)) * self.mm(p + "ffn_up.weight", x)
        if self.arch == "bitnet":
            y = lf.rms_norm(y, self.eps) * self.t[p + "ffn_sub_norm.weight"]
        return self.mm(p + "ffn_down.weight", y)

    def step(self, x, pos, deep=None):
        def layer(il, x):
            p = "blk.%d." % il
            if self.arch == "bloom":
                x = x + self.attention(il, self.ln(p + "attn_norm", x), pos)
                return self.add_cvec(il, x + self.ffn(il, self.ln(p + "ffn_norm", x)))
            if self.swin:
                a = lf.rms_norm(self.attention(il, x, pos), self.eps) * self.t[p + "attn_norm.weight"]
                f = lf.rms_norm(self.ffn(il, a), self.eps) * self.t[p + "ffn_norm.weight"]
                return self.add_cvec(il, x + a + f)
            x = x + self.attention(il, lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"], pos)
            return self.layer_tail(il, x)
        return lf.layers(self, range(self.start, self.end), x, layer)

    def norm(self, x):
        return self.ln("output_norm", x) if self.arch == "bloom" else super().norm(x)

    def head(self, x):
        y = super().head(x)
        if self.arch == "chameleon":
            y = y.copy()
            y[IMG_FIRST:IMG_LAST + 1] = F32_LOWEST
        return y


def make(spec):
    return Decoder(spec)
