#!/usr/bin/env python3
"""numpy Hunyuan video autoencoder: the oracle of its tests.

Written from the model's description in PyTorch's layout, a video (C, T, H,
W) in float64: causal 3-D convolutions that pad time on the past side by
repeating the first frame and space by repeating edge pixels; RMS norms
over the channels; one joint attention over all frames and pixels; the
3-D pixel unshuffle (channel ((dt fs + dy) fs + dx) C + c) with its
channel-group mean shortcut on the way down and the shuffle with repeated
channels on the way up, the first frame on a path of its own. The decoder
is run the simple way, over the whole clip at once, each causal
convolution seeing the two true predecessors of every frame; the runner's
per-frame steps with their carried frames must give the same result.

    hunyuan_vae_reference.py decode <file> <seed> <w> <h> <t>
    hunyuan_vae_reference.py encode <file> <seed> <W> <H> <T>
        a seeded latent (or video in [-1, 1]) and its decode (or mean)
    hunyuan_vae_reference.py blocks <seed>
        loose pieces: a causal convolution with and without carried frames
        (weights given), the unshuffle of a ramp
    hunyuan_vae_reference.py names <prefix> <enc list> <dec list>
        the full model's "name <name> <extents innermost first>" lines,
        lists comma-separated

Records: "case <kind> <name>", then "tensor <label> <rank> <extents,
innermost first> <float32 bits>" (a video (C, T, H, W) as [W, H, T, C]).
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wan_vae_reference  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

f16 = wan_vae_reference.f16
conv3d_raw = wan_vae_reference.conv3d_raw
Z = 32


class Weights(wan_vae_reference.Weights):
    pass


def causal_raw(weight, bias, x, past=None):
    """weight (O, I, k, k, k); x (I, T, H, W); past (I, 2, H, W) or None."""
    k = weight.shape[2]
    if k > 1:
        front = past if past is not None else np.repeat(x[:, :1], k - 1, axis=1)
        x = np.concatenate([front, x], axis=1)
        p = k // 2
        x = np.pad(x, ((0, 0), (0, 0), (p, p), (p, p)), mode="edge")
    return conv3d_raw(f16(x), weight) + bias[:, None, None, None]


def causal(w, name, x):
    weight = w(name + ".conv.weight")
    weight = weight.reshape(weight.shape[0] // x.shape[0], x.shape[0], *weight.shape[1:])
    return causal_raw(weight, w(name + ".conv.bias"), x)


def rms(w, name, x):
    g = w(name + ".gamma").reshape(-1)
    return x / np.sqrt((x * x).mean(axis=0, keepdims=True) + 1e-12) * g[:, None, None, None]


def silu(x):
    return x / (1.0 + np.exp(-x))


def resnet(w, name, x):
    h = causal(w, name + ".conv1", silu(rms(w, name + ".norm1", x)))
    h = causal(w, name + ".conv2", silu(rms(w, name + ".norm2", h)))
    s = causal(w, name + ".nin_shortcut", x) if w.has(name + ".nin_shortcut.conv.weight") else x
    return h + s


def attention(w, name, x):
    c = x.shape[0]
    h = rms(w, name + ".norm", x)

    def proj(key, t):
        weight = w(name + "." + key + ".weight").reshape(c, c)
        return np.tensordot(weight, f16(t), axes=((1,), (0,))) + w(name + "." + key + ".bias")[:, None, None, None]
    q, k, v = (proj(key, h).reshape(c, -1) for key in ("q", "k", "v"))
    s = q.T @ k / math.sqrt(c)
    s = np.exp(s - s.max(axis=1, keepdims=True))
    s /= s.sum(axis=1, keepdims=True)
    o = (v @ s.T).reshape(x.shape)
    return proj("proj_out", o) + x


def unshuffle(x, ft, fs):
    """(C, T, H, W) -> (C ft fs fs, T / ft, H / fs, W / fs), channel
    ((dt fs + dy) fs + dx) C + c."""
    c, t, h, wd = x.shape
    y = x.reshape(c, t // ft, ft, h // fs, fs, wd // fs, fs)
    y = y.transpose(2, 4, 6, 0, 1, 3, 5)  # dt, dy, dx, c, t', h', w'
    return y.reshape(ft * fs * fs * c, t // ft, h // fs, wd // fs)


def shuffle(x, ft, fs):
    cp, t, h, wd = x.shape
    c = cp // (ft * fs * fs)
    y = x.reshape(ft, fs, fs, c, t, h, wd).transpose(3, 4, 0, 5, 1, 6, 2)
    return y.reshape(c, t * ft, h * fs, wd * fs)


def group_mean(x, g):
    c = x.shape[0]
    return x.reshape(c // g, g, *x.shape[1:]).mean(axis=1)


def repeat_channels(x, r):
    return np.repeat(x, r, axis=0)


def downsample(w, name, x, cin, cout, temporal):
    ft = 2 if temporal else 1
    factor = ft * 4
    group = factor * cin // cout
    h = causal(w, name + ".conv", x)
    if temporal:
        h0 = unshuffle(h[:, :1], 1, 2)
        hf = np.concatenate([h0, h0], axis=0)
        sf = group_mean(unshuffle(x[:, :1], 1, 2), group // 2)
        if x.shape[1] == 1:
            return hf + sf
        h, x = h[:, 1:], x[:, 1:]
    a = unshuffle(h, ft, 2)
    s = group_mean(unshuffle(x, ft, 2), group)
    if temporal:
        a = np.concatenate([hf, a], axis=1)
        s = np.concatenate([sf, s], axis=1)
    return a + s


def upsample(w, name, x, cin, cout, temporal):
    ft = 2 if temporal else 1
    factor = ft * 4
    reps = cout * factor // cin
    h = causal(w, name + ".conv", x)
    if not temporal:
        return shuffle(h, 1, 2) + shuffle(repeat_channels(x, reps), 1, 2)
    hf = shuffle(h[:, :1], 1, 2)[:cout]
    sf = shuffle(repeat_channels(x[:, :1], reps // 2), 1, 2)
    if x.shape[1] == 1:
        return hf + sf
    a = np.concatenate([hf, shuffle(h[:, 1:], 2, 2)], axis=1)
    s = np.concatenate([sf, shuffle(repeat_channels(x[:, 1:], reps), 2, 2)], axis=1)
    return a + s


def mid(w, name, x):
    x = resnet(w, name + ".block_1", x)
    x = attention(w, name + ".attn_1", x)
    return resnet(w, name + ".block_2", x)


def encode(w, ec, x):
    h = causal(w, "encoder.conv_in", x)
    cin = ec[0]
    for i, c in enumerate(ec):
        for j in range(2):
            h = resnet(w, "encoder.down.%d.block.%d" % (i, j), h)
        if i < 4:
            h = downsample(w, "encoder.down.%d.downsample" % i, h, c, ec[i + 1], i >= 2)
            cin = ec[i + 1]
        else:
            cin = c
    h = mid(w, "encoder.mid", h)
    skip = group_mean(h, h.shape[0] // (2 * Z))
    out = causal(w, "encoder.conv_out", silu(rms(w, "encoder.norm_out", h))) + skip
    return out[:Z]


def decode(w, dc, z):
    h = causal(w, "decoder.conv_in", z) + repeat_channels(z, dc[0] // Z)
    h = mid(w, "decoder.mid", h)
    for i, c in enumerate(dc):
        for j in range(3):
            h = resnet(w, "decoder.up.%d.block.%d" % (i, j), h)
        if i < 4:
            h = upsample(w, "decoder.up.%d.upsample" % i, h, c, dc[i + 1], i < 2)
    return causal(w, "decoder.conv_out", silu(rms(w, "decoder.norm_out", h)))


def names(prefix, ec, dc):
    """Every parameter of the full model with its extents innermost first."""
    out = []

    def conv(name, cin, cout, k):
        out.append((name + ".conv.weight", [k, k, k, cin * cout]))
        out.append((name + ".conv.bias", [cout]))

    def res(name, cin, cout):
        out.append((name + ".norm1.gamma", [cin]))
        conv(name + ".conv1", cin, cout, 3)
        out.append((name + ".norm2.gamma", [cout]))
        conv(name + ".conv2", cout, cout, 3)
        if cin != cout:
            conv(name + ".nin_shortcut", cin, cout, 1)

    def midn(name, c):
        res(name + ".block_1", c, c)
        out.append((name + ".attn_1.norm.gamma", [c]))
        for key in ("q", "k", "v", "proj_out"):
            out.append((name + ".attn_1." + key + ".weight", [1, 1, 1, c * c]))
            out.append((name + ".attn_1." + key + ".bias", [c]))
        res(name + ".block_2", c, c)
    e = prefix + ".encoder."
    conv(e + "conv_in", 3, ec[0], 3)
    cin = ec[0]
    for i, c in enumerate(ec):
        for j in range(2):
            res(e + "down.%d.block.%d" % (i, j), cin if j == 0 else c, c)
        if i < 4:
            conv(e + "down.%d.downsample.conv" % i, c, ec[i + 1] // (8 if i >= 2 else 4), 3)
            cin = ec[i + 1]
        else:
            cin = c
    midn(e + "mid", cin)
    out.append((e + "norm_out.gamma", [cin]))
    conv(e + "conv_out", cin, 2 * Z, 3)
    d = prefix + ".decoder."
    conv(d + "conv_in", Z, dc[0], 3)
    midn(d + "mid", dc[0])
    cin = dc[0]
    for i, c in enumerate(dc):
        for j in range(3):
            res(d + "up.%d.block.%d" % (i, j), cin if j == 0 else c, c)
        if i < 4:
            conv(d + "up.%d.upsample.conv" % i, c, dc[i + 1] * (8 if i < 2 else 4), 3)
            cin = dc[i + 1]
        else:
            cin = c
    out.append((d + "norm_out.gamma", [dc[-1]]))
    conv(d + "conv_out", dc[-1], 3, 3)
    return out


def blocks(rng):
    weight = f16(rng.uniform(-0.3, 0.3, (4, 3, 3, 3, 3)))
    bias = rng.uniform(-0.1, 0.1, 4)
    x = rng.uniform(-1, 1, (3, 2, 4, 5)).astype(np.float32).astype(np.float64)
    p = rng.uniform(-1, 1, (3, 2, 4, 5)).astype(np.float32).astype(np.float64)
    print("case blocks causal")
    emit_tensor("weight", weight.reshape(-1, 3, 3, 3))
    emit_tensor("bias", bias)
    emit_tensor("x", x)
    emit_tensor("past", p)
    emit_tensor("y", causal_raw(weight, bias, x))
    emit_tensor("y_carried", causal_raw(weight, bias, x, p))
    ramp = np.arange(3 * 4 * 4 * 6, dtype=np.float64).reshape(3, 4, 4, 6)
    print("case blocks unshuffle")
    emit_tensor("x", ramp)
    emit_tensor("y", unshuffle(ramp, 2, 2))


def main(argv):
    if len(argv) >= 4 and argv[0] == "names":
        ec = [int(v) for v in argv[2].split(",")]
        dc = [int(v) for v in argv[3].split(",")]
        for name, ne in names(argv[1], ec, dc):
            print("name %s %s" % (name, " ".join(str(e) for e in ne)))
        return
    if len(argv) >= 2 and argv[0] == "blocks":
        blocks(np.random.default_rng(int(argv[1])))
        return
    if len(argv) >= 6 and argv[0] in ("decode", "encode"):
        path, seed = argv[1], int(argv[2])
        with open(path + ".json") as f:
            config = json.load(f)
        w = Weights(path, config["prefix"])
        width, height, frames = int(argv[3]), int(argv[4]), int(argv[5])
        rng = np.random.default_rng(seed)
        if argv[0] == "decode":
            z = rng.uniform(-1, 1, (Z, frames, height, width)).astype(np.float32).astype(np.float64)
            y = decode(w, config["decoder"], z)
        else:
            z = rng.uniform(-1, 1, (3, frames, height, width)).astype(np.float32).astype(np.float64)
            y = encode(w, config["encoder"], z)
        print("case " + argv[0] + " hunyuan")
        emit_tensor("x", z)
        emit_tensor("y", y)
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
