"""The models that run stored layers more than once, for lm_forward.py:
hrm_text and kokoro, in float64. Each walks its execution positions (the
layers in the order the graph runs them) and maps every position to the
stored block whose weights it reads; the keys and values of a position
are its own.

hrm_text: block_count counts cache slots, L x H x (C + 1) for L layers per
stack, H high-level and C low-level cycles. Per token h starts as the
token row and l as "hrm.z_l_init"; each cycle runs the low-level stack
(blocks 0 .. L-1) C times on h + l into l, then the high-level stack
(blocks L .. 2L-1) once on h + l into h. Application g (g = cycle x (C + 1)
+ step) owns slots g L .. g L + L - 1. A stack layer: n = rms(x) (no
weight); the gate sigmoid("attn_gate" n) times the attention of NEOX-turned
Q and K (turned as the layer's place d within its stack) over the slot's
keys; "attn_output" of that added to x; a SiLU-gated block on rms(m) added
to m. Each application ends in rms(x). The head is "output" (or the token
table) on the final h, which is also the normed row.

kokoro: no memory; each call one batch, positions from 0, every row
attending to every row of its call (a model without memory is run as an
encoder). The first E values of the token
row (E = the position table's width) plus the position row are layer-
normed ("token_embd_norm") and projected up ("token_embd_proj", biased);
then block 0 runs block_count passes: biased Q, K, V unturned, attention
at 1/sqrt(head size) over the call, the biased output projection, a layer
norm of its sum with x ("attn_output_norm"), an ungated GELU block with
biases, a layer norm of its sum ("layer_output_norm"). The head is the
token table, on every value of the final rows.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("hrm_text", "kokoro")


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class Hrm(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, self.kv["general.architecture"]
        self.L = kv[a + ".hrm.layers_per_stack"]
        self.H = kv[a + ".hrm.h_cycles"]
        self.C = kv[a + ".hrm.l_cycles"]
        self.tr.rope_neox = True
        self.tr.scale_all_rows = kv.get(a + ".embedding_scale", 0.0)
        # the stored block behind every cache slot
        self.block = {}
        for i in range(self.H):
            for s in range(self.C + 1):
                for k in range(self.L):
                    slot = self.L * (i * (self.C + 1) + s) + k
                    self.block[slot] = k if s < self.C else self.L + k

    def stack(self, x, pos, il0):
        for d in range(self.L):
            il = il0 + d
            p = "blk.%d." % self.block[il]
            n = lf.rms_norm(x, self.eps)
            gate = sigmoid(self.mm(p + "attn_gate.weight", n))
            q = self.mm(p + "attn_q.weight", n).reshape(self.n_head, self.hd)
            k = self.mm(p + "attn_k.weight", n).reshape(self.n_head_kv, self.hd)
            v = self.mm(p + "attn_v.weight", n).reshape(self.n_head_kv, self.hd)
            q, k = self.rope(q, pos, d), self.rope(k, pos, d)
            if self.kv_f16:
                k, v = lf.f16_kv(k), lf.f16_kv(v)
            ks, vs = self.cache[il]
            ks.append((pos, k))
            vs.append(v)
            o = self.attend(il, q, pos, np.stack([kk for _, kk in ks]), np.stack(vs), [pp for pp, _ in ks])
            m = x + self.mm(p + "attn_output.weight", o * gate)
            f = lf.rms_norm(m, self.eps)
            f = self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", f)) * self.mm(p + "ffn_up.weight", f))
            x = self.add_cvec(il, m + f)
        return lf.rms_norm(x, self.eps)

    def step(self, x, pos, deep=None):
        h, low = x, self.t["hrm.z_l_init"]
        for i in range(self.H):
            for j in range(self.C):
                low = self.stack(h + low, pos, self.L * (i * (self.C + 1) + j))
            h = self.stack(h + low, pos, self.L * (i * (self.C + 1) + self.C))
        return h

    def norm(self, x):
        return x  # the last stack's norm

    def head(self, x):
        return self.mm("output.weight" if "output.weight" in self.t else "token_embd.weight", x)


class Kokoro(lf.Model):
    encoder_logits = True

    def __init__(self, spec):
        super().__init__(spec)
        self.tr.encoder = True

    def lin(self, name, x):
        return self.mm(name + ".weight", x) + self.t[name + ".bias"]

    def ln(self, name, x):
        return lf.layer_norm(x, self.t[name + ".weight"], self.t[name + ".bias"], self.ln_eps)

    def encode(self, xs, positions):
        P = self.t["position_embd.weight"]
        E = P.shape[1]
        xs = [self.lin("token_embd_proj", self.ln("token_embd_norm", x[:E] + P[pos])) for x, pos in zip(xs, positions)]
        group = self.n_head // self.n_head_kv
        p = "blk.0."
        for _ in range(self.n_layer):
            q = [self.lin(p + "attn_q", x).reshape(self.n_head, self.hd) for x in xs]
            K = np.stack([self.lin(p + "attn_k", x).reshape(self.n_head_kv, self.hd) for x in xs])
            V = np.stack([self.lin(p + "attn_v", x).reshape(self.n_head_kv, self.hd) for x in xs])
            out = []
            for i, x in enumerate(xs):
                o = np.empty((self.n_head, self.hd))
                for h in range(self.n_head):
                    s = K[:, h // group, :] @ q[i][h] / math.sqrt(self.hd)
                    e = np.exp(s - s.max())
                    o[h] = (e / e.sum()) @ V[:, h // group, :]
                hh = self.ln(p + "attn_output_norm", self.lin(p + "attn_output", o.reshape(-1)) + x)
                f = self.lin(p + "ffn_down", lf.gelu(self.lin(p + "ffn_up", hh)))
                out.append(self.ln(p + "layer_output_norm", f + hh))
            xs = out
        return xs

    def norm(self, x):
        return x  # the last pass's layer norm

    def head(self, x):
        return self.mm("token_embd.weight", x)


def make(spec):
    a = lf.load(spec["model"])[0]["general.architecture"]
    return Hrm(spec) if a == "hrm_text" else Kokoro(spec)
