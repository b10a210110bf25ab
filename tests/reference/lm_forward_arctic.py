"""Arctic for lm_forward.py, token by token in float64 like the other rows.

Each layer: adjacent pairs turn; h = in + attn(rms(in) attn_norm); the
dense block down(silu(gate y) x up y) of y = rms(h) ffn_norm is added to h,
and so are the experts of rms(in) ffn_norm_exps (lm_forward.Model's expert
pass: a soft-max over the router's logits, the n_expert_used best weighed
by their renormalised probabilities):
out = in + attn + MLP(norm(in + attn)) + MoE(norm_exps(in)).
"""

import lm_forward as lf

ARCHS = ("arctic",)


class Decoder(lf.Model):
    def step(self, x, pos, deep=None):
        def layer(il, x):
            p = "blk.%d." % il
            h = x + self.attention(il, lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"], pos)
            y = lf.rms_norm(h, self.eps) * self.t[p + "ffn_norm.weight"]
            d = self.mm(p + "ffn_down.weight",
                        lf.silu(self.mm(p + "ffn_gate.weight", y)) * self.mm(p + "ffn_up.weight", y))
            m = self.ffn(il, lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm_exps.weight"])
            return self.add_cvec(il, h + d + m)
        return lf.layers(self, range(self.start, self.end), x, layer)


def make(spec):
    return Decoder(spec)
