#!/usr/bin/env python3
"""numpy MiniMax-H3 audio autoencoder: the oracle of its C++ tests.

It reads the fixture writer's "minimax-h3-avae" file (through the
independent reader tests/reference/safetensors_ref.py) and runs the network
in PyTorch's layout, in float64, with the weights as stored: the encoder's
strided convolutions with Snake activations (x + sin(a x)^2 / (a + 1e-9)),
the causal attention projection (eight heads of 256 over the frames, each
frame seeing itself and the earlier ones, the heads averaged and then runs
of eight features, a linear shortcut and a GELU-gated feed-forward with the
tensor library's tabled GELU), the mean projection and the per-channel
normalisation; and the decode: the normalisation undone, the input
projection and the BigVGAN vocoder (transposed convolutions and the
anti-aliased Snake-beta as explicit sums over taps, from the LTX
reference), clamped to [-1, 1].

    minimax_h3_audio_reference.py encode <file> <samples> <seed>
        a seeded stereo waveform (2, samples): "wave", the encoder's
        features "features" (2, 2048, T), the projection "projected"
        (2, T, 32) and the latents "latents" (32, 2, T)
    minimax_h3_audio_reference.py decode <file> <T> <seed>
        seeded latents (32, 2, T): "latents" and the waveform "wave" (2, 800 T)

Records as tensor_emit.py prints them, extents innermost first.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "reference"))
sys.path.insert(0, HERE)
import safetensors_ref  # noqa: E402
from blocks_reference import gelu_tabled  # noqa: E402
from ltx_audio_reference import activation, conv1d, conv_transpose  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402


class Weights:
    """Each tensor converted to float64 when read (the whole file in float64
    would be four times its 300 MB)."""

    def __init__(self, path):
        _, _, tensors = safetensors_ref.read_file(path)
        self.raw = {raw.decode(): (dtype, dims, data) for raw, (dtype, dims, _b, _e, data) in tensors.items()}

    def __getitem__(self, name):
        dtype, dims, data = self.raw[name]
        np_type = {"F16": np.float16, "F32": np.float32}[dtype]
        return np.frombuffer(data, dtype=np_type).astype(np.float64).reshape(dims)

    def __contains__(self, name):
        return name in self.raw


def conv(w, name, x, stride=1, pad=0, dil=1):
    """x (in, L): the stride-1 sums taken every stride-th output."""
    bias = w[name + ".bias"] if name + ".bias" in w else None
    y = conv1d(x, w[name + ".weight"], bias, pad, dil)
    return y[:, ::stride] if stride > 1 else y


def snake(w, name, x):
    a = w[name + ".alpha"].reshape(-1)[:, None]
    return x + np.sin(a * x) ** 2 / (a + np.float64(np.float32(1e-9)))


def encoder(w, x):
    """x (1, L) -> (2048, L / 800)."""
    x = conv(w, "encoder.block.0", x, pad=3)
    for i, s in enumerate((2, 4, 4, 5, 5), start=1):
        b = "encoder.block.%d" % i
        for u, d in enumerate((1, 3, 9)):
            r = "%s.block.%d" % (b, u)
            y = conv(w, r + ".block.1", snake(w, r + ".block.0", x), pad=3 * d, dil=d)
            x = x + conv(w, r + ".block.3", snake(w, r + ".block.2", y))
        x = conv(w, b + ".block.4", snake(w, b + ".block.3", x), stride=s, pad=(s + 1) // 2)
    return conv(w, "encoder.block.7", snake(w, "encoder.block.6", x), pad=1)


def linear(w, name, x):
    y = x @ w[name + ".weight"].T
    return y + w[name + ".bias"] if name + ".bias" in w else y


def layer_norm(w, name, x):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w[name + ".weight"] + w[name + ".bias"]


def attention(w, x):
    """x (T, 2048) -> (T, 32)."""
    T = x.shape[0]
    qkv = linear(w, "pre_block.attn.qkv", x)
    q = qkv[:, :2048] + w["pre_block.attn.q_bias"]
    k = qkv[:, 2048:4096] + w["pre_block.attn.zero_k_bias"]
    v = qkv[:, 4096:] + w["pre_block.attn.v_bias"]
    q, k, v = (a.reshape(T, 8, 256).transpose(1, 0, 2) for a in (q, k, v))
    scores = q @ k.transpose(0, 2, 1) / 16.0
    scores = np.where(np.tril(np.ones((T, T), dtype=bool)), scores, -np.inf)
    p = np.exp(scores - scores.max(axis=-1, keepdims=True))
    p /= p.sum(axis=-1, keepdims=True)
    o = (p @ v).mean(axis=0)                      # (T, 256): the heads' mean
    o = o.reshape(T, 32, 8).mean(axis=-1)         # runs of eight features
    return linear(w, "pre_block.attn.proj", o)


def projection(w, x):
    """x (T, 2048) -> (T, 32)."""
    h = linear(w, "pre_block.proj", layer_norm(w, "pre_block.norm3", x))
    h = h + attention(w, layer_norm(w, "pre_block.norm1", x))
    n = layer_norm(w, "pre_block.mlp.norm", layer_norm(w, "pre_block.norm2", h))
    g = gelu_tabled(linear(w, "pre_block.mlp.w0", n)).astype(np.float64) * linear(w, "pre_block.mlp.w1", n)
    return h + linear(w, "pre_block.mlp.w2", g)


def amp(w, name, x, kernel):
    for i, d in enumerate((1, 3, 5)):
        h = activation(w, "%s.activations.%d" % (name, 2 * i), x)
        h = conv(w, "%s.convs1.%d" % (name, i), h, pad=d * (kernel - 1) // 2, dil=d)
        h = activation(w, "%s.activations.%d" % (name, 2 * i + 1), h)
        x = x + conv(w, "%s.convs2.%d" % (name, i), h, pad=kernel // 2)
    return x


def vocoder(w, x):
    """x (2048, T) -> (800 T,)."""
    x = conv(w, "decoder.conv_pre", x, pad=3)
    for i, (k, r) in enumerate(zip((9, 9, 4, 4, 4, 4, 4), (5, 5, 2, 2, 2, 2, 2))):
        u = "decoder.ups.%d.0" % i
        x = conv_transpose(x, w[u + ".weight"], w[u + ".bias"], r, (k - r) // 2)
        s = 0
        for j, kernel in enumerate((3, 7, 11)):
            s = s + amp(w, "decoder.resblocks.%d" % (3 * i + j), x, kernel)
        x = s * np.float64(np.float32(1.0 / 3.0))
    x = activation(w, "decoder.activation_post", x)
    x = conv1d(x, w["decoder.conv_post.weight"], None, 3)
    return np.clip(x[0], -1.0, 1.0)


def encode(w, wave):
    """wave (2, L) -> the features (2, 2048, T), the projection (2, T, 32)
    and the latents (32, 2, T)."""
    feats = np.stack([encoder(w, wave[c:c + 1]) for c in range(2)])
    proj = np.stack([projection(w, f.T) for f in feats])
    z = np.stack([conv(w, "mean_proj", p.T) for p in proj])                      # (2, 32, T)
    z = (z - w["latents_mean"][None, :, None]) / w["latents_std"][None, :, None]
    return feats, proj, z.transpose(1, 0, 2)


def decode(w, z):
    """latents (32, 2, T) -> the waveform (2, 800 T)."""
    x = z * w["latents_std"][:, None, None] + w["latents_mean"][:, None, None]
    return np.stack([vocoder(w, conv(w, "dec_in_proj", x[:, c, :])) for c in range(2)])


def main(argv):
    mode, path, n, seed = argv[1], argv[2], int(argv[3]), int(argv[4])
    w = Weights(path)
    rng = np.random.default_rng(seed)
    if mode == "encode":
        wave = (0.5 * rng.standard_normal((2, n))).astype(np.float32).astype(np.float64)
        feats, proj, z = encode(w, wave)
        print("case encode encode")
        emit_tensor("wave", wave)
        emit_tensor("features", feats)
        emit_tensor("projected", proj)
        emit_tensor("latents", z)
    elif mode == "decode":
        z = rng.standard_normal((32, 2, n)).astype(np.float32).astype(np.float64)
        print("case decode decode")
        emit_tensor("latents", z)
        emit_tensor("wave", decode(w, z))


if __name__ == "__main__":
    main(sys.argv)
