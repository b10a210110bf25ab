#!/usr/bin/env python3
"""The model upscalers in numpy, from their descriptions: ESRGAN (an RRDB
network: 3 × 3 convolutions, leaky ReLU 0.2, dense blocks and residual
scales 0.2, nearest-neighbour doubling) and MoSR (gated blocks with a
channel layer norm, a depthwise convolution and mish, a convolution
shortcut, a pixel shuffle). Torch is not used: every operation is written
out here (conv2d as a patch product, grouped conv per channel, leaky_relu,
mish = x tanh(softplus x), pixel_shuffle as the depth-to-space index map,
the channel layer norm over each pixel's channels).

The family is read from the file's names ("gblocks.0.weight" is MoSR), the
sizes from its shapes. With half, the inputs and weights of every full
convolution are rounded to half precision, as the library's half-precision
patch products round them; otherwise everything runs in double.

The high-resolution pass of the tiny Z-Image set with the "Model" upscaler
composes this network with the Z-Image pipeline (z_image_pipeline_reference,
kl_vae_reference, rng_reference, schedule_reference): the first pass's
latent decoded ((x + 1) / 2 clamped), enlarged by the network in half
precision, encoded again (2x - 1, the KL encoder, the mean plus the
deviation times Philox noise of the request's seed, then (z - 0.1159) ·
0.3611), noised by the same generator's next draw at the first sigma of the
truncated schedule (the flow schedule of trunc(steps / strength) steps from
index steps' - trunc(steps' · strength) - 1 on), sampled and decoded.

usage: upscaler_reference.py hires SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT UPSCALER HIRES_STEPS STRENGTH
  writes OUT: the picture of the target size (the network's scale times
  W x H) as interleaved RGB bytes, rows top to bottom.

usage: upscaler_reference.py run FILE W H SEED half|full [rgba]
  prints the case "upscale": the input [1, C, H, W] (seeded uniform values
  in [0, 1)), the network's output, and with rgba the alpha plane resized
  bilinearly (half-pixel centres, no antialiasing) to the output's size.
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kl_vae_reference  # noqa: E402
from tensor_emit import emit_case  # noqa: E402

f32 = np.float32


def f16(a):
    return np.asarray(a).astype(np.float16).astype(np.float64)


class Net:
    def __init__(self, path, half):
        self.w = kl_vae_reference.Weights(path, "")
        self.w.prefix = ""
        self.half = half

    def has(self, name):
        return self.w.has(name)

    def t(self, name):
        return self.w(name)[1]

    def conv(self, name, x):
        """x (N, C, H, W); weight (O, I, k, k), padding k // 2."""
        weight, bias = self.t(name + ".weight"), self.t(name + ".bias")
        if self.half:
            x, weight = f16(x), f16(weight)
        o, i, k, _ = weight.shape
        p = k // 2
        n, c, h, w = x.shape
        xp = np.pad(x, ((0, 0), (0, 0), (p, p), (p, p)))
        cols = np.empty((n, c, k, k, h, w))
        for dy in range(k):
            for dx in range(k):
                cols[:, :, dy, dx] = xp[:, :, dy:dy + h, dx:dx + w]
        out = np.einsum("ncijhw,ocij->nohw", cols, weight, optimize=True)
        return out + bias[None, :, None, None]

    def depthwise(self, name, x):
        weight, bias = self.t(name + ".weight"), self.t(name + ".bias")  # (C, 1, k, k)
        k = weight.shape[-1]
        p = k // 2
        n, c, h, w = x.shape
        xp = np.pad(x, ((0, 0), (0, 0), (p, p), (p, p)))
        out = np.zeros_like(x)
        for dy in range(k):
            for dx in range(k):
                out += xp[:, :, dy:dy + h, dx:dx + w] * weight[None, :, 0, dy, dx, None, None]
        return out + bias[None, :, None, None]

    def layer_norm(self, name, x, eps=1e-6):
        mean = x.mean(axis=1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
        y = (x - mean) / np.sqrt(var + eps)
        return y * self.t(name + ".weight")[None, :, None, None] + self.t(name + ".bias")[None, :, None, None]


def lrelu(x):
    return np.where(x >= 0, x, 0.2 * x)


def mish(x):
    return x * np.tanh(np.logaddexp(0.0, x))


def up2(x):
    return x.repeat(2, axis=2).repeat(2, axis=3)


def pixel_shuffle(x, r):
    n, cr, h, w = x.shape
    c = cr // (r * r)
    return x.reshape(n, c, r, r, h, w).transpose(0, 1, 4, 2, 5, 3).reshape(n, c, h * r, w * r)


def count(net, stem):
    most = 0
    for name in net.w.t:
        if name.startswith(stem):
            piece = name[len(stem):].split(".")
            if len(piece) > 1 and piece[0].isdigit():
                most = max(most, int(piece[0]) + 1)
    return most


def esrgan(net, x):
    blocks = count(net, "body.")
    scale = 4 if net.has("conv_up2.weight") else 2 if net.has("conv_up1.weight") else 1
    feat = net.conv("conv_first", x)
    h = feat
    for b in range(blocks):
        y = h
        for r in range(1, 4):
            p = "body.%d.rdb%d." % (b, r)
            cat = y
            for c in range(1, 5):
                cat = np.concatenate([cat, lrelu(net.conv(p + "conv%d" % c, cat))], axis=1)
            y = net.conv(p + "conv5", cat) * 0.2 + y
        h = y * 0.2 + h
    feat = feat + net.conv("conv_body", h)
    if scale >= 2:
        feat = lrelu(net.conv("conv_up1", up2(feat)))
    if scale == 4:
        feat = lrelu(net.conv("conv_up2", up2(feat)))
    return net.conv("conv_last", lrelu(net.conv("conv_hr", feat))), scale


def mosr(net, x):
    n = count(net, "gblocks.") - 6
    hidden = net.t("gblocks.1.fc1.weight").shape[0] // 2
    conv_ch = net.t("gblocks.1.conv.weight").shape[0]
    scale = int(round(np.sqrt(net.t("upsampler.0.weight").shape[0] / x.shape[1])))
    sc = mish(net.conv("shortcut.block.0", x))
    sc = mish(net.conv("shortcut.block.2", sc)) + net.conv("shortcut.conv11", x)
    h = net.conv("gblocks.0", x)
    for i in range(1, n + 1):
        p = "gblocks.%d." % i
        y = net.conv(p + "fc1", net.layer_norm(p + "norm", h))
        g, rest, c = y[:, :hidden], y[:, hidden:2 * hidden - conv_ch], y[:, 2 * hidden - conv_ch:]
        c = net.depthwise(p + "conv", c)
        m = np.concatenate([rest, c], axis=1) * mish(g)
        h = mish(net.conv(p + "fc2", m)) + (h - 0.5)
    h = mish(net.conv("gblocks.%d" % (n + 1), h))
    h = mish(net.conv("gblocks.%d" % (n + 3), h))
    h = net.conv("gblocks.%d" % (n + 5), h)
    h = h + (sc - 0.5)
    return pixel_shuffle(net.conv("upsampler.0", h), scale), scale


def upscale(path, x, half):
    """x (N, 3, H, W) -> ((N, 3, H·s, W·s), s)."""
    net = Net(path, half)
    return (mosr if net.has("gblocks.0.weight") else esrgan)(net, np.asarray(x, dtype=np.float64))


def bilinear(plane, s):
    """(N, 1, H, W) -> (N, 1, H·s, W·s): half-pixel centres, edges clamped."""
    def axis(n):
        src = (np.arange(n * s) + 0.5) / s - 0.5
        lo = np.floor(src).astype(int)
        t = src - lo
        return np.clip(lo, 0, n - 1), np.clip(lo + 1, 0, n - 1), t
    h, w = plane.shape[2], plane.shape[3]
    y0, y1, ty = axis(h)
    x0, x1, tx = axis(w)
    rows = plane[:, :, y0] * (1 - ty)[None, None, :, None] + plane[:, :, y1] * ty[None, None, :, None]
    return rows[:, :, :, x0] * (1 - tx) + rows[:, :, :, x1] * tx


def hires(argv):
    import rng_reference
    import schedule_reference
    import z_image_pipeline_reference as zi

    (set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, out, model, hires_steps,
     strength) = argv
    seed, hires_steps, strength = int(seed), int(hires_steps), f32(float(strength))
    vae = kl_vae_reference.Weights(os.path.join(set_dir, "z-image-vae.safetensors"), "")
    vae.prefix = ""
    picture = {}

    def second_pass(x):
        z = ((x / f32(0.3611)).astype(f32) + f32(0.1159)).astype(f32)
        img = kl_vae_reference.decode(vae, "sd3", z[None].astype(np.float64)).astype(f32)
        img = np.clip(((img + f32(1.0)) * f32(0.5)).astype(f32), 0.0, 1.0).astype(f32)
        big, _ = upscale(model, img, True)
        big = big.astype(f32)
        moments = kl_vae_reference.encode(vae, "sd3", ((big * f32(2.0)) - f32(1.0)).astype(np.float64)).astype(f32)[0]
        mean, logvar = moments[:16], np.clip(moments[16:], -30.0, 20.0).astype(f32)
        std = np.exp((logvar * f32(0.5)).astype(f32)).astype(f32)
        gen = rng_reference.Philox()
        gen.manual_seed(seed)
        eps = np.array(gen.randn(mean.size), dtype=f32).reshape(mean.shape)
        latent = ((((mean + std * eps).astype(f32)) - f32(0.1159)).astype(f32) * f32(0.3611)).astype(f32)
        noise = np.array(gen.randn(latent.size), dtype=f32).reshape(latent.shape)
        total = int(np.trunc(f32(hires_steps) / strength))
        t = min(int(f32(total) * strength), total - 1)
        sigmas = schedule_reference.discrete(total, None, None, schedule_reference.flow_shift3)[total - t - 1:]
        s0 = f32(sigmas[0])
        start = ((noise * s0).astype(f32) + (latent * f32(f32(1.0) - s0)).astype(f32)).astype(f32)
        picture["size"] = big.shape
        return start, sigmas

    x = zi.final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height,
                        second_pass=second_pass)
    with open(out, "wb") as f:
        f.write(kl_vae_reference.flow_latent_picture(os.path.join(set_dir, "z-image-vae.safetensors"), x))


def main(argv):
    if argv and argv[0] == "hires":
        return hires(argv[1:])
    if not argv or argv[0] != "run":
        raise SystemExit(__doc__)
    path, w, h, seed, mode = argv[1], int(argv[2]), int(argv[3]), int(argv[4]), argv[5]
    rgba = len(argv) > 6 and argv[6] == "rgba"
    x = np.random.default_rng(seed).random((1, 4 if rgba else 3, h, w)).astype(np.float32)
    out, s = upscale(path, x[:, :3], mode == "half")
    tensors = {"input": x, "output": out}
    if rgba:
        tensors["alpha"] = bilinear(x[:, 3:].astype(np.float64), s)
    emit_case("upscale", os.path.basename(path), {"scale": s}, tensors)


if __name__ == "__main__":
    main(sys.argv[1:])
