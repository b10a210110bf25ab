"""The OLMo family of lm_forward.py: OLMo, OLMo 2 and OLMoE, token by token
in float64 like the other rows.

OLMo normalises with a plain layer norm (mean and variance, no weight or
bias) before attention, before the feed-forward block and before the head,
clamps Q, K and V to [-c, c] when the file gives "attention.clamp_kqv" = c,
and rotates consecutive pairs. OLMo 2 has no norm before either block: the
attention output and the feed-forward output are RMS-normalised with their
own weights before each joins the residual stream; Q and K are normalised
as whole rows over all heads before they are split, then rotated as NEOX
halves, at the file's base in every layer (a window base in the file is not
used) and, with "attention.sliding_window" above 0, layers il mod 4 < 3
(or the file's pattern) see only the last window positions. OLMoE is
pre-norm, with OLMo 2's Q/K norms and a soft-max router whose n_expert_used
best weights are used as they are.
"""

import numpy as np

import lm_forward as lf

ARCHS = ("olmo", "olmo2", "olmoe")


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = self.arch = kv["general.architecture"]
        self.clamp = kv.get(a + ".attention.clamp_kqv", 0.0) if a == "olmo" else 0.0
        self.tr.rope_neox = a != "olmo"
        self.tr.base_swa = None
        self.tr.swa = [False] * self.n_layer
        if a == "olmo2" and kv.get(a + ".attention.sliding_window", 0) > 0:
            self.tr.swa_kind, self.tr.n_swa = "standard", kv[a + ".attention.sliding_window"]
            self.tr.swa = lf.Traits.pattern(kv, a, self.n_layer, 4)

    def plain_norm(self, x):
        return lf.layer_norm(x, 1.0, 0.0, self.ln_eps)

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        q = self.mm(p + "attn_q.weight", x)
        k = self.mm(p + "attn_k.weight", x)
        v = self.mm(p + "attn_v.weight", x)
        if self.clamp > 0:
            q, k, v = (np.clip(t, -self.clamp, self.clamp) for t in (q, k, v))
        if self.arch != "olmo":
            q = lf.rms_norm(q, self.eps) * self.t[p + "attn_q_norm.weight"]
            k = lf.rms_norm(k, self.eps) * self.t[p + "attn_k_norm.weight"]
        q = self.rope(q.reshape(self.n_head, self.hd), pos, il)
        k = self.rope(k.reshape(self.n_head_kv, self.hd), pos, il)
        v = v.reshape(self.n_head_kv, self.hd)
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        return q, k, v

    def dense(self, il, x):
        p = "blk.%d." % il
        return self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", x)) * self.mm(p + "ffn_up.weight", x))

    def experts(self, il, x):
        p = "blk.%d." % il
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        out = np.zeros(self.n_embd)
        for e in np.argsort(-probs, kind="stable")[: self.n_expert_used]:
            g = self.wx(p + "ffn_gate_exps.weight", x, e)
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            out += probs[e] * self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
        return out

    def step(self, x, pos, deep=None):
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            if self.arch == "olmo":
                x = x + self.attention(il, self.plain_norm(x), pos)
                x = x + self.dense(il, self.plain_norm(x))
            elif self.arch == "olmo2":
                x = x + lf.rms_norm(self.attention(il, x, pos), self.eps) * self.t[p + "post_attention_norm.weight"]
                x = x + lf.rms_norm(self.dense(il, x), self.eps) * self.t[p + "post_ffw_norm.weight"]
            else:
                x = x + self.attention(il, lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"], pos)
                x = x + self.experts(il, lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"])
            x = self.add_cvec(il, x)
        return x

    def norm(self, x):
        if self.arch == "olmo":
            return self.plain_norm(x)
        return lf.rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, self.norm(x))


def make(spec):
    return Decoder(spec)
