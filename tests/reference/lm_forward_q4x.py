"""Qwen4exp for lm_forward.py: n_hc hyper-connection streams over a hybrid
stack of gated delta-net blocks (lm_forward's, with the output gate's
sigmoid in place of silu) and gated attention blocks (lm_forward's), the
per-layer embedding (PLE) of one delta-net block and latent experts.

Everything is evaluated token by token in float64 like the other rows.

Streams: a token's row is n_hc copies of its embedding. Before a block the
streams are RMS-normed (each of n_embd values) times the mix's norm, a
low-rank gate g = up . silu(down . h / n_hc) weighs them and their mean is
the block input; the block output y joins stream j as x_j + y 2
sigmoid(inject_j . h / n_hc) (the fused down_inject's first R rows are
down, its last n_hc inject). The head mixes the streams the same way
without inject and projects the mean.

Attention: the kit's selection budget (top_k 64 in pools of 8) keeps 8
pools and 7 tail cells, more cells than the calls ever hold, so every
attention block attends densely; the reference refuses a longer sequence.

PLE: the token and its N - 1 predecessors (an unknown or end-of-sequence
predecessor, and everything older, read as the end-of-sequence token; the
token itself stays) hash per order n = 2..N to h_n = XOR of w_m x mult_m
(64-bit wrapping), one table row per head at h_n mod size + offset, taken
from the file's table times its scale. key = ple_key . e as n_hc streams,
value = ple_value . e; the gate of stream j is sigmoid(sign(s) sqrt(max(|s|,
1e-6))) with s the dot of the normed key and normed stream over
sqrt(n_embd); gv = value x gate, c = RMS(gv) x norm_conv, and a causal
depthwise convolution of c with dilation N and K_p taps (tap i meets the
token N (K_p - 1 - i) positions back) gives conv; the streams gain gv +
silu(conv).

Latent experts: the router's soft-max picks the top k experts, their
probabilities normalised by their sum (at least 2^-14); the input projects
to G group latents of L values (times the latent input scale); an expert
of group g runs its SwiGLU on latent g and its result returns through the
group's up matrix; plus the shared expert gated by sigmoid(gate . x).
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("qwen4exp",)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def rms_rows(x, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)


class Qwen4exp(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, "qwen4exp."
        self.hc = kv[a + "hyper_connection.count"]
        self.rank = kv[a + "hyper_connection.low_rank"]
        self.top_k = kv[a + "attention.indexer.top_k"]
        self.groups = kv.get(a + "expert_latent_groups", 0)
        vals = lambda key: list(kv[key][1]) if isinstance(kv[key], tuple) else [kv[key]]  # noqa: E731
        self.ple_layers = vals(a + "ple.layers") if a + "ple.layers" in kv else []
        if self.ple_layers:
            self.N = kv[a + "ple.ngram_size"]
            self.per = kv[a + "ple.heads_per_ngram"]
            self.K = kv[a + "ple.conv_kernel"]
            self.eos = kv[a + "ple.eos_token_id"]
            img = kv.get(a + "ple.image_token_id", 0)
            self.img = img if img else self.eos
            self.mult = vals(a + "ple.layer_multipliers")
            self.offsets = vals(a + "ple.head_offsets")
            self.sizes = vals(a + "ple.head_vocab_sizes")
            table = self.t["per_layer_token_embd.weight"]
            sc = self.opt("per_layer_token_embd.scale")
            self.table = table * (float(sc.reshape(-1)[0]) if sc is not None else 1.0)
        self.history = []  # the tokens of the sequence so far
        self.ple_cols = {il: [] for il in self.ple_layers}
        self.cur = None

    def save_state(self):
        return (lf.copy_cache(self.cache),) + lf.copy_state((self.rec, self.history, self.ple_cols))

    def load_state(self, state):
        self.cache = lf.copy_cache(state[0])
        self.rec, self.history, self.ple_cols = lf.copy_state(state[1:])

    layer_state = (True, True, False, True)  # (the tokens so far are the step's)

    def input(self, tok, row):
        self.cur = tok
        return super().input(tok, row)

    # -- streams --

    def mix(self, X, prefix, inject=True):
        n = self.n_embd
        h = rms_rows(X, self.eps) * self.t[prefix + "_norm.weight"].reshape(self.hc, n)
        hf = h.reshape(-1)
        inj = None
        if prefix + "_down_inject.weight" in self.t:
            t = self.wx(prefix + "_down_inject.weight", hf) / self.hc
            d, inj = t[: self.rank], t[self.rank:]
        else:
            d = self.wx(prefix + "_down.weight", hf) / self.hc
            if inject and prefix + "_inject.weight" in self.t:
                inj = self.wx(prefix + "_inject.weight", hf) / self.hc
        g = self.wx(prefix + "_up.weight", lf.silu(d)).reshape(self.hc, n)
        return (h * sigmoid(g)).sum(axis=0) / self.hc, inj

    def combine(self, X, y, inj):
        post = 2.0 * sigmoid(inj) if inj is not None else np.ones(self.hc)
        return X + post[:, None] * y[None, :]

    # -- the PLE --

    def ple_rows(self):
        w = [self.cur]
        ended = False
        for k in range(1, self.N):
            t = self.history[-k] if k <= len(self.history) else -1
            ended = ended or t < 0 or t == self.eos
            w.append(self.eos if ended else t)
        rows = []
        mask = (1 << 64) - 1
        for n in range(2, self.N + 1):
            h = 0
            for m in range(n):
                h ^= (w[m] * self.mult[m]) & mask
            for j in range(self.per):
                k = (n - 2) * self.per + j
                rows.append(h % self.sizes[k] + self.offsets[k])
        return np.concatenate([self.table[r] for r in rows])

    def ple(self, il, X):
        p, n = "blk.%d." % il, self.n_embd
        e = self.ple_rows()
        key = self.wx(p + "ple_key.weight", e).reshape(self.hc, n)
        value = self.wx(p + "ple_value.weight", e)
        kn = rms_rows(key, self.eps) * self.t[p + "ple_norm_key.weight"].reshape(self.hc, n)
        qn = rms_rows(X, self.eps) * self.t[p + "ple_norm_query.weight"].reshape(self.hc, n)
        s = (kn * qn).sum(axis=1) / math.sqrt(n)
        gate = sigmoid(np.sign(s) * np.sqrt(np.maximum(np.abs(s), 1e-6)))
        gv = value[None, :] * gate[:, None]
        c = (rms_rows(gv, self.eps) * self.t[p + "ple_norm_conv.weight"].reshape(self.hc, n)).reshape(-1)
        w = self.t[p + "ple_conv1d.weight"]  # [channels, K]
        cols = self.ple_cols[il]
        span = self.N * (self.K - 1)
        past = [np.zeros_like(c)] * max(0, span - len(cols)) + cols[-span:] if span else []
        window = past + [c]  # oldest first, the token last
        out = sum(w[:, i] * window[i * self.N] for i in range(self.K))
        self.ple_cols[il] = (cols + [c])[-span:] if span else []
        return X + gv + lf.silu(out).reshape(self.hc, n)

    # -- experts --

    def ffn(self, il, x):
        p = "blk.%d." % il
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        chosen = np.argsort(-probs, kind="stable")[: self.n_expert_used]
        w = probs[chosen] / max(probs[chosen].sum(), 2.0 ** -14)
        upn = p + "ffn_latent_up.weight"
        L = self.t[upn].shape[-1]
        up = self.t[upn].reshape(-1, self.n_embd, L)  # [G, n_embd, L] (a single group's file drops G)
        lat = self.wx(p + "ffn_latent_down.weight", x).reshape(-1, L)
        sc = self.opt(p + "ffn_latent_in_scale.weight")
        if sc is not None:
            lat = lat * sc
        group = self.t[p + "ffn_latent_group.weight"]
        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            r = lat[group[e]]
            g = self.wx(p + "ffn_gate_exps.weight", r, e)
            u = self.wx(p + "ffn_up_exps.weight", r, e)
            d = self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
            out += we * (up[group[e]] @ (lf.quantize_q8_0(d) if upn in self.q8 else d))
        gl = self.wx(p + "ffn_gate_inp_shexp.weight", x)
        sh = self.wx(p + "ffn_down_shexp.weight",
                     lf.silu(self.wx(p + "ffn_gate_shexp.weight", x)) * self.wx(p + "ffn_up_shexp.weight", x))
        return out + sh * sigmoid(gl)

    # -- the pass --

    def step(self, x, pos, deep=None):
        if isinstance(pos, (list, tuple)):
            t_pos = pos[0]
        else:
            t_pos = pos
        # a longer sequence than the budget keeps would select
        assert t_pos < self.top_k, "the reference attends densely: keep the calls within the budget"
        X = np.tile(x, (self.hc, 1)) if x.shape[0] == self.n_embd else x.reshape(self.hc, self.n_embd)
        def layer(il, X):
            p = "blk.%d." % il
            if il in self.ple_layers:
                X = self.ple(il, X)
            m, inj = self.mix(X, p + "hc_attn")
            a = self.delta_net(il, m) if self.tr.recurrent[il] else self.gated_attention(il, m, pos)
            X = self.combine(X, a, inj)
            m2, inj2 = self.mix(X, p + "hc_ffn")
            return self.combine(X, self.ffn(il, m2), inj2)
        X = lf.layers(self, range(self.start, self.end), X, layer)
        self.history.append(self.cur)
        return X.reshape(-1)

    def mtp_step(self, tok, pos, h):
        # The NextN block after the streams h of the position before: each
        # stream, normed, joined with the normed token embedding through
        # eh_proj, then one attention block over the block's own cache and
        # the expert block on streams, and the block's own head mix. Returns
        # the logits and the block's streams, the next step's h.
        il = self.n_layer - self.n_nextn
        p, n, t = "blk.%d." % il, self.n_embd, self.t
        H = np.asarray(h, dtype=np.float64).reshape(self.hc, n)
        hn = rms_rows(H, self.eps) * t[p + "nextn.hnorm.weight"].reshape(self.hc, n)
        en = lf.rms_norm(t["token_embd.weight"][tok], self.eps) * t[p + "nextn.enorm.weight"]
        X = np.stack([self.wx(p + "nextn.eh_proj.weight", np.concatenate([en, hn[j]])) for j in range(self.hc)])
        m, inj = self.mix(X, p + "hc_attn")
        X = self.combine(X, self.gated_attention(il, m, pos), inj)
        m2, inj2 = self.mix(X, p + "hc_ffn")
        X = self.combine(X, self.ffn(il, m2), inj2)
        r = self.mix(X, p + "nextn.hc_head", inject=False)[0]
        return self.wx("output.weight", r), X.reshape(-1)

    def norm(self, x):
        return self.mix(x.reshape(self.hc, self.n_embd), "output_hc", inject=False)[0]

    def head(self, x):
        return self.wx("output.weight", self.norm(x))


def make(spec):
    return Qwen4exp(spec)
