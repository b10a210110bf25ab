"""Deci for lm_forward.py, token by token in float64 like the other rows.

Every layer has its own query heads h, key/value heads g and feed-forward
width f (the arrays "attention.head_count", "head_count_kv",
"feed_forward_length"); the head size is layer 0's. With h and g, the plain
attention of lm_forward.Model over that layer's heads (adjacent pairs turn,
by "rope_freqs" when present) is added to the input; with h alone, the
square "attn_output" of the RMS-normed input is added; without h the input
passes on. Then, when f is not 0, the SwiGLU block of the RMS-normed sum is
added to it. A layer of width 0 passes its sum on unchanged.
"""

import lm_forward as lf

ARCHS = ("deci",)


def per_layer(v, n):
    return list(v[1]) if isinstance(v, tuple) else [v] * n


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        self.heads = per_layer(self.kv[a + ".attention.head_count"], self.n_layer)
        self.heads_kv = per_layer(self.kv.get(a + ".attention.head_count_kv", self.kv[a + ".attention.head_count"]),
                                  self.n_layer)
        self.widths = per_layer(self.kv[a + ".feed_forward_length"], self.n_layer)

    def step(self, x, pos, deep=None):
        def layer(il, x):
            p = "blk.%d." % il
            h, g = self.heads[il], self.heads_kv[il]
            if h > 0:
                n = lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"]
                if g > 0:
                    self.n_head, self.n_head_kv = h, g
                    x = x + self.attention(il, n, pos)
                else:
                    x = x + self.mm(p + "attn_output.weight", n)
            if self.widths[il] > 0:
                x = x + self.ffn(il, lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"])
            return self.add_cvec(il, x)
        return lf.layers(self, range(self.start, self.end), x, layer)


def make(spec):
    return Decoder(spec)
