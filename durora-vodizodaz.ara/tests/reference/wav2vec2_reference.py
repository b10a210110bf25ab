#!/usr/bin/env python3
"""numpy reference of the Wav2Vec2 speech encoder.

Written from the model's description, in PyTorch's conventions (a Linear
weight is (out, in), a convolution weight (out, in / groups, kernel)), in
double precision. The waveform is scaled to zero mean and unit variance
(variance + 1e-7 under the root); the feature extractor's convolutions
(kernels 10, 3, 3, 3, 3, 2, 2, strides 5, 2, 2, 2, 2, 2, 2, as many as the
file holds) each end in the exact GELU, the first normalised per channel
over time ("base") or every one over its channels at each time step
("large"); the features are layer-normed and projected; the positional
convolution's weight is its direction times magnitude / norm, the norm
taken over every channel of one kernel position; it runs with padding 64 in
16 groups, then GELU, and drops its last frame. The base layout's layers
are post-norm with the encoder's norm at the start, the large layout's
pre-norm with it at the end; the feed-forward's activation is the one the
checkpoint's configuration names in hidden_act (act=, default "gelu"): the
exact GELU for "gelu", the tensor library's tabled tanh form for "gelu_new"
and "gelu_pytorch_tanh", ReLU for "relu", SiLU for "silu" and "swish".

    wav2vec2_reference.py encode WEIGHTS INPUTS layout=base|large [prefix=P] [heads=H] [act=A]
        "case encode out" then the stacked states [E, T, layers + 1] for the
        input "waveform" [n]
    wav2vec2_reference.py speech WEIGHTS INPUTS channels=C rate=R [window=F] [...]
        the same for the interleaved clip "audio" [C n] at R Hz, mixed down
        and brought to 16 kHz first by audio_resample_reference.py; with
        window=F, the S2V window [E, F, layers + 1] of those states instead:
        every layer resampled linearly from its N frames (50 a second) to
        M = trunc(N / 50 * 30), video frame v taking resampled frame
        rint(v * 30 / 16) (ties to even; zero from M on)
"""

import math
import sys

import numpy as np

from flux_reference import attention, gelu, layer_norm, load_tensors, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

KERNELS = (10, 3, 3, 3, 3, 2, 2)
STRIDES = (5, 2, 2, 2, 2, 2, 2)
ERF = np.vectorize(math.erf)


def gelu_erf(x):
    return 0.5 * x * (1.0 + ERF(x / math.sqrt(2.0)))


ACTIVATIONS = {
    "gelu": gelu_erf,
    "gelu_new": gelu,
    "gelu_pytorch_tanh": gelu,
    "relu": lambda x: np.maximum(x, 0.0),
    "silu": lambda x: x / (1.0 + np.exp(-x)),
    "swish": lambda x: x / (1.0 + np.exp(-x)),
}


def normalize(w):
    w = w.astype(np.float32).astype(np.float64)
    mean = w.sum() / w.size
    var = ((w - mean) ** 2).sum() / w.size
    scale = np.float32(1.0 / math.sqrt(var + 1e-7))
    return ((w - mean) * np.float64(scale)).astype(np.float32).astype(np.float64)


def conv1d(x, w, b, stride, pad, groups):
    """x (C_in, L), w (C_out, C_in / groups, K) -> (C_out, L_out)."""
    C_out, cig, K = w.shape
    if pad:
        x = np.pad(x, ((0, 0), (pad, pad)))
    L_out = (x.shape[1] - K) // stride + 1
    idx = np.arange(L_out)[:, None] * stride + np.arange(K)[None, :]
    cog = C_out // groups
    out = np.empty((C_out, L_out))
    for g in range(groups):
        patches = x[g * cig:(g + 1) * cig][:, idx]  # (cig, L_out, K)
        out[g * cog:(g + 1) * cog] = np.einsum("clk,ock->ol", patches, w[g * cog:(g + 1) * cog])
    if b is not None:
        out += b[:, None]
    return out


def features(W, x, large):
    n = 0
    while W.has("feature_extractor.conv_layers.%d.conv.weight" % n):
        n += 1
    h = x[None, :]
    for i in range(n):
        p = "feature_extractor.conv_layers.%d." % i
        b = W.get(p + "conv.bias") if W.has(p + "conv.bias") else None
        h = conv1d(h, W.get(p + "conv.weight"), b, STRIDES[i], 0, 1)
        if large:
            h = layer_norm(h.T, 1e-5, W.get(p + "layer_norm.weight"), W.get(p + "layer_norm.bias")).T
        elif i == 0:
            m = h.mean(axis=1, keepdims=True)
            v = ((h - m) ** 2).mean(axis=1, keepdims=True)
            h = (h - m) / np.sqrt(v + 1e-5) * W.get(p + "layer_norm.weight")[:, None] + \
                W.get(p + "layer_norm.bias")[:, None]
        h = gelu_erf(h)
    return h.T  # (T, conv_dim)


