"""CogVLM and CodeShell for lm_forward.py, token by token in float64 like
the other rows.

cogvlm: the plain pre-norm RMS decoder over one fused Q/K/V; a token's row
runs through the text weights, a given embedding row ("embd") through the
vision set ("vis_attn_qkv", "vis_attn_output", "vis_gate", "vis_up",
"vis_down"); NEOX halves turn at base 10000 whatever the file holds
("rope_freqs" is not read).

codeshell: biased layer norms, the fused biased Q/K/V, NEOX halves turn,
the biased output projection, a biased GELU block without gate
(lm_forward.gelu); the head a biased layer norm and "output", which is
also the token table of a file without "token_embd".
"""

import numpy as np

import lm_forward as lf

ARCHS = ("cogvlm", "codeshell")

VISION = {"attn_qkv": "vis_attn_qkv", "attn_output": "vis_attn_output", "ffn_gate": "vis_gate",
          "ffn_up": "vis_up", "ffn_down": "vis_down"}


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        self.arch = self.kv["general.architecture"]
        self.tr.rope_neox = True
        self.vision = False
        if self.arch == "cogvlm":
            self.base = 10000.0

    def opt(self, name):
        if self.arch == "cogvlm" and name == "rope_freqs.weight":
            return None
        return super().opt(name)

    def mm(self, name, x):
        if self.vision:
            blk, _, rest = name.rpartition(".")[0].rpartition(".")
            name = blk + "." + VISION.get(rest, rest) + ".weight"
        return super().mm(name, x)

    def table(self):
        return self.t["token_embd.weight"] if "token_embd.weight" in self.t else self.t["output.weight"]

    def input(self, tok, row):
        if row is not None:
            return np.asarray(row, dtype=np.float64)[: self.n_embd]
        return self.table()[tok]

    def ln(self, name, x):
        return lf.layer_norm(x, self.t[name + ".weight"], self.t[name + ".bias"], self.ln_eps)

    def ffn(self, il, x):
        if self.arch == "cogvlm":
            return super().ffn(il, x)
        p = "blk.%d." % il
        up = self.mm(p + "ffn_up.weight", x) + self.t[p + "ffn_up.bias"]
        return self.mm(p + "ffn_down.weight", lf.gelu(up)) + self.t[p + "ffn_down.bias"]

    def step(self, x, pos, deep=None):
        self.vision = self.arch == "cogvlm" and deep is not None
        try:
            if self.arch == "cogvlm":
                return super().step(x, pos)

            def layer(il, x):
                p = "blk.%d." % il
                x = x + self.attention(il, self.ln(p + "attn_norm", x), pos)
                return self.add_cvec(il, x + self.ffn(il, self.ln(p + "ffn_norm", x)))
            return lf.layers(self, range(self.start, self.end), x, layer)
        finally:
            self.vision = False

    def norm(self, x):
        return self.ln("output_norm", x) if self.arch == "codeshell" else super().norm(x)

    def head(self, x):
        return self.mm("output.weight" if "output.weight" in self.t else "token_embd.weight", self.norm(x))


def make(spec):
    return Decoder(spec)
