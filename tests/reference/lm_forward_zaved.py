"""Zaved and Mellum for lm_forward.py, token by token in float64 like the
other rows.

Both normalise Q and K per head with "attn_q_norm" / "attn_k_norm" before
the NEOX rotation and route every layer through a soft-max over the
experts, whose n_expert_used best weights are renormalised to sum one.
Zaved's window layers are those of "attention.sliding_window_pattern"; only
they rotate (at "rope.freq_base_swa", else the file's base), the others turn
nothing; its expert SwiGLU is clamped on a layer whose "swiglu_clamp_exp"
limit L is above 1e-6: silu(min(gate, L)) * clip(up, -L, L). Mellum's window
layers, with "attention.sliding_window" above 0, are the main layers with
il mod 4 < 3 (or those of the pattern array), rotating at "rope.freq_base_swa" or the file's base; every layer
rotates. Mellum's NextN step (mtp_step) over MTP layer n_layer: the token's
row of "token_embd" and the hidden row h RMS-normed with "nextn.enorm" and
"nextn.hnorm", joined and projected by "nextn.eh_proj"; the layer's
attention over its own cache and its experts, each added back; the output
RMS-normed with "nextn.shared_head_norm" is the next step's h and, through
"output", the logits.
"""

import numpy as np

import lm_forward as lf

ARCHS = ("zaved", "mellum")


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = self.arch = kv["general.architecture"]
        self.tr.rope_neox = True
        self.tr.qk_norm = True
        self.tr.swa = [False] * self.n_layer
        self.turns = [True] * self.n_layer
        self.clamp = [0.0] * self.n_layer
        n_swa = kv.get(a + ".attention.sliding_window", 0)
        if n_swa > 0:
            self.tr.swa_kind, self.tr.n_swa = "standard", n_swa
            pat = kv.get(a + ".attention.sliding_window_pattern")
            if isinstance(pat, tuple):  # an array: one flag per layer
                self.tr.swa = [bool(v) for v in pat[1]]
            else:
                # by period over the main layers; the MTP layers attend fully
                n_main = self.n_layer - self.n_nextn
                self.tr.swa = [il < n_main and v for il, v in enumerate(lf.Traits.pattern(kv, a, self.n_layer, 4))]
            self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", self.base)
        if a == "zaved":
            self.turns = list(self.tr.swa)
            c = kv[a + ".swiglu_clamp_exp"]
            self.clamp = list(c[1]) if isinstance(c, tuple) else [c] * self.n_layer

    def rope(self, x, pos, il):
        return super().rope(x, pos, il) if self.turns[il] else np.array(x, dtype=np.float64)

    def experts(self, il, x):
        p = "blk.%d." % il
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        chosen = np.argsort(-probs, kind="stable")[: self.n_expert_used]
        w = probs[chosen] / probs[chosen].sum()
        lim = self.clamp[il]
        out = np.zeros(self.n_embd)
        for wi, e in zip(w, chosen):
            g = self.wx(p + "ffn_gate_exps.weight", x, e)
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            if lim > 1e-6:
                act = lf.silu(np.minimum(g, lim)) * np.clip(u, -lim, lim)
            else:
                act = lf.silu(g) * u
            out += wi * self.wx(p + "ffn_down_exps.weight", act, e)
        return out

    def rms(self, name, x):
        return lf.rms_norm(x, self.eps) * self.t[name]

    def step(self, x, pos, deep=None):
        def layer(il, x):
            p = "blk.%d." % il
            x = x + self.attention(il, self.rms(p + "attn_norm.weight", x), pos)
            x = x + self.experts(il, self.rms(p + "ffn_norm.weight", x))
            x = self.add_cvec(il, x)
            return x
        return lf.layers(self, range(self.start, self.end), x, layer)

    def mtp_step(self, tok, pos, h):
        il = self.n_layer - self.n_nextn
        p = "blk.%d." % il
        t = self.t
        h = np.asarray(h, dtype=np.float64)
        c = np.concatenate([self.rms(p + "nextn.enorm.weight", t["token_embd.weight"][tok]),
                            self.rms(p + "nextn.hnorm.weight", h)])
        x = self.mm(p + "nextn.eh_proj.weight", c)
        r = x + self.attention(il, self.rms(p + "attn_norm.weight", x), pos)
        o = r + self.experts(il, self.rms(p + "ffn_norm.weight", r))
        hh = self.rms(p + "nextn.shared_head_norm.weight", o)
        return self.mm("output.weight", hh), hh


def make(spec):
    return Decoder(spec)
