#!/usr/bin/env python3
"""A numpy vision tower for the language-model encoder's parity tests.

    llm_vision_ref.py CASE.json

CASE.json names a safetensors weight file, the tower's configuration and a
list of runs, each a picture [W, H, C] or a video block [W, H, T, C] stored
as raw little-endian float32 (width fastest) in a file of its own. For each
run it prints

    case vision <run name>
    tensor out<k> 2 <width> <tokens> <float32 bits in hex...>

the merger output (k = 0, merged cells in raster order) and then one
deep-stack output per listed block, in block order. Everything is computed
in float64 from the description of the tower, not from the runtime's
layout: patches are cut pixel by pixel, the patch embedding is the
convolution with a kernel as large as its stride, windowed attention is
attention restricted to the tokens of the same window in patch order (no
reordering), the rotation pairs split halves by patch row and column, and
the learned positions are resampled bilinearly with the grid's corner
patches on the table's corners. What the runtime holds in half precision
is rounded so here: the convolution kernels (the tensor library keeps
every convolution kernel in half precision, and its product takes the
pixels in the kernel's type) and the GELU of the tanh form (evaluated
through half precision, as the library's table is); the error-function
GELU is exact.
"""

import json
import math
import sys

import numpy as np

from llm_decoder_ref import gelu_as_the_library, read_safetensors
from tensor_emit import bit_words

ERF = np.vectorize(math.erf)


def gelu_erf(x):
    return 0.5 * x * (1.0 + ERF(x / math.sqrt(2.0)))


def half(x):
    return x.astype(np.float16).astype(np.float64)


def silu(x):
    return x / (1.0 + np.exp(-x))


def layer_norm(x, w, b, eps=1e-6):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def rms_norm(x, w, eps=1e-6):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


