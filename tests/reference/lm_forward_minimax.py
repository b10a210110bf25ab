"""MiniMax-01 for lm_forward.py: lightning layers and softmax layers, routed
experts in every layer, residuals of the normalised layer input.

Evaluated token by token in float64. A lightning layer (per head h of D
values, decay s_h = lambda_il x slope_h with slope_h = 2^(-8 (h + 1) / H)
for a power-of-two head count and lambda_il = 1 - il / (n_layer - 1) +
1e-5) keeps one D x D state per head and runs the plain recurrence, with no
chunks:

    q, k, v = silu(attn_qkv x) per head;  S_h = exp(-s_h) S_h + k_h v_h^T;
    o_h = q_h S_h;  out = attn_output(rms_norm(o) attn_norm_2 sigmoid(attn_gate x))

The other layers attend with the NEOX rotation. Layer il is a lightning
layer by "attention.recurrent_layers", else when (il + 1) is not a multiple
of "full_attention_interval" (default 8). With h the normed layer input
and r the residual scale: a = mixer(h); f = rms_norm(a + r h) ffn_norm;
out = experts(f) + r f (softmax routing, the chosen weights normalised).
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("minimax-01",)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class MiniMax01(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        self.tr.rope_neox = True
        self.resid = self.kv[a + ".residual_scale"]
        rl = self.kv.get(a + ".attention.recurrent_layers")
        if rl is not None:
            vals = list(rl[1]) if isinstance(rl, tuple) else [rl] * self.n_layer
            self.lightning = [bool(v) for v in vals]
        else:
            every = self.kv.get(a + ".full_attention_interval", 8)
            self.lightning = [(il + 1) % every != 0 for il in range(self.n_layer)]
        H = self.n_head
        self.slopes = np.array([2.0 ** (-8.0 * (h + 1) / H) for h in range(H)])

    def lightning_layer(self, il, x):
        p = "blk.%d." % il
        H, D = self.n_head, self.hd
        qkv = lf.silu(self.mm(p + "attn_qkv.weight", x)).reshape(H, 3 * D)
        q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
        lam = 1.0 - il / (self.n_layer - 1) + 1e-5
        decay = np.exp(-lam * self.slopes)
        S = self.rec[il] if self.rec[il] is not None else np.zeros((H, D, D))
        S = decay[:, None, None] * S + np.einsum("ha,hb->hab", k, v)
        self.rec[il] = S
        o = np.einsum("ha,hab->hb", q, S).reshape(-1)
        o = lf.rms_norm(o, self.eps) * self.t[p + "attn_norm_2.weight"]
        o = o * sigmoid(self.mm(p + "attn_gate.weight", x))
        return self.mm(p + "attn_output.weight", o)

    def step(self, x, pos, deep=None):
        r = self.resid
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"]
            a = self.lightning_layer(il, h) if self.lightning[il] else self.attention(il, h, pos)
            f = lf.rms_norm(a + r * h, self.eps) * self.t[p + "ffn_norm.weight"]
            x = self.add_cvec(il, self.ffn(il, f) + r * f)
        return x


def make(spec):
    return MiniMax01(spec)
