"""Hunyuan V4 for lm_forward.py: hyper-connection streams over latent attention.

The residual is hc streams [hc, n_embd]. Each block reads the weighted sum
of the streams (the pre-mix: sigmoid weights from the block's mix matrix
over the RMS-normalised streams), and adds its output to every stream with
a gate of its own (the post-mix; no stream-to-stream matrix). The head
collapses the streams the same way. Attention is latent attention computed
the naive expanded way (each head's keys and values from the stored latent
row), with a per-head sink logit in the soft-max and a sigmoid output gate.

Stage rows: an input row wider than n_embd is a hop row (the streams, stream
after stream); without the head ("head": false) each token's streams are
written as one row of hc x n_embd values.
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_moe as lm

ARCHS = ("hy_v4",)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class HyV4(lm.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.arch
        kv = self.kv
        self.hc = kv[a + ".hyper_connection.count"]
        self.hc_eps = kv[a + ".hyper_connection.epsilon"]
        self.hc_mag = kv[a + ".hyper_connection.magnitude"]
        self.neox = False

    # -- hyper-connections --

    def reduce(self, S, w):
        # the weighted streams summed in stream order
        out = np.zeros(S.shape[1])
        for s in range(self.hc):
            out = out + w[s] * S[s]
        return out

    def mixes(self, S, fn):
        return self.t[fn] @ lf.rms_norm(S.reshape(-1), self.eps)

    def pre(self, S, k):
        p = k
        m = self.mixes(S, p + "_fn.weight")
        scale, base = self.t[p + "_scale.weight"], self.t[p + "_base.weight"]
        hc = self.hc
        pre = sigmoid(m[:hc] * scale[0] + base[:hc]) + self.hc_eps
        post = self.hc_mag * sigmoid(m[hc:] * scale[1] + base[hc:]) + self.hc_eps
        return self.reduce(S, pre), post

    @staticmethod
    def post(S, y, gates):
        return S + gates[:, None] * y[None, :]

    # -- attention --

    def attn_hy(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        H = self.n_head
        kvl = self.kv[self.arch + ".attention.kv_lora_rank"]
        rot = self.n_rot
        hk = self.kv[self.arch + ".attention.key_length_mla"]
        nope = hk - rot
        qa = lf.rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * t[p + "attn_q_a_norm.weight"]
        q = self.mm(p + "attn_q_b.weight", qa).reshape(H, hk)
        q = np.concatenate([q[:, :nope], lm.rope_pairs(q[:, nope:], pos, rot, self.base, False)], axis=1)
        kvp = self.mm(p + "attn_kv_a_mqa.weight", x)
        c = lf.rms_norm(kvp[:kvl], self.eps) * t[p + "attn_kv_a_norm.weight"]
        k_pe = lm.rope_pairs(kvp[kvl:], pos, rot, self.base, False)
        if self.kv_f16:
            c, k_pe = lf.f16(c), lf.f16(k_pe)
        self.cache[il].append((pos, c, k_pe))
        wk_b = t[p + "attn_k_b.weight"]  # [H, kvl, nope]
        wv_b = t[p + "attn_v_b.weight"]  # [H, hv, kvl]
        sinks = t[p + "attn_sinks.weight"]
        scale = 1.0 / math.sqrt(hk)
        heads = []
        for h in range(H):
            keys = np.stack([np.concatenate([wk_b[h].T @ ce, kp]) for _, ce, kp in self.cache[il]])
            vals = np.stack([wv_b[h] @ ce for _, ce, _ in self.cache[il]])
            s = keys @ q[h] * scale
            top = max(s.max(), sinks[h])
            e = np.exp(s - top)
            heads.append(e @ vals / (e.sum() + math.exp(sinks[h] - top)))
        o = np.concatenate(heads)
        o = o * sigmoid(self.mm(p + "attn_gate.weight", x))
        return self.mm(p + "attn_output.weight", o)

    # -- layers and the stage --

    def layer_hy(self, il, S, pos):
        p = "blk.%d." % il
        t = self.t
        a, gates = self.pre(S, p + "hc_attn")
        att = self.attn_hy(il, lf.rms_norm(a, self.eps) * t[p + "attn_norm.weight"], pos)
        S = self.post(S, att, gates)
        f, gates = self.pre(S, p + "hc_ffn")
        h = lf.rms_norm(f, self.eps) * t[p + "ffn_norm.weight"]
        y = self.dense(il, h) if il < self.lead else self.moe(il, h)
        return self.post(S, y, gates)

    def input(self, tok, row):
        if row is not None:
            return np.asarray(row, dtype=np.float64)
        return self.t["token_embd.weight"][tok]

    def step(self, x, pos, deep=None):
        E, hc = self.n_embd, self.hc
        if x.shape[0] == E:
            S = np.tile(x, (hc, 1))
        else:
            S = x[: hc * E].reshape(hc, E)
        for il in range(self.start, self.end):
            S = self.layer_hy(il, S, pos)
        return S.reshape(-1)

    def collapse(self, x):
        S = x.reshape(self.hc, self.n_embd)
        m = self.mixes(S, "output_hc_fn.weight")
        pre = sigmoid(m * self.t["output_hc_scale.weight"][0] + self.t["output_hc_base.weight"]) + self.hc_eps
        return self.reduce(S, pre)

    def norm(self, x):
        return lf.rms_norm(self.collapse(x), self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        return self.mm("output.weight", self.norm(x))


def make(spec):
    return HyV4(spec)
