"""Mistral Large 4 for lm_forward.py, on the latent decoders of lm_forward_moe.py.

Every layer attends only the positions a lightning indexer keeps. A full
indexer layer (attention.indexer.types, all full by default) layer-norms its
input into the index queries, scales each index head's query by
log(pos + 1) w + b (its "indexer.ssmax" pair), stores a layer-normed index
key and keeps the top_k best visible positions; a shared layer reuses the
pick of the full layer before it. The queries are plain ("attn_q"); their
unrotated part meets the cached latent through attn_k_b, and each head's
score is scaled by its own log(pos + 1) w + b ("attn_ssmax"). Layers of
attention.rope_pattern 0 turn nothing: their query and key carry no rotary
part. A layer whose attention.kv_source_map entry names an earlier layer
stores nothing and reads that layer's cached latents. Rotations turn
adjacent pairs, divided by the factors of rope_freqs. The experts' products
take their "scale" companions when the file holds them. The head is the
output matrix, soft-capped by final_logit_softcapping when given.
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_moe

ARCHS = ("mistral-large4",)


def per_layer(v, n, default):
    # a per-layer key: absent, one number for every layer, or an array
    if v is None:
        return [default(il) for il in range(n)]
    if isinstance(v, tuple):
        v = list(v[1])
    if not isinstance(v, list):
        return [v] * n
    return list(v) + [default(il) for il in range(len(v), n)]


class Decoder(lm_forward_moe.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.arch

        def g(k, d=None):
            return self.kv.get(a + "." + k, d)

        n = self.n_layer
        self.rope_on = [bool(v) for v in per_layer(g("attention.rope_pattern"), n, lambda il: 1)]
        self.kv_src = per_layer(g("attention.kv_source_map"), n, lambda il: il)
        self.softcap = g("final_logit_softcapping", 0.0)
        self.kvl = g("attention.kv_lora_rank")
        self.hk = g("attention.key_length_mla")
        self.expert_scales = True  # the experts' scale companions, when the file has them

    def ssmax(self, pos, name):
        # the scalable-softmax factor of each head at position pos
        return math.log(pos + 1.0) * self.t[name + ".weight"] + self.t[name + ".bias"]

    def turn(self, x, pos):
        # adjacent pairs of the leading n_rot values of each row, by
        # pos x base^(-2i/n_rot) / factor_i
        d = self.n_rot
        i = np.arange(d // 2)
        theta = pos * self.base ** (-2.0 * i / d) / self.t["rope_freqs.weight"]
        c, s = np.cos(theta), np.sin(theta)
        out = np.array(x, dtype=np.float64, copy=True)
        x0, x1 = out[..., 0:d:2].copy(), out[..., 1:d:2].copy()
        out[..., 0:d:2] = x0 * c - x1 * s
        out[..., 1:d:2] = x0 * s + x1 * c
        return out

    def layer_norm(self, x, name):
        c = x - np.mean(x)
        return c / np.sqrt(np.mean(c * c) + self.ln_eps) * self.t[name + ".weight"] + self.t[name + ".bias"]

    def pick_ml4(self, il, x, pos):
        p = "blk.%d." % il
        iq = self.mm(p + "indexer.attn_q_b.weight", self.layer_norm(x, p + "indexer.q_norm"))
        iq = iq.reshape(self.idx_heads, self.idx_size) * self.ssmax(pos, p + "indexer.ssmax")[:, None]
        k = self.layer_norm(self.mm(p + "indexer.attn_k.weight", x), p + "indexer.k_norm")
        if self.rope_on[il]:
            iq, k = self.turn(iq, pos), self.turn(k, pos)
        return self.pick(il, iq, k, self.mm(p + "indexer.proj.weight", x), pos)

    def attn_ml4(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        H, rot, hk, kvl = self.n_head, self.n_rot, self.hk, self.kvl
        rope = self.rope_on[il]
        nope = hk - rot if rope else hk
        if self.idx_full[il]:
            self.sel = self.pick_ml4(il, x, pos)
        q = self.mm(p + "attn_q.weight", x).reshape(H, hk)
        src = self.kv_src[il]
        if src == il:
            kvp = self.mm(p + "attn_kv_a_mqa.weight", x)
            c = lf.rms_norm(kvp[:kvl], self.eps) * t[p + "attn_kv_a_norm.weight"]
            k_pe = self.turn(kvp[kvl:], pos) if rope else np.zeros(rot)
            if self.kv_f16:
                c, k_pe = lf.f16(c), lf.f16(k_pe)
            self.cache[il].append((pos, c, k_pe))
        entries = self.cache[src]
        C = np.stack([e[1] for e in entries])
        P = np.stack([e[2] for e in entries])
        seen = np.array([cp <= pos and cp in self.sel for cp, _, _ in entries])
        f = self.ssmax(pos, p + "attn_ssmax")
        out = []
        for h in range(H):
            q_abs = self.wx(p + "attn_k_b.weight", q[h, :nope], h)
            q_pe = self.turn(q[h, nope:], pos) if rope else np.zeros(rot)
            sc = (C @ q_abs + P @ q_pe) * f[h] / math.sqrt(hk)
            sc = np.where(seen, sc, -np.inf)
            sc = np.exp(sc - sc.max())
            sc /= sc.sum()
            out.append(self.wx(p + "attn_v_b.weight", sc @ C, h))
        return self.mm(p + "attn_output.weight", np.stack(out).reshape(-1))

    def layer(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        x = x + self.attn_ml4(il, lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"], pos)
        return x + self.ffn_block(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"])

    def head(self, x):
        y = self.mm("output.weight", self.norm(x))
        c = self.softcap
        return c * np.tanh(y / c) if c else y


def make(spec):
    return Decoder(spec)
