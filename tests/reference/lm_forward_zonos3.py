"""Zonos3 for lm_forward.py, token by token in float64.

The residual stream is a stack of entries: the RMS-normed embedding (no
weight), then every sublayer's output. A sublayer (and the head) reads
route(w) = sum_j p_j e_j, p = softmax_j(w . rmsnorm(e_j)), with its own
score vector w ("attn_res_score", "ffn_res_score", "output_res_score");
nothing is added to its input.

Per layer: h = rmsnorm(route) * attn_norm; a = the gated delta-net layer
(lm_forward.py's delta_net: the short convolution without bias, q and k
divided by sqrt(sum x^2 + 1e-6), the delta rule per head read out at
1/sqrt(head size), the gated RMS norm, ssm_out) where the layer is recurrent
("attention.recurrent_layers", or (il + 1) not a multiple of
"full_attention_interval"), else gated attention: Q RMS-normed (1e-6) times
attn_q_norm per head, K RMS-normed (1e-6) without weight, adjacent pairs
rotated, attention at 1/sqrt(hd), each head's output times
sigmoid(attn_gate h) before attn_output. Then u = rmsnorm(route) *
ffn_norm and the SwiGLU block on the first "leading_dense_block_count"
layers, else experts on the latent row ffn_latent_down u: chosen by
logit + exp_probs_b (logits of the router over rmsnorm(u) without weight),
weighted by the softmax of the chosen plain logits, projected back by
ffn_latent_up. The head reads route(output_res_score) through output_norm
and the token table.
"""

import numpy as np

import lm_forward as lf

ARCHS = ("zonos3",)


class Zonos3(lf.Model):
    gdn_eps = 1e-6

    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, "zonos3"
        self.tr.rope_neox = False
        flags = kv.get(a + ".attention.recurrent_layers")
        if flags is not None:
            vals = flags[1] if isinstance(flags, tuple) else [flags] * self.n_layer
            self.recr = [bool(v) for v in vals]
        else:
            every = kv[a + ".full_attention_interval"]
            self.recr = [(il + 1) % every != 0 for il in range(self.n_layer)]
        self.n_dense = kv[a + ".leading_dense_block_count"]
        self.probs = []  # every routing's weights, in graph order

    def route(self, stack, w):
        s = np.array([np.dot(w, lf.rms_norm(e, self.eps)) for e in stack])
        p = np.exp(s - s.max())
        p /= p.sum()
        self.probs.append(p)
        return sum(pj * e for pj, e in zip(p, stack))

    def gated_attn(self, il, x, pos):
        p = "blk.%d." % il
        hd, Nq, Nkv = self.hd, self.n_head, self.n_head_kv
        q = self.mm(p + "attn_q.weight", x).reshape(Nq, hd)
        k = self.mm(p + "attn_k.weight", x).reshape(Nkv, hd)
        v = self.mm(p + "attn_v.weight", x).reshape(Nkv, hd)
        g = 1.0 / (1.0 + np.exp(-self.mm(p + "attn_gate.weight", x)))
        q = np.stack([lf.rms_norm(r, 1e-6) for r in q]) * self.t[p + "attn_q_norm.weight"]
        k = np.stack([lf.rms_norm(r, 1e-6) for r in k])
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        K, V = np.stack([a for _, a in ks]), np.stack(vs)
        o = self.attend(il, q, pos, K, V, [pp for pp, _ in ks]).reshape(Nq, hd) * g[:, None]
        return self.mm(p + "attn_output.weight", o.reshape(-1))

    def block(self, il, x):
        p = "blk.%d." % il
        t = self.t
        if il < self.n_dense:
            return self.mm(p + "ffn_down.weight",
                           lf.silu(self.mm(p + "ffn_gate.weight", x)) * self.mm(p + "ffn_up.weight", x))
        logits = self.wx(p + "ffn_gate_inp.weight", lf.rms_norm(x, self.eps))
        chosen = np.argsort(-(logits + t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = np.exp(logits[chosen] - logits[chosen].max())
        w /= w.sum()
        xl = self.mm(p + "ffn_latent_down.weight", x)
        out = np.zeros(len(xl))
        for wi, e in zip(w, chosen):
            h = lf.silu(self.wx(p + "ffn_gate_exps.weight", xl, e)) * self.wx(p + "ffn_up_exps.weight", xl, e)
            out += wi * self.wx(p + "ffn_down_exps.weight", h, e)
        return self.mm(p + "ffn_latent_up.weight", out)

    def step(self, x, pos, deep=None):
        t = self.t
        stack = [lf.rms_norm(x, self.eps)]
        for il in range(self.n_layer):
            p = "blk.%d." % il
            h = lf.rms_norm(self.route(stack, t[p + "attn_res_score.weight"]), self.eps) * t[p + "attn_norm.weight"]
            stack.append(self.delta_net(il, h) if self.recr[il] else self.gated_attn(il, h, pos))
            u = lf.rms_norm(self.route(stack, t[p + "ffn_res_score.weight"]), self.eps) * t[p + "ffn_norm.weight"]
            stack.append(self.add_cvec(il, self.block(il, u)))
        return self.route(stack, t["output_res_score.weight"])


def make(spec):
    return Zonos3(spec)
