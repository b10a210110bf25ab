"""The Kimi decoders for lm_forward.py: Kimi K3, Kimi K3.1 and Kimi Linear,
token by token in float64.

A layer whose key/value head count is 0 is a KDA layer. Its q, k and v each
run through a short causal convolution over their own last d_conv - 1
inputs and a SiLU; q and k are divided by sqrt(sum of squares + eps); the
per-channel log-decay g is lb x sigmoid(-f a_h) when the file gives a
finite lower bound lb (never for kimi-linear), else softplus(f) a_h, f
being ssm_f_b (ssm_f_a x) + dt; beta = sigmoid(ssm_beta x). Each head's
state M[m][j] (value channel m, key channel j) is written here as plain
loops over the key channels: decay M[:, j] by exp(g[j]), then delta =
beta (v - sum_j M[:, j] k[j]), M[:, j] += delta k[j], and the read
sum_j M[:, j] q[j] / sqrt(Dk) is RMS normed per head and gated by the
sigmoid of ssm_g x (kimi-linear: ssm_g_b (ssm_g_a x)).

The other layers are latent attention without rotation: per head the query
q = [q_nope | q_pe] scores each cached latent row c (its expansion attn_k_b
applied to q_nope) plus the shared positional key k_pe, scaled by
1 / sqrt(K); the value is attn_v_b applied to the weighted latent rows.

Kimi K3 groups layers in blocks of B: at a block start the running state is
pushed on a stack and the running sum restarts from the attention output;
every sub-layer input (and the final state) is the soft-max mix of the
stacked states and the current state, each scored by the layer's vector
against its RMS-normed row. Its feed-forward blocks use situ; the routed
experts read routed_down x and their sum is normed by routed_norm and lifted
by routed_up. Kimi K3.1 attends in each latent-attention layer only the
top_k cells of the lightning indexer (sum over heads of w_h max(0, q_h . k)
over the visible positions), reused by shared indexer layers.
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_moe as lm

ARCHS = ("kimi-k3", "kimi-k31", "kimi-linear")


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def per_layer(v, n, default):
    if v is None:
        return [default] * n
    if isinstance(v, tuple):
        v = list(v[1])
    return list(v) if isinstance(v, list) else [v] * n


class Kimi(lm.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        a, kv = self.arch, self.kv
        n = self.n_layer
        self.linear = a == "kimi-linear"
        self.sparse = a == "kimi-k31"
        self.kda = [h == 0 for h in per_layer(kv.get(a + ".attention.head_count_kv"), n, 1)]
        self.Dk = kv[a + ".kda.head_dim"]
        self.d_conv = kv[a + ".ssm.conv_kernel"]
        lb = kv.get(a + ".kda.gate_lower_bound")
        self.lb = None if self.linear or lb is None or math.isnan(lb) or lb == -math.inf else lb
        self.K = kv[a + ".attention.key_length_mla"]
        self.R = kv[a + ".attention.kv_lora_rank"]
        self.B = kv.get(a + ".attn_res.block_size", 0)
        self.beta = kv.get(a + ".activation.situ_beta", 1.0)
        self.beta_lin = kv.get(a + ".activation.situ_linear_beta", 0.0)
        self.top_k = kv.get(a + ".attention.indexer.top_k", 0)
        self.full = per_layer(kv.get(a + ".attention.indexer.types"), n, 1)
        self.ln_eps = kv.get(a + ".attention.layer_norm_epsilon", 1e-5)
        if self.linear:
            self.w_norm = True
        self.rec = [None] * n
        self.lat = [[] for _ in range(n)]   # cached key row [c | k_pe] of every position
        self.ikey = [[] for _ in range(n)]  # index key of every position
        self.sel = None

    def save_state(self):
        return lf.copy_state((self.rec, self.lat, self.ikey))

    def load_state(self, state):
        self.rec, self.lat, self.ikey = lf.copy_state(state)

    # -- KDA --

    def kda_layer(self, il, x):
        p = "blk.%d." % il
        t = self.t
        H, Dk = self.n_head, self.Dk
        D = H * Dk
        if p + "attn_qkv.weight" in t:
            qkv = self.mm(p + "attn_qkv.weight", x)
            xs = [qkv[:D], qkv[D:2 * D], qkv[2 * D:]]
        else:
            xs = [self.mm(p + n + ".weight", x) for n in ("attn_q", "attn_k", "attn_v")]
        if self.rec[il] is None:
            hist = [[np.zeros(D) for _ in range(self.d_conv - 1)] for _ in range(3)]
            self.rec[il] = (hist, np.zeros((H, Dk, Dk)))   # state[h][m][j]
        hist, M = self.rec[il]
        conv = []
        for s, name in enumerate(("ssm_conv1d_q", "ssm_conv1d_k", "ssm_conv1d_v")):
            taps = t[p + name + ".weight"].reshape(D, self.d_conv)
            window = hist[s] + [xs[s]]
            y = np.zeros(D)
            for i in range(self.d_conv):
                y += taps[:, i] * window[i]
            conv.append(lf.silu(y))
            hist[s] = window[1:]
        q, k, v = (c.reshape(H, Dk) for c in conv)
        f = self.mm(p + "ssm_f_b.weight", self.mm(p + "ssm_f_a.weight", x)) + t[p + "ssm_dt.bias"]
        f = f.reshape(H, Dk)
        A = t[p + "ssm_a"].reshape(H)
        beta = sigmoid(self.mm(p + "ssm_beta.weight", x))
        if self.linear:
            g2 = self.mm(p + "ssm_g_b.weight", self.mm(p + "ssm_g_a.weight", x))
        else:
            g2 = self.mm(p + "ssm_g.weight", x)
        g2 = g2.reshape(H, Dk)
        out = np.zeros((H, Dk))
        for h in range(H):
            qn = q[h] / math.sqrt(float(np.dot(q[h], q[h])) + self.eps)
            kn = k[h] / math.sqrt(float(np.dot(k[h], k[h])) + self.eps)
            S = M[h]
            for j in range(Dk):
                if self.lb is not None:
                    g = self.lb * sigmoid(-(f[h, j] * A[h]))
                else:
                    g = np.logaddexp(0.0, f[h, j]) * A[h]
                S[:, j] *= math.exp(g)
            read = np.zeros(Dk)
            for j in range(Dk):
                read += S[:, j] * kn[j]
            delta = beta[h] * (v[h] - read)
            for j in range(Dk):
                S[:, j] += delta * kn[j]
            o = np.zeros(Dk)
            for j in range(Dk):
                o += S[:, j] * qn[j]
            o /= math.sqrt(Dk)
            out[h] = lf.rms_norm(o, self.eps) * t[p + "ssm_norm.weight"] * sigmoid(g2[h])
        return self.mm(p + "attn_output.weight", out.reshape(-1))

    # -- latent attention --

    def select(self, il, x, qr):
        p = "blk.%d." % il
        t = self.t
        iq = self.mm(p + "indexer.attn_q_b.weight", qr)
        ik = lf.layer_norm(self.mm(p + "indexer.attn_k.weight", x), t[p + "indexer.k_norm.weight"],
                           t[p + "indexer.k_norm.bias"], self.ln_eps)
        self.ikey[il].append(lf.f16(ik) if self.kv_f16 else ik)
        Di = ik.shape[0]
        iq = iq.reshape(-1, Di)
        w = self.mm(p + "indexer.proj.weight", x) / math.sqrt(Di * iq.shape[0])
        keys = self.ikey[il]
        scores = [float(sum(w[h] * max(0.0, iq[h] @ kk) for h in range(iq.shape[0]))) for kk in keys]
        order = sorted(range(len(keys)), key=lambda c: -scores[c])
        return order[: self.top_k]

    def mla_layer(self, il, x):
        p = "blk.%d." % il
        t = self.t
        H, K, R, n_rot = self.n_head, self.K, self.R, self.n_rot
        qr = None
        if not self.linear and p + "attn_q_a.weight" in t:
            qr = lf.rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * t[p + "attn_q_a_norm.weight"]
            q = self.mm(p + "attn_q_b.weight", qr)
        else:
            q = self.mm(p + "attn_q.weight", x)
        q = q.reshape(H, K)
        kv = self.mm(p + "attn_kv_a_mqa.weight", x)
        c = lf.rms_norm(kv[:R], self.eps) * t[p + "attn_kv_a_norm.weight"]
        row = np.concatenate([c, kv[R:R + n_rot]])
        self.lat[il].append(lf.f16(row) if self.kv_f16 else row)
        cells = list(range(len(self.lat[il])))
        if self.sparse:
            if self.full[il] and p + "indexer.attn_q_b.weight" in t:
                self.sel = self.select(il, x, qr)
            cells = self.sel
        C = np.stack([self.lat[il][j] for j in cells])   # [n, R + n_rot]
        out = []
        for h in range(H):
            q_abs = self.wx(p + "attn_k_b.weight", q[h, : K - n_rot], h)   # [R]
            s = (C[:, :R] @ q_abs + C[:, R:] @ q[h, K - n_rot:]) / math.sqrt(K)
            s = np.exp(s - s.max())
            s /= s.sum()
            out.append(self.wx(p + "attn_v_b.weight", s @ C[:, :R], h))
        o = np.concatenate(out)
        if p + "attn_gate.weight" in t:
            o = o * sigmoid(self.mm(p + "attn_gate.weight", x))
        return self.mm(p + "attn_output.weight", o)

    # -- feed-forward --

    def situ(self, a, b):
        act = self.beta * np.tanh(a / self.beta) * sigmoid(a)
        if self.beta_lin > 0:
            b = self.beta_lin * np.tanh(b / self.beta_lin)
        return act * b

    def glu(self, g, u):
        return lf.silu(g) * u if self.linear else self.situ(g, u)

    def route(self, h):
        p = self.p
        t = self.t
        logits = self.wx(p + "ffn_gate_inp.weight", h)
        if self.gating == 1:
            probs = np.exp(logits - logits.max())
            probs /= probs.sum()
        elif self.gating == 2:
            probs = sigmoid(logits)
        else:
            raise ValueError("kimi rows route by softmax or sigmoid")
        chosen = np.argsort(-(probs + t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        if self.w_norm:
            w = w / max(w.sum(), 6.103515625e-5)
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        return chosen, w

    def ffn_kimi(self, il, m):
        p = self.p = "blk.%d." % il
        t = self.t
        if p + "ffn_gate_inp.weight" not in t:
            return self.mm(p + "ffn_down.weight", self.glu(self.mm(p + "ffn_gate.weight", m),
                                                           self.mm(p + "ffn_up.weight", m)))
        u = self.mm(p + "ffn_routed_down.weight", m) if p + "ffn_routed_down.weight" in t else m
        chosen, w = self.route(m)
        out = 0.0
        for e, we in zip(chosen, w):
            gt = self.wx(p + "ffn_gate_exps.weight", u, e)
            up = self.wx(p + "ffn_up_exps.weight", u, e)
            out = out + we * self.wx(p + "ffn_down_exps.weight", self.glu(gt, up), e)
        if p + "ffn_routed_norm.weight" in t:
            out = lf.rms_norm(out, self.eps) * t[p + "ffn_routed_norm.weight"]
        if p + "ffn_routed_up.weight" in t:
            out = self.mm(p + "ffn_routed_up.weight", out)
        if p + "ffn_gate_shexp.weight" in t:
            gs, us = self.mm(p + "ffn_gate_shexp.weight", m), self.mm(p + "ffn_up_shexp.weight", m)
            out = out + self.mm(p + "ffn_down_shexp.weight", self.glu(gs, us))
        return out

    # -- attention residuals --

    def res_mix(self, stack, c, w):
        if not stack:
            return c
        rows = stack + [c]
        s = np.array([float(np.dot(lf.rms_norm(r, self.eps), w)) for r in rows])
        pr = np.exp(s - s.max())
        pr /= pr.sum()
        return sum(pr[i] * rows[i] for i in range(len(rows)))

    # -- the token --

    def step(self, x, pos, deep=None):
        t = self.t
        h = np.asarray(x, dtype=np.float64)
        stack = []
        for il in range(self.n_layer):
            p = "blk.%d." % il
            B = self.B
            x_in = self.res_mix(stack, h, t[p + "attn_res_score.weight"]) if B else h
            start = bool(B) and il % B == 0
            if start:
                stack.append(h)
            n = lf.rms_norm(x_in, self.eps) * t[p + "attn_norm.weight"]
            a = self.kda_layer(il, n) if self.kda[il] else self.mla_layer(il, n)
            hp = a if start else h + a
            y_in = self.res_mix(stack, hp, t[p + "ffn_res_score.weight"]) if B else hp
            m = lf.rms_norm(y_in, self.eps) * t[p + "ffn_norm.weight"]
            h = hp + self.ffn_kimi(il, m)
        if self.B:
            h = self.res_mix(stack, h, t["output_res_score.weight"])
        return h

    def norm(self, x):
        return lf.rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        return self.mm("output.weight", self.norm(x))


def make(spec):
    return Kimi(spec)
