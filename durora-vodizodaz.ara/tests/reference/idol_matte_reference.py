"""IDOL's matte network in numpy: BiRefNet over a Swin backbone, a reference
for halden's "mat" stage.

Written from the network's description, sharing nothing with the C++ code.
Numpy shapes are the file's extents reversed (a linear a -> b is a (b, a)
matrix, a convolution (out, in, k, k), a picture [W, H, 3] is (3, H, W)).
The backbone pads, rolls and partitions its windows the plain way (no index
tables), the deformable convolution samples bilinearly with a zero outside
the map, and everything runs in float64 from the float32 weights.

Matte(...) holds the dimensions; tensors() lists the weights under
"model.matte." (with the relative position indices the files carry beside
each bias table); seeded() and write() make a file; matte() is the network.
deform_conv() and window_tables() are the pieces the unit tests hold the
stage's to.
"""
import math

import numpy as np

import idol_decoder_reference as dec
import idol_reference as base

PREFIX = "model.matte."
MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)


class Matte:
    def __init__(self, C=8, depths=(1, 1, 2, 1), heads=(1, 1, 2, 2), window=3, patch=2, ratio=2, inter=8, aspp=4,
                 kernels=(1, 3), gdt=4, ipt=8):
        self.C, self.depths, self.heads, self.window, self.patch, self.ratio = C, depths, heads, window, patch, ratio
        self.inter, self.aspp, self.kernels, self.gdt, self.ipt = inter, aspp, kernels, gdt, ipt

    def width(self, i):
        return self.C * 2 ** i


