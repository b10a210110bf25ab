"""GLM-5-next for lm_forward.py: four hyper-connection streams (DeepSeek-V4's
mixes and Sinkhorn steps, lm_forward_dsv4.py) over KDA and DSA layers, token
by token in float64.

A layer whose key/value head count is 0 is a KDA layer: q, k and v each run
through a short causal convolution over their own carried columns and a
SiLU; q and k are divided by sqrt(sum of squares + 1e-6); each head's state
matrix decays per key channel by exp(g), with g = lower bound x sigmoid(-f
a_h) when the file gives a lower bound and softplus(f) a_h otherwise, f
being ssm_f_b (ssm_f_a x) + dt; the delta rule writes with beta = sigmoid(.)
and the read S q / sqrt(K) is RMS normed per head and gated by sigmoid of
ssm_g_b (ssm_g_a x).

A DSA layer attends, without rotation, over the latent rows of the cells an
indexer picks, written here from the history: each position keeps its
indexer key (a layer norm) and gate; every complete group of kpool
positions pools its keys channel by channel with the soft-max of gate +
ape; a token at p sees the (p + 1) // kpool pools complete so far, scores
each by the sum over index heads of w_h max(0, q_h . key), keeps the
top_k / kpool best and attends their cells plus, with the tail on, the
cells after the last complete pool up to itself. A shared indexer layer
takes the cells of the last full one. The streams are averaged before the
final norm.
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_dsv4 as dsv4
import lm_forward_hy as hy
import lm_forward_moe as lm

ARCHS = ("glm5-next",)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def arr(v, n):
    v = dsv4.arr(v) if v is not None else [0.0]
    return v * n if len(v) == 1 else v


class Glm5Next(lm.Decoder):
    # the streams of DeepSeek-V4 (which reads them as Hunyuan V4 does)
    reduce = hy.HyV4.reduce
    mixes = hy.HyV4.mixes
    pre = dsv4.DeepSeek4.pre
    mix_weights = dsv4.DeepSeek4.mix_weights
    pre_floor = dsv4.DeepSeek4.pre_floor
    softmax_floor = dsv4.DeepSeek4.softmax_floor
    comb_clamp = dsv4.DeepSeek4.comb_clamp
    post = staticmethod(dsv4.DeepSeek4.post)
    swiglu = dsv4.DeepSeek4.swiglu

    def __init__(self, spec):
        super().__init__(spec)
        a, kv = self.arch, self.kv
        n_all = self.n_layer + self.n_nextn
        self.hc = kv[a + ".hyper_connection.count"]
        self.hc_eps = kv[a + ".hyper_connection.epsilon"]
        self.t_s = kv[a + ".hyper_connection.sinkhorn_iterations"]
        heads_kv = kv[a + ".attention.head_count_kv"]
        heads_kv = list(heads_kv[1]) if isinstance(heads_kv, tuple) else [heads_kv] * n_all
        self.kda = [heads_kv[il] == 0 for il in range(n_all)]
        self.K = kv[a + ".kda.head_dim"]
        self.lower = kv.get(a + ".kda.gate_lower_bound")
        self.ln_eps = kv.get(a + ".attention.layer_norm_epsilon", 0.0)
        self.dk = kv[a + ".attention.key_length_mla"]
        self.lkv = kv[a + ".attention.kv_lora_rank"]
        self.top_k = kv[a + ".attention.indexer.top_k"]
        self.P = kv[a + ".attention.indexer.kpool"]
        self.tail = bool(kv.get(a + ".attention.indexer.kpool_select_tail", False))
        types = kv.get(a + ".attention.indexer.types")
        self.full = [1] * self.n_layer if types is None else arr(types, self.n_layer)
        self.clamp = arr(kv.get(a + ".swiglu_clamp_exp"), n_all)
        sh = kv.get(a + ".swiglu_clamp_shexp")
        self.clamp_sh = arr(sh, n_all) if sh is not None else self.clamp
        self.rec = [None] * n_all
        self.lat = [[] for _ in range(n_all)]   # latent row of every position
        self.idx = [[] for _ in range(n_all)]   # (key, gate) of every position
        self.pools = [[] for _ in range(n_all)]
        self.sel = None

    def save_state(self):
        return lf.copy_state((self.rec, self.lat, self.idx, self.pools))

    def load_state(self, state):
        self.rec, self.lat, self.idx, self.pools = lf.copy_state(state)

    # -- KDA --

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
        q = q / np.sqrt((q * q).sum(axis=1, keepdims=True) + 1e-6)
        k = k / np.sqrt((k * k).sum(axis=1, keepdims=True) + 1e-6)
        f = (self.mm(p + "ssm_f_b.weight", self.mm(p + "ssm_f_a.weight", x)) + t[p + "ssm_dt.bias"]).reshape(H, K)
        a = t[p + "ssm_a"].reshape(H)[:, None]
        if self.lower is None or math.isnan(self.lower) or self.lower == -math.inf:
            g = np.logaddexp(0.0, f) * a
        else:
            g = self.lower * sigmoid(-(f * a))
        self.gates.append(g)
        beta = sigmoid(self.mm(p + "ssm_beta.weight", x))
        og = sigmoid(self.mm(p + "ssm_g_b.weight", self.mm(p + "ssm_g_a.weight", x))).reshape(H, K)
        o = np.empty((H, K))
        for h in range(H):
            S[h] *= np.exp(g[h])[None, :]
            d = beta[h] * (v[h] - S[h] @ k[h])
            S[h] += np.outer(d, k[h])
            o[h] = lf.rms_norm((S[h] @ q[h]) / math.sqrt(K), self.eps) * t[p + "ssm_norm.weight"] * og[h]
        return self.mm(p + "attn_output.weight", o.reshape(-1))

    # -- pooled-key selection and DSA --

    def select(self, il, x, qr, pos):
        p = "blk.%d." % il
        t = self.t
        P = self.P
        iq = self.mm(p + "indexer.attn_q_b.weight", qr)
        ik = self.mm(p + "indexer.attn_k.weight", x)
        ik = (ik - ik.mean()) / np.sqrt(((ik - ik.mean()) ** 2).mean() + self.ln_eps)
        ik = ik * t[p + "indexer.k_norm.weight"] + t[p + "indexer.k_norm.bias"]
        ig = self.mm(p + "indexer_compressor_gate.weight", x)
        if self.kv_f16:
            # the indexer cache keeps the cache's type
            ik, ig = lf.f16(ik), lf.f16(ig)
        self.idx[il].append((ik, ig))
        dI = ik.shape[0]
        iq = iq.reshape(-1, dI)
        if (pos + 1) % P == 0:
            keys = np.stack([e[0] for e in self.idx[il][pos + 1 - P: pos + 1]])   # [P, dI]
            gates = np.stack([e[1] for e in self.idx[il][pos + 1 - P: pos + 1]])
            gates = gates + t[p + "indexer_compressor_ape.weight"]  # [P, dI]: member m's row
            wts = np.exp(gates - gates.max(axis=0, keepdims=True))
            wts /= wts.sum(axis=0, keepdims=True)
            pk = (wts * keys).sum(axis=0)
            self.pools[il].append(lf.f16(pk) if self.kv_f16 else pk)
        w = self.mm(p + "indexer.proj.weight", x) / math.sqrt(dI * iq.shape[0])
        n_vis = (pos + 1) // P
        scores = [float(sum(w[h] * max(0.0, iq[h] @ self.pools[il][j]) for h in range(iq.shape[0])))
                  for j in range(n_vis)]
        top = sorted(range(n_vis), key=lambda j: -scores[j])[: self.top_k // P]
        cells = [j * P + m for j in top for m in range(P)]
        if self.tail:
            cells += list(range(n_vis * P, pos + 1))
        return cells

    def dsa_layer(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        H, dk = self.n_head, self.dk
        qr = lf.rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * t[p + "attn_q_a_norm.weight"]
        q = self.mm(p + "attn_q_b.weight", qr).reshape(H, dk)
        c = lf.rms_norm(self.mm(p + "attn_kv_a_mqa.weight", x), self.eps) * t[p + "attn_kv_a_norm.weight"]
        self.lat[il].append(lf.f16(c) if self.kv_f16 else c)
        if il >= self.n_layer or self.full[il]:
            self.sel = self.select(il, x, qr, pos)
        C = np.stack([self.lat[il][j] for j in self.sel])
        out = []
        for h in range(H):
            q_abs = self.wx(p + "attn_k_b.weight", q[h], h)  # [lkv]
            s = (C @ q_abs) / math.sqrt(dk)
            s = np.exp(s - s.max())
            s /= s.sum()
            out.append(self.wx(p + "attn_v_b.weight", s @ C, h))
        return self.mm(p + "attn_output.weight", np.concatenate(out))

    # -- feed-forward --

    def ffn_glm5(self, il, h):
        p = "blk.%d." % il
        t = self.t
        if p + "ffn_gate_inp.weight" not in t:
            g, u = self.mm(p + "ffn_gate.weight", h), self.mm(p + "ffn_up.weight", h)
            return self.mm(p + "ffn_down.weight", self.swiglu(g, u, self.clamp_sh[il]))
        probs = sigmoid(self.wx(p + "ffn_gate_inp.weight", h))
        chosen = np.argsort(-(probs + t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        if self.w_norm:
            w = w / max(w.sum(), 6.103515625e-5)
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            gt = self.wx(p + "ffn_gate_exps.weight", h, e)
            up = self.wx(p + "ffn_up_exps.weight", h, e)
            out += we * self.wx(p + "ffn_down_exps.weight", self.swiglu(gt, up, self.clamp[il]), e)
        if p + "ffn_gate_shexp.weight" in t:
            gs, us = self.mm(p + "ffn_gate_shexp.weight", h), self.mm(p + "ffn_up_shexp.weight", h)
            out = out + self.mm(p + "ffn_down_shexp.weight", self.swiglu(gs, us, self.clamp_sh[il]))
        return out

    # -- layers and the stage --

    def mix(self, il, x, pos):
        return self.kda_layer(il, x) if self.kda[il] else self.dsa_layer(il, x, pos)

    def layer_glm5(self, il, S, pos):
        p = "blk.%d." % il
        t = self.t
        a, gates = self.pre(S, p + "hc_attn")
        S = self.post(S, self.mix(il, lf.rms_norm(a, self.eps) * t[p + "attn_norm.weight"], pos), gates)
        f, gates = self.pre(S, p + "hc_ffn")
        return self.post(S, self.ffn_glm5(il, lf.rms_norm(f, self.eps) * t[p + "ffn_norm.weight"]), gates)

    def step(self, x, pos, deep=None):
        E, hc = self.n_embd, self.hc
        S = np.tile(x, (hc, 1)) if x.shape[0] == E else x.reshape(hc, E)
        for il in range(self.start, self.end):
            S = self.layer_glm5(il, S, pos)
        return S.reshape(-1)

    def norm(self, x):
        S = x.reshape(self.hc, self.n_embd)
        return lf.rms_norm(self.reduce(S, [1.0 / self.hc] * self.hc), self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        return self.mm("output.weight", self.norm(x))

    def mtp_step(self, tok, pos, h):
        il = self.n_layer + self.mtp_offset
        p = "blk.%d." % il
        t = self.t
        table = t.get(p + "nextn.embed_tokens.weight", t["token_embd.weight"])
        e = lf.rms_norm(table[tok], self.eps) * t[p + "nextn.enorm.weight"]
        hn = lf.rms_norm(np.asarray(h, dtype=np.float64), self.eps) * t[p + "nextn.hnorm.weight"]
        x = self.mm(p + "nextn.eh_proj.weight", np.concatenate([e, hn]))
        r = x + self.dsa_layer(il, lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"], pos)
        z = r + self.ffn_glm5(il, lf.rms_norm(r, self.eps) * t[p + "ffn_norm.weight"])
        zn = lf.rms_norm(z, self.eps) * t.get(p + "nextn.shared_head_norm.weight", t["output_norm.weight"])
        head = p + "nextn.shared_head_head.weight" if p + "nextn.shared_head_head.weight" in t else "output.weight"
        return self.mm(head, zn), zn


def make(spec):
    m = Glm5Next(spec)
    m.mtp_offset = spec.get("mtp_offset", 0)
    m.gates = []
    return m
