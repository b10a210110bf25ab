"""The WavTokenizer decoder for lm_forward.py, written from its
description, in float64 (the ConvNeXt GELU through the runtime's f16
table, as lm_forward.py rounds it). Each call is one batch of codes whose
rows ("head": "norm" or false) are the decoder's output rows, one of
"embedding_length" values per code.

Rows are time-major [T, channels]. A convolution of width k is a cross-
correlation over time padded with k // 2 zeros on each side (the length
kept), its input rounded to f16 as the tensor library's unfolding of the
input stores it; a group norm normalises each of "attention.group_norm_groups" equal
channel groups over all steps and its channels; layer norms normalise each
step's channels. The PosNet's slots 0, 1, 3, 4 add h = conv2(swish(gn2(
conv1(swish(gn1(x)))))) to x, slot 2 adds the one-head attention of every
step over every step (scores q k / sqrt(P), the projections width-1
convolutions, then "attn_output"), slot 5 is a group norm. Then the
"token_embd_norm" layer norm, the ConvNeXt blocks x + gamma pw2(gelu(pw1(
ln(dw(x))))), the "output_norm" layer norm and the projection.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lm_forward as lf  # noqa: E402


class WavTokenizer:
    def __init__(self, path):
        self.kv, self.t, _ = lf.load(path)
        a = "wavtokenizer-dec."
        self.ln_eps = self.kv[a + "attention.layer_norm_epsilon"]
        self.gn_eps = self.kv[a + "attention.group_norm_epsilon"]
        self.groups = self.kv[a + "attention.group_norm_groups"]
        self.n_posnet = self.kv[a + "posnet.block_count"]
        self.n_convnext = self.kv[a + "convnext.block_count"]

    def w(self, name):
        return lf.outer_extents(self.t[name + ".weight"], 3)  # [out, in, k]

    def b(self, name):
        return self.t[name + ".bias"].reshape(-1)

    def conv(self, name, x):
        w, x = self.w(name), lf.f16(x)
        k = w.shape[2]
        pad = np.pad(x, ((k // 2, k // 2), (0, 0)))
        T = x.shape[0]
        out = np.zeros((T, w.shape[0]))
        for j in range(k):
            out += pad[j:j + T] @ w[:, :, j].T
        return out + self.b(name)

    def dwconv(self, name, x):
        w, x = self.w(name)[:, 0, :], lf.f16(x)  # [channels, k]
        k = w.shape[1]
        pad = np.pad(x, ((k // 2, k // 2), (0, 0)))
        T = x.shape[0]
        return sum(pad[j:j + T] * w[:, j] for j in range(k)) + self.b(name)

    def gn(self, name, x):
        T, C = x.shape
        g = x.reshape(T, self.groups, C // self.groups)
        mu = g.mean(axis=(0, 2), keepdims=True)
        var = ((g - mu) ** 2).mean(axis=(0, 2), keepdims=True)
        y = ((g - mu) / np.sqrt(var + self.gn_eps)).reshape(T, C)
        return y * self.t[name + ".weight"].reshape(-1) + self.b(name)

    def ln(self, name, x):
        return np.stack([lf.layer_norm(r, self.t[name + ".weight"], self.b(name), self.ln_eps) for r in x])

    def forward(self, toks):
        swish = lambda v: v / (1.0 + np.exp(-v))  # noqa: E731
        x = np.stack([self.t["token_embd.weight"][t] for t in toks])
        x = self.conv("conv1d", x)
        for i in range(self.n_posnet):
            p = "posnet.%d." % i
            if i in (0, 1, 3, 4):
                h = self.conv(p + "conv1", swish(self.gn(p + "norm1", x)))
                x = x + self.conv(p + "conv2", swish(self.gn(p + "norm2", h)))
            elif i == 2:
                h = self.gn(p + "attn_norm", x)
                q, k, v = (self.conv(p + n, h) for n in ("attn_q", "attn_k", "attn_v"))
                s = q @ k.T / math.sqrt(q.shape[1])
                e = np.exp(s - s.max(axis=1, keepdims=True))
                x = x + self.conv(p + "attn_output", (e / e.sum(axis=1, keepdims=True)) @ v)
            else:
                x = self.gn(p + "attn_norm", x)
        x = self.ln("token_embd_norm", x)
        for i in range(self.n_convnext):
            p = "convnext.%d." % i
            h = self.ln(p + "norm", self.dwconv(p + "dw", x))
            h = lf.gelu(h @ self.t[p + "pw1.weight"].T + self.b(p + "pw1")) @ self.t[p + "pw2.weight"].T + self.b(p + "pw2")
            x = x + h * self.t[p + "gamma.weight"].reshape(-1)
        x = self.ln("output_norm", x)
        return x @ self.t["output.weight"].T + self.b("output")


ARCHS = ("wavtokenizer-dec",)


class Traits:
    encoder = True


class Model:
    """The pass's face to lm_forward.main: every call one batch."""

    def __init__(self, spec):
        self.w = WavTokenizer(spec["model"])
        self.tr = Traits()

    def input(self, tok, row):
        return tok

    def encode(self, toks, positions):
        return list(self.w.forward(toks))

    def norm(self, x):
        return x

    # nothing is kept between calls: a tie search has no state to restore
    def save_state(self):
        return ()

    def load_state(self, state):
        pass


def make(spec):
    return Model(spec)