def tensors(m):
    """(name, numpy shape, kind) without the prefix."""
    out = []

    def lin(name, a, b, bias=True):
        out.append((name + ".weight", (b, a), "w"))
        if bias:
            out.append((name + ".bias", (b,), "b"))

    def ln(name, c):
        out.append((name + ".weight", (c,), "n"))
        out.append((name + ".bias", (c,), "b"))

    def conv(name, a, b, k, bias=True):
        out.append((name + ".weight", (b, a, k, k), "w"))
        if bias:
            out.append((name + ".bias", (b,), "b"))

    def bn(name, c):
        out.append((name + ".bn_scale", (c,), "n"))
        out.append((name + ".bn_shift", (c,), "b"))

    conv("bb.patch_embed.proj", 3, m.C, m.patch)
    ln("bb.patch_embed.norm", m.C)
    w2 = (2 * m.window - 1) ** 2
    for i, depth in enumerate(m.depths):
        c = m.width(i)
        for j in range(depth):
            p = "bb.layers.%d.blocks.%d." % (i, j)
            ln(p + "norm1", c)
            lin(p + "attn.qkv", c, 3 * c)
            lin(p + "attn.proj", c, c)
            out.append((p + "attn.rel_bias", (w2, m.heads[i]), "r"))
            out.append((p + "attn.rel_index", (m.window ** 4,), "i"))
            ln(p + "norm2", c)
            lin(p + "mlp.fc1", c, m.ratio * c)
            lin(p + "mlp.fc2", m.ratio * c, c)
        if i < 3:
            lin("bb.layers.%d.downsample.reduction" % i, 4 * c, 2 * c, bias=False)
            ln("bb.layers.%d.downsample.norm" % i, 4 * c)
        ln("bb.norm%d" % i, c)

    def dec_block(p, cin, cout):
        conv(p + "conv_in", cin, m.inter, 3)
        bn(p + "bn_in", m.inter)
        for branch, k in [("aspp1", 1)] + [("aspp_d.%d" % i, k) for i, k in enumerate(m.kernels)]:
            q = p + "att." + branch + "."
            conv(q + "dcn.off", m.inter, 2 * k * k, k)
            conv(q + "dcn.mod", m.inter, k * k, k)
            conv(q + "dcn.reg", m.inter, m.aspp, k, bias=False)
            bn(q + "bn", m.aspp)
        conv(p + "att.gap.1", m.inter, m.aspp, 1, bias=False)
        bn(p + "att.gap.2", m.aspp)
        conv(p + "att.conv1", m.aspp * (len(m.kernels) + 2), m.inter, 1, bias=False)
        bn(p + "att.bn1", m.inter)
        conv(p + "conv_out", m.inter, cout, 3)
        bn(p + "bn_out", cout)

    C, P = m.C, m.patch
    dec_block("squeeze_module.0.", 2 * sum(m.width(i) for i in range(4)), 2 * m.width(3))
    for n, (cin, cout) in enumerate([(3, C // 4), (3 * P * P, C // 2), (3 * 4 * P * P, C), (3 * 16 * P * P, 2 * C),
                                     (3 * 64 * P * P, 2 * C)], 1):
        conv("decoder.ipt_blk%d.conv1" % n, cin, m.ipt, 3)
        conv("decoder.ipt_blk%d.conv_out" % n, m.ipt, cout, 3)
    for n, (cin, cout) in enumerate([(2 * C + C // 2, C), (5 * C, 2 * C), (10 * C, 4 * C), (18 * C, 8 * C)], 1):
        dec_block("decoder.dblk%d." % n, cin, cout)
    conv("decoder.conv_out1.0", C + C // 4, 1, 1)
    for n in (2, 3, 4):
        L = C * 2 ** (n - 1)
        conv("decoder.lateral_block%d.conv" % n, L, L, 1)
        conv("decoder.gdt_convs_%d.0" % n, L, m.gdt, 3)
        bn("decoder.gdt_convs_%d.1" % n, m.gdt)
        conv("decoder.gdt_convs_attn_%d.0" % n, m.gdt, 1, 1)
    return out


def seeded(m, seed):
    """Weights scaled by their fan-in, so that every level keeps activations
    of order one."""
    rng = np.random.default_rng(seed)
    t = {}
    for name, shape, kind in tensors(m):
        u = rng.uniform(-1, 1, shape)
        if kind == "w":
            u = u * (1.7 / math.sqrt(float(np.prod(shape[1:]))))
        elif kind == "n":
            u = 1.0 + 0.2 * u
        elif kind == "b":
            u = 0.1 * u
        elif kind == "r":
            u = 0.5 * u
        elif kind == "i":
            u = np.round(u * 10)
        t[name] = u.astype(np.float32)
    return t


def write(path, t, skip=()):
    dec.write_under(path, PREFIX, t, skip)


# ---- layers ------------------------------------------------------------------

def f64(t, name):
    return t[name].astype(np.float64)


def conv2d(t, name, x, bias=True):
    """Stride 1, zero padding k // 2; x (C, H, W)."""
    w = f64(t, name + ".weight")
    o, c, k, _ = w.shape
    p = k // 2
    xp = np.pad(x, ((0, 0), (p, p), (p, p)))
    H, W = x.shape[1:]
    y = np.zeros((o, H, W))
    for i in range(k):
        for j in range(k):
            y += np.einsum("oc,chw->ohw", w[:, :, i, j], xp[:, i:i + H, j:j + W])
    if bias and (name + ".bias") in t:
        y += f64(t, name + ".bias")[:, None, None]
    return y


def bn(t, name, x):
    return x * f64(t, name + ".bn_scale")[:, None, None] + f64(t, name + ".bn_shift")[:, None, None]


def relu(x):
    return np.maximum(x, 0.0)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def gelu_erf(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def resize(x, H, W):
    """Bilinear with aligned corners; x (C, h, w)."""
    c, h, w = x.shape
    if (h, w) == (H, W):
        return x

    def axis(n_out, n_in):
        if n_out == 1 or n_in == 1:
            s = np.zeros(n_out)
        else:
            s = np.arange(n_out) * ((n_in - 1) / (n_out - 1))
        i0 = np.clip(np.floor(s).astype(int), 0, n_in - 1)
        i1 = np.clip(i0 + 1, 0, n_in - 1)
        return i0, i1, s - i0

    y0, y1, fy = axis(H, h)
    x0, x1, fx = axis(W, w)
    top = x[:, y0][:, :, x0] * (1 - fx) + x[:, y0][:, :, x1] * fx
    bottom = x[:, y1][:, :, x0] * (1 - fx) + x[:, y1][:, :, x1] * fx
    return top * (1 - fy)[None, :, None] + bottom * fy[None, :, None]


# ---- the deformable convolution ----------------------------------------------

def bilinear_zero(x, py, px):
    """x (C, H, W) sampled at (py, px) planes, zero outside the map."""
    C, H, W = x.shape
    y0, x0 = np.floor(py).astype(int), np.floor(px).astype(int)
    fy, fx = py - y0, px - x0
    out = np.zeros((C,) + py.shape)
    for dy, wy in ((0, 1 - fy), (1, fy)):
        for dx, wx in ((0, 1 - fx), (1, fx)):
            yy, xx = y0 + dy, x0 + dx
            ok = (yy >= 0) & (yy < H) & (xx >= 0) & (xx < W)
            v = x[:, np.clip(yy, 0, H - 1), np.clip(xx, 0, W - 1)] * ok
            out += v * (wy * wx)
    return out


def deform_conv(x, offsets, modulation, weight):
    """x (C, H, W); offsets (2 k², H, W), tap t's (dy, dx) at channels
    (2t, 2t + 1); modulation (k², H, W), already 2 · sigmoid; weight
    (out, C, k, k). Taps in row-major order around each pixel."""
    k = weight.shape[2]
    C, H, W = x.shape
    ys, xs = np.meshgrid(np.arange(H, dtype=np.float64), np.arange(W, dtype=np.float64), indexing="ij")
    y = np.zeros((weight.shape[0], H, W))
    for t in range(k * k):
        ky, kx = divmod(t, k)
        s = bilinear_zero(x, ys + (ky - k // 2) + offsets[2 * t], xs + (kx - k // 2) + offsets[2 * t + 1])
        y += np.einsum("oc,chw->ohw", weight[:, :, ky, kx], s * modulation[t][None])
    return y


def aspp_module(t, p, x):
    o = conv2d(t, p + "dcn.off", x)
    m = 2.0 * sigmoid(conv2d(t, p + "dcn.mod", x))
    return relu(bn(t, p + "bn", deform_conv(x, o, m, f64(t, p + "dcn.reg.weight"))))


def aspp(t, m, p, x):
    ys = [aspp_module(t, p + "aspp1.", x)]
    ys += [aspp_module(t, p + "aspp_d.%d." % i, x) for i in range(len(m.kernels))]
    g = x.mean(axis=(1, 2))[:, None, None]
    g = relu(bn(t, p + "gap.2", conv2d(t, p + "gap.1", g)))
    ys.append(np.broadcast_to(g, (g.shape[0],) + x.shape[1:]))
    y = np.concatenate(ys, axis=0)
    return relu(bn(t, p + "bn1", conv2d(t, p + "conv1", y)))


def dec_block(t, m, p, x):
    y = relu(bn(t, p + "bn_in", conv2d(t, p + "conv_in", x)))
    y = aspp(t, m, p + "att.", y)
    return bn(t, p + "bn_out", conv2d(t, p + "conv_out", y))


# ---- the Swin backbone -------------------------------------------------------

def layer_norm(t, name, x):
    return base.layer_norm(x, 1e-5, f64(t, name + ".weight"), f64(t, name + ".bias"))


def linear(t, name, x):
    return base.linear(t, name, x, bias=(name + ".bias") in t)


def window_attention(t, p, x, heads, w, mask):
    """x (n, N, C)."""
    n, N, C = x.shape
    d = C // heads
    qkv = linear(t, p + "qkv", x).reshape(n, N, 3, heads, d).transpose(2, 0, 3, 1, 4)
    q, k, v = qkv[0] / math.sqrt(d), qkv[1], qkv[2]
    coords = np.stack(np.meshgrid(np.arange(w), np.arange(w), indexing="ij")).reshape(2, -1)
    rel = coords[:, :, None] - coords[:, None, :] + (w - 1)
    index = rel[0] * (2 * w - 1) + rel[1]
    bias = f64(t, p + "rel_bias")[index.reshape(-1)].reshape(N, N, heads).transpose(2, 0, 1)
    a = q @ k.transpose(0, 1, 3, 2) + bias[None]
    if mask is not None:
        a = a + mask[:, None]
    a = np.exp(a - a.max(-1, keepdims=True))
    a /= a.sum(-1, keepdims=True)
    y = (a @ v).transpose(0, 2, 1, 3).reshape(n, N, C)
    return linear(t, p + "proj", y)


def shift_mask(Rp, Kp, w, s):
    img = np.zeros((Rp, Kp))
    cnt = 0
    for hs in (slice(0, -w), slice(-w, -s), slice(-s, None)):
        for ws in (slice(0, -w), slice(-w, -s), slice(-s, None)):
            img[hs, ws] = cnt
            cnt += 1
    win = img.reshape(Rp // w, w, Kp // w, w).transpose(0, 2, 1, 3).reshape(-1, w * w)
    diff = win[:, None, :] - win[:, :, None]
    return np.where(diff != 0, -100.0, 0.0)


def swin_block(t, p, x, R, K, heads, w, s):
    C = x.shape[1]
    a = layer_norm(t, p + "norm1", x).reshape(R, K, C)
    Rp, Kp = -(-R // w) * w, -(-K // w) * w
    a = np.pad(a, ((0, Rp - R), (0, Kp - K), (0, 0)))
    if s > 0:
        a = np.roll(a, (-s, -s), axis=(0, 1))
    win = a.reshape(Rp // w, w, Kp // w, w, C).transpose(0, 2, 1, 3, 4).reshape(-1, w * w, C)
    y = window_attention(t, p + "attn.", win, heads, w, shift_mask(Rp, Kp, w, s) if s > 0 else None)
    y = y.reshape(Rp // w, Kp // w, w, w, C).transpose(0, 2, 1, 3, 4).reshape(Rp, Kp, C)
    if s > 0:
        y = np.roll(y, (s, s), axis=(0, 1))
    x = x + y[:R, :K].reshape(R * K, C)
    h = linear(t, p + "mlp.fc2", gelu_erf(linear(t, p + "mlp.fc1", layer_norm(t, p + "norm2", x))))
    return x + h


def backbone(t, m, x):
    """x (3, H, W) normalised -> four (C_i, H_i, W_i) maps."""
    P = m.patch
    _, H, W = x.shape
    R, K = H // P, W // P
    patches = x.reshape(3, R, P, K, P).transpose(1, 3, 0, 2, 4).reshape(R * K, -1)
    w = f64(t, "bb.patch_embed.proj.weight").reshape(m.C, -1)
    tok = patches @ w.T + f64(t, "bb.patch_embed.proj.bias")
    tok = layer_norm(t, "bb.patch_embed.norm", tok)
    maps = []
    for i, depth in enumerate(m.depths):
        for j in range(depth):
            tok = swin_block(t, "bb.layers.%d.blocks.%d." % (i, j), tok, R, K, m.heads[i], m.window,
                             0 if j % 2 == 0 else m.window // 2)
        c = tok.shape[1]
        maps.append(layer_norm(t, "bb.norm%d" % i, tok).reshape(R, K, c).transpose(2, 0, 1))
        if i < 3:
            g = tok.reshape(R, K, c)
            g = np.concatenate([g[0::2, 0::2], g[1::2, 0::2], g[0::2, 1::2], g[1::2, 1::2]], axis=-1)
            R, K = R // 2, K // 2
            g = layer_norm(t, "bb.layers.%d.downsample.norm" % i, g.reshape(R * K, 4 * c))
            tok = linear(t, "bb.layers.%d.downsample.reduction" % i, g)
    return maps


# ---- the decoder and the whole network ---------------------------------------

def image_patches(image, h, w):
    """(3, Hi, Wi) -> (3 hg wg, h, w): channel q (hg wg) + py wg + px is
    colour q of the tile in tile row py, tile column px."""
    _, Hi, Wi = image.shape
    hg, wg = Hi // h, Wi // w
    x = image.reshape(3, hg, h, wg, w).transpose(0, 1, 3, 2, 4)
    return x.reshape(3 * hg * wg, h, w)


def join(t, x, image, n):
    p = image_patches(image, *x.shape[1:])
    q = "decoder.ipt_blk%d." % n
    return np.concatenate([x, conv2d(t, q + "conv_out", conv2d(t, q + "conv1", p))], axis=0)


def gate(t, x, n):
    a = relu(bn(t, "decoder.gdt_convs_%d.1" % n, conv2d(t, "decoder.gdt_convs_%d.0" % n, x)))
    return x * sigmoid(conv2d(t, "decoder.gdt_convs_attn_%d.0" % n, a))


def matte(t, m, image):
    """image (3, H, W) in [0, 1] -> the matte (H, W)."""
    x = ((image.astype(np.float32) - MEAN[:, None, None]) / STD[:, None, None]).astype(np.float64)
    _, H, W = x.shape
    f = backbone(t, m, x)
    g = backbone(t, m, resize(x, H // 2, W // 2))
    feats = [np.concatenate([a, resize(b, *a.shape[1:])], axis=0) for a, b in zip(f, g)]
    top_size = feats[3].shape[1:]
    context = np.concatenate([resize(a, *top_size) for a in feats], axis=0)
    s = dec_block(t, m, "squeeze_module.0.", context)
    p = gate(t, dec_block(t, m, "decoder.dblk4.", join(t, s, x, 5)), 4)
    for n in (3, 2, 1):
        lvl = feats[n - 1]
        p = resize(p, *lvl.shape[1:]) + conv2d(t, "decoder.lateral_block%d.conv" % (n + 1), lvl)
        p = dec_block(t, m, "decoder.dblk%d." % n, join(t, p, x, n + 1))
        if n > 1:
            p = gate(t, p, n)
    p = resize(p, H, W)
    return sigmoid(conv2d(t, "decoder.conv_out1.0", join(t, p, x, 1)))[0]