class Tower:
    def __init__(self, cfg, weights):
        self.c = cfg
        self.w = weights
        self.p = cfg["prefix"]

    def g(self, name):
        return self.w[self.p + name]

    def linear(self, name, x):
        # stored [out, in] outermost first
        return x @ self.g(name + ".weight").T + self.g(name + ".bias")

    def norm(self, name, x):
        if self.c["arch"] == 1:
            return layer_norm(x, self.g(name + ".weight"), self.g(name + ".bias"))
        return rms_norm(x, self.g(name + ".weight"))

    # -- geometry --

    def patches(self, frames):
        """frames [T, C, H, W] -> the patch order (row, col) of every patch and
        the patch volumes [n, C, T, P, P]."""
        c = self.c
        P, m = c["patch_size"], c["spatial_merge_size"]
        T, C, H, W = frames.shape
        gh, gw = H // P, W // P
        order, vols = [], []
        for hb in range(gh // m):
            for wb in range(gw // m):
                for iy in range(m):
                    for ix in range(m):
                        r, col = hb * m + iy, wb * m + ix
                        order.append((r, col))
                        vol = frames[:, :, r * P:(r + 1) * P, col * P:(col + 1) * P]  # [T, C, P, P]
                        vols.append(vol.transpose(1, 0, 2, 3))
        return gh, gw, order, np.stack(vols)

    def embed(self, vols):
        c = self.c
        n, C, T, P, _ = vols.shape
        H = c["hidden_size"]
        vols = half(vols)
        if c["split_patch_embed"]:
            y = np.zeros((n, H))
            for t in range(2):
                k = half(self.g("patch_embed.proj.%d.weight" % t))  # [H, C, P, P]
                y += np.einsum("ncyx,hcyx->nh", vols[:, :, t], k)
            if c["arch"] == 1:
                y += self.g("patch_embed.bias")
            return y
        k = half(self.g("patch_embed.proj.weight")).reshape(H, C, T, P, P)
        y = np.einsum("nctyx,hctyx->nh", vols, k)
        if c["arch"] == 1:
            y += self.g("patch_embed.proj.bias")
        return y

    def positions(self, gh, gw, order):
        table = self.g("pos_embed.weight")  # [N, H]
        S = int(math.isqrt(table.shape[0]))
        out = []
        for r, col in order:
            h = 0.0 if gh == 1 else r * (S - 1) / (gh - 1)
            w = 0.0 if gw == 1 else col * (S - 1) / (gw - 1)
            h0, w0 = int(math.floor(h)), int(math.floor(w))
            h1, w1 = min(S - 1, h0 + 1), min(S - 1, w0 + 1)
            dh, dw = h - h0, w - w0
            out.append((1 - dh) * (1 - dw) * table[S * h0 + w0] + (1 - dh) * dw * table[S * h0 + w1] +
                       dh * (1 - dw) * table[S * h1 + w0] + dh * dw * table[S * h1 + w1])
        return np.stack(out)

    def window_of(self, order):
        """The window each patch belongs to (layout 0)."""
        c = self.c
        m = c["spatial_merge_size"]
        ws = c["window_size"] // c["patch_size"] // m
        return np.array([((r // m) // ws, (col // m) // ws) for r, col in order])

    def rotate(self, x, order):
        """x [n, heads, hd]: split-half pairs, the first quarter of the
        frequencies turned by the patch row, the second by the column."""
        hd = x.shape[2]
        quarter = hd // 4
        inv = 1.0 / (10000.0 ** (np.arange(quarter) * 2.0 / (hd // 2)))
        rows = np.array([r for r, _ in order], dtype=np.float64)
        cols = np.array([c for _, c in order], dtype=np.float64)
        ang = np.concatenate([rows[:, None] * inv[None, :], cols[:, None] * inv[None, :]], axis=1)  # [n, hd/2]
        cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        a, b = x[:, :, :hd // 2], x[:, :, hd // 2:]
        return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=2)

    # -- blocks --

    def attention(self, i, x, order, allowed):
        c = self.c
        n, H = x.shape
        heads = c["num_heads"]
        hd = H // heads
        p = "blocks.%d.attn." % i
        if c["separate_qkv"]:
            q, k, v = (self.linear(p + s, x) for s in ("q_proj", "k_proj", "v_proj"))
        else:
            qkv = self.linear(p + "qkv", x)
            q, k, v = qkv[:, :H], qkv[:, H:2 * H], qkv[:, 2 * H:]
        q = self.rotate(q.reshape(n, heads, hd), order)
        k = self.rotate(k.reshape(n, heads, hd), order)
        v = v.reshape(n, heads, hd)
        out = np.zeros((n, heads, hd))
        for h in range(heads):
            s = q[:, h] @ k[:, h].T / math.sqrt(hd)
            if allowed is not None:
                s = np.where(allowed, s, -np.inf)
            s = s - s.max(axis=1, keepdims=True)
            e = np.exp(s)
            out[:, h] = (e / e.sum(axis=1, keepdims=True)) @ v[:, h]
        return self.linear(p + "proj", out.reshape(n, H))

    def mlp(self, i, x):
        p = "blocks.%d.mlp." % i
        if self.c["arch"] == 1:
            return self.linear(p + "linear_fc2", gelu_as_the_library(self.linear(p + "linear_fc1", x)))
        return self.linear(p + "down_proj", silu(self.linear(p + "gate_proj", x)) * self.linear(p + "up_proj", x))

    def merged(self, x):
        m = self.c["spatial_merge_size"]
        return x.reshape(x.shape[0] // (m * m), -1)

    def run(self, frames):
        c = self.c
        gh, gw, order, vols = self.patches(frames)
        x = self.embed(vols)
        if c["arch"] == 1:
            x = x + self.positions(gh, gw, order)
        windowed = c["arch"] == 0
        allowed = None
        if windowed:
            win = self.window_of(order)
            allowed = np.all(win[:, None, :] == win[None, :, :], axis=2)
        deep = {}
        listed = c["deepstack_visual_indexes"]
        for i in range(c["num_layers"]):
            a = None if (not windowed or i in c["fullatt_block_indexes"]) else allowed
            x = x + self.attention(i, self.norm("blocks.%d.norm1" % i, x), order, a)
            x = x + self.mlp(i, self.norm("blocks.%d.norm2" % i, x))
            if i in listed:
                k = listed.index(i)
                d = "deepstack_merger_list.%d." % k
                h = self.merged(x)
                h = layer_norm(h, self.g(d + "norm.weight"), self.g(d + "norm.bias"))
                deep[i] = self.linear(d + "linear_fc2", gelu_erf(self.linear(d + "linear_fc1", h)))
        if c["arch"] == 1:
            h = self.merged(layer_norm(x, self.g("merger.norm.weight"), self.g("merger.norm.bias")))
            y = self.linear("merger.linear_fc2", gelu_erf(self.linear("merger.linear_fc1", h)))
        else:
            h = self.merged(rms_norm(x, self.g("merger.ln_q.weight")))
            y = self.linear("merger.mlp.2", gelu_as_the_library(self.linear("merger.mlp.0", h)))
        # merged cells in raster order of the merged grid: the patch order
        # above already visits them so
        return [y] + [deep[i] for i in sorted(deep)]


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    tower = Tower(case["config"], read_safetensors(case["weights"]))
    for r in case["runs"]:
        shape = r["shape"]  # innermost first
        a = np.fromfile(r["pixels"], dtype="<f4").astype(np.float64)
        if len(shape) == 3:
            W, H, C = shape
            frames = a.reshape(1, C, H, W).repeat(case["config"]["temporal_patch_size"], axis=0)
        else:
            W, H, T, C = shape
            frames = a.reshape(C, T, H, W).transpose(1, 0, 2, 3)
        outs = tower.run(frames)
        print("case vision " + r["name"])
        for k, y in enumerate(outs):
            y = y.astype(np.float32)
            words = ["tensor", "out%d" % k, "2", str(y.shape[1]), str(y.shape[0])]
            words += bit_words(y.reshape(-1).view(np.uint32))
            print(" ".join(words))


if __name__ == "__main__":
    main()
