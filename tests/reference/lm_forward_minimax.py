"""MiniMax-01, MiniMax-M2 and MiniMax-M3 (MiniMaxM3 below) for lm_forward.py.

MiniMax-01: lightning layers and softmax layers, routed experts in every
layer, residuals of the normalised layer input.

Evaluated token by token in float64. A lightning layer (per head h of D
values, decay s_h = lambda_il x slope_h with slope_h = 2^(-8 (h + 1) / H)
for a power-of-two head count and lambda_il = 1 - il / (n_layer - 1) +
1e-5) keeps one D x D state per head and runs the plain recurrence, with no
chunks:

    q, k, v = silu(attn_qkv x) per head;  S_h = exp(-s_h) S_h + k_h v_h^T;
    o_h = q_h S_h;  out = attn_output(rms_norm(o) attn_norm_2 sigmoid(attn_gate x))

The other layers attend with the NEOX rotation. Layer il is a lightning
layer by "attention.recurrent_layers", else when (il + 1) is not a multiple
of "full_attention_interval" (default 8). With h the normed layer input
and r the residual scale: a = mixer(h); f = rms_norm(a + r h) ffn_norm;
out = experts(f) + r f (softmax routing, the chosen weights normalised).

MiniMax-M2: Q and K RMS-normalised over their whole width (all heads at
once) before the split into heads and the NEOX rotation; routed experts in
every layer: probabilities by "expert_gating_func" (1 softmax, the default;
2 sigmoid), the experts chosen by probability plus "exp_probs_b", weighted
by their probabilities normalised to sum 1.
"""

import numpy as np

import lm_forward as lf

