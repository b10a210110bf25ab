#!/usr/bin/env python3
"""numpy LTX video autoencoder: the oracle of the LTX autoencoder's tests.

It reads the fixture writer's safetensors file (through the independent
reader tests/reference/safetensors_ref.py) and the JSON written beside it
({"prefix", "encoder", "conditioned", "enc_conv_in", "down", "dec_conv_in",
"up"}, each block [layers, channels]: a residual stage of that many blocks
of that width, or with 0 layers a resampling convolution of that many
outputs), and runs the model in PyTorch's layout: a video (C, T, H, W),
convolution weights (out, in, kt, kh, kw), in float64. Each product with a
float16 weight first rounds its input to float16, as the tensor library
does.

Every convolution pads time with copies of the edge frames (two of the
first in front when causal, one of the first in front and one of the last
behind otherwise) and space with one zero on each side. A resampling
stage's strides follow from the channels: the encoder's space-to-depth
turns conv outputs o into the next stage's n channels, n / o = st·ss·ss;
the decoder's depth-to-space turns N conv outputs into the next stage's n,
N / n = st·ss·ss.

    ltx_vae_reference.py model <file> <seed> <W> <H> <T>
        case encode: a seeded video x in [-1, 1] and its normalised latent y
        case decode: a seeded latent z and its pixels y (before the [0, 1] map)
    ltx_vae_reference.py blocks <file> <seed>
        loose blocks of the same file, one case each

Records: "case <kind> <name>", then "tensor <label> <rank> <e0> .. <ek>
<float32 bits in hex>" with extents innermost first.
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402


def f16(a):
    return np.asarray(a).astype(np.float16).astype(np.float64)


class Weights:
    def __init__(self, path, prefix):
        _, _, tensors = safetensors_ref.read_file(path)
        self.t = {}
        for raw, (dtype, dims, _b, _e, data) in tensors.items():
            np_type = {"F16": np.float16, "F32": np.float32}[dtype]
            self.t[raw.decode()] = np.frombuffer(data, dtype=np_type).astype(np.float64).reshape(dims)
        self.prefix = prefix + "." if prefix else ""

    def __call__(self, name):
        return self.t[self.prefix + name]


def conv3d_raw(x, w):
    """x (I, T, H, W) already padded, w (O, I, kt, kh, kw): explicit sums over the taps."""
    o, _, kt, kh, kw = w.shape
    _, t, h, wd = x.shape
    to, ho, wo = t - kt + 1, h - kh + 1, wd - kw + 1
    y = np.zeros((o, to, ho, wo))
    for a in range(kt):
        for b in range(kh):
            for c in range(kw):
                # the product that einsum("ithw,oi->othw", optimize=True)
                # plans and makes, without planning it again for every tap
                y += np.tensordot(w[:, :, a, b, c], x[:, a:a + to, b:b + ho, c:c + wo], axes=((1,), (0,)))
    return y


class _Stream:
    """What a streamed decode carries from one temporal tile to the next:
    the last input frame of each time-padded convolution, in the order the
    decoder reaches them."""

    def __init__(self):
        self.slots, self.saved, self.first = [], [], True


_stream = None  # set while decode_streamed runs


def conv(w, name, x, causal):
    weight = w(name + ".conv.weight")
    weight = weight.reshape(-1, x.shape[0], *weight.shape[1:])
    first, last = x[:, :1], x[:, -1:]
    if causal:
        x = np.concatenate([first, first, x], axis=1)
    else:
        # a later tile pads in front with the frame before it
        front = first
        if _stream is not None:
            if len(_stream.saved) < len(_stream.slots):
                front = _stream.slots[len(_stream.saved)]
            _stream.saved.append(last)
        x = np.concatenate([front, x, last], axis=1)
    x = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    return conv3d_raw(f16(x), weight) + w(name + ".conv.bias")[:, None, None, None]


def pixel_norm(x, eps):
    return x / np.sqrt((x * x).mean(axis=0, keepdims=True) + eps)


def silu(x):
    return x / (1.0 + np.exp(-x))


def bc(v):
    return v[:, None, None, None]


def sinusoid(t, dim=256, max_period=10000):
    half = dim // 2
    freqs = np.exp(-math.log(max_period) * np.arange(half) / half)
    a = t * freqs
    return np.concatenate([np.cos(a), np.sin(a)])


def linear(w, name, x):
    return w(name + ".weight") @ x + w(name + ".bias")


def time_embedder(w, name, t):
    e = sinusoid(t)
    e = silu(linear(w, name + ".timestep_embedder.linear_1", e))
    return linear(w, name + ".timestep_embedder.linear_2", e)


def resnet(w, name, x, temb, causal):
    c = x.shape[0]
    if temb is not None:
        ada = w(name + ".scale_shift_table") + temb.reshape(4, c)
    h = pixel_norm(x, 1e-6)
    if temb is not None:
        h = h + h * bc(ada[1]) + bc(ada[0])
    h = conv(w, name + ".conv1", silu(h), causal)
    h = pixel_norm(h, 1e-6)
    if temb is not None:
        h = h + h * bc(ada[3]) + bc(ada[2])
    h = conv(w, name + ".conv2", silu(h), causal)
    return h + x


def mid_block(w, name, x, layers, t, causal):
    temb = time_embedder(w, name + ".time_embedder", t) if t is not None else None
    for j in range(layers):
        x = resnet(w, "%s.res_blocks.%d" % (name, j), x, temb, causal)
    return x


def space_to_depth(x, cout, st, ss):
    """Zeros in front of time up to a multiple of st; channel index
    c·f + (pt·ss + ph)·ss + pw; groups of consecutive channels averaged."""
    c, t = x.shape[:2]
    pad = (st - t % st) % st
    x = np.pad(x, ((0, 0), (pad, 0), (0, 0), (0, 0)))
    _, t, h, wd = x.shape
    e = x.reshape(c, t // st, st, h // ss, ss, wd // ss, ss).transpose(0, 2, 4, 6, 1, 3, 5)
    e = e.reshape(c * st * ss * ss, t // st, h // ss, wd // ss)
    return e.reshape(cout, -1, t // st, h // ss, wd // ss).mean(axis=1)


def downsample(w, name, x, cout, st, ss):
    if st > 1:
        x = np.concatenate([x[:, :1]] * (st - 1) + [x], axis=1)
    skip = space_to_depth(x, cout, st, ss)
    h = space_to_depth(conv(w, name + ".conv", x, True), cout, st, ss)
    return h + skip


def depth_to_space(x, c, st, ss, drop):
    _, t, h, wd = x.shape
    y = x.reshape(c, st, ss, ss, t, h, wd).transpose(0, 4, 1, 5, 2, 6, 3).reshape(c, t * st, h * ss, wd * ss)
    return y[:, 1:] if drop and st > 1 else y


def upsample(w, name, x, st, ss, r):
    h = conv(w, name + ".conv", x, False)
    # only the clip's first frame has no frame before it to double into
    return depth_to_space(h, x.shape[0] // r, st, ss, _stream is None or _stream.first)


STRIDES = {2: (2, 1), 4: (1, 2), 8: (2, 2)}


def next_res(blocks, i):
    for layers, ch in blocks[i + 1:]:
        if layers > 0:
            return ch
    return None


def encoder(w, cfg, x):
    h = conv(w, "encoder.conv_in", x, True)
    blocks = cfg["down"]
    for i, (layers, ch) in enumerate(blocks):
        name = "encoder.down_blocks.%d" % i
        if layers > 0:
            h = mid_block(w, name, h, layers, None, True)
        else:
            n = next_res(blocks, i)
            st, ss = STRIDES[n // ch]
            h = downsample(w, name, h, n, st, ss)
    h = conv(w, "encoder.conv_out", silu(pixel_norm(h, 1e-8)), True)
    return h


def patchify(x, p):
    c, t, h, wd = x.shape
    return x.reshape(c, t, h // p, p, wd // p, p).transpose(0, 5, 3, 1, 2, 4).reshape(c * p * p, t, h // p, wd // p)


def unpatchify(x, p):
    c, t, h, wd = x.shape
    c //= p * p
    return x.reshape(c, p, p, t, h, wd).transpose(0, 3, 4, 2, 5, 1).reshape(c, t, h * p, wd * p)


def stats(w):
    return (w("per_channel_statistics.mean-of-means").reshape(-1),
            w("per_channel_statistics.std-of-means").reshape(-1))


def encode(w, cfg, x):
    h = encoder(w, cfg, patchify(x, 4))
    mean, std = stats(w)
    return (h[:128] - bc(mean)) / bc(std)


def decode(w, cfg, z, t=0.05):
    mean, std = stats(w)
    h = z * bc(std) + bc(mean)
    cond = cfg["conditioned"]
    if cond:
        t = t * w("decoder.timestep_scale_multiplier").reshape(-1)[0]
    h = conv(w, "decoder.conv_in", h, False)
    blocks = cfg["up"]
    for i, (layers, ch) in enumerate(blocks):
        name = "decoder.up_blocks.%d" % i
        if layers > 0:
            h = mid_block(w, name, h, layers, t if cond else None, False)
        else:
            n = next_res(blocks, i)
            st, ss = STRIDES[ch // n]
            h = upsample(w, name, h, st, ss, h.shape[0] // n)
    h = pixel_norm(h, 1e-8)
    if cond:
        e = time_embedder(w, "decoder.last_time_embedder", t)
        ss = w("decoder.last_scale_shift_table") + e.reshape(2, -1)
        h = h + h * bc(ss[1]) + bc(ss[0])
    h = conv(w, "decoder.conv_out", silu(h), False)
    return unpatchify(h, 4)


def decode_streamed(w, cfg, z, t=0.05):
    """decode one latent frame at a time, as a streamed decode with
    temporal tiles of one latent frame: each tile's convolutions pad in
    front with the previous tile's last input frame, behind with their own
    last frame; the tiles' frames one after another."""
    global _stream
    _stream = _Stream()
    out = []
    try:
        for k in range(z.shape[1]):
            _stream.saved = []
            out.append(decode(w, cfg, z[:, k:k + 1], t))
            _stream.slots, _stream.first = _stream.saved, False
    finally:
        _stream = None
    return np.concatenate(out, axis=1)


