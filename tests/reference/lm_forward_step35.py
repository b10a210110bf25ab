"""Step-3.5 for lm_forward.py, token by token in float64 like the other rows.

Window layers (the file's "attention.sliding_window_pattern", one flag per
layer, NextN layers included) see the last "sliding_window" positions at
"rope.freq_base_swa" (10000 without it) and rotate the file's rotary width
("rope.dimension_count_swa", else "rope.dimension_count"); full layers see
everything at the file's base and rotate half of "rope.dimension_count".
Rotation turns NEOX halves; full layers divide their frequencies by
"rope_freqs", or with "rope.scaling.type" "longrope" by "rope_factors_long"
when the context ("n_ctx" of the request) is longer than
"rope.scaling.original_context_length", else by "rope_factors_short"; window
layers use no factors. Q and K rows of each head are RMS-normed with
"attn_q_norm" / "attn_k_norm" when the layer has them, before the rotation.
A layer with "attn_gate" scales every value of head h's attention output by
sigmoid(attn_gate x the layer's normed input)[h] before "attn_output".

A layer with "ffn_gate_inp" routes by "expert_gating_func" (absent: 2, the
sigmoid): the n_expert_used best of score + "exp_probs_b" are chosen, their
scores (renormalised to sum one when "expert_weights_norm") times
"expert_weights_scale" weigh the SwiGLU experts, whose up rows are clamped
to +-limit and whose silu(gate) to at most limit on a layer whose
"swiglu_clamp_exp" exceeds 1e-6; the shared SwiGLU expert is added. Any
other layer is the dense SwiGLU block. The shared expert and the dense block
are clamped alike by "swiglu_clamp_shexp".

The NextN step (mtp_step) of layer n_layer + "mtp_offset": the token's row
of the layer's own table (or the model's) and the hidden row h, each
RMS-normed with its weight, joined (token first) and projected; that
projection x is the layer's residual through attention and feed-forward.
The output row is the next step's h; the logits are its RMS norm (the
layer's head norm, else the model's) through its own head or the model's.
The trunk's h is the hidden row after the last main layer, before the
output norm.
"""

import numpy as np

import lm_forward as lf

ARCHS = ("step35",)


