"""XVERSE, Refact and RND1 for lm_forward.py, in float64 like the other rows.

xverse: the plain pre-norm decoder turning adjacent pairs of whole heads,
its SwiGLU block and its own head.

refact: no rotation; each head's scores take the ALiBi slope of a maximum
bias of 8 (the file's "attention.max_alibi_bias" is not read) times minus
the distance; the file's attention-output and feed-forward biases are not
applied; the head is "output", else the token table.

rnd1: each call one bidirectional batch (positions from 0, nothing kept);
Q and K normed per head with "attn_q_norm" / "attn_k_norm" before NEOX
halves turn; the experts are chosen by a soft-max over the router's logits,
the n_expert_used best weighed by their probabilities renormalised to sum
one, each down(silu(gate x) * up x); the head as refact's.
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_mpt

ARCHS = ("xverse", "refact", "rnd1")

REFACT_MAX_BIAS = 8.0


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.arch = self.kv["general.architecture"]
        self.tr.rope_neox = a == "rnd1"
        self.tr.qk_norm = a == "rnd1"
        self.tr.encoder = a == "rnd1"
        self.slopes = lm_forward_mpt.alibi_slopes(self.n_head, REFACT_MAX_BIAS) if a == "refact" else None

    # rnd1 answers logits from its encoder-style batches (as LLaDA does)
    @property
    def encoder_logits(self):
        return self.arch == "rnd1"

    def rope(self, x, pos, il):
        if self.arch == "refact":
            return np.array(x, dtype=np.float64)
        return super().rope(x, pos, il)

    def attend(self, il, q, q_pos, K, V, k_pos):
        if self.slopes is None:
            return super().attend(il, q, q_pos, K, V, k_pos)
        group = self.n_head // self.n_head_kv
        dist = q_pos - np.asarray(k_pos, dtype=np.float64)
        out = np.empty((self.n_head, self.hd))
        for h in range(self.n_head):
            s = K[:, h // group, :] @ q[h] * self.scale() - self.slopes[h] * dist
            s = np.where(dist >= 0, s, -np.inf)
            e = np.exp(s - s.max())
            out[h] = (e / e.sum()) @ V[:, h // group, :]
        return out.reshape(-1)

    def attn_out(self, il, o):
        return self.mm("blk.%d.attn_output.weight" % il, o)

    def ffn(self, il, x):
        p = "blk.%d." % il
        if self.arch != "rnd1":
            return self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", x)) * self.mm(p + "ffn_up.weight", x))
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

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, self.norm(x))


def make(spec):
    return Decoder(spec)
