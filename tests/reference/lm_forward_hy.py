"""Hunyuan V4 for lm_forward.py: hyper-connection streams over latent attention.

The residual is hc streams [hc, n_embd]. Each block reads the weighted sum
of the streams (the pre-mix: sigmoid weights from the block's mix matrix
over the RMS-normalised streams), and adds its output to every stream with
a gate of its own (the post-mix; no stream-to-stream matrix). The head
collapses the streams the same way. Attention is latent attention in its
absorbed form (each head's query taken into the latent through attn_k_b,
its latent average out through attn_v_b), with a per-head sink logit in the
soft-max and a sigmoid output gate. In a Q8_0 file every product's row
(the mixes', the absorbed attention's and the router's too) is quantised
as it enters, as the runtime's CPU product takes it.

Stage rows: an input row wider than n_embd is a hop row (the streams, stream
after stream, then the encoded selection of the stage before when the first
layer shares it); without the head ("head": false) each token's streams are
written as one row of hc x n_embd values. The indexer of the owning layers
scores every visible cached position as sum_h w_h max(0, q_h . k), its
rotation turning the last n_rot values of each head, and the attention sees
the top_k best.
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
        # multi-section rotation turns halves (the NEOX pairs); the pass
        # takes every plane at the token's place, the graph's fourth plane
        # repeating its first
        sec = kv.get(a + ".rope.dimension_sections")
        sec = list(sec[1]) if isinstance(sec, tuple) else sec
        self.neox = bool(sec) and sec[0] > 0 and sec[1] > 0
        # the indexer's key norm is a plain norm with the RMS epsilon
        self.idx_eps = self.eps

    # -- hyper-connections --

    def reduce(self, S, w):
        # the weighted streams summed in stream order
        out = np.zeros(S.shape[1])
        for s in range(self.hc):
            out = out + w[s] * S[s]
        return out

    def mixes(self, S, fn):
        return self.wx(fn, lf.rms_norm(S.reshape(-1), self.eps))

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

    def rope_tail(self, v, pos):
        # the indexer turns the last n_rot values of each head
        d, rot = v.shape[-1], self.n_rot
        return np.concatenate([v[..., : d - rot], lm.rope_pairs(v[..., d - rot:], pos, rot, self.base, self.neox)], axis=-1)

    def indexer_hy(self, il, x, qa, pos):
        # the top_k visible cached positions by the indexer's score (the key
        # stored first); all of them when fewer are visible
        p = "blk.%d." % il
        t = self.t
        n_ih, ihs = self.idx_heads, self.idx_size
        iq = self.rope_tail(self.mm(p + "indexer.attn_q_b.weight", qa).reshape(n_ih, ihs), pos)
        k = self.mm(p + "indexer.attn_k.weight", x)
        c = k - np.mean(k)
        k = c / np.sqrt(np.mean(c * c) + self.idx_eps) * t[p + "indexer.k_norm.weight"] + t[p + "indexer.k_norm.bias"]
        k = self.rope_tail(k, pos)
        self.icache[il].append((pos, lf.f16(k) if self.kv_f16 else k))
        w = self.mm(p + "indexer.proj.weight", x) / math.sqrt(n_ih * ihs)
        vis = [(cp, ck) for cp, ck in self.icache[il] if cp <= pos]
        scores = np.array([float(np.sum(w * np.maximum(0.0, iq @ ck))) for _, ck in vis])
        order = np.argsort(-scores, kind="stable")
        kk = self.idx_top_k
        if len(order) > kk and abs(scores[order[kk - 1]] - scores[order[kk]]) <= 1e-6 * max(1.0, abs(scores[order[kk - 1]])):
            raise ValueError("layer %d, position %d: tied indexer scores at the top-%d boundary" % (il, pos, kk))
        return {vis[i][0] for i in order[:kk]}

    def attn_hy(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        H = self.n_head
        kvl = self.kv[self.arch + ".attention.kv_lora_rank"]
        rot = self.n_rot
        hk = self.kv[self.arch + ".attention.key_length_mla"]
        nope = hk - rot
        qa = lf.rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * t[p + "attn_q_a_norm.weight"]
        allowed = None
        if self.idx_top_k:
            if self.idx_full[il]:
                self.sel = self.indexer_hy(il, x, qa, pos)
            allowed = self.sel
        q = self.mm(p + "attn_q_b.weight", qa).reshape(H, hk)
        q = np.concatenate([q[:, :nope], lm.rope_pairs(q[:, nope:], pos, rot, self.base, self.neox)], axis=1)
        kvp = self.mm(p + "attn_kv_a_mqa.weight", x)
        c = lf.rms_norm(kvp[:kvl], self.eps) * t[p + "attn_kv_a_norm.weight"]
        k_pe = lm.rope_pairs(kvp[kvl:], pos, rot, self.base, self.neox)
        if self.kv_f16:
            c, k_pe = lf.f16(c), lf.f16(k_pe)
        self.cache[il].append((pos, c, k_pe))
        # each head's unrotated query meets the latent rows through
        # attn_k_b and its latent average leaves through attn_v_b, as the
        # runtime computes them (a q8_0 weight meets its input rows
        # quantised alike); the sink adds to the soft-max's sum alone
        C = np.stack([ce for _, ce, _ in self.cache[il]])
        P = np.stack([kp for _, _, kp in self.cache[il]])
        sinks = t[p + "attn_sinks.weight"]
        scale = 1.0 / math.sqrt(hk)
        heads = []
        for h in range(H):
            q_abs = self.wx(p + "attn_k_b.weight", q[h, :nope], h)
            s = (C @ q_abs + P @ q[h, nope:]) * scale
            if allowed is not None:
                s = np.where([cp in allowed for cp, _, _ in self.cache[il]], s, -np.inf)
            top = max(s.max(), sinks[h])
            e = np.exp(s - top)
            heads.append(self.wx(p + "attn_v_b.weight", e @ C / (e.sum() + math.exp(sinks[h] - top)), h))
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
            if self.idx_top_k and not self.idx_full[self.start]:
                # a stage starting at a sharing layer: the selection of the tail
                k = self.idx_top_k
                tail = x[hc * E:]
                self.sel = {int(1024 * min(max(round(h), 0), 1023) + min(max(round(lo), 0), 1023))
                            for h, lo in zip(tail[:k], tail[k: 2 * k])}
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
