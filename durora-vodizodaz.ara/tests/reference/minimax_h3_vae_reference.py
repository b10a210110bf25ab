#!/usr/bin/env python3
"""numpy MiniMax-H3 video autoencoder: the oracle of its tests.

It reads the fixture writer's safetensors file (through the independent
reader tests/reference/safetensors_ref.py) and runs the model in PyTorch's
layout, a video (C, T, H, W), in float64. As the tensor library does, each
convolution with a float16 weight first rounds its (padded) input to
float16. The tensor names, the widths (read from the file's shapes), the
rotary grid, the unpatchify order and the chunk walk are transcribed from
the model's description.

    minimax_h3_vae_reference.py encode <file> <W> <H> <T> <seed>
        seeded pixels in [0, 1] and the network's latent (all latent frames)
    minimax_h3_vae_reference.py decode <file> <w> <h> <t> <seed>
        a seeded latent and the network's frames (4 per latent frame)
    minimax_h3_vae_reference.py chunked <file> <w> <h> <a> <seed>
        a seeded diffusion latent and the chunked decode's video
    minimax_h3_vae_reference.py rope <W> <H> <T>
        the rotary table [2, 2, 24, W H T + 5]
    minimax_h3_vae_reference.py blocks <file> <seed>
        conv_in (reflection and causal padding) and a frame-wise group norm
        over a seeded video, as explicit sums

Records: "case <kind>", then "tensor <label> <rank> <e0> .. <ek> <float32
bits in hex>" with extents innermost first.
"""
import os
import sys

# The products here are small: one BLAS thread is several times faster than
# many contending for a shared machine.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import safetensors_ref  # noqa: E402
from wan_vae_reference import Weights as WanWeights, conv3d_raw, emit_tensor, f16  # noqa: E402

PREFIX = "first_stage_model."
IMAGE_MEAN = np.array([0.485, 0.456, 0.406], np.float32).astype(np.float64)
IMAGE_STD = np.array([0.229, 0.224, 0.225], np.float32).astype(np.float64)
LATENT_MEAN = np.array([
    0.85809034, -0.96065915, 1.066164, -0.50903255, -0.2727582, -1.3675414, -0.2553255, -0.26907554,
    -0.5376841, -0.04640973, 0.66573703, 0.19690128, -0.5460608, -0.4035342, -0.23683025, 0.25928453,
    -0.30133945, 0.21134199, -1.1206849, 0.35819334, -0.042251438, 0.260483, 0.22864093, 0.7056032,
], np.float32).astype(np.float64)
LATENT_STD = np.array([
    1.2223774, 1.2767264, 1.6831775, 1.7549455, 1.5636216, 2.1941435, 0.9653138, 1.0569886,
    0.8419489, 0.7729953, 1.8955938, 0.94684184, 0.79968095, 0.449889, 0.71974, 0.6936293,
    2.961095, 2.76942, 3.0496185, 2.1088054, 3.2762263, 3.1627357, 2.2816813, 2.6127844,
], np.float32).astype(np.float64)
MULT = (1, 2, 2, 4, 4, 8)
SPATIAL = (2, 2, 2, 2, 1, 1)
TEMPORAL = (1, 2, 2, 1, 1, 1)


def Weights(path):
    """The file's tensors in float64 under their names after the prefix."""
    return WanWeights(path, PREFIX[:-1])


# -- encoder --

def conv3d(w, name, x, time_pad, reflect, stride=(1, 1, 1)):
    """x (I, T, H, W); the weight stored as (O * I, kt, kh, kw)."""
    weight = w(name + ".weight")
    weight = weight.reshape(-1, x.shape[0], *weight.shape[1:])
    if reflect:
        x = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)), mode="reflect")
    if time_pad:
        x = np.pad(x, ((0, 0), (2 * time_pad, 0), (0, 0), (0, 0)))
    y = conv3d_raw(f16(x), weight, stride)
    return y + w(name + ".bias")[:, None, None, None]


def group_norm_frames(w, name, x, groups):
    c, t, h, wd = x.shape
    out = np.empty_like(x)
    for f in range(t):
        g = x[:, f].reshape(groups, -1)
        mean = g.mean(axis=1, keepdims=True)
        var = ((g - mean) ** 2).mean(axis=1, keepdims=True)
        out[:, f] = ((g - mean) / np.sqrt(var + 1e-6)).reshape(c, h, wd)
    return out * w(name + ".weight")[:, None, None, None] + w(name + ".bias")[:, None, None, None]


