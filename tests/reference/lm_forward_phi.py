"""The Phi family of lm_forward.py: Phi-2, Phi-3 and PhiMoE, token by token
in float64 like the other rows.

Phi-2 normalises once per layer with a biased layer norm and feeds the
result both to attention and to the feed-forward block (up with bias, GELU,
down with bias); the layer adds both outputs to its input. Only the first
"rope.dimension_count" values of each head turn, as NEOX halves. Phi-3 is
pre-norm with RMS norms; its up projection is 2 * n_ff wide, the first half
the gate of a SwiGLU and the second the value. Its rotation divides each
frequency by "rope_factors_long" when the context ("n_ctx" of the request,
per sequence) is longer than "rope.scaling.original_context_length" (else
"context_length"), otherwise by "rope_factors_short". A window in the file
is not applied. PhiMoE adds biases to both norms and to the head and routes
through a soft-max over the experts, whose n_expert_used best weights are
renormalised to sum to one. Both attend with Q scaled by 1/sqrt(head size),
which is the usual score scale.
"""

import numpy as np

import lm_forward as lf

ARCHS = ("phi2", "phi3", "phimoe")


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = self.arch = kv["general.architecture"]
        self.tr.rope_neox = True
        self.tr.head_bias = a != "phi3"
        self.factors = None
        if a != "phi2":
            orig = kv.get(a + ".rope.scaling.original_context_length", kv[a + ".context_length"])
            which = "long" if spec.get("n_ctx", 0) > orig else "short"
            self.factors = self.t.get("rope_factors_%s.weight" % which)

    def opt(self, name):
        if name == "rope_freqs.weight":
            return self.factors
        return self.t.get(name)

    def lin(self, name, x):
        y = self.mm(name + ".weight", x)
        b = self.t.get(name + ".bias")
        return y + b if b is not None else y

    def rms(self, name, x):
        y = lf.rms_norm(x, self.eps) * self.t[name + ".weight"]
        b = self.t.get(name + ".bias")
        return y + b if b is not None else y

    def experts(self, il, x):
        p = "blk.%d." % il
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        chosen = np.argsort(-probs, kind="stable")[: self.n_expert_used]
        w = probs[chosen] / probs[chosen].sum()
        out = np.zeros(self.n_embd)
        for wi, e in zip(w, chosen):
            g = self.wx(p + "ffn_gate_exps.weight", x, e)
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            out += wi * self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
        return out

    def step(self, x, pos, deep=None):
        def layer(il, x):
            p = "blk.%d." % il
            if self.arch == "phi2":
                h = lf.layer_norm(x, self.t[p + "attn_norm.weight"], self.t[p + "attn_norm.bias"], self.ln_eps)
                f = self.lin(p + "ffn_down", lf.gelu(self.lin(p + "ffn_up", h)))
                x = x + self.attention(il, h, pos) + f
            else:
                x = x + self.attention(il, self.rms(p + "attn_norm", x), pos)
                h = self.rms(p + "ffn_norm", x)
                if self.arch == "phimoe":
                    f = self.experts(il, h)
                else:
                    up = self.mm(p + "ffn_up.weight", h)
                    n = len(up) // 2
                    f = self.mm(p + "ffn_down.weight", lf.silu(up[:n]) * up[n:])
                x = x + f
            x = self.add_cvec(il, x)
            return x
        return lf.layers(self, range(self.start, self.end), x, layer)

    def norm(self, x):
        if self.arch == "phi2":
            return lf.layer_norm(x, self.t["output_norm.weight"], self.t["output_norm.bias"], self.ln_eps)
        return self.rms("output_norm", x)


def make(spec):
    return Decoder(spec)
