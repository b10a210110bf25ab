"""MiMo2 for lm_forward.py, token by token in float64 like the other rows.

Window layers (the file's "attention.sliding_window_pattern", one flag per
layer of the file, MTP layers included) see the last "sliding_window"
positions and rotate at "rope.freq_base_swa", 10000 when the file has none
whatever "rope.freq_base" says; the others see everything at the file's
base. Q, K and V come from "attn_qkv" (Q rows, then K, then V) or from the
three separate projections, without biases, and rotate as NEOX halves.
Each head's soft-max carries its "attn_sinks" logit in the denominator; the
attention output is multiplied by "attention.value_scale" when the file
gives one other than 1. A layer with "ffn_gate_inp" routes through
sigmoid scores: the n_expert_used best of score + "exp_probs_b" are chosen
and their plain scores, renormalised to sum one, weigh the SwiGLU experts;
any other layer is the dense SwiGLU block.

The NextN step (mtp_step) of MTP layer n_layer + "mtp_offset": the token's
row of the layer's own table (or the model's) and the hidden row h, each
RMS-normed with its weight, joined and projected; attention over the
layer's own cache, then the dense block; the output row is the next step's
h, and the logits are its RMS norm (the layer's shared head norm, else its
layer output norm, else the model's) through its own head or the model's.
The trunk's h is the hidden row after the last main layer, before the
output norm.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("mimo2",)


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = "mimo2"
        self.n_main = self.n_layer - self.n_nextn
        self.tr.rope_neox = True
        self.tr.swa_kind, self.tr.n_swa = "standard", kv[a + ".attention.sliding_window"]
        pat = kv[a + ".attention.sliding_window_pattern"]
        self.tr.swa = [bool(v) for v in (pat[1] if isinstance(pat, tuple) else pat)]
        self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", 10000.0)
        vs = kv.get(a + ".attention.value_scale", 1.0)
        self.value_scale = vs if vs != 1.0 else 0.0
        self.mtp_offset = spec.get("mtp_offset", 0)

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        q_w, k_w = self.n_head * self.hd, self.n_head_kv * self.hd
        if p + "attn_qkv.weight" in self.t:
            y = self.mm(p + "attn_qkv.weight", x)
            q, k, v = y[:q_w], y[q_w:q_w + k_w], y[q_w + k_w:]
        else:
            q, k, v = (self.mm(p + n + ".weight", x) for n in ("attn_q", "attn_k", "attn_v"))
        q = self.rope(q.reshape(self.n_head, self.hd), pos, il)
        k = self.rope(k.reshape(self.n_head_kv, self.hd), pos, il)
        v = v.reshape(self.n_head_kv, self.hd)
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        return q, k, v

    def attend(self, il, q, q_pos, K, V, k_pos):
        sinks = self.t.get("blk.%d.attn_sinks.weight" % il)
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        vis = np.array([self.tr.visible(il, q_pos, kp) for kp in k_pos])
        for h in range(self.n_head):
            s = np.where(vis, K[:, h // group, :] @ q[h] / math.sqrt(self.hd), -np.inf)
            top = s.max() if sinks is None else max(s.max(), sinks[h])
            e = np.exp(s - top)
            den = e.sum() + (0.0 if sinks is None else math.exp(sinks[h] - top))
            out[h] = (e / den) @ V[:, h // group, :]
        return out.reshape(-1)

    def attention(self, il, x, pos):
        y = super().attention(il, x, pos)
        return y * self.value_scale if self.value_scale else y

    def attn_out(self, il, o):
        return self.mm("blk.%d.attn_output.weight" % il, o)

    def dense(self, il, x):
        p = "blk.%d." % il
        return self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", x)) * self.mm(p + "ffn_up.weight", x))

    def experts(self, il, x):
        p = "blk.%d." % il
        score = 1.0 / (1.0 + np.exp(-self.wx(p + "ffn_gate_inp.weight", x)))
        chosen = np.argsort(-(score + self.t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = score[chosen] / score[chosen].sum()
        out = np.zeros(self.n_embd)
        for wi, e in zip(w, chosen):
            g = self.wx(p + "ffn_gate_exps.weight", x, e)
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            out += wi * self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
        return out

    def rms(self, name, x):
        return lf.rms_norm(x, self.eps) * self.t[name]

    def step(self, x, pos, deep=None):
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            x = x + self.attention(il, self.rms(p + "attn_norm.weight", x), pos)
            f = self.rms(p + "ffn_norm.weight", x)
            x = x + (self.experts(il, f) if p + "ffn_gate_inp.weight" in self.t else self.dense(il, f))
            x = self.add_cvec(il, x)
        return x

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
        o = r + self.dense(il, self.rms(p + "ffn_norm.weight", r))
        for norm in (p + "nextn.shared_head_norm.weight", p + "layer_output_norm.weight", "output_norm.weight"):
            if norm in t:
                break
        head = p + "nextn.shared_head_head.weight"
        return self.mm(head if head in t else "output.weight", self.rms(norm, o)), o


def make(spec):
    return Decoder(spec)
