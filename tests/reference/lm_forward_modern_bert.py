"""ModernBERT for lm_forward.py: each call one bidirectional batch in
float64, like the other encoders.

The token rows are layer-normed with "token_embd_norm" (no bias; every
layer norm here has the file's "layer_norm_epsilon"). Per encoder layer: a
layer norm with "attn_norm" (a layer 0 without one passes its input on),
the fused Q/K/V, NEOX rotation of whole heads (window layers at
"rope.freq_base_swa", else 10000), attention over the call's rows that the
layer's mask shows: with "attention.sliding_window" w above 0, layers il
with il mod 3 != 0 (or those of the pattern array) see the rows within
w / 2 positions either side, the others every row. The output projection
is added back; a layer norm with "ffn_norm", the up projection of 2 n_ff
values whose first half g and second half u give gelu_erf(g) * u (the
exact GELU), the down projection, added back. The rows after
"output_norm" are the result.

With "decision.block_count" d: the encoder runs the layers before the last
d and, for question type q = 0, 1, 2, the rows after the output norm plus
row q of "token_types" run the d decision layers (biased layer norms and
projections, no rotation, full attention, ReLU between the biased up and
down projections), then the scorer: a biased layer norm with "cls.norm",
gelu_erf of "cls" times the row plus its bias, then "cls.output" plus its
bias. A row holds the three types' scores one after another.
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_mpt

ARCHS = ("modern-bert",)

ERF = np.frompyfunc(math.erf, 1, 1)


def gelu_erf(x):
    x = np.asarray(x, dtype=np.float64)
    return 0.5 * x * (1.0 + ERF(x / math.sqrt(2.0)).astype(np.float64))


class Encoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, self.kv["general.architecture"]
        self.tr.encoder = True
        self.tr.rope_neox = True
        self.n_decision = kv.get(a + ".decision.block_count", 0)
        n_swa = kv.get(a + ".attention.sliding_window", 0)
        self.tr.swa = [False] * self.n_layer
        if n_swa:
            self.tr.swa_kind, self.tr.n_swa = "symmetric", n_swa
            pat = kv.get(a + ".attention.sliding_window_pattern", 3)
            if isinstance(pat, tuple):
                self.tr.swa = [bool(v) for v in pat[1]]
            else:
                self.tr.swa = [pat != 0 and il % pat != 0 for il in range(self.n_layer)]
            self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", 10000.0)
        for il in range(self.n_layer - self.n_decision, self.n_layer):
            self.tr.swa[il] = False

    # layer norms and products with the optional biases, as MPT's
    ln = lm_forward_mpt.Decoder.ln
    lin = lm_forward_mpt.Decoder.lin

    def layer(self, il, xs, positions, rotate, act):
        p = "blk.%d." % il
        hs = [self.ln(p + "attn_norm", x) if p + "attn_norm.weight" in self.t else x for x in xs]
        qs, ks, vs = [], [], []
        for h, pos in zip(hs, positions):
            qkv = self.lin(p + "attn_qkv", h)
            q, k, v = (qkv[i * self.n_embd:(i + 1) * self.n_embd].reshape(self.n_head, self.hd) for i in range(3))
            if rotate:
                q, k = self.rope(q, pos, il), self.rope(k, pos, il)
            if self.kv_f16:  # (flash attention reads them as f16)
                k, v = lf.f16(k), lf.f16(v)
            qs.append(q)
            ks.append(k)
            vs.append(v)
        K, V = np.stack(ks), np.stack(vs)
        out = []
        for x, q, pos in zip(xs, qs, positions):
            r = x + self.lin(p + "attn_output", self.attend(il, q, pos, K, V, positions))
            out.append(r + self.lin(p + "ffn_down", act(self.lin(p + "ffn_up", self.ln(p + "ffn_norm", r)))))
        return out

    def encode(self, xs, positions):
        n_enc = self.n_layer - self.n_decision
        xs = [self.ln("token_embd_norm", x) for x in xs]

        def geglu(u):
            n = len(u) // 2
            return gelu_erf(u[:n]) * u[n:]

        for il in range(n_enc):
            xs = self.layer(il, xs, positions, True, geglu)
        ys = [self.ln("output_norm", x) for x in xs]
        if not self.n_decision:
            return ys
        scores = [[] for _ in ys]
        for q in range(3):
            xs = [y + self.t["token_types.weight"][q] for y in ys]
            for il in range(n_enc, self.n_layer):
                xs = self.layer(il, xs, positions, False, lambda u: np.maximum(u, 0.0))
            for i, x in enumerate(xs):
                h = gelu_erf(self.lin("cls", self.ln("cls.norm", x)))
                scores[i].append(self.lin("cls.output", h))
        return [np.concatenate(s) for s in scores]

    def norm(self, x):
        return x  # the encoder's rows are already the result


def make(spec):
    return Encoder(spec)
