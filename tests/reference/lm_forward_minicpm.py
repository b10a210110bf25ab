"""MiniCPM3 for lm_forward.py, on the latent decoders of lm_forward_moe.py,
token by token in float64 like the other rows.

Each head's keys and values are expanded from the normed latent row (the
naive form), with the last "rope.dimension_count" values of each query and
key head turned as NEOX halves, each frequency divided by
"rope_factors_long" when the context ("n_ctx" of the request, per sequence)
is longer than "rope.scaling.original_context_length" (else
"context_length"), otherwise by "rope_factors_short", when the file has the
table. The scales are constants: every input row times 12, both branches
times 1.4/sqrt(block_count) (f32) before their residual adds, and the normed
hidden row times 256/n_embd before the head (the logits themselves are not
scaled).
"""

import numpy as np

import lm_forward as lf
import lm_forward_moe

ARCHS = ("minicpm3",)


class Decoder(lm_forward_moe.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, self.arch
        orig = kv.get(a + ".rope.scaling.original_context_length", kv[a + ".context_length"])
        which = "long" if spec.get("n_ctx", 0) > orig else "short"
        self.factors = self.t.get("rope_factors_%s.weight" % which)
        self.res = float(np.float32(1.4) / np.sqrt(np.float32(self.n_layer)))
        self.tr.scale_all_rows = 12.0

    def rope_latent(self, x, pos):
        return lm_forward_moe.rope_pairs(x, pos, self.n_rot, self.base, True, self.factors)

    def layer(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
        x = x + self.res * self.attn_latent(il, h, pos)
        return x + self.res * self.dense(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"])

    def head(self, x):
        h = self.norm(x) * (256.0 / self.n_embd)
        return self.mm("output.weight" if "output.weight" in self.t else "token_embd.weight", h)


def make(spec):
    return Decoder(spec)
