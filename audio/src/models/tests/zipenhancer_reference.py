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
  zipenhancer_reference.py network WEIGHTS INPUT.f32 T
      prints the mask, phase real and phase imaginary outputs [T, 201] of
      the whole network on the [2, T, 201] input: the dense encoder (dense
      blocks of causal dilated 2-D convolutions, instance norms, PReLU), the
      four dual-path stacks (the middle two at half time and frequency
      resolution, softmax-weighted downsampling, row-doubling upsampling)
      and the two decoders with their sub-pixel convolutions
  zipenhancer_reference.py softplus SHIFT INPUT.f32
      prints log(exp(x - SHIFT) + 1) of every input value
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


def conv2d(x, w, b, pad_f, stride_f, dil_t):
    C, T, F = x.shape
    O, I, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad_f, pad_f)))
    To = T - dil_t * (kh - 1)
    Fo = (F + 2 * pad_f - kw) // stride_f + 1
    y = np.zeros((O, To, Fo))
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i * dil_t:i * dil_t + To, j:j + stride_f * (Fo - 1) + 1:stride_f]  # [C, To, Fo]
            y += np.einsum("oc,ctf->otf", w[:, :, i, j], patch)
    return y + b[:, None, None]


class Network:
    def __init__(self, w):
        self.raw = w
        self.w = {k: v.astype(F8) for k, v in w.items()}

    def conv(self, x, p, pad=0, stride=1, dil=1):
        return conv2d(x, self.w[p + ".weight"], self.w[p + ".bias"], pad, stride, dil)

    def norm_prelu(self, x, norm, prelu):
        mu = x.mean(axis=(1, 2), keepdims=True)
        d = x - mu
        s = np.sqrt((d * d).mean(axis=(1, 2), keepdims=True) + 1e-5)
        y = d / s * self.w[norm + ".weight"][:, None, None] + self.w[norm + ".bias"][:, None, None]
        return np.maximum(y, 0) - self.w[prelu + ".weight"][:, None, None] * np.maximum(-y, 0)

    def dense_block(self, x, p):
        skip = x
        for i in range(4):
            d = 2 ** i
            n = p + ".dense_block." + str(i)
            h = np.pad(skip, ((0, 0), (d, 0), (1, 1)))
            h = self.norm_prelu(self.conv(h, n + ".0", 0, 1, d), n + ".1", n + ".2")
            skip = np.concatenate([h, skip], axis=0)
        return h

    def subpixel(self, x, p):
        y = self.conv(x, p, 1)
        C, H, W = y.shape
        out = np.zeros((C // 2, H, 2 * W))
        for c in range(C // 2):
            out[c, :, 0::2] = y[2 * c]
            out[c, :, 1::2] = y[2 * c + 1]
        return out

    def layer(self, x, prefix):
        return Layer(self.raw, prefix).forward(x)

    def bypass(self, orig, x, name):
        return orig + (x - orig) * self.w[name]

    def dual(self, x, e):
        # x [64, T, F]
        xf = x.transpose(2, 1, 0)  # [F, T, 64]
        yf = self.bypass(xf, self.layer(xf, e + ".f_layers.0"), e + ".bypass_layers.0.bypass_scale")
        xt = yf.transpose(1, 0, 2)  # [T, F, 64]
        yt = self.bypass(xt, self.layer(xt, e + ".t_layers.0"), e + ".bypass_layers.1.bypass_scale")
        return yt.transpose(2, 0, 1)

    def down(self, x, name):
        b = self.w[name]
        e = np.exp(b - b.max())
        w = e / e.sum()
        k = len(b)
        S = x.shape[0]
        S2 = -(-S // k)
        return np.stack([sum(w[i] * x[min(r * k + i, S - 1)] for i in range(k)) for r in range(S2)])

    def up(self, x, target):
        y = np.repeat(x, 2, axis=0)
        assert y.shape[0] >= target
        return y[:target]

    def downsampled(self, x, e):
        _, T, F = x.shape
        xs = x.transpose(1, 2, 0)  # [T, F, 64]
        a = self.down(xs, e + ".downsample_t.bias").transpose(1, 0, 2)  # [F, T2, 64]
        a = self.down(a, e + ".downsample_f.bias")  # [F2, T2, 64]
        y = self.dual(a.transpose(2, 1, 0), e + ".encoder")  # [64, T2, F2]
        u = self.up(y.transpose(2, 1, 0), F).transpose(1, 0, 2)  # [T2, F, 64]
        u = self.up(u, T)
        return self.bypass(xs, u, e + ".out_combiner.bypass_scale").transpose(2, 0, 1)

    def forward(self, x):
        x = self.norm_prelu(self.conv(x, "dense_encoder.dense_conv_1.0"), "dense_encoder.dense_conv_1.1",
                            "dense_encoder.dense_conv_1.2")
        x = self.dense_block(x, "dense_encoder.dense_block")
        x = self.norm_prelu(self.conv(x, "dense_encoder.dense_conv_2.0", 1, 2), "dense_encoder.dense_conv_2.1",
                            "dense_encoder.dense_conv_2.2")
        x = self.dual(x, "TSConformer.encoders.0")
        x = self.downsampled(x, "TSConformer.encoders.1")
        x = self.downsampled(x, "TSConformer.encoders.2")
        e = self.dual(x, "TSConformer.encoders.3")
        m = self.subpixel(self.dense_block(e, "mask_decoder.dense_block"), "mask_decoder.mask_conv.0.conv1")
        m = self.norm_prelu(m, "mask_decoder.mask_conv.1", "mask_decoder.mask_conv.2")
        mask = np.maximum(self.conv(m, "mask_decoder.mask_conv.3"), 0)
        p = self.subpixel(self.dense_block(e, "phase_decoder.dense_block"), "phase_decoder.phase_conv.0.conv1")
        p = self.norm_prelu(p, "phase_decoder.phase_conv.1", "phase_decoder.phase_conv.2")
        return mask, self.conv(p, "phase_decoder.phase_conv_r"), self.conv(p, "phase_decoder.phase_conv_i")


def main(argv):
    if argv[1] == "network":
        w = safetensors_ref.read_f32_arrays(argv[2])
        T = int(argv[4])
        x = np.fromfile(argv[3], dtype="<f4").astype(F8).reshape(2, T, 201)
        outs = Network(w).forward(x)
        print(" ".join(repr(float(v)) for o in outs for v in o.ravel()))
        return 0
    if argv[1] == "layer":
        w = safetensors_ref.read_f32_arrays(argv[2])
        S, B = int(argv[5]), int(argv[6])
        x = np.fromfile(argv[4], dtype="<f4").astype(F8).reshape(S, B, 64)
        y = Layer(w, argv[3]).forward(x)
        print(" ".join(repr(float(v)) for v in y.ravel()))
        return 0
    if argv[1] == "softplus":
        x = np.fromfile(argv[3], dtype="<f4").astype(F8)
        print(" ".join(repr(float(v)) for v in softplus(x - float(argv[2]))))
        return 0
    raise SystemExit("unknown command " + argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
