"""The LFM decoders, the LFM2 decision model and Jamba for lm_forward.py.

Evaluated token by token in float64 (the non-causal forms as one batch per
call). A short-convolution layer projects the normed row to B, C and x
(thirds of shortconv.in_proj), keeps the last L - 1 products B x of its
sequence, and returns shortconv.out_proj (C * sum_k w[:, k] window[k]),
window being those columns and this token's, oldest first; without a
memory the window starts from zeros at the call's first token. Attention
layers RMS-normalise every query and key head times its norm row, turn
them with the NEOX rotation (lfm3: the window layers with their own base
and no factors, the full layers with rope_freqs) and attend over the
cache, window layers over the last attention.sliding_window positions.
lfm3 multiplies each head's output by the sigmoid of its own row of
attn_gate times the normed input, and RMS-normalises the operator and the
feed-forward outputs by the post norms. The feed-forward block is SwiGLU,
or for lfm2moe's layers past the dense lead the experts: sigmoid
probabilities, chosen by probability plus exp_probs_b, weighted by their
probabilities divided by their sum.

The decision model: the backbone layers see every row of their sequence
(a media row only the media rows), its convolutions take B x of the
previous and the next position (the next not when a media row precedes
text); the head adds row q of token_types to every normed row and runs
the decision layers (LayerNorm with bias, the fused Q/K/V with bias, no
rotation, each kind seeing only its kind; a ReLU block with biases), then
cls.norm, GELU(cls), cls.output: one score per question type.

Jamba: Mamba-1 layers (lm_forward_ssm.py's scan as a token loop, dt, B
and C normed) where a layer has no key/value heads, attention without
rotation elsewhere; SwiGLU or softmax experts whose chosen probabilities
are used as they are.
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_ssm as ssm

ARCHS = ("lfm2", "lfm2moe", "lfm3", "jamba")


def gelu_erf(x):
    return np.array([0.5 * v * (1.0 + math.erf(v / math.sqrt(2.0))) for v in x])


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class Lfm(ssm.Hybrid):
    def __init__(self, spec):
        lf.Model.__init__(self, spec)
        kv = self.kv
        a = self.arch = kv["general.architecture"]
        self.n_layer = kv[a + ".block_count"]
        self.start, self.end = 0, self.n_layer
        hkv = kv[a + ".attention.head_count_kv"]
        self.heads_kv = list(hkv[1]) if isinstance(hkv, tuple) else [hkv] * self.n_layer
        self.L = kv[a + ".shortconv.l_cache"]
        self.tr.rope_neox = True
        self.n_dec = kv.get(a + ".decision.block_count", 0)
        self.causal = bool(kv.get(a + ".attention.causal", True))
        self.tr.swa_kind = "standard"
        self.tr.n_swa = kv.get(a + ".attention.sliding_window", 0)
        if a == "lfm3":
            pat = kv[a + ".attention.sliding_window_pattern"]
            self.tr.swa = [bool(v) for v in (pat[1] if isinstance(pat, tuple) else [pat] * self.n_layer)]
            self.tr.base_swa = kv[a + ".rope.freq_base_swa"]
        elif self.tr.n_swa:
            self.tr.swa = [h != 0 for h in self.heads_kv]
        self.dense_lead = kv.get(a + ".leading_dense_block_count", 0) if a == "lfm2moe" else self.n_layer
        if self.n_dec or not self.causal:
            self.tr.encoder = True
            self.encoder_logits = not self.n_dec
        self.media = spec.get("media")
        self.all_media = spec.get("embd") is not None  # rows without types: media
        self.in_at = 0
        self.cache = [([], []) for _ in range(self.n_layer)]
        self.cols = [None] * self.n_layer

    def save_state(self):
        return lf.copy_state((self.cache, self.cols))

    def load_state(self, state):
        self.cache, self.cols = lf.copy_state(state)

    def opt(self, name):
        # the frequency factors turn only lfm3's full layers
        if name == "rope_freqs.weight" and (self.arch != "lfm3" or self.tr.swa[self.rope_il]):
            return None
        return self.t.get(name)

    def input(self, tok, row):
        if self.media is not None:
            if not self.media[self.in_at]:
                row = None
            self.in_at += 1
        return super().input(tok, row)

    def bcx(self, il, h):
        p = "blk.%d." % il
        y = self.mm(p + "shortconv.in_proj.weight", h)
        E = self.n_embd
        return y[:E], y[E:2 * E], y[2 * E:]

    def shortconv(self, il, h):
        p = "blk.%d." % il
        B, C, x = self.bcx(il, h)
        w = self.t[p + "shortconv.conv.weight"]  # [channels, L]
        if self.cols[il] is None:
            self.cols[il] = [np.zeros(self.n_embd) for _ in range(self.L - 1)]
        window = self.cols[il] + [B * x]
        self.cols[il] = window[1:]
        y = sum(w[:, k] * window[k] for k in range(self.L))
        return self.mm(p + "shortconv.out_proj.weight", C * y)

    def qk(self, il, h, pos):
        p = "blk.%d." % il
        hkv, d = self.heads_kv[il], self.hd
        q = self.mm(p + "attn_q.weight", h).reshape(self.n_head, d)
        k = self.mm(p + "attn_k.weight", h).reshape(hkv, d)
        v = self.mm(p + "attn_v.weight", h).reshape(hkv, d)
        q = lf.rms_norm_rows(q, self.eps) * self.t[p + "attn_q_norm.weight"]
        k = lf.rms_norm_rows(k, self.eps) * self.t[p + "attn_k_norm.weight"]
        self.rope_il = il
        return self.rope(q, pos, il), self.rope(k, pos, il), v

    def attn_tail(self, il, h, o):
        p = "blk.%d." % il
        if self.arch == "lfm3":
            g = sigmoid(self.mm(p + "attn_gate.weight", h))
            o = (o.reshape(self.n_head, self.hd) * g[:, None]).reshape(-1)
        return self.mm(p + "attn_output.weight", o)

    def ffn_l(self, il, h):
        p = "blk.%d." % il
        if il < self.dense_lead or p + "ffn_gate_inp.weight" not in self.t:
            return self.mm(p + "ffn_down.weight",
                           lf.silu(self.mm(p + "ffn_gate.weight", h)) * self.mm(p + "ffn_up.weight", h))
        probs = sigmoid(self.wx(p + "ffn_gate_inp.weight", h))
        chosen = np.argsort(-(probs + self.t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = probs[chosen] / probs[chosen].sum()
        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            g = self.wx(p + "ffn_gate_exps.weight", h, e)
            u = self.wx(p + "ffn_up_exps.weight", h, e)
            out += we * self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
        return out

    def post(self, name, y):
        return lf.rms_norm(y, self.eps) * self.t[name] if name in self.t else y

    def layer_end(self, il, x, y, h_unused=None):
        p = "blk.%d." % il
        x = x + self.post(p + "post_attention_norm.weight", y)
        f = lf.rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"]
        return self.add_cvec(il, x + self.post(p + "post_ffw_norm.weight", self.ffn_l(il, f)))

    def step(self, x, pos, deep=None):
        for il in range(self.n_layer):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"]
            if self.heads_kv[il] == 0:
                y = self.shortconv(il, h)
            else:
                q, k, v = self.qk(il, h, pos)
                y = self.attn_tail(il, h, self.attend_cached(il, q, k, v, pos, self.heads_kv[il]))
            x = self.layer_end(il, x, y)
        return x

    def attend_masked(self, il, q, K, V, vis):
        hkv = K.shape[1]
        group = self.n_head // hkv
        out = np.empty((self.n_head, V.shape[2]))
        for hh in range(self.n_head):
            s = K[:, hh // group, :] @ q[hh] / math.sqrt(q.shape[1])
            s = np.where(vis, s, -np.inf)
            s = np.exp(s - s.max())
            out[hh] = (s / s.sum()) @ V[:, hh // group, :]
        return out.reshape(-1)

    def encode(self, xs, positions):
        if self.n_dec:
            return self.decide(xs, positions)
        # lfm3 without causal attention: one call is one stream from zeros;
        # window layers stay causal, full layers see every row
        n = len(xs)
        for il in range(self.n_layer):
            p = "blk.%d." % il
            hs = [lf.rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"] for x in xs]
            if self.heads_kv[il] == 0:
                self.cols[il] = None
                ys = [self.shortconv(il, h) for h in hs]
            else:
                qkv = [self.qk(il, h, pos) for h, pos in zip(hs, positions)]
                K = np.stack([k for _, k, _ in qkv])
                V = np.stack([v for _, _, v in qkv])
                if self.kv_f16:
                    # (the worker attends over f16 keys and values)
                    K, V = lf.f16_kv(K), lf.f16_kv(V)
                ys = []
                for i in range(n):
                    d = np.array([positions[i] - positions[j] for j in range(n)])
                    vis = (d >= 0) & (d < self.tr.n_swa) if self.tr.swa[il] else np.ones(n, bool)
                    ys.append(self.attn_tail(il, hs[i], self.attend_masked(il, qkv[i][0], K, V, vis)))
            xs = [self.layer_end(il, x, y) for x, y in zip(xs, ys)]
        return xs

    def decide(self, xs, positions):
        t, n = self.t, len(xs)
        media = [bool(self.media[self.in_at - n + i]) for i in range(n)] if self.media is not None else [self.all_media] * n
        f = self.n_layer - self.n_dec
        for il in range(f):
            p = "blk.%d." % il
            hs = [lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"] for x in xs]
            if self.heads_kv[il] == 0:
                w = t[p + "shortconv.conv.weight"]
                parts = [self.bcx(il, h) for h in hs]
                bx = [B * x for B, _, x in parts]
                ys = []
                for i in range(n):
                    y = w[:, 1] * bx[i]
                    if i > 0 and positions[i] == positions[i - 1] + 1:
                        y = y + w[:, 0] * bx[i - 1]
                    if i + 1 < n and positions[i + 1] == positions[i] + 1 and not (media[i] and not media[i + 1]):
                        y = y + w[:, 2] * bx[i + 1]
                    ys.append(self.mm(p + "shortconv.out_proj.weight", parts[i][1] * y))
            else:
                qkv = [self.qk(il, h, pos) for h, pos in zip(hs, positions)]
                K = np.stack([k for _, k, _ in qkv])
                V = np.stack([v for _, _, v in qkv])
                ys = [self.mm(p + "attn_output.weight", self.attend_masked(
                    il, qkv[i][0], K, V, np.array([not (media[i] and not media[j]) for j in range(n)])))
                      for i in range(n)]
            xs = [x + y for x, y in zip(xs, ys)]
            xs = [x + self.ffn_l(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"]) for x in xs]
        xs = [lf.rms_norm(x, self.eps) * t["token_embd_norm.weight"] for x in xs]
        scores = np.zeros((n, 3))

        def ln(v, name):
            return lf.layer_norm(v, t[name + ".weight"], t[name + ".bias"], self.ln_eps)

        def lin(name, v):
            return self.mm(name + ".weight", v) + t[name + ".bias"]

        E = self.n_embd
        for qt in range(3):
            ms = [x + t["token_types.weight"][qt] for x in xs]
            for il in range(f, self.n_layer):
                p = "blk.%d." % il
                hs = [ln(m, p + "attn_norm") for m in ms]
                qkv = [lin(p + "attn_qkv", h) for h in hs]
                H = self.n_head
                Q = [r[:E].reshape(H, E // H) for r in qkv]
                K = np.stack([r[E:2 * E].reshape(H, E // H) for r in qkv])
                V = np.stack([r[2 * E:].reshape(H, E // H) for r in qkv])
                cs = [ms[i] + lin(p + "attn_output", self.attend_masked(
                    il, Q[i], K, V, np.array([media[i] == media[j] for j in range(n)]))) for i in range(n)]
                ms = [c + lin(p + "ffn_down", np.maximum(lin(p + "ffn_up", ln(c, p + "ffn_norm")), 0.0)) for c in cs]
            for i, m in enumerate(ms):
                s = gelu_erf(lin("cls", ln(m, "cls.norm")))
                scores[i, qt] = lin("cls.output", s)[0]
        return list(scores)

    def norm(self, x):
        if self.n_dec:
            return x
        w = "output_norm.weight" if self.arch == "lfm3" else "token_embd_norm.weight"
        return lf.rms_norm(x, self.eps) * self.t[w]

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, self.norm(x))


class Jamba(ssm.Hybrid):
    def __init__(self, spec):
        lf.Model.__init__(self, spec)
        kv = self.kv
        a = "jamba"
        self.two = False
        self.n_layer = kv[a + ".block_count"]
        self.start, self.end = 0, self.n_layer
        self.d_state = kv[a + ".ssm.state_size"]
        self.d_inner = kv[a + ".ssm.inner_size"]
        self.dt_rank = kv[a + ".ssm.time_step_rank"]
        self.n_group = 0
        self.dt_b_c_rms = False
        hkv = kv[a + ".attention.head_count_kv"]
        self.heads_kv = list(hkv[1]) if isinstance(hkv, tuple) else [hkv] * self.n_layer
        self.cache = [([], []) for _ in range(self.n_layer)]
        self.ssm = [None] * self.n_layer

    def step(self, x, pos, deep=None):
        t = self.t
        for il in range(self.n_layer):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
            hkv, d = self.heads_kv[il], self.hd
            if hkv:
                q = self.mm(p + "attn_q.weight", h).reshape(self.n_head, d)
                k = self.mm(p + "attn_k.weight", h).reshape(hkv, d)
                v = self.mm(p + "attn_v.weight", h).reshape(hkv, d)
                y = self.mm(p + "attn_output.weight", self.attend_cached(il, q, k, v, pos, hkv))
            else:
                y = self.mamba1(il, h)
            x = x + y
            f = lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"]
            if p + "ffn_gate_inp.weight" in t:
                logits = self.wx(p + "ffn_gate_inp.weight", f)
                probs = np.exp(logits - logits.max())
                probs /= probs.sum()
                chosen = np.argsort(-probs, kind="stable")[: self.n_expert_used]
                out = np.zeros(self.n_embd)
                for e in chosen:
                    g = self.wx(p + "ffn_gate_exps.weight", f, e)
                    u = self.wx(p + "ffn_up_exps.weight", f, e)
                    out += probs[e] * self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
            else:
                out = self.mm(p + "ffn_down.weight",
                              lf.silu(self.mm(p + "ffn_gate.weight", f)) * self.mm(p + "ffn_up.weight", f))
            x = self.add_cvec(il, x + out)
        return x

    def norm(self, x):
        return lf.rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, self.norm(x))


def make(spec):
    arch = lf.architecture(spec["model"])
    return Jamba(spec) if arch == "jamba" else Lfm(spec)