def positional(W, h):
    p = "encoder.pos_conv_embed.conv."
    if W.has(p + "weight_g"):
        g, v = W.get(p + "weight_g"), W.get(p + "weight_v")
    else:
        g, v = W.get(p + "parametrizations.weight.original0"), W.get(p + "parametrizations.weight.original1")
    norm = np.sqrt((v * v).sum(axis=(0, 1)))  # one per kernel position
    w = v * (g.reshape(-1) / norm)[None, None, :]
    b = W.get(p + "bias") if W.has(p + "bias") else None
    T = h.shape[0]
    y = gelu_erf(conv1d(h.T, w, b, 1, 64, 16))
    return y[:, :T].T


def layer(W, p, x, heads, large, act):
    def ln(name, a):
        return layer_norm(a, 1e-5, W.get(p + name + ".weight"), W.get(p + name + ".bias"))

    def attn(a):
        L, E = a.shape
        q, k, v = (W.linear(a, p + "attention." + n).reshape(L, heads, E // heads) for n in ("q_proj", "k_proj", "v_proj"))
        return W.linear(attention(q, k, v), p + "attention.out_proj")

    def ff(a):
        return W.linear(act(W.linear(a, p + "feed_forward.intermediate_dense")), p + "feed_forward.output_dense")

    if large:
        h = x + attn(ln("layer_norm", x))
        return h + ff(ln("final_layer_norm", h))
    h = ln("layer_norm", x + attn(x))
    return ln("final_layer_norm", h + ff(h))


def encode(W, wave, large, heads, act="gelu"):
    f = features(W, normalize(wave), large)
    f = layer_norm(f, 1e-5, W.get("feature_projection.layer_norm.weight"), W.get("feature_projection.layer_norm.bias"))
    h = W.linear(f, "feature_projection.projection")
    h = h + positional(W, h)
    norm = ("encoder.layer_norm.weight", "encoder.layer_norm.bias")
    if not large:
        h = layer_norm(h, 1e-5, W.get(norm[0]), W.get(norm[1]))
    kept = []
    i = 0
    while W.has("encoder.layers.%d.layer_norm.weight" % i):
        kept.append(h)
        h = layer(W, "encoder.layers.%d." % i, h, heads, large, ACTIVATIONS[act])
        i += 1
    if large:
        h = layer_norm(h, 1e-5, W.get(norm[0]), W.get(norm[1]))
    kept.append(h)
    return np.stack(kept)  # (layers + 1, T, E)


def s2v_window(states, F):
    """(layers, N, E) -> (layers, F, E), single precision as the road keeps it"""
    states = states.astype(np.float32)
    L, N, E = states.shape
    M = int(N / 50.0 * 30.0)
    step = (N - 1) / (M - 1) if M > 1 else 0.0
    res = np.empty((L, M, E), dtype=np.float32)
    for j in range(M):
        p = j * step
        i0 = int(p)
        i1 = min(i0 + 1, N - 1)
        w = np.float32(p - i0)
        res[:, j] = states[:, i0] * (np.float32(1.0) - w) + states[:, i1] * w
    out = np.zeros((L, F, E), dtype=np.float32)
    for v in range(F):
        a = int(np.rint(v * 30.0 / 16.0))
        if a < M:
            out[:, v] = res[:, a]
    return out


def main(argv):
    if len(argv) >= 3 and argv[0] in ("encode", "speech"):
        opts = {"prefix": "wav2vec2.", "layout": "base", "heads": "4", "act": "gelu"}
        for a in argv[3:]:
            key, _, val = a.partition("=")
            opts[key] = val
        W = Weights(load_tensors(argv[1]), opts["prefix"])
        if argv[0] == "speech":
            from audio_resample_reference import downmix, resample
            clip = load_tensors(argv[2])["audio"].reshape(-1).astype(np.float32)
            wave = resample(downmix(clip, int(opts["channels"])), int(opts["rate"]), 16000)
        else:
            wave = load_tensors(argv[2])["waveform"].reshape(-1)
        out = encode(W, wave, opts["layout"] == "large", int(opts["heads"]), opts["act"])
        if "window" in opts:
            out = s2v_window(out, int(opts["window"]))
        print("case %s out" % argv[0])
        emit_tensor("out", out)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
