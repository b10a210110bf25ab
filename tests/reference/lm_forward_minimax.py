"""MiniMax-01 and MiniMax-M2 for lm_forward.py.

MiniMax-01: lightning layers and softmax layers, routed experts in every
layer, residuals of the normalised layer input.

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

MiniMax-M2: Q and K RMS-normalised over their whole width (all heads at
once) before the split into heads and the NEOX rotation; routed experts in
every layer: probabilities by "expert_gating_func" (1 softmax, the default;
2 sigmoid), the experts chosen by probability plus "exp_probs_b", weighted
by their probabilities normalised to sum 1.
"""

import numpy as np

import gguf_reader
import lm_forward as lf

ARCHS = ("minimax-01", "minimax-m2")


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


class MiniMaxM2(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        self.tr.rope_neox = True
        self.gating = self.kv.get(a + ".expert_gating_func", 1)

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        q = lf.rms_norm(self.mm(p + "attn_q.weight", x), self.eps) * self.t[p + "attn_q_norm.weight"]
        k = lf.rms_norm(self.mm(p + "attn_k.weight", x), self.eps) * self.t[p + "attn_k_norm.weight"]
        v = self.mm(p + "attn_v.weight", x)
        q = self.rope(q.reshape(self.n_head, self.hd), pos, il)
        k = self.rope(k.reshape(self.n_head_kv, self.hd), pos, il)
        v = v.reshape(self.n_head_kv, self.hd)
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        return q, k, v

    def ffn(self, il, x):
        p = "blk.%d." % il
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        if self.gating == 2:
            probs = 1.0 / (1.0 + np.exp(-logits))
        else:
            probs = np.exp(logits - logits.max())
            probs /= probs.sum()
        chosen = np.argsort(-(probs + self.t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = probs[chosen] / probs[chosen].sum()
        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            g = self.wx(p + "ffn_gate_exps.weight", x, e)
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            out += we * self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
        return out

    def step(self, x, pos, deep=None):
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"]
            x = x + self.attention(il, h, pos)
            f = lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"]
            x = self.add_cvec(il, x + self.ffn(il, f))
        return x


def make(spec):
    pairs = gguf_reader.read_file(spec["model"])[0]
    arch = {k: v for k, _, v in pairs}["general.architecture"]
    return MiniMaxM2(spec) if arch == "minimax-m2" else MiniMax01(spec)
