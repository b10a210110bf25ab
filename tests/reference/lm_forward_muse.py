"""Ridi Zuzevor ("muse-glimmer") and Zero Ridid ("muse-spark") for
lm_forward.py, token by token in float64 like the other rows.

Both: the token row RMS-normed without a weight; per layer an RMS norm with
"attn_norm", Q, K, V and the gate g = "attn_gate" times the normed row; Q
and K RMS-normed per head with "attn_q_norm" / "attn_k_norm"; only the
window layers rotate (pairs (2i, 2i + 1), at "rope.freq_base_swa", else the
file's base) and attend within "attention.sliding_window" positions, the
others attend fully and turn nothing. Glimmer's window layers are those of
"attention.sliding_window_pattern" (an array, or a period, default 4: il
mod p < p - 1). The head: RMS norm with "output_norm", "output", times
"logit_scale", then c tanh(y / c) when "final_logit_softcapping" c is not 0.

Glimmer: the attention output a times sigmoid(g), "attn_output", an RMS
norm of epsilon 1e-8 times "post_attention_norm", added back; the SwiGLU
block on the RMS-normed ("ffn_norm") row, an RMS norm of epsilon 1e-8 times
"post_ffw_norm", added back.

Spark (e_p = "post_norm_epsilon"): each head of a RMS-normed (the file's
epsilon), times sigmoid(g), "attn_output", RMS-normed with e_p (no weight);
r = x alpha_a + post beta_a ("attn_resid_alpha" / "_beta"). f = RMS norm of
r with "ffn_norm"; the latent row "ffn_latent_down" f, RMS-normed with
"ffn_pre_exp_norm"; router logits "ffn_gate_inp" f, scores by
"expert_gating_func" (1 soft-max, 2 sigmoid); the n_expert_used best of
score + "exp_probs_b" chosen, weighted by their scores (normalised to sum 1
when "expert_weights_norm", times "expert_weights_scale"), each a SwiGLU
expert of the latent row; the sum RMS-normed with e_p times
"ffn_post_exp_norm", projected by "ffn_latent_up", times "post_ffw_norm",
then RMS-normed with e_p; out = r alpha_f + that beta_f.
"""


import numpy as np

import lm_forward as lf

ARCHS = ("muse-glimmer", "muse-spark")


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = self.arch = kv["general.architecture"]
        self.tr.rope_neox = False
        self.tr.swa_kind, self.tr.n_swa = "standard", kv[a + ".attention.sliding_window"]
        pat = kv.get(a + ".attention.sliding_window_pattern", 4)
        if isinstance(pat, tuple):
            self.tr.swa = [bool(v) for v in pat[1]]
        else:
            self.tr.swa = [True if pat == 0 else il % pat < pat - 1 for il in range(self.n_layer)]
        self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", self.base)
        self.tr.final_softcap = kv.get(a + ".final_logit_softcapping", 0.0)
        self.logit_scale = kv[a + ".logit_scale"]
        self.eps_p = kv.get(a + ".post_norm_epsilon", 0.0)
        self.gating = kv.get(a + ".expert_gating_func", 1)
        self.norm_w = kv.get(a + ".expert_weights_norm", False)
        self.w_scale = kv.get(a + ".expert_weights_scale", 0.0)

    def rms(self, x, eps, w=None):
        y = lf.rms_norm(x, eps)
        return y if w is None else y * self.t[w]

    def attention(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        g = self.mm(p + "attn_gate.weight", x)
        q = lf.rms_norm_rows(q, self.eps) * t[p + "attn_q_norm.weight"]
        k = lf.rms_norm_rows(k, self.eps) * t[p + "attn_k_norm.weight"]
        if self.tr.swa[il]:
            q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        o = self.attend(il, q, pos, np.stack([kk for _, kk in ks]), np.stack(vs), [pp for pp, _ in ks])
        if self.arch == "muse-spark":
            o = lf.rms_norm_rows(o.reshape(self.n_head, self.hd), self.eps).reshape(-1)
        return self.mm(p + "attn_output.weight", o * sigmoid(g))

    def experts(self, il, f):
        p = "blk.%d." % il
        lat = self.rms(self.mm(p + "ffn_latent_down.weight", f), self.eps, p + "ffn_pre_exp_norm.weight")
        logits = self.wx(p + "ffn_gate_inp.weight", f)
        if self.gating == 2:
            score = sigmoid(logits)
        else:
            score = np.exp(logits - logits.max())
            score /= score.sum()
        chosen = np.argsort(-(score + self.t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = score[chosen]
        if self.norm_w:
            w = w / w.sum()
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        out = 0.0
        for wi, e in zip(w, chosen):
            gate = self.wx(p + "ffn_gate_exps.weight", lat, e)
            up = self.wx(p + "ffn_up_exps.weight", lat, e)
            out = out + wi * self.wx(p + "ffn_down_exps.weight", lf.silu(gate) * up, e)
        out = self.rms(out, self.eps_p, p + "ffn_post_exp_norm.weight")
        up = self.mm(p + "ffn_latent_up.weight", out)
        return lf.rms_norm(up * self.t[p + "post_ffw_norm.weight"], self.eps_p)

    def step(self, x, pos, deep=None):
        t = self.t
        x = lf.rms_norm(x, self.eps)
        def layer(il, x):
            p = "blk.%d." % il
            a = self.attention(il, self.rms(x, self.eps, p + "attn_norm.weight"), pos)
            if self.arch == "muse-glimmer":
                x = x + self.rms(a, 1e-8, p + "post_attention_norm.weight")
                f = self.rms(x, self.eps, p + "ffn_norm.weight")
                y = self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", f)) * self.mm(p + "ffn_up.weight", f))
                x = x + self.rms(y, 1e-8, p + "post_ffw_norm.weight")
            else:
                r = x * t[p + "attn_resid_alpha.weight"] + lf.rms_norm(a, self.eps_p) * t[p + "attn_resid_beta.weight"]
                y = self.experts(il, self.rms(r, self.eps, p + "ffn_norm.weight"))
                x = r * t[p + "ffn_resid_alpha.weight"] + y * t[p + "ffn_resid_beta.weight"]
            x = self.add_cvec(il, x)
            return x
        return lf.layers(self, range(self.start, self.end), x, layer)

    def head(self, x):
        y = self.mm("output.weight", self.norm(x)) * self.logit_scale
        c = self.tr.final_softcap
        return c * np.tanh(y / c) if c else y


def make(spec):
    return Decoder(spec)