def silu(x):
    return x / (1.0 + np.exp(-x))


def resnet(w, name, x, groups):
    h = conv3d(w, name + ".conv1", silu(group_norm_frames(w, name + ".norm1", x, groups)), 1, True)
    h = conv3d(w, name + ".conv2", silu(group_norm_frames(w, name + ".norm2", h, groups)), 1, True)
    if w.has(name + ".nin_shortcut.weight"):
        x = conv3d(w, name + ".nin_shortcut", x, 0, False)
    return h + x


def encode(w, x):
    base = w("encoder.conv_in.bias").shape[0]
    groups = min(base, 32)
    x = (x - IMAGE_MEAN[:, None, None, None]) / IMAGE_STD[:, None, None, None]
    x = conv3d(w, "encoder.conv_in", x, 1, True)
    for i in range(6):
        for j in range(2):
            x = resnet(w, "encoder.down.%d.block.%d" % (i, j), x, groups)
        if SPATIAL[i] * TEMPORAL[i] > 1:
            x = np.concatenate([x, x[:, :, :, -2:-1]], axis=3)
            x = np.concatenate([x, x[:, :, -2:-1, :]], axis=2)
            x = conv3d(w, "encoder.down.%d.downsample.conv" % i, x, 1, False, (TEMPORAL[i], SPATIAL[i], SPATIAL[i]))
    x = conv3d(w, "encoder.conv_out", silu(group_norm_frames(w, "encoder.norm_out", x, groups)), 1, True)
    x = conv3d(w, "quant_conv", x, 0, False)
    return x[:24]


# -- decoder --

def rope_table(W, H, T):
    """(L, 24, 2, 2) rotations for the grid, then 5 identity rows."""
    two_pi = np.float32(6.2831855)

    def centre(i, n):
        return ((np.float32(i) + np.float32(0.5)) / np.float32(n) * np.float32(2) - np.float32(1)) * two_pi
    pos = []
    for t in range(T):
        for h in range(H):
            for wd in range(W):
                pos.append((centre(t, T), centre(h, H), centre(wd, W)))
    pos += [(0.0, 0.0, 0.0)] * 5
    pos = np.array(pos, np.float64)
    omega = 1.0 / (100.0 ** (np.arange(0, 16, 2) / 16.0))
    angles = np.concatenate([pos[:, a:a + 1] * omega[None, :] for a in range(3)], axis=1)  # (L, 24)
    c, s = np.cos(angles), np.sin(angles)
    return np.stack([np.stack([c, -s], -1), np.stack([s, c], -1)], -2)


def rms(x, weight=None):
    y = x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + 1e-5)
    return y if weight is None else y * weight


def linear(w, name, x):
    return x @ w(name + ".weight").T + w(name + ".bias")


def rotate(x, table):
    """x (L, heads, 64): pairs (j, j + 24) of the first 48 rotated."""
    c = table[:, None, :, 0, 0]
    s = table[:, None, :, 1, 0]
    a, b = x[..., :24], x[..., 24:48]
    return np.concatenate([a * c - b * s, a * s + b * c, x[..., 48:]], axis=-1)


def attention(w, name, x, table, heads):
    L = x.shape[0]
    qkv = linear(w, name + ".to_qkv", x).reshape(L, heads, 192)
    q, k, v = rms(qkv[..., :64]), rms(qkv[..., 64:128]), qkv[..., 128:]
    q, k = rotate(q, table), rotate(k, table)
    scores = np.einsum("lhd,mhd->hlm", q, k) / 8.0
    scores -= scores.max(axis=-1, keepdims=True)
    p = np.exp(scores)
    p /= p.sum(axis=-1, keepdims=True)
    out = np.einsum("hlm,mhd->lhd", p, v).reshape(L, heads * 64)
    return linear(w, name + ".to_out", out)


