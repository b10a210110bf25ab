"""SmallThinker and Spark2.5 for lm_forward.py, token by token in float64
like the other rows. Both turn NEOX halves of whole heads; window layers
see the last n_swa positions at "rope.freq_base_swa" (else the file's base).

smallthinker: with a non-zero "attention.sliding_window" the window is 4096
positions whatever the file says; the layers' flags come from the pattern
array, else from the pattern number n (4 without the key): layer il is a
window layer when il mod n is not 0. With a window, layers 0, 4, 8, ... do
not turn; without one every layer turns and attends to everything. The
router's logits are "ffn_gate_inp" x the layer's input (before
"attn_norm"); "expert_gating_func" 1 scores them by soft-max, 2 by sigmoid;
the n_expert_used best are chosen, their scores renormalised to sum one,
and weigh down(relu(gate(x)) x up(x)) of the normed attention sum.

spark2_5: window flags from the pattern array and the window from
"attention.sliding_window"; each head's attention output is scaled by
sigmoid("attn_gate" x the layer's normed input)[h] before "attn_output";
the feed-forward block is down(gelu(gate(x)) x up(x)).
"""

import numpy as np

import lm_forward as lf

ARCHS = ("smallthinker", "spark2_5")

WINDOW = 4096


def flags(v, n):
    return [bool(x) for x in (v[1] if isinstance(v, tuple) else v)][:n]


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, self.kv["general.architecture"]
        self.arch = a
        self.tr.rope_neox = True
        self.turns = [True] * self.n_layer
        pat = kv.get(a + ".attention.sliding_window_pattern")
        if a == "spark2_5":
            self.tr.swa_kind, self.tr.n_swa = "standard", kv[a + ".attention.sliding_window"]
            self.tr.swa = flags(pat, self.n_layer)
            self.tr.act = "gelu"
        elif kv.get(a + ".attention.sliding_window", 0):
            self.tr.swa_kind, self.tr.n_swa = "standard", WINDOW
            if isinstance(pat, (tuple, list)):
                self.tr.swa = flags(pat, self.n_layer)
            else:
                n = 4 if pat is None else pat
                self.tr.swa = [n == 0 or il % n != 0 for il in range(self.n_layer)]
            self.turns = [il % 4 != 0 for il in range(self.n_layer)]
        if self.tr.swa_kind:
            self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", self.base)
        self.gating = kv.get(a + ".expert_gating_func", 0)

    def rope(self, x, pos, il):
        return super().rope(x, pos, il) if self.turns[il] else np.array(x, dtype=np.float64)

    def attention(self, il, x, pos):
        self.gate_in = x
        return super().attention(il, x, pos)

    def attn_out(self, il, o):
        p = "blk.%d." % il
        if p + "attn_gate.weight" in self.t:
            g = 1.0 / (1.0 + np.exp(-self.mm(p + "attn_gate.weight", self.gate_in)))
            o = (o.reshape(self.n_head, self.hd) * g[:, None]).reshape(-1)
        return self.mm(p + "attn_output.weight", o)

    def experts(self, il, x, logits):
        p = "blk.%d." % il
        if self.gating == 2:
            score = 1.0 / (1.0 + np.exp(-logits))
        elif self.gating == 1:
            score = np.exp(logits - logits.max())
            score /= score.sum()
        else:
            raise ValueError("gating %d not modelled" % self.gating)
        chosen = np.argsort(-score, kind="stable")[: self.n_expert_used]
        w = score[chosen] / score[chosen].sum()
        out = np.zeros(self.n_embd)
        for wi, e in zip(w, chosen):
            g = self.wx(p + "ffn_gate_exps.weight", x, e)
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            out += wi * self.wx(p + "ffn_down_exps.weight", np.maximum(g, 0.0) * u, e)
        return out

    def step(self, x, pos, deep=None):
        if self.arch != "smallthinker":
            return super().step(x, pos, deep)
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            logits = self.wx(p + "ffn_gate_inp.weight", x)
            x = x + self.attention(il, lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"], pos)
            f = lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"]
            x = self.add_cvec(il, x + self.experts(il, f, logits))
        return x


def make(spec):
    return Decoder(spec)
