"""Apertus, Arcee and Baichuan for lm_forward.py, token by token in float64
like the other rows.

apertus: each query and key head RMS-normed with "attn_q_norm" /
"attn_k_norm" (their biases are not applied) before NEOX halves turn by the
file's one "rope_freqs" (when it has it); the block is down(xielu(up x))
with the layer's four parameters of the keys "xielu.alpha_n", "alpha_p",
"beta" and "eps": with an = beta + softplus(alpha_n) and ap =
softplus(alpha_p), xielu(x) = ap x^2 + beta x for x > 0, else
(expm1(min(x, eps)) - x) an + beta x. The head is "output".

arcee: adjacent pairs turn (by "rope_freqs" when present); the block is
down(relu(up x)^2); the head is "output", else the token table.

baichuan: the SwiGLU decoder; with 32 layers adjacent pairs turn, with 40
there is no rotation and the scores of head h take the ALiBi slope of a
maximum bias of 8 times minus the distance (lm_forward_xverse's pass); at
any other depth neither.
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_mpt
import lm_forward_xverse

ARCHS = ("apertus", "arcee", "baichuan")


def softplus(x):
    return x if x > 20.0 else math.log1p(math.exp(x))


def xielu(x, alpha_n, alpha_p, beta, eps):
    an, ap = beta + softplus(alpha_n), softplus(alpha_p)
    neg = (np.expm1(np.minimum(x, eps)) - x) * an + beta * x
    return np.where(x > 0, ap * x * x + beta * x, neg)


def per_layer(v, n):
    return list(v[1]) if isinstance(v, tuple) else [v] * n


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.arch = self.kv["general.architecture"]
        self.tr.rope_neox = a == "apertus"
        self.tr.qk_norm = a == "apertus"
        self.rotate = a != "baichuan" or self.n_layer == 32
        self.slopes = None
        if a == "baichuan" and self.n_layer == 40:
            self.slopes = lm_forward_mpt.alibi_slopes(self.n_head, 8.0)
        if a == "apertus":
            self.xielu = [per_layer(self.kv["xielu." + k], self.n_layer) for k in ("alpha_n", "alpha_p", "beta", "eps")]

    def rope(self, x, pos, il):
        if not self.rotate:
            return np.array(x, dtype=np.float64)
        return super().rope(x, pos, il)

    def attend(self, il, q, q_pos, K, V, k_pos):
        if self.slopes is None:
            return super().attend(il, q, q_pos, K, V, k_pos)
        return lm_forward_xverse.Decoder.attend(self, il, q, q_pos, K, V, k_pos)

    def ffn(self, il, x):
        p = "blk.%d." % il
        if self.arch == "baichuan":
            return super().ffn(il, x)
        up = self.mm(p + "ffn_up.weight", x)
        if self.arch == "arcee":
            y = np.maximum(up, 0.0) ** 2
        else:
            y = xielu(up, *(v[il] for v in self.xielu))
        return self.mm(p + "ffn_down.weight", y)


def make(spec):
    return Decoder(spec)
