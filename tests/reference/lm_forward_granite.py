"""Granite-hybrid for lm_forward.py: Mamba-2 layers (lm_forward_ssm.py's scan,
a loop over tokens) where a layer has no key/value heads, attention over
the cache elsewhere (adjacent-pair rotation unless the file stores
rope.scaling.finetuned false), a dense SwiGLU block with biases, and the
Granite constants: token rows times embedding_scale, both branches times
residual_scale before their residual adds, attention.scale as the score
factor and the logits divided by logit_scale.
"""

import numpy as np

import lm_forward as lf
import lm_forward_ssm as ssm

ARCHS = ("granitehybrid",)


class GraniteHybrid(ssm.Hybrid):
    def __init__(self, spec):
        lf.Model.__init__(self, spec)
        a = self.kv["general.architecture"]
        kv = self.kv
        self.two = True
        self.sizes(a)
        self.n_layer = kv[a + ".block_count"]
        self.start, self.end = spec.get("layers", [0, self.n_layer])
        self.tr.rope_neox = False
        hkv = kv[a + ".attention.head_count_kv"]
        self.heads_kv = list(hkv[1]) if isinstance(hkv, tuple) else [hkv] * self.n_layer
        self.rotate = bool(kv.get(a + ".rope.scaling.finetuned", True))
        self.res_scale = kv.get(a + ".residual_scale", 0.0)
        self.logit_div = kv.get(a + ".logit_scale", 0.0)
        emb = kv.get(a + ".embedding_scale", 0.0)
        if emb:
            self.tr.scale_token_rows = emb
        att = kv.get(a + ".attention.scale", 0.0)
        self.attn_scale = att if att else None
        self.cache = [([], []) for _ in range(self.n_layer)]
        self.ssm = [None] * self.n_layer

    def attention_g(self, il, u, pos):
        p = "blk.%d." % il
        hkv, d = self.heads_kv[il], self.hd
        q = self.mm(p + "attn_q.weight", u).reshape(self.n_head, d)
        k = self.mm(p + "attn_k.weight", u).reshape(hkv, d)
        v = self.mm(p + "attn_v.weight", u).reshape(hkv, d)
        if self.rotate:
            q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        return self.lin(p + "attn_output", self.attend_cached(il, q, k, v, pos, hkv))

    def step(self, x, pos, deep=None):
        t = self.t
        rs = self.res_scale or 1.0
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
            y = self.attention_g(il, h, pos) if self.heads_kv[il] else self.mamba2(il, h)
            x = x + rs * y
            h = lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"]
            f = self.lin(p + "ffn_down", lf.silu(self.lin(p + "ffn_gate", h)) * self.lin(p + "ffn_up", h))
            x = self.add_cvec(il, x + rs * f)
        return x

    def norm(self, x):
        return lf.rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        y = self.mm(w, self.norm(x))
        return y / self.logit_div if self.logit_div else y


def make(spec):
    return GraniteHybrid(spec)
