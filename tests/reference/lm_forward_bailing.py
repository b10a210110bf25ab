"""The Bailing decoders of lm_forward.py: bailingmoe and bailingmoe2.

Built on lm_forward_moe's decoder (its attention over a per-layer cache, its
routed and shared experts), evaluated token by token in float64. Bailing MoE
routes every layer by soft-max; Bailing MoE 2 reads its fused Q/K/V rows,
normalises each query and key head before the NEOX rotation, keeps its lead
layers dense and routes the others by the file's gating function.
"""

import numpy as np

import lm_forward as lf
import lm_forward_moe as lm

ARCHS = ("bailingmoe", "bailingmoe2")


class Bailing(lm.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.arch
        self.gating = 1 if a == "bailingmoe" else self.kv[a + ".expert_gating_func"]
        self.neox = a == "bailingmoe2"
        if a == "bailingmoe":
            # the lead key is read, and every layer routes all the same
            self.lead = 0

    def attn_fused(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        hd, H, Hkv = self.hd, self.n_head, self.n_head_kv
        qkv = self.mm(p + "attn_qkv.weight", x)
        q = qkv[: H * hd].reshape(H, hd)
        k = qkv[H * hd: (H + Hkv) * hd].reshape(Hkv, hd)
        v = qkv[(H + Hkv) * hd:].reshape(Hkv, hd)
        q = np.stack([lf.rms_norm(r, self.eps) for r in q]) * t[p + "attn_q_norm.weight"]
        k = np.stack([lf.rms_norm(r, self.eps) for r in k]) * t[p + "attn_k_norm.weight"]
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
    return m
