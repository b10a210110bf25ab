"""Nanbeige for lm_forward.py: the ROdIV decoder layer over virtual layers,
token by token in float64 like the other rows.

The file holds n_phys = "block_count" physical layers and "num_loops" L
(default 1); virtual layer il (0 <= il < n_phys * L) uses the weights of
physical layer il mod n_phys and keeps its own cache. After virtual layer
il with (il + 1) mod n_phys == 0 and il + 1 < n_phys * L (the end of a pass
other than the last) the hidden row is RMS-normed with "output_norm",
unless "skip_loop_final_norm" is true. "layers" of the request name a
stage's range of virtual layers.
"""

import lm_forward as lf

ARCHS = ("nanbeige",)


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        self.n_phys = self.n_layer
        self.loops = kv.get("nanbeige.num_loops", 1)
        self.skip = kv.get("nanbeige.skip_loop_final_norm", False)
        n = self.n_phys * self.loops
        # every virtual layer reads its physical layer's tensors
        for name in list(self.t):
            if name.startswith("blk."):
                il, rest = name[4:].split(".", 1)
                for k in range(1, self.loops):
                    alias = "blk.%d.%s" % (int(il) + k * self.n_phys, rest)
                    self.t[alias] = self.t[name]
                    if name in self.q8:
                        self.q8.add(alias)
        self.n_layer = n
        self.tr.swa = [False] * n
        self.cache = [([], []) for _ in range(n)]
        self.start, self.end = spec.get("layers", [0, n])

    def step(self, x, pos, deep=None):
        for il in range(self.start, self.end):
            x = self.layer(il, x, pos)
            if self.loops > 1 and (il + 1) % self.n_phys == 0 and il + 1 < self.n_layer and not self.skip:
                x = lf.rms_norm(x, self.eps) * self.t["output_norm.weight"]
        return x

    def layer(self, il, x, pos):
        p = "blk.%d." % il
        x = x + self.attention(il, lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"], pos)
        x = x + self.ffn(il, lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"])
        return self.add_cvec(il, x)


def make(spec):
    return Decoder(spec)