def case(name, **tensors):
    print("case blocks " + name)
    for label, a in tensors.items():
        emit_tensor(label, a)


def blocks(w, rng):
    def video(c, t, h, wd):
        return rng.uniform(-1, 1, (c, t, h, wd)).astype(np.float32).astype(np.float64)

    name = "encoder.down_blocks.0.res_blocks.0.conv1"
    for t in (1, 4):
        x = video(4, t, 5, 6)
        case("conv_t%d" % t, x=x, causal=conv(w, name, x, True), plain=conv(w, name, x, False))
    for t in (1, 5):
        x = video(8, t, 2, 3)
        case("up_t%d" % t, x=x, y=upsample(w, "decoder.up_blocks.5", x, 2, 2, 1))
    for t in (9, 1):
        x = video(8, t, 4, 4)
        case("down_t%d" % t, x=x, y=downsample(w, "encoder.down_blocks.3", x, 16, 2, 1))
    x = video(32, 2, 3, 3)
    temb = rng.uniform(-1, 1, 128)
    case("res_cond", x=x, temb=temb, y=resnet(w, "decoder.up_blocks.0.res_blocks.0", x, temb, False))
    e = rng.uniform(-1, 1, 16)
    s = w("decoder.last_scale_shift_table") + e.reshape(2, 8)
    case("shift_scale", e=e, shift=s[0], scale=s[1])
    x = video(128, 2, 2, 2)
    mean, std = stats(w)
    case("stats", x=x, normalized=(x - bc(mean)) / bc(std), restored=x * bc(std) + bc(mean))


def main(argv):
    if len(argv) >= 3 and argv[0] in ("model", "blocks"):
        path, seed = argv[1], int(argv[2])
        with open(path + ".json") as f:
            cfg = json.load(f)
        w = Weights(path, cfg["prefix"])
        rng = np.random.default_rng(seed)
        if argv[0] == "blocks":
            blocks(w, rng)
            return
        width, height, frames = int(argv[3]), int(argv[4]), int(argv[5])
        x = rng.uniform(-1, 1, (3, frames, height, width)).astype(np.float32)
        print("case model encode")
        emit_tensor("x", x)
        emit_tensor("y", encode(w, cfg, x.astype(np.float64)))
        t = 1 + (frames - 1) // 8
        z = rng.uniform(-1, 1, (128, t, height // 32, width // 32)).astype(np.float32)
        print("case model decode")
        emit_tensor("z", z)
        emit_tensor("y", decode(w, cfg, z.astype(np.float64)))
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
