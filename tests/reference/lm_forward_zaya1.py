"""ZAYA1 for lm_forward.py, token by token in float64.

The input row (token or caller row) becomes (x + res_scale_in.bias) *
res_scale_in. Each layer: h = a * attn_res_scale_hs + (x * attn_resid_scale
+ its bias) with a the CCA block of the normed x; then o = m *
ffn_res_scale_hs + (h * ffn_resid_scale + its bias) with m the router
mixture of the normed h.

CCA, per token with raw rows r = [q ; k] (4 query heads in groups of g over
2 key heads) and the sequence's two raw rows before it (zeros for a new
sequence): the depthwise taps w (c1 = w0 r_-2 + w1 r_-1 + b and c2 = w0 r_-1
+ w1 r + b), then per head h the two-tap matrices W: y_h = W0_h c1_h + W1_h
c2_h + bias_h (row i of W_h takes column k of the head's input). The mixed
parts: m = (q_i + k_j) / 2 for query member i of group j, the key part the
mean of m over the group. q = y_q + m, k = y_k + mean; both L2-normed
(epsilon 1e-6) times sqrt(hd), keys times cca_temp; NEOX rotation. The value
of key head 0 is this token's first half of v, of key head 1 the previous
token's second half (zero for a sequence's first token). Attention over the
cache, scale 1/sqrt(hd).

Router: r = gate_inp x + b, plus the previous layer's r times
ffn_router_eda (layer 0: none); the carried r is this sum. Then RMS norm
times ffn_router_norm, two GELU (erf) layers fc1 and fc2 with biases, the
logits ffn_router_out r over the experts and a last skip entry, p =
softmax. The expert e with the largest p + exp_probs_b among the experts
runs (gate rows then up rows of ffn_gate_up_exps, silu(gate) up, then
ffn_down_exps) weighted by p_e, unless the skip entry's p + bias is above
expert e's: then the mixture adds nothing.

The stored states (for "states"): per layer the two raw rows, channel by
channel with the older first, then the last token's second value half.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("zaya1",)

erf = np.vectorize(math.erf)


def gelu_erf(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


class Zaya1(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        self.tr.rope_neox = True
        self.g = self.n_head // self.n_head_kv
        self.C = (self.n_head + self.n_head_kv) * self.hd
        self.Vd = self.n_head_kv * self.hd
        self.rec = [None] * self.n_layer

    def input(self, tok, row):
        x = super().input(tok, row)
        return (x + self.t["res_scale_in.bias"]) * self.t["res_scale_in.weight"]

    def layer_rec(self, il):
        if self.rec[il] is None:
            self.rec[il] = ([np.zeros(self.C), np.zeros(self.C)], np.zeros(self.Vd // 2))
        return self.rec[il]

    def cca(self, il, x, pos):
        p = "blk.%d." % il
        t, hd, Nq, Nkv, g = self.t, self.hd, self.n_head, self.n_head_kv, self.g
        q = self.mm(p + "attn_q.weight", x)
        k = self.mm(p + "attn_k.weight", x)
        v = self.mm(p + "attn_v.weight", x)
        raw = np.concatenate([q, k])
        m = (q.reshape(Nkv, g, hd) + k.reshape(Nkv, 1, hd)) * 0.5
        mean = m.sum(axis=1) / g
        hist, v_prev = self.layer_rec(il)
        w = t[p + "ssm_conv1d.weight"]  # [C, 2]
        b = t[p + "ssm_conv1d.bias"]
        c1 = w[:, 0] * hist[0] + w[:, 1] * hist[1] + b
        c2 = w[:, 0] * hist[1] + w[:, 1] * raw + b
        W = t[p + "cca_conv_grp.weight"]  # [2, heads, hd out, hd in]
        G = Nq + Nkv
        y = np.stack([W[0][h] @ c1.reshape(G, hd)[h] + W[1][h] @ c2.reshape(G, hd)[h] for h in range(G)])
        y = y + t[p + "cca_conv_grp.bias"].reshape(G, hd)
        qq = y[:Nq] + m.reshape(Nq, hd)
        kk = y[Nq:] + mean
        unit = lambda a: a / np.maximum(np.sqrt((a * a).sum(axis=1, keepdims=True)), 1e-6)  # noqa: E731
        qq = unit(qq) * math.sqrt(hd)
        kk = unit(kk) * math.sqrt(hd) * t[p + "cca_temp.weight"][:, None]
        qq, kk = self.rope(qq, pos, il), self.rope(kk, pos, il)
        half = self.Vd // 2
        vv = np.concatenate([v[:half], v_prev]).reshape(Nkv, hd)
        self.rec[il] = ([hist[1], raw], v[half:])
        if self.kv_f16:
            kk, vv = lf.f16_kv(kk), lf.f16_kv(vv)
        ks, vs = self.cache[il]
        ks.append((pos, kk))
        vs.append(vv)
        K, V = np.stack([a for _, a in ks]), np.stack(vs)
        return self.attn_out(il, self.attend(il, qq, pos, K, V, [pp for pp, _ in ks]))

    def router(self, il, x, state):
        p = "blk.%d." % il
        t, X = self.t, self.n_expert
        r = self.wx(p + "ffn_gate_inp.weight", x) + t[p + "ffn_gate_inp.bias"]
        if state is not None:
            r = r + state * t[p + "ffn_router_eda.weight"]
        state = r
        r = lf.rms_norm(r, self.eps) * t[p + "ffn_router_norm.weight"]
        r = gelu_erf(self.wx(p + "ffn_router_fc1.weight", r) + t[p + "ffn_router_fc1.bias"])
        r = gelu_erf(self.wx(p + "ffn_router_fc2.weight", r) + t[p + "ffn_router_fc2.bias"])
        logits = self.wx(p + "ffn_router_out.weight", r)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        biased = probs + t[p + "exp_probs_b.bias"]
        e = int(np.argmax(biased[:X]))
        if biased[X] > biased[e]:
            return np.zeros(self.n_embd), state
        gu = self.wx(p + "ffn_gate_up_exps.weight", x, e)
        F = len(gu) // 2
        h = lf.silu(gu[:F]) * gu[F:]
        return probs[e] * self.wx(p + "ffn_down_exps.weight", h, e), state

    def step(self, x, pos, deep=None):
        state = None
        for il in range(self.n_layer):
            p = "blk.%d." % il
            t = self.t
            a = self.cca(il, lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"], pos)
            h = a * t[p + "attn_res_scale_hs.weight"] + (x * t[p + "attn_resid_scale.weight"]
                                                         + t[p + "attn_resid_scale.bias"])
            m, state = self.router(il, lf.rms_norm(h, self.eps) * t[p + "ffn_norm.weight"], state)
            o = m * t[p + "ffn_res_scale_hs.weight"] + (h * t[p + "ffn_resid_scale.weight"]
                                                        + t[p + "ffn_resid_scale.bias"])
            x = self.add_cvec(il, o)
        return x

    def states(self):
        out = []
        for il in range(self.n_layer):
            hist, v_half = self.layer_rec(il)
            out += [np.stack(hist, axis=1).reshape(-1), v_half]
        return out


def make(spec):
    return Zaya1(spec)
