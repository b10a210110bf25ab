#!/usr/bin/env python3
"""numpy tiny autoencoders: the oracle of the tiny image (TAESD) and video
(TAEHV) autoencoders' tests and of the grouped convolution.

Written from the models' descriptions: the image model's decoder (soft
clamp 3 tanh(z / 3), a 3x3 convolution, ReLU, three stages of residual
blocks with nearest x2 upsampling) and encoder (three stride-2 stages), the
2x2 latent (un)shuffle with its pool branch and the 2x2 pixel (un)shuffle
with the wider stages; the video model's memory blocks (each block reads
its input and the input one frame earlier, zero before the first), its
frame growth and pooling and the dropped lead frames. Arrays are (N, C, H,
W) (video: (T, C, H, W), the frames as the batch); products with a
half-precision weight first round their input to half precision, as the
tensor library does.

    tiny_vae_reference.py taesd <decode|encode> <file> <seed> <W> <H>
        a seeded latent (or image in [0, 1]) of that size and its output
    tiny_vae_reference.py taehv <decode|encode> <file> <seed> <W> <H> <T>
    tiny_vae_reference.py grouped <seed>
        grouped convolutions (1 group, 4 groups of 8 channels, depthwise
        with a bias): weight, bias, input and numpy's own grouped form
    tiny_vae_reference.py pipeline SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H TAESD OUT
        z_image_pipeline_reference's latent decoded by the tiny decoder of
        the TAESD file, written to OUT as the picture's bytes

Records: "case <kind> <name>", then "tensor <label> <rank> <extents,
innermost first> <float32 bits>".
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kl_vae_reference  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402


def f16(a):
    return np.asarray(a).astype(np.float16).astype(np.float64)


class Weights(kl_vae_reference.Weights):
    """(dtype, float64 array) by name; an empty prefix takes names as they
    are."""

    def __init__(self, path, prefix=""):
        super().__init__(path, prefix)
        self.prefix = prefix + "." if prefix else ""

    def bias(self, name):
        return self(name + ".bias")[1] if self.has(name + ".bias") else None


def conv_raw(x, weight, bias, stride=1, pad=1, groups=1, half=True):
    """x (N, C, H, W), weight (O, C / groups, kh, kw): cross-correlation,
    zero padding, numpy's own grouped form (each group's filters over its
    own channels)."""
    if half:
        x = f16(x)
    if pad:
        x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, h, wd = x.shape
    o, cg, kh, kw = weight.shape
    ho, wo = (h - kh) // stride + 1, (wd - kw) // stride + 1
    og = o // groups
    y = np.zeros((n, o, ho, wo))
    for g in range(groups):
        xs = x[:, g * cg:(g + 1) * cg]
        cols = np.empty((n, cg, kh, kw, ho, wo))
        for i in range(kh):
            for j in range(kw):
                cols[:, :, i, j] = xs[:, :, i:i + stride * (ho - 1) + 1:stride, j:j + stride * (wo - 1) + 1:stride]
        wg = weight[g * og:(g + 1) * og].reshape(og, -1)
        y[:, g * og:(g + 1) * og] = np.einsum("ok,nkp->nop", wg, cols.reshape(n, cg * kh * kw, ho * wo),
                                              optimize=True).reshape(n, og, ho, wo)
    if bias is not None:
        y = y + bias[None, :, None, None]
    return y


def conv(w, name, x, stride=1, pad=1, groups=1):
    dtype, weight = w(name + ".weight")
    return conv_raw(x, weight, w.bias(name), stride, pad, groups, dtype == "F16")


def relu(x):
    return np.maximum(x, 0.0)


def up2(x):
    return x.repeat(2, axis=2).repeat(2, axis=3)


def group_norm(w, name, x, groups, eps):
    n, c, h, wd = x.shape
    g = x.reshape(n, groups, -1)
    mean = g.mean(axis=2, keepdims=True)
    var = ((g - mean) ** 2).mean(axis=2, keepdims=True)
    y = ((g - mean) / np.sqrt(var + eps)).reshape(n, c, h, wd)
    return y * w(name + ".weight")[1][None, :, None, None] + w(name + ".bias")[1][None, :, None, None]


def patchify(x, p):
    """(N, C, H, W) -> (N, C p p, H / p, W / p): channel c p^2 + i p + j
    holds channel c at row offset i, column offset j."""
    n, c, h, wd = x.shape
    return x.reshape(n, c, h // p, p, wd // p, p).transpose(0, 1, 3, 5, 2, 4).reshape(n, c * p * p, h // p, wd // p)


def unpatchify(x, p):
    n, cpp, h, wd = x.shape
    c = cpp // (p * p)
    return x.reshape(n, c, p, p, h, wd).transpose(0, 1, 4, 2, 5, 3).reshape(n, c, h * p, wd * p)


# -- the tiny image autoencoder --

class Layout:
    def __init__(self, config):
        self.z = config["latent_channels"]
        self.latent_patchify = config["latent_patchify"]
        self.pixel_patchify = config["pixel_patchify"]


def tae_block(w, name, x, pool):
    if pool:
        p = conv(w, name + ".pool.0", x, pad=0)
        p = relu(group_norm(w, name + ".pool.1", p, 4, 1e-5))
        x = x + conv(w, name + ".pool.3", p, pad=0)
    h = relu(conv(w, name + ".conv.0", x))
    h = relu(conv(w, name + ".conv.2", h))
    h = conv(w, name + ".conv.4", h)
    return relu(h + x)


def taesd_decode(w, lay, z):
    if lay.latent_patchify:
        z = unpatchify(z, 2)
    d = "decoder.layers."
    h = 3.0 * np.tanh(z / 3.0)
    h = relu(conv(w, d + "0", h))
    for k in (2, 3, 4):
        h = tae_block(w, d + str(k), h, lay.latent_patchify)
    for first, conv_key in ((5, 6), (10, 11), (15, 16)):
        h = conv(w, d + str(conv_key), up2(h))
        for k in range(conv_key + 1, conv_key + (4 if first < 15 else 2)):
            h = tae_block(w, d + str(k), h, False)
    y = conv(w, d + "18", h)
    return unpatchify(y, 2) if lay.pixel_patchify else y


def taesd_encode(w, lay, x):
    q = 1 if lay.pixel_patchify else 0
    if lay.pixel_patchify:
        x = patchify(x, 2)

    def k(i):
        return "encoder.layers." + str(i + 2 * q - (q if i == 0 else 0))
    h = conv(w, k(0), x)
    if q:
        h = relu(h)
    h = tae_block(w, k(1), h, False)
    for s, c in enumerate((2, 6, 10)):
        h = conv(w, k(c), h, stride=2)
        for i in range(c + 1, c + 4):
            h = tae_block(w, k(i), h, s == 2 and lay.latent_patchify)
    h = conv(w, k(14), h)
    return patchify(h, 2) if lay.latent_patchify else h


def picture_bytes(img):
    """A tiny decoder's image (3, H, W) in [0, 1] as interleaved RGB bytes:
    0 at or below 0, 255 at or above 1, otherwise x * 255 rounded half up,
    in single precision."""
    f32 = np.float32
    img = np.asarray(img).astype(f32)
    v = np.where(img <= 0, 0, np.where(img >= 1, 255, np.floor(img * f32(255.0) + f32(0.5)))).astype(np.uint8)
    return v.transpose(1, 2, 0).tobytes()


# -- the tiny video autoencoder --

def past(h):
    return np.concatenate([np.zeros_like(h[:1]), h[:-1]], axis=0)


def mem_block(w, name, x):
    h = np.concatenate([x, past(x)], axis=1)
    h = relu(conv(w, name + ".conv.0", h))
    h = relu(conv(w, name + ".conv.2", h))
    h = conv(w, name + ".conv.4", h)
    return relu(h + x)


def taehv_decode(w, cfg, z):
    """z (T, Z, h, w) -> (F T - F + 1, 3, 8 p h, 8 p w), F = 4."""
    h = 3.0 * np.tanh(z / 3.0)
    h = relu(conv(w, "decoder.1", h))
    key = 3
    for s, grow in enumerate((False, True, True)):
        for _ in range(3):
            h = mem_block(w, "decoder.%d" % key, h)
            key += 1
        key += 1
        h = up2(h)
        g = conv(w, "decoder.%d.conv" % key, h, pad=0)
        key += 1
        if grow:
            t, c2, hh, ww = g.shape
            g = g.reshape(t, 2, c2 // 2, hh, ww).reshape(t * 2, c2 // 2, hh, ww)
        h = conv(w, "decoder.%d" % key, g)
        key += 1
    y = conv(w, "decoder.22", relu(h))
    p = cfg["patch"]
    if p >= 2:
        y = unpatchify(y, p)
    return y[3:]


def taehv_encode(w, cfg, x):
    """x (T, 3, H, W), T padded with copies of the last frame to a multiple
    of 4 -> (T / 4, Z, H / 8p, W / 8p)."""
    while x.shape[0] % 4:
        x = np.concatenate([x, x[-1:]], axis=0)
    p = cfg["patch"]
    if p >= 2:
        x = patchify(x, p)
    h = relu(conv(w, "encoder.0", x))
    key = 2
    for pool in (True, True, False):
        if pool:
            t, c, hh, ww = h.shape
            h = h.reshape(t // 2, 2 * c, hh, ww)
        h = conv(w, "encoder.%d.conv" % key, h, pad=0)
        key += 1
        h = conv(w, "encoder.%d" % key, h, stride=2)
        key += 1
        for _ in range(3):
            h = mem_block(w, "encoder.%d" % key, h)
            key += 1
    return conv(w, "encoder.17", h)


# -- grouped convolution --

def grouped(rng):
    for name, cin, cout, groups, bias in (("one", 8, 6, 1, True), ("four", 32, 16, 4, False),
                                          ("depthwise", 12, 12, 12, True)):
        weight = f16(rng.uniform(-0.5, 0.5, (cout, cin // groups, 3, 3)))
        b = rng.uniform(-0.5, 0.5, cout) if bias else None
        x = rng.uniform(-1, 1, (2, cin, 5, 7)).astype(np.float32).astype(np.float64)
        print("case grouped %s %d %d %d %d" % (name, cin, cout, groups, int(bias)))
        emit_tensor("weight", weight)
        if bias:
            emit_tensor("bias", b)
        emit_tensor("x", x)
        emit_tensor("y", conv_raw(x, weight, b, 1, 1, groups))


def main(argv):
    if len(argv) >= 2 and argv[0] == "grouped":
        grouped(np.random.default_rng(int(argv[1])))
        return
    if len(argv) >= 12 and argv[0] == "pipeline":
        import z_image_pipeline_reference
        taesd, out = argv[10], argv[11]
        x = z_image_pipeline_reference.final_latent(*argv[1:10])
        with open(taesd + ".json") as f:
            lay = Layout(json.load(f))
        img = taesd_decode(Weights(taesd), lay, x[None].astype(np.float64))[0]
        with open(out, "wb") as f:
            f.write(picture_bytes(img))
        return
    if len(argv) >= 6 and argv[0] in ("taesd", "taehv"):
        mode, path, seed = argv[1], argv[2], int(argv[3])
        width, height = int(argv[4]), int(argv[5])
        with open(path + ".json") as f:
            config = json.load(f)
        rng = np.random.default_rng(seed)
        w = Weights(path)
        if argv[0] == "taesd":
            lay = Layout(config)
            if mode == "decode":
                c = lay.z * (4 if lay.latent_patchify else 1)
                z = rng.uniform(-4, 4, (1, c, height, width)).astype(np.float32).astype(np.float64)
                y = taesd_decode(w, lay, z)
            else:
                c = 4 if lay.pixel_patchify else 3
                z = rng.uniform(0, 1, (1, c, height, width)).astype(np.float32).astype(np.float64)
                y = taesd_encode(w, lay, z)
            print("case taesd " + mode)
            emit_tensor("x", z)
            emit_tensor("y", y)
            return
        frames = int(argv[6])
        if mode == "decode":
            z = rng.uniform(-2, 2, (frames, config["latent_channels"], height, width))
            z = z.astype(np.float32).astype(np.float64)
            y = taehv_decode(w, config, z)
        else:
            z = rng.uniform(0, 1, (frames, 3, height, width)).astype(np.float32).astype(np.float64)
            y = taehv_encode(w, config, z)
        print("case taehv " + mode)
        emit_tensor("x", z)
        emit_tensor("y", y)
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
