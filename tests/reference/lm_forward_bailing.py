"""The Bailing decoders of lm_forward.py: bailingmoe, bailingmoe2, bailingmoe3.

Built on lm_forward_moe's decoder (its attention over a per-layer cache, its
routed and shared experts), evaluated token by token in float64. Bailing MoE
routes every layer by soft-max; Bailing MoE 2 reads its fused Q/K/V rows,
normalises each query and key head before the NEOX rotation, keeps its lead
layers dense and routes the others by the file's gating function.

Bailing MoE 3 mixes KDA layers (where the layer's key/value head count is
0) with latent-attention layers. A KDA layer runs q, k and v each through a
short causal convolution over its own carried columns, normalises q and k
to unit length, decays each head's state matrix per key channel by
exp(g) with g = lower bound x sigmoid(a_h (f + dt)), applies the delta rule
with beta = sigmoid(.), reads S q / sqrt(K), normalises each head and gates
it by sigmoid of the output-gate projection. A latent layer scores the
cached latent rows c with the query folded through attn_k_b (plus the
rotary parts), averages the latent rows and expands them through attn_v_b,
each head gated by a sigmoid. Its NextN block runs through "mtp_given".
"""

import math


import numpy as np

import lm_forward as lf
import lm_forward_moe as lm

ARCHS = ("bailingmoe", "bailingmoe2", "bailingmoe3")


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class Bailing(lm.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.arch
        self.gating = 1 if a == "bailingmoe" else self.kv[a + ".expert_gating_func"]
        self.neox = a == "bailingmoe2"
        if a == "bailingmoe":
            # the lead key is read, and every layer routes all the same
            self.lead = 0
        if a == "bailingmoe3":
            kv = self.kv
            heads_kv = kv[a + ".attention.head_count_kv"]
            heads_kv = list(heads_kv[1]) if isinstance(heads_kv, tuple) else [heads_kv] * (self.n_layer + self.n_nextn)
            self.kda = [il < self.n_layer and heads_kv[il] == 0 for il in range(self.n_layer + self.n_nextn)]
            self.K = kv[a + ".kda.head_dim"]
            self.lower = kv[a + ".kda.gate_lower_bound"]
            self.rec = [None] * (self.n_layer + self.n_nextn)
            self.cache = [[] for _ in range(self.n_layer + self.n_nextn)]

    # -- Bailing MoE 3 --

    def kda_layer(self, il, x):
        p = "blk.%d." % il
        t = self.t
        H, K = self.n_head, self.K
        xs = [self.mm(p + n + ".weight", x) for n in ("attn_q", "attn_k", "attn_v")]
        if self.rec[il] is None:
            c = t[p + "ssm_conv1d_q.weight"].size // (H * K) - 1
            self.rec[il] = ([[np.zeros(H * K) for _ in range(c)] for _ in range(3)], np.zeros((H, K, K)))
        cols, S = self.rec[il]
        conv = []
        for b, name in enumerate(("ssm_conv1d_q", "ssm_conv1d_k", "ssm_conv1d_v")):
            w = t[p + name + ".weight"].reshape(H * K, -1)  # [channels, taps]
            window = cols[b] + [xs[b]]
            conv.append(lf.silu(sum(w[:, i] * window[i] for i in range(w.shape[1]))))
            cols[b] = window[1:]
        q, k, v = (c.reshape(H, K) for c in conv)
        q = q / np.sqrt((q * q).sum(axis=1, keepdims=True) + self.eps)
        k = k / np.sqrt((k * k).sum(axis=1, keepdims=True) + self.eps)
        f = (self.mm(p + "ssm_f_a.weight", x) + t[p + "ssm_dt.bias"]).reshape(H, K)
        a = t[p + "ssm_a"].reshape(H)
        g = self.lower * sigmoid(f * a[:, None])
        self.gates.append(g)
        beta = sigmoid(self.mm(p + "ssm_beta.weight", x))
        og = sigmoid(self.mm(p + "ssm_g_a.weight", x)).reshape(H, K)
        o = np.empty((H, K))
        for h in range(H):
            S[h] *= np.exp(g[h])[None, :]
            d = beta[h] * (v[h] - S[h] @ k[h])
            S[h] += np.outer(d, k[h])
            o[h] = lf.rms_norm((S[h] @ q[h]) / math.sqrt(K), self.eps) * t[p + "ssm_norm.weight"] * og[h]
        return self.mm(p + "attn_output.weight", o.reshape(-1))

    def mla_layer(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        a = self.arch
        H = self.n_head
        lkv = self.kv[a + ".attention.kv_lora_rank"]
        hk = self.kv[a + ".attention.key_length_mla"]
        rot = self.n_rot
        nope = hk - rot
        if p + "attn_q.weight" in t:
            q = self.mm(p + "attn_q.weight", x)
        else:
            qa = lf.rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * t[p + "attn_q_a_norm.weight"]
            q = self.mm(p + "attn_q_b.weight", qa)
        q = q.reshape(H, hk)
        q_pe = lm.rope_pairs(q[:, nope:], pos, rot, self.base, False)
        kvp = self.mm(p + "attn_kv_a_mqa.weight", x)
        c = lf.rms_norm(kvp[:lkv], self.eps) * t[p + "attn_kv_a_norm.weight"]
        k_pe = lm.rope_pairs(kvp[lkv:], pos, rot, self.base, False)
        if self.kv_f16:
            c, k_pe = lf.f16(c), lf.f16(k_pe)
        self.cache[il].append((pos, c, k_pe))
        C = np.stack([e[1] for e in self.cache[il]])
        P = np.stack([e[2] for e in self.cache[il]])
        gate = sigmoid(self.mm(p + "attn_gate.weight", x))
        out = []
        for h in range(H):
            q_abs = self.wx(p + "attn_k_b.weight", q[h, :nope], h)  # [lkv]
            s = (C @ q_abs + P @ q_pe[h]) / math.sqrt(hk)
            s = np.exp(s - s.max())
            s /= s.sum()
            out.append(self.wx(p + "attn_v_b.weight", s @ C, h) * gate[h])
        return self.mm(p + "attn_output.weight", np.concatenate(out))

    def b3_block(self, il, x, pos, lead):
        p = "blk.%d." % il
        t = self.t
        h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
        att = self.kda_layer(il, h) if self.kda[il] else self.mla_layer(il, h, pos)
        r = att + x
        return r + self.ffn_block(il, lf.rms_norm(r, self.eps) * t[p + "ffn_norm.weight"])

    def step(self, x, pos, deep=None):
        if self.arch != "bailingmoe3":
            return super().step(x, pos, deep)
        for il in range(self.start, self.end):
            x = self.b3_block(il, x, pos, il < self.lead)
            x = self.add_cvec(il, x)
        return x

    def mtp_step(self, tok, pos, h):
        if self.arch != "bailingmoe3":
            return super().mtp_step(tok, pos, h)
        il = self.n_layer + self.mtp_offset
        p = "blk.%d." % il
        t = self.t
        e = lf.rms_norm(t["token_embd.weight"][tok], self.eps) * t[p + "nextn.enorm.weight"]
        hn = lf.rms_norm(np.asarray(h, dtype=np.float64), self.eps) * t[p + "nextn.hnorm.weight"]
        x = self.mm(p + "nextn.eh_proj.weight", np.concatenate([e, hn]))
        z = self.b3_block(il, x, pos, False)
        w = "output.weight" if "output.weight" in t else "token_embd.weight"
        zn = lf.rms_norm(z, self.eps) * t[p + "layer_output_norm.weight"]
        return self.mm(w, zn), zn

    def attn_fused(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        hd, H, Hkv = self.hd, self.n_head, self.n_head_kv
        qkv = self.mm(p + "attn_qkv.weight", x)
        q = qkv[: H * hd].reshape(H, hd)
        k = qkv[H * hd: (H + Hkv) * hd].reshape(Hkv, hd)
        v = qkv[(H + Hkv) * hd:].reshape(Hkv, hd)
        q = lf.rms_norm_rows(q, self.eps) * t[p + "attn_q_norm.weight"]
        k = lf.rms_norm_rows(k, self.eps) * t[p + "attn_k_norm.weight"]
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        self.store(il, pos, k, v)
        return self.mm(p + "attn_output.weight", self.attend_heads(il, q, pos, 1.0 / np.sqrt(hd)))

    def layer(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
        att = self.attn_plain(il, h, pos) if self.arch == "bailingmoe" else self.attn_fused(il, h, pos)
        x = x + att
        return x + self.ffn_block(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"])


def make(spec):
    m = Bailing(spec)
    m.mtp_offset = spec.get("mtp_offset", 0)
    m.gates = []
    return m
