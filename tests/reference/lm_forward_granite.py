"""Granite-hybrid for lm_forward.py: Mamba-2 layers (lm_forward_ssm.py's scan,
a loop over tokens) where a layer has no key/value heads, attention over
the cache elsewhere (adjacent-pair rotation unless the file stores
rope.scaling.finetuned false), a dense SwiGLU block with biases, and the
Granite constants: token rows times embedding_scale, both branches times
residual_scale before their residual adds, attention.scale as the score
factor and the logits divided by logit_scale.

The Falcon line: falcon adds attention (one fused projection, the NEOX
rotation, over the second input norm when the layer has one) and a GELU
feed-forward (always over the first norm) to the residual together, all
norms layer norms with bias; falcon-h1 sums attention and a Mamba-2 branch
over one RMS norm, then a gated feed-forward with biases; it rotates
without the file's frequency factors and never adds the attention-output
bias.
"""

import numpy as np

import lm_forward as lf
import lm_forward_ssm as ssm

ARCHS = ("granitehybrid", "falcon", "falcon-h1")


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


class Falcon(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        self.ln_eps = self.kv[a + ".attention.layer_norm_epsilon"]
        self.tr.rope_neox = True
        self.cache = [([], []) for _ in range(self.n_layer)]

    def save_state(self):
        return lf.copy_state(self.cache)

    def load_state(self, state):
        self.cache = lf.copy_state(state)

    def step(self, x, pos, deep=None):
        t = self.t
        E, d, hkv = self.n_embd, self.hd, self.n_head_kv
        for il in range(self.n_layer):
            p = "blk.%d." % il
            h = lf.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"], self.ln_eps)
            h2 = h
            if p + "attn_norm_2.weight" in t:
                h2 = lf.layer_norm(x, t[p + "attn_norm_2.weight"], t[p + "attn_norm_2.bias"], self.ln_eps)
            qkv = self.mm(p + "attn_qkv.weight", h2)
            q = self.rope(qkv[:E].reshape(self.n_head, d), pos, il)
            k = self.rope(qkv[E:E + hkv * d].reshape(hkv, d), pos, il)
            v = qkv[E + hkv * d:].reshape(hkv, d)
            if self.kv_f16:
                k, v = lf.f16(k), lf.f16(v)
            ks, vs = self.cache[il]
            ks.append(k)
            vs.append(v)
            o = self.attend(il, q, pos, np.stack(ks), np.stack(vs), list(range(len(ks))))
            attn = self.mm(p + "attn_output.weight", o)
            ffn = self.mm(p + "ffn_down.weight", lf.gelu(self.mm(p + "ffn_up.weight", h)))
            x = self.add_cvec(il, ffn + attn + x)
        return x

    def norm(self, x):
        return lf.layer_norm(x, self.t["output_norm.weight"], self.t["output_norm.bias"], self.ln_eps)

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, self.norm(x))


class FalconH1(GraniteHybrid):
    def __init__(self, spec):
        super().__init__(spec)
        self.tr.rope_neox = True
        self.heads_kv = [self.n_head_kv] * self.n_layer
        self.rotate = True

    def opt(self, name):
        # the frequency factors are loaded and not applied
        return None if name == "rope_freqs.weight" else self.t.get(name)

    def step(self, x, pos, deep=None):
        t = self.t
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
            hkv, d = self.n_head_kv, self.hd
            q = self.rope(self.mm(p + "attn_q.weight", h).reshape(self.n_head, d), pos, il)
            k = self.rope(self.mm(p + "attn_k.weight", h).reshape(hkv, d), pos, il)
            v = self.mm(p + "attn_v.weight", h).reshape(hkv, d)
            attn = self.mm(p + "attn_output.weight", self.attend_cached(il, q, k, v, pos, hkv))
            x = x + attn + self.mamba2(il, h)
            h = lf.rms_norm(x, self.eps) * t[p + "ffn_norm"]
            f = self.lin(p + "ffn_down", lf.silu(self.lin(p + "ffn_gate", h)) * self.lin(p + "ffn_up", h))
            x = self.add_cvec(il, x + f)
        return x


def make(spec):
    arch = lf.architecture(spec["model"])
    if arch == "falcon":
        return Falcon(spec)
    if arch == "falcon-h1":
        return FalconH1(spec)
    return GraniteHybrid(spec)