def arr(v, n):
    return list(v[1]) if isinstance(v, tuple) else [v] * n


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = "step35"
        self.n_main = self.n_layer - self.n_nextn
        self.tr.rope_neox = True
        self.tr.swa_kind, self.tr.n_swa = "standard", kv[a + ".attention.sliding_window"]
        self.tr.swa = [bool(v) for v in arr(kv[a + ".attention.sliding_window_pattern"], self.n_layer)]
        self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", 10000.0)
        rot = kv.get(a + ".rope.dimension_count", self.hd)
        self.rot_full, self.rot_swa = rot // 2, kv.get(a + ".rope.dimension_count_swa", rot)
        gating = kv.get(a + ".expert_gating_func", 0)
        self.gating = 2 if gating == 0 else gating
        self.w_norm = kv.get(a + ".expert_weights_norm", False)
        self.w_scale = kv.get(a + ".expert_weights_scale", 0.0)
        self.clamp = arr(kv.get(a + ".swiglu_clamp_exp", 0.0), self.n_layer)
        self.clamp_sh = arr(kv.get(a + ".swiglu_clamp_shexp", 0.0), self.n_layer)
        self.factors = self.t.get("rope_freqs.weight")
        if kv.get(a + ".rope.scaling.type") == "longrope":
            orig = kv.get(a + ".rope.scaling.original_context_length", kv[a + ".context_length"])
            which = "long" if spec.get("n_ctx", 0) > orig else "short"
            self.factors = self.t.get("rope_factors_%s.weight" % which)
        self.il = 0
        self.mtp_offset = spec.get("mtp_offset", 0)

    def rope(self, x, pos, il):
        # the base pass over this layer's rotary width
        self.n_rot = self.rot_swa if self.tr.swa[il] else self.rot_full
        self.il = il
        return super().rope(x, pos, il)

    def opt(self, name):
        if name == "rope_freqs.weight":
            # a table of half the widest rotation: the full layers read its head
            if self.tr.swa[self.il] or self.factors is None:
                return None
            return self.factors[: self.n_rot // 2]
        return self.t.get(name)

    def rms(self, name, x):
        return lf.rms_norm(x, self.eps) * self.t[name]

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        if p + "attn_q_norm.weight" in self.t:
            q = np.stack([self.rms(p + "attn_q_norm.weight", r) for r in q])
        if p + "attn_k_norm.weight" in self.t:
            k = np.stack([self.rms(p + "attn_k_norm.weight", r) for r in k])
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        return q, k, v

    def attention(self, il, x, pos):
        self.gate_in = x
        return super().attention(il, x, pos)

    def attn_out(self, il, o):
        p = "blk.%d." % il
        if p + "attn_gate.weight" in self.t:
            g = 1.0 / (1.0 + np.exp(-self.mm(p + "attn_gate.weight", self.gate_in)))
            o = (o.reshape(self.n_head, self.hd) * g[:, None]).reshape(-1)
        return self.mm(p + "attn_output.weight", o)

    def swiglu(self, g, u, lim):
        if lim > 1e-6:
            return np.minimum(lf.silu(g), lim) * np.clip(u, -lim, lim)
        return lf.silu(g) * u

    def ffn(self, il, x):
        p = "blk.%d." % il
        if p + "ffn_gate_inp.weight" not in self.t:
            return self.mm(p + "ffn_down.weight", self.swiglu(self.mm(p + "ffn_gate.weight", x),
                                                              self.mm(p + "ffn_up.weight", x), self.clamp_sh[il]))
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        if self.gating == 2:
            score = 1.0 / (1.0 + np.exp(-logits))
        else:
            score = np.exp(logits - logits.max())
            score /= score.sum()
        bias = self.t.get(p + "exp_probs_b.bias", np.zeros(self.n_expert))
        chosen = np.argsort(-(score + bias), kind="stable")[: self.n_expert_used]
        w = score[chosen]
        if self.w_norm:
            w = w / w.sum()
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        out = np.zeros(self.n_embd)
        for wi, e in zip(w, chosen):
            g = self.wx(p + "ffn_gate_exps.weight", x, e)
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            out += wi * self.wx(p + "ffn_down_exps.weight", self.swiglu(g, u, self.clamp[il]), e)
        if p + "ffn_up_shexp.weight" in self.t:
            out += self.mm(p + "ffn_down_shexp.weight", self.swiglu(self.mm(p + "ffn_gate_shexp.weight", x),
                                                                    self.mm(p + "ffn_up_shexp.weight", x),
                                                                    self.clamp_sh[il]))
        return out

    def step(self, x, pos, deep=None):
        def layer(il, x):
            p = "blk.%d." % il
            x = x + self.attention(il, self.rms(p + "attn_norm.weight", x), pos)
            x = self.add_cvec(il, x + self.ffn(il, self.rms(p + "ffn_norm.weight", x)))
            return x
        return lf.layers(self, range(self.start, self.end), x, layer)

    def mtp_step(self, tok, pos, h):
        if not 0 <= self.mtp_offset < self.n_nextn:
            raise ValueError("mtp_offset %d outside the %d MTP layers" % (self.mtp_offset, self.n_nextn))
        il = self.n_main + self.mtp_offset
        p = "blk.%d." % il
        t = self.t
        h = np.asarray(h, dtype=np.float64)
        e = t.get(p + "nextn.embed_tokens.weight", t["token_embd.weight"])[tok]
        c = np.concatenate([self.rms(p + "nextn.enorm.weight", e), self.rms(p + "nextn.hnorm.weight", h)])
        x = self.mm(p + "nextn.eh_proj.weight", c)
        r = x + self.attention(il, self.rms(p + "attn_norm.weight", x), pos)
        o = r + self.ffn(il, self.rms(p + "ffn_norm.weight", r))
        norm = p + "nextn.shared_head_norm.weight"
        norm = norm if norm in t else "output_norm.weight"
        head = p + "nextn.shared_head_head.weight"
        return self.mm(head if head in t else "output.weight", self.rms(norm, o)), o


def make(spec):
    return Decoder(spec)