def decode(w, z):
    """z (24, t, h, w) -> pixels (3, 4 t, 16 h, 16 w)."""
    _, t, h, wd = z.shape
    z = conv3d(w, "post_quant_conv", z, 0, False)
    x = linear(w, "decoder.x_embedder", z.reshape(24, -1).T)
    hidden = x.shape[1]
    heads = hidden // 64
    x = np.concatenate([x, w("decoder.register_tokens"), np.zeros((1, hidden))], axis=0)
    table = rope_table(wd, h, t)
    i = 0
    while w.has("decoder.transformer_blocks.%d.scale1" % i):
        b = "decoder.transformer_blocks.%d." % i
        x = x + w(b + "scale1") * attention(w, b + "attn", rms(x, w(b + "norm1.weight")), table, heads)
        g = linear(w, b + "ff.w1", rms(x, w(b + "norm2.weight")))
        half = g.shape[1] // 2
        x = x + w(b + "scale2") * linear(w, b + "ff.w2", silu(g[:, :half]) * g[:, half:])
        i += 1
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    x = (x - mean) / np.sqrt(var + 1e-5) * w("decoder.norm_out.weight") + w("decoder.norm_out.bias")
    x = linear(w, "decoder.proj_out", x)[: t * h * wd]
    x = x.reshape(t, h, wd, 3, 4, 16, 16).transpose(3, 0, 4, 1, 5, 2, 6).reshape(3, 4 * t, 16 * h, 16 * wd)
    x = x * IMAGE_STD[:, None, None, None] + IMAGE_MEAN[:, None, None, None]
    return np.clip(x, 0.0, 1.0)


def chunked(w, d):
    """d (24, a, h, w) diffusion latents -> the walk's video."""
    z = d * LATENT_STD[:, None, None, None] + LATENT_MEAN[:, None, None, None]
    a = z.shape[1]
    cap = max(1, 17 * ((a - 2) // 5) + 5)
    pad = (5 - (a + 3) % 5) % 5
    if a + pad < 7:
        pad += 5
    z = np.concatenate([z] + [z[:, -1:]] * pad, axis=1)
    chunks = (z.shape[1] - 2) // 5
    out, tail = [], None
    for k in range(chunks):
        y = decode(w, z[:, 5 * k:5 * k + 7])
        piece = y[:, 3:20]
        if tail is not None:
            weights = np.arange(5, dtype=np.float32) / np.float32(5)
            wt = weights.astype(np.float64)[None, :, None, None]
            piece = piece.copy()
            piece[:, :5] = tail * (1.0 - wt) + piece[:, :5] * wt
        tail = y[:, 23:]
        if k == chunks - 1:
            piece = np.concatenate([piece, tail], axis=1)
        out.append(piece)
    return np.concatenate(out, axis=1)[:, :cap]


def main(argv):
    mode = argv[1]
    if mode == "rope":
        W, H, T = (int(v) for v in argv[2:5])
        print("case rope")
        emit_tensor("table", rope_table(W, H, T))
        return 0
    w = Weights(argv[2])
    if mode == "blocks":
        rng = np.random.default_rng(int(argv[3]))
        x = rng.uniform(-1, 1, (3, 3, 6, 5)).astype(np.float32).astype(np.float64)
        print("case blocks")
        emit_tensor("x", x)
        emit_tensor("conv_in", conv3d(w, "encoder.conv_in", x, 1, True))
        y = rng.uniform(-1, 1, (8, 3, 4, 5)).astype(np.float32).astype(np.float64)
        emit_tensor("y", y)
        emit_tensor("norm1", group_norm_frames(w, "encoder.down.0.block.0.norm1", y, min(8, 32)))
        return 0
    a, b, c, seed = (int(v) for v in argv[3:7])
    rng = np.random.default_rng(seed)
    if mode == "encode":
        x = rng.uniform(0, 1, (3, c, b, a)).astype(np.float32).astype(np.float64)
        print("case encode")
        emit_tensor("pixels", x)
        emit_tensor("latent", encode(w, x))
    elif mode == "decode":
        z = rng.uniform(-2, 2, (24, c, b, a)).astype(np.float32).astype(np.float64)
        print("case decode")
        emit_tensor("latent", z)
        emit_tensor("pixels", decode(w, z))
    elif mode == "chunked":
        d = rng.uniform(-1.5, 1.5, (24, c, b, a)).astype(np.float32).astype(np.float64)
        print("case chunked")
        emit_tensor("latent", d)
        emit_tensor("pixels", chunked(w, d))
    else:
        print("unknown mode " + mode, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
