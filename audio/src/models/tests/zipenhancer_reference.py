#!/usr/bin/env python3
"""A numpy Zipformer layer of ZipEnhancer for the engine's tests, written
from the layer's description in float64: attention weights of four heads
from unscaled query-key scores plus a relative-position term (the positional
query dotted with the projected embedding of the offset k - i), three
feed-forward blocks with SwooshL, the non-linear attention on head 0, two
value-attention blocks, two convolution modules (a GLU, a depthwise
convolution of kernel 15 and SwooshR), a bias-corrected RMS norm with an
epsilon of 1e-8 under its square root, and the two learned bypasses.
Weights are read with the project's independent safetensors reader.

  zipenhancer_reference.py layer WEIGHTS PREFIX INPUT.f32 S B
      prints the layer output [S, B, 64] row-major
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

F8 = np.float64


def softplus(x):
    return np.logaddexp(0.0, x)


def swoosh_l(x):
    return softplus(x - 4.0) - 0.08 * x - 0.035


def swoosh_r(x):
    return softplus(x - 1.0) - 0.08 * x - 0.313261687


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def pos_row(j):
    c = np.sqrt(24.0)
    x = np.sign(j) * c * (np.log(abs(j) + c) - np.log(c))
    a = np.arctan(x / (24.0 / (2.0 * np.pi)))
    row = []
    for m in range(1, 13):
        row += [np.cos(m * a), np.sin(m * a)]
    row[23] = 1.0
    return np.array(row, dtype=F8)


class Layer:
    def __init__(self, w, prefix):
        self.w = {k[len(prefix) + 1:]: v.astype(F8) for k, v in w.items() if k.startswith(prefix + ".")}

    def lin(self, name, x):
        return x @ self.w[name + ".weight"].T + self.w[name + ".bias"]

    def attention(self, x):
        S, B, _ = x.shape
        a = self.lin("self_attn_weights.in_proj", x)
        W = self.w["self_attn_weights.linear_pos.weight"]
        emb = np.zeros((S, S, 24))
        for i in range(S):
            for k in range(S):
                emb[i, k] = pos_row(k - i)
        heads = []
        for h in range(4):
            q = a[:, :, 12 * h:12 * h + 12]
            k = a[:, :, 48 + 12 * h:60 + 12 * h]
            p = a[:, :, 96 + 4 * h:100 + 4 * h]
            scores = np.einsum("ibc,kbc->bik", q, k)
            proj = emb @ W[4 * h:4 * h + 4].T  # [S, S, 4]
            scores = scores + np.einsum("ibd,ikd->bik", p, proj)
            heads.append(softmax(scores))
        return heads

    def ff(self, name, x):
        return self.lin(name + ".out_proj", swoosh_l(self.lin(name + ".in_proj", x)))

    def nonlin(self, x, weights):
        n = self.lin("nonlin_attention.in_proj", x)
        s, v, g = n[:, :, :48], n[:, :, 48:96], n[:, :, 96:]
        t = np.tanh(s) * v
        r = np.einsum("bik,kbc->ibc", weights[0], t)
        return self.lin("nonlin_attention.out_proj", r * g)

    def self_attn(self, name, x, weights):
        v = self.lin(name + ".in_proj", x)
        o = np.concatenate([np.einsum("bik,kbc->ibc", weights[h], v[:, :, 8 * h:8 * h + 8]) for h in range(4)], axis=2)
        return self.lin(name + ".out_proj", o)

    def conv(self, name, x):
        c = self.lin(name + ".in_proj", x)
        y = c[:, :, :64] * sigmoid(c[:, :, 64:])
        S = x.shape[0]
        k = self.w[name + ".depthwise_conv.weight"][:, 0, :]
        pad = np.pad(y, ((7, 7), (0, 0), (0, 0)))
        z = np.zeros_like(y)
        for t in range(S):
            for j in range(15):
                z[t] += pad[t + j] * k[:, j]
        z = swoosh_r(z + self.w[name + ".depthwise_conv.bias"])
        return self.lin(name + ".out_proj", z)

    def forward(self, x0):
        weights = self.attention(x0)
        x = x0 + self.ff("feed_forward1", x0)
        x = x + self.nonlin(x, weights)
        x = x + self.self_attn("self_attn1", x, weights)
        x = x + self.conv("conv_module1", x)
        x = x + self.ff("feed_forward2", x)
        x = x0 + (x - x0) * self.w["bypass_mid.bypass_scale"]
        x = x + self.self_attn("self_attn2", x, weights)
        x = x + self.conv("conv_module2", x)
        x = x + self.ff("feed_forward3", x)
        r = np.sqrt(np.mean((x - self.w["norm.bias"]) ** 2, axis=2, keepdims=True) + 1e-8)
        x = x / r * np.exp(self.w["norm.log_scale"].ravel()[0])
        return x0 + (x - x0) * self.w["bypass.bypass_scale"]


def main(argv):
    if argv[1] == "layer":
        w = safetensors_ref.read_f32_arrays(argv[2])
        S, B = int(argv[5]), int(argv[6])
        x = np.fromfile(argv[4], dtype="<f4").astype(F8).reshape(S, B, 64)
        y = Layer(w, argv[3]).forward(x)
        print(" ".join(repr(float(v)) for v in y.ravel()))
        return 0
    raise SystemExit("unknown command " + argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
