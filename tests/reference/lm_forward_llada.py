"""The LLaDA diffusion language models for lm_forward.py: LLaDA and
LLaDA-MoE, each call one bidirectional batch with positions from 0 and
nothing kept between calls, in float64.

Every row attends to every row of its call at 1/sqrt(head size). LLaDA
rotates consecutive pairs of Q and K ("rope_freqs" of the file is not
applied) and runs the SwiGLU block without the file's biases (nor the
attention-output bias). LLaDA-MoE RMS-normalises each Q and K head with
"attn_q_norm" and "attn_k_norm" before rotating NEOX halves, and routes
each row by a soft-max over the experts to the n_expert_used best, whose
probabilities weight their outputs as they are. Both end in the RMS output
norm and the head ("output", or the token table when LLaDA has none).
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("llada", "llada-moe")


class Decoder(lf.Model):
    # the main loop's encoder branch asks this pass for logits, not normed rows
    encoder_logits = True

    def __init__(self, spec):
        super().__init__(spec)
        a = self.arch = self.kv["general.architecture"]
        self.tr.encoder = True
        self.tr.rope_neox = a == "llada-moe"
        self.t.pop("rope_freqs.weight", None)  # loaded by the class, never applied

    def project(self, il, x):
        p = "blk.%d." % il
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        if self.arch == "llada-moe":
            q = lf.rms_norm_rows(q, self.eps) * self.t[p + "attn_q_norm.weight"]
            k = lf.rms_norm_rows(k, self.eps) * self.t[p + "attn_k_norm.weight"]
        return q, k, v

    def ffn(self, il, x):
        p = "blk.%d." % il
        if self.arch == "llada":
            return self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", x)) * self.mm(p + "ffn_up.weight", x))
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        out = np.zeros(self.n_embd)
        for e in np.argsort(-probs, kind="stable")[: self.n_expert_used]:
            g = self.wx(p + "ffn_gate_exps.weight", x, e)
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            out += probs[e] * self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
        return out

    def encode(self, xs, positions):
        group = self.n_head // self.n_head_kv
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            qs, ks, vs = [], [], []
            for x, pos in zip(xs, positions):
                q, k, v = self.project(il, lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"])
                q, k = self.rope(q, pos, il), self.rope(k, pos, il)
                if self.kv_f16:
                    k, v = lf.f16(k), lf.f16(v)
                qs.append(q)
                ks.append(k)
                vs.append(v)
            K, V = np.stack(ks), np.stack(vs)
            out = []
            for x, q in zip(xs, qs):
                o = np.empty((self.n_head, self.hd))
                for h in range(self.n_head):
                    s = K[:, h // group, :] @ q[h] / math.sqrt(self.hd)
                    e = np.exp(s - s.max())
                    o[h] = (e / e.sum()) @ V[:, h // group, :]
                x = x + self.mm(p + "attn_output.weight", o.reshape(-1))
                x = x + self.ffn(il, lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"])
                out.append(self.add_cvec(il, x))
            xs = out
        return xs

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, self.norm(x))


def make(spec):
    return Decoder(spec)
