"""Talkie and tiny-voca for lm_forward.py, in float64 like the other rows.

talkie, token by token: e = the RMS-normed (weightless) token row; per
layer h = the weightless RMS norm of x; Q, K, V from h; Q and K turn NEOX
halves, then each Q head is RMS-normed and scaled by its gain
("attn_q_norm", one value a head) and each K head RMS-normed without one;
a = "attn_output" o; f_in = a + x; f = down(silu(gate n) up n) of the
weightless norm n of f_in; x = f + f_in + e "layer_output_scale". The
logits are "output" times the weightless norm of x, times "logit_scale".

tiny-voca, each call one batch (positions from 0, nothing kept, every
token sees every token of its call: the context runs such a model through
its encoder pass): layer norms with biases; Q and K turn adjacent pairs;
a = "attn_output" o + its bias joins x; n = the "ffn_norm" layer norm of
x; the depthwise convolution takes, for token i and tap j of 7, the row n
of the call's token at position pos(i) + j - 3 (zeros where the call has
none), weighed per channel by "ssm_conv1d", plus its bias; then
down(gelu_erf(up c + b) ) + b joins x. The head is the token table over
the "output_norm" layer norm of the rows.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("talkie", "tiny-voca")


def gelu_erf(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


class Talkie(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        self.tr.rope_neox = True
        self.logit_scale = self.kv["talkie.logit_scale"]
        self.e = None

    def plain(self, x):
        return lf.rms_norm(x, self.eps)

    def input(self, tok, row):
        return self.plain(super().input(tok, row))

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        gain = self.t[p + "attn_q_norm.weight"].reshape(-1)[:, None]
        q = lf.rms_norm_rows(q, self.eps) * gain
        k = lf.rms_norm_rows(k, self.eps)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        return q, k, v

    def attn_out(self, il, o):
        return self.mm("blk.%d.attn_output.weight" % il, o)

    def step(self, x, pos, deep=None):
        e = x

        def layer(il, x):
            p = "blk.%d." % il
            f_in = self.attention(il, self.plain(x), pos) + x
            n = self.plain(f_in)
            f = self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", n)) * self.mm(p + "ffn_up.weight", n))
            return self.add_cvec(il, f + f_in + e * self.t[p + "layer_output_scale.weight"].reshape(-1)[0])

        return lf.layers(self, range(self.start, self.end), x, layer)

    def norm(self, x):
        return self.plain(x)

    def head(self, x):
        return self.mm("output.weight", self.plain(x)) * self.logit_scale


class TinyVoca(lf.Model):
    encoder_logits = True

    def __init__(self, spec):
        super().__init__(spec)
        self.tr.encoder = True
        self.tr.rope_neox = False

    def ln(self, name, x):
        return lf.layer_norm(x, self.t[name + ".weight"], self.t[name + ".bias"], self.ln_eps)

    def encode(self, xs, positions):
        group = self.n_head // self.n_head_kv
        T = len(xs)
        at = {p: i for i, p in enumerate(positions)}
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            qs, ks, vs = [], [], []
            for x, pos in zip(xs, positions):
                h = self.ln(p + "attn_norm", x)
                q = self.mm(p + "attn_q.weight", h).reshape(self.n_head, self.hd)
                k = self.mm(p + "attn_k.weight", h).reshape(self.n_head_kv, self.hd)
                v = self.mm(p + "attn_v.weight", h).reshape(self.n_head_kv, self.hd)
                q, k = self.rope(q, pos, il), self.rope(k, pos, il)
                if self.kv_f16:
                    k, v = lf.f16(k), lf.f16(v)
                qs.append(q)
                ks.append(k)
                vs.append(v)
            K, V = np.stack(ks), np.stack(vs)
            mid = []
            for x, q in zip(xs, qs):
                o = np.empty((self.n_head, self.hd))
                for hh in range(self.n_head):
                    s = K[:, hh // group, :] @ q[hh] / math.sqrt(self.hd)
                    e = np.exp(s - s.max())
                    o[hh] = (e / e.sum()) @ V[:, hh // group, :]
                mid.append(x + self.mm(p + "attn_output.weight", o.reshape(-1)) + self.t[p + "attn_output.bias"])
            ns = [self.ln(p + "ffn_norm", x) for x in mid]
            w = self.t[p + "ssm_conv1d.weight"]  # [channels, taps]
            taps = w.shape[1]
            first = -((taps - 1) // 2)
            out = []
            for i in range(T):
                c = np.array(self.t[p + "ssm_conv1d.bias"], dtype=np.float64)
                for j in range(taps):
                    r = at.get(positions[i] + first + j)
                    if r is not None:
                        c = c + w[:, j] * ns[r]
                u = self.mm(p + "ffn_up.weight", c) + self.t[p + "ffn_up.bias"]
                f = self.mm(p + "ffn_down.weight", gelu_erf(u)) + self.t[p + "ffn_down.bias"]
                out.append(mid[i] + f)
            xs = out
        return xs

    def norm(self, x):
        return self.ln("output_norm", x)

    def head(self, x):
        return self.mm("token_embd.weight", self.norm(x))


def make(spec):
    a = lf.architecture(spec["model"])
    return Talkie(spec) if a == "talkie" else TinyVoca(spec)