ARCHS = ("minimax-01", "minimax-m2", "minimax-m3")


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class MiniMax01(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        self.tr.rope_neox = True
        self.resid = self.kv[a + ".residual_scale"]
        rl = self.kv.get(a + ".attention.recurrent_layers")
        if rl is not None:
            vals = list(rl[1]) if isinstance(rl, tuple) else [rl] * self.n_layer
            self.lightning = [bool(v) for v in vals]
        else:
            every = self.kv.get(a + ".full_attention_interval", 8)
            self.lightning = [(il + 1) % every != 0 for il in range(self.n_layer)]
        H = self.n_head
        self.slopes = np.array([2.0 ** (-8.0 * (h + 1) / H) for h in range(H)])

    def lightning_layer(self, il, x):
        p = "blk.%d." % il
        H, D = self.n_head, self.hd
        qkv = lf.silu(self.mm(p + "attn_qkv.weight", x)).reshape(H, 3 * D)
        q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
        lam = 1.0 - il / (self.n_layer - 1) + 1e-5
        decay = np.exp(-lam * self.slopes)
        S = self.rec[il] if self.rec[il] is not None else np.zeros((H, D, D))
        S = decay[:, None, None] * S + np.einsum("ha,hb->hab", k, v)
        self.rec[il] = S
        o = np.einsum("ha,hab->hb", q, S).reshape(-1)
        o = lf.rms_norm(o, self.eps) * self.t[p + "attn_norm_2.weight"]
        o = o * sigmoid(self.mm(p + "attn_gate.weight", x))
        return self.mm(p + "attn_output.weight", o)

    def step(self, x, pos, deep=None):
        r = self.resid
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"]
            a = self.lightning_layer(il, h) if self.lightning[il] else self.attention(il, h, pos)
            f = lf.rms_norm(a + r * h, self.eps) * self.t[p + "ffn_norm.weight"]
            x = self.add_cvec(il, self.ffn(il, f) + r * f)
        return x


class MiniMaxM2(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        self.tr.rope_neox = True
        self.gating = self.kv.get(a + ".expert_gating_func", 1)

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        q = lf.rms_norm(self.mm(p + "attn_q.weight", x), self.eps) * self.t[p + "attn_q_norm.weight"]
        k = lf.rms_norm(self.mm(p + "attn_k.weight", x), self.eps) * self.t[p + "attn_k_norm.weight"]
        v = self.mm(p + "attn_v.weight", x)
        q = self.rope(q.reshape(self.n_head, self.hd), pos, il)
        k = self.rope(k.reshape(self.n_head_kv, self.hd), pos, il)
        v = v.reshape(self.n_head_kv, self.hd)
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        return q, k, v

    def ffn(self, il, x):
        p = "blk.%d." % il
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        if self.gating == 2:
            probs = 1.0 / (1.0 + np.exp(-logits))
        else:
            probs = np.exp(logits - logits.max())
            probs /= probs.sum()
        chosen = np.argsort(-(probs + self.t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = probs[chosen] / probs[chosen].sum()
        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            g = self.wx(p + "ffn_gate_exps.weight", x, e)
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            out += we * self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
        return out

    def step(self, x, pos, deep=None):
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"]
            x = x + self.attention(il, h, pos)
            f = lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"]
            x = self.add_cvec(il, x + self.ffn(il, f))
        return x


def make(spec):
    arch = lf.architecture(spec["model"])
    return {"minimax-m2": MiniMaxM2, "minimax-m3": MiniMaxM3}.get(arch, MiniMax01)(spec)


class MiniMaxM3(MiniMaxM2):
    """MiniMax-M3: a dense lead, routed and shared experts, SwiGLU-OAI
    (g clamped to at most 7, u to [-7, 7], g sigmoid(1.702 g) (u + 1)), Q and
    K normed per head; with "msa" true (a flash-attention context with a
    stream per sequence) the indexer layers attend only to kept blocks.

    For the token at position t, indexer head h (the KV head of query heads
    h R .. h R + R - 1): scores s_h(p) = qi_h . ki(p) over the visible
    positions p <= t (qi and ki RMS-normed with their weights and rotated),
    block scores the maximum over each block of B positions, +1e30 on the
    token's own block and the local_blocks - 1 before it; the k = min(top_k,
    n_blocks) best blocks are kept (n_blocks: t + 1 rounded up to 256, then
    to whole blocks) and attention reads only their visible positions."""

    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        kv = self.kv
        self.msa = spec.get("msa", False)
        self.dense_lead = kv.get(a + ".leading_dense_block_count", 0)
        self.norm_w = kv.get(a + ".expert_weights_norm", False)
        self.Hd = kv[a + ".attention.indexer.head_count"]
        self.Dk = kv[a + ".attention.indexer.key_length"]
        self.top_k = kv[a + ".attention.indexer.top_k"]
        self.B = kv[a + ".attention.indexer.block_size"]
        self.Lb = kv[a + ".attention.indexer.local_blocks"]
        types = kv.get(a + ".attention.indexer.types")
        if types is None:
            self.indexer = [il >= self.dense_lead for il in range(self.n_layer)]
        else:
            vals = list(types[1]) if isinstance(types, tuple) else [types] * self.n_layer
            self.indexer = [bool(v) for v in vals]
        self.idx_keys = [[] for _ in range(self.n_layer)]

    def save_state(self):
        return lf.copy_state((self.cache, self.rec, self.idx_keys))

    def load_state(self, state):
        self.cache, self.rec, self.idx_keys = lf.copy_state(state)

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        q = lf.rms_norm_rows(q, self.eps) * self.t[p + "attn_q_norm.weight"]
        k = lf.rms_norm_rows(k, self.eps) * self.t[p + "attn_k_norm.weight"]
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        return q, k, v

    def swiglu(self, g, u):
        g = np.minimum(g, 7.0)
        u = np.clip(u, -7.0, 7.0)
        return g / (1.0 + np.exp(-1.702 * g)) * (u + 1.0)

    def ffn(self, il, x):
        p = "blk.%d." % il
        if il < self.dense_lead:
            return self.mm(p + "ffn_down.weight",
                           self.swiglu(self.mm(p + "ffn_gate.weight", x), self.mm(p + "ffn_up.weight", x)))
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        if self.gating == 2:
            probs = 1.0 / (1.0 + np.exp(-logits))
        else:
            probs = np.exp(logits - logits.max())
            probs /= probs.sum()
        chosen = np.argsort(-(probs + self.t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        if self.norm_w:
            w = w / w.sum()
        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            a = self.swiglu(self.wx(p + "ffn_gate_exps.weight", x, e), self.wx(p + "ffn_up_exps.weight", x, e))
            out += we * self.wx(p + "ffn_down_exps.weight", a, e)
        sh = self.swiglu(self.mm(p + "ffn_gate_shexp.weight", x), self.mm(p + "ffn_up_shexp.weight", x))
        return out + self.mm(p + "ffn_down_shexp.weight", sh)

    def kept(self, il, x, pos):
        # the kept blocks of each indexer head for the token at pos
        p = "blk.%d." % il
        qi = self.mm(p + "indexer.q_proj.weight", x).reshape(self.Hd, self.Dk)
        qi = lf.rms_norm_rows(qi, self.eps) * self.t[p + "indexer.q_norm.weight"]
        ki = lf.rms_norm(self.mm(p + "indexer.k_proj.weight", x), self.eps) * self.t[p + "indexer.k_norm.weight"]
        qi = self.rope(qi, pos, il)
        ki = self.rope(ki.reshape(1, self.Dk), pos, il)[0]
        self.idx_keys[il].append(ki)
        KI = np.stack(self.idx_keys[il])  # positions 0 .. pos
        n_pos = (pos + 1 + 255) // 256 * 256
        n_blocks = (n_pos + self.B - 1) // self.B
        k_eff = min(self.top_k, n_blocks)
        b_t = pos // self.B
        out = []
        for h in range(self.Hd):
            s = KI @ qi[h]
            bs = np.full(n_blocks, -np.inf)
            for b in range(b_t + 1):
                bs[b] = s[b * self.B:min((b + 1) * self.B, pos + 1)].max()
            for j in range(min(b_t, self.Lb - 1) + 1 if self.Lb > 0 else 0):
                bs[b_t - j] = 1e30
            out.append(set(np.argsort(-bs, kind="stable")[:k_eff].tolist()))
        return out

    def attention(self, il, x, pos):
        q, k, v = self.qkv(il, x, pos)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        K = np.stack([kk for _, kk in ks])
        V = np.stack(vs)
        if not (self.msa and self.indexer[il]):
            return self.attn_out(il, self.attend(il, q, pos, K, V, [pp for pp, _ in ks]))
        blocks = self.kept(il, x, pos)
        R = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        for h in range(self.n_head):
            g = h // R
            vis = np.array([pp <= pos and pp // self.B in blocks[g] for pp, _ in ks])
            sc = np.where(vis, K[:, g, :] @ q[h] * self.scale(), -np.inf)
            sc = np.exp(sc - sc.max())
            out[h] = (sc / sc.sum()) @ V[:, g, :]
        return self.attn_out(il, out.reshape(-1))
