"""ROdIV 4 for lm_forward.py, token by token in float64 like the other rows.

Layer il holds routed experts and a shared expert when (il + 1) is a
multiple of "interleave_moe_layer_step", else a dense SwiGLU block. It
rotates Q and K (consecutive pairs) unless (il + 1) is a multiple of the
no-RoPE step: 4, or the layer count when "attention.sliding_window" is 0.
A rotated layer then RMS-normalises each Q and K head without a weight
(not in a 128-expert model); a layer without rotation multiplies Q by the
temperature of the token's position p, 1 + 0.1 log(floor((p + 1) / 8192) +
1), unless the window key is 0 (then Q stays). Without that key of 0, the
layers of the window pattern (il mod 4 < 3) attend within chunks of 8192
positions: a key is visible when it lies in the query's chunk. The routed
experts take the n_expert_used largest router logits; each chosen expert
reads its input already multiplied by sigmoid(logit), and the outputs are
summed with the shared expert's.

Positions may be given as [t, h, w, e] lists ("positions"): t is used.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("rodiv4",)


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = self.arch = kv["general.architecture"]
        n = self.n_layer
        self.moe_step = kv[a + ".interleave_moe_layer_step"]
        window = kv.get(a + ".attention.sliding_window")
        self.temp_scale = 0.0
        step = 4
        if window == 0:
            step = n
        else:
            self.temp_scale = 0.1
            self.chunk = 8192
            self.tr.swa = lf.Traits.pattern(kv, a, n, 4)
            self.tr.base_swa = kv.get(a + ".rope.freq_base_swa", self.base)
        self.rope_layer = [(il + 1) % step != 0 for il in range(n)]
        self.kq_norm = self.n_expert != 128
        self.w_scale = kv.get(a + ".expert_weights_scale", 0.0)

    def visible(self, il, q_pos, k_pos):
        if k_pos > q_pos:
            return False
        return not self.tr.swa[il] or k_pos >= q_pos - q_pos % self.chunk

    def attention(self, il, x, pos):
        p = "blk.%d." % il
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        if self.rope_layer[il]:
            q, k = self.rope(q, pos, il), self.rope(k, pos, il)
            if self.kq_norm:
                q = lf.rms_norm_rows(q, self.eps)
                k = lf.rms_norm_rows(k, self.eps)
        elif self.temp_scale:
            q = q * (1.0 + self.temp_scale * math.log(math.floor((pos + 1.0) / 8192) + 1.0))
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        K, V = np.stack([kk for _, kk in ks]), np.stack(vs)
        group = self.n_head // self.n_head_kv
        vis = np.array([self.visible(il, pos, kp) for kp, _ in ks])
        out = np.empty((self.n_head, self.hd))
        for h in range(self.n_head):
            s = np.where(vis, K[:, h // group, :] @ q[h] / math.sqrt(self.hd), -np.inf)
            e = np.exp(s - s.max())
            out[h] = (e / e.sum()) @ V[:, h // group, :]
        return self.mm(p + "attn_output.weight", out.reshape(-1))

    def swiglu(self, name, x, e=None):
        g = self.wx(name % "gate", x, e)
        u = self.wx(name % "up", x, e)
        return self.wx(name % "down", lf.silu(g) * u, e)

    def ffn(self, il, x):
        p = "blk.%d." % il
        if not (self.moe_step and (il + 1) % self.moe_step == 0):
            return self.swiglu(p + "ffn_%s.weight", x)
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        out = self.swiglu(p + "ffn_%s_shexp.weight", x)
        for e in np.argsort(-logits, kind="stable")[: self.n_expert_used]:
            w = 1.0 / (1.0 + math.exp(-logits[e]))
            if self.w_scale not in (0.0, 1.0):
                w *= self.w_scale
            out = out + self.swiglu(p + "ffn_%s_exps.weight", w * x, e)
        return out

    def step(self, x, pos, deep=None):
        if isinstance(pos, (list, tuple)):
            pos = pos[0]
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            x = x + self.attention(il, lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"], pos)
            x = x + self.ffn(il, lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"])
            x = self.add_cvec(il, x)
        return x

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, self.norm(x))


def make(spec):
    return Decoder(spec)
