#!/usr/bin/env python3
"""numpy KL autoencoder: the oracle of the KL autoencoder's tests.

It reads the fixture writer's safetensors file (through the independent
reader tests/reference/safetensors_ref.py) and the JSON written beside it
({"family", "decoder_ch", "encoder", "prefix"}), and runs the model in
PyTorch's layout (images (N, C, H, W), weights (out, in, kh, kw)) in
float64. As the tensor library does, each product with a float16 weight
first rounds its input to float16; float32 weights (the linear attention
projections) multiply the input as it stands.

The tensor names are transcribed from the model's description: multipliers
(1, 2, 4, 4), two residual blocks per encoder level and three per decoder
level, a downsample after every encoder level but the last ("conv", padded
by one at the end of W and H), an upsample before every decoder level but
level 0, one middle attention per side. The encoder's base width is 128;
the decoder's is the file's.

    kl_vae_reference.py names <sd1|sd3|flux2> <full|decoder> <decoder_ch>
        one line "name <full name>" per tensor the model holds
    kl_vae_reference.py decode <file> <seed> <W> <H> <N>
        a seeded latent as the model reads it (128 packed channels for the
        32-channel family) and its decode
    kl_vae_reference.py encode <file> <seed> <W> <H>
        a seeded image in [-1, 1] and its encode: the moments, or the folded
        mean of the 32-channel family

Records: "case <kind> <name>", then "tensor <label> <rank> <e0> .. <ek>
<float32 bits in hex>" with extents innermost first.
"""
import json
import os
import sys

import numpy as np

from tensor_emit import emit_tensor  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

MULT = (1, 2, 4, 4)
LATENT = {"sd1": 4, "sd3": 16, "flux2": 32}
QUANT = {"sd1": True, "sd3": False, "flux2": True}


# -- names --

def resnet_names(name, cin, cout):
    out = []
    for part in ("norm1", "conv1", "norm2", "conv2"):
        out += [name + "." + part + ".weight", name + "." + part + ".bias"]
    if cin != cout:
        out += [name + ".nin_shortcut.weight", name + ".nin_shortcut.bias"]
    return out


def attn_names(name):
    out = []
    for part in ("norm", "q", "k", "v", "proj_out"):
        out += [name + "." + part + ".weight", name + "." + part + ".bias"]
    return out


def model_names(family, full, ch, prefix="first_stage_model"):
    p = prefix + "."
    z = LATENT[family]
    names = [p + "decoder.conv_in.weight", p + "decoder.conv_in.bias"]
    top = ch * MULT[-1]
    names += resnet_names(p + "decoder.mid.block_1", top, top)
    names += attn_names(p + "decoder.mid.attn_1")
    names += resnet_names(p + "decoder.mid.block_2", top, top)
    block_in = top
    for i in reversed(range(4)):
        out = ch * MULT[i]
        for j in range(3):
            names += resnet_names(p + "decoder.up.%d.block.%d" % (i, j), block_in if j == 0 else out, out)
        if i != 0:
            names += [p + "decoder.up.%d.upsample.conv.weight" % i, p + "decoder.up.%d.upsample.conv.bias" % i]
        block_in = out
    names += [p + "decoder.norm_out.weight", p + "decoder.norm_out.bias",
              p + "decoder.conv_out.weight", p + "decoder.conv_out.bias"]
    if QUANT[family]:
        names += [p + "post_quant_conv.weight", p + "post_quant_conv.bias"]
    if full:
        e = p + "encoder."
        names += [e + "conv_in.weight", e + "conv_in.bias"]
        for i in range(4):
            cin = 128 * (1 if i == 0 else MULT[i - 1])
            out = 128 * MULT[i]
            for j in range(2):
                names += resnet_names(e + "down.%d.block.%d" % (i, j), cin if j == 0 else out, out)
            if i != 3:
                names += [e + "down.%d.downsample.conv.weight" % i, e + "down.%d.downsample.conv.bias" % i]
        names += resnet_names(e + "mid.block_1", 512, 512)
        names += attn_names(e + "mid.attn_1")
        names += resnet_names(e + "mid.block_2", 512, 512)
        names += [e + "norm_out.weight", e + "norm_out.bias", e + "conv_out.weight", e + "conv_out.bias"]
        if QUANT[family]:
            names += [p + "quant_conv.weight", p + "quant_conv.bias"]
    return names


# -- layers --

def f16(a):
    return np.asarray(a).astype(np.float16).astype(np.float64)


def picture_bytes(img):
    """A decoded image (3, H, W) in [-1, 1] as the engine's interleaved RGB
    bytes: (x + 1) / 2 in single precision, 0 at or below 0, 255 at or above
    1, otherwise x * 255 rounded half up."""
    f32 = np.float32
    img = ((img + 1.0) / 2.0).astype(f32)
    v = np.where(img <= 0, 0, np.where(img >= 1, 255, np.floor(img * f32(255.0) + f32(0.5)))).astype(np.uint8)
    return v.transpose(1, 2, 0).tobytes()


class Weights:
    def __init__(self, path, prefix, loaded=None):
        """The file's tensors in float64, or those of `loaded` ({name:
        (float64 array, stored in half precision)}, a file read once for
        several models) when given, looked up as they are asked for."""
        self.t = {}
        self.loaded = loaded
        if loaded is None:
            _, _, tensors = safetensors_ref.read_file(path)
            for raw, (dtype, dims, _b, _e, data) in tensors.items():
                np_type = {"F16": np.float16, "F32": np.float32}[dtype]
                self.t[raw.decode()] = (dtype, np.frombuffer(data, dtype=np_type).astype(np.float64).reshape(dims))
        self.prefix = prefix + "."

    def __call__(self, name):
        if self.loaded is not None:
            a, half = self.loaded[self.prefix + name]
            return ("F16" if half else "F32", a)
        return self.t[self.prefix + name]

    def has(self, name):
        return self.prefix + name in (self.t if self.loaded is None else self.loaded)


def conv2d(w, name, x, stride=1, pad=1):
    dtype, weight = w(name + ".weight")
    bias = w(name + ".bias")[1]
    if dtype == "F16":
        x = f16(x)
    if pad:
        x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, h, wd = x.shape
    o, _, kh, kw = weight.shape
    ho, wo = (h - kh) // stride + 1, (wd - kw) // stride + 1
    cols = np.empty((n, c, kh, kw, ho, wo))
    for i in range(kh):
        for j in range(kw):
            cols[:, :, i, j] = x[:, :, i:i + stride * (ho - 1) + 1:stride, j:j + stride * (wo - 1) + 1:stride]
    y = np.einsum("ok,nkp->nop", weight.reshape(o, -1), cols.reshape(n, c * kh * kw, ho * wo), optimize=True)
    return y.reshape(n, o, ho, wo) + bias[None, :, None, None]


def group_norm(w, name, x, groups=32, eps=1e-6):
    n, c = x.shape[:2]
    g = x.reshape(n, groups, -1)
    g = (g - g.mean(axis=2, keepdims=True)) / np.sqrt(g.var(axis=2, keepdims=True) + eps)
    return g.reshape(x.shape) * w(name + ".weight")[1][None, :, None, None] + w(name + ".bias")[1][None, :, None, None]


def silu(x):
    return x / (1.0 + np.exp(-x))


def norm_silu(w, name, x):
    return silu(group_norm(w, name, x))


def resnet_out(w, name, h, x):
    """A residual block's conv2 on h (norm2 and SiLU applied) plus the
    shortcut of the block's input x."""
    h = conv2d(w, name + ".conv2", h)
    if w.has(name + ".nin_shortcut.weight"):
        x = conv2d(w, name + ".nin_shortcut", x, pad=0)
    return x + h


def resnet(w, name, x):
    h = conv2d(w, name + ".conv1", norm_silu(w, name + ".norm1", x))
    return resnet_out(w, name, norm_silu(w, name + ".norm2", h), x)


def _is_linear(w, name):
    return w(name + ".proj_out.weight")[1].ndim == 2


def _linear(w, name, t):
    dtype, weight = w(name + ".weight")
    if dtype == "F16":
        t = f16(t)
    return t @ weight.T + w(name + ".bias")[1]


def _tokens(t):
    n, c, hh, ww = t.shape
    return t.reshape(n, c, hh * ww).transpose(0, 2, 1)


def attention(w, name, h):
    """The middle attention's q, k, v and soft-max on its normed input h
    (N, C, H, W): the values' mix (N, C, H, W), before proj_out."""
    n, c, hh, ww = h.shape
    if _is_linear(w, name):
        t = _tokens(h)
        q, k, v = (_linear(w, name + "." + key, t) for key in ("q", "k", "v"))
    else:
        q, k, v = (_tokens(conv2d(w, name + "." + key, h, pad=0)) for key in ("q", "k", "v"))
    s = q @ k.transpose(0, 2, 1) / np.sqrt(c)
    s = np.exp(s - s.max(axis=-1, keepdims=True))
    return ((s / s.sum(axis=-1, keepdims=True)) @ v).transpose(0, 2, 1).reshape(n, c, hh, ww)


def attn_out(w, name, a, x):
    """proj_out of the mix a plus the block's input x."""
    n, c, hh, ww = a.shape
    if _is_linear(w, name):
        return x + _linear(w, name + ".proj_out", _tokens(a)).transpose(0, 2, 1).reshape(n, c, hh, ww)
    return x + conv2d(w, name + ".proj_out", a, pad=0)


def attn(w, name, x):
    return attn_out(w, name, attention(w, name, group_norm(w, name + ".norm", x)), x)


def decoder(w, z):
    h = conv2d(w, "decoder.conv_in", z)
    h = resnet(w, "decoder.mid.block_1", h)
    h = attn(w, "decoder.mid.attn_1", h)
    h = resnet(w, "decoder.mid.block_2", h)
    for i in reversed(range(4)):
        for j in range(3):
            h = resnet(w, "decoder.up.%d.block.%d" % (i, j), h)
        if i != 0:
            h = conv2d(w, "decoder.up.%d.upsample.conv" % i, h.repeat(2, axis=2).repeat(2, axis=3))
    h = silu(group_norm(w, "decoder.norm_out", h))
    return conv2d(w, "decoder.conv_out", h)


def downsample(w, name, x):
    """Padded by one at the end of W and H, then the stride-2 convolution."""
    return conv2d(w, name, np.pad(x, ((0, 0), (0, 0), (0, 1), (0, 1))), stride=2, pad=0)


def encoder_steps(split=False):
    """The encoder as (name, step(w, h, x), back) in order: each block by its
    child name, each downsample, and "conv_out" for norm_out, its SiLU and
    conv_out. With split, the steps are cut at every product's input:
    a residual block becomes "<block>.norm1" (norm and SiLU), ".conv1",
    ".norm2" and "<block>" (conv2 and the shortcut), the middle attention
    "mid.attn_1.norm", "mid.attn_1.attention" (q, k, v and the soft-max
    mix) and "mid.attn_1" (proj_out and the residual), "conv_out" becomes
    "norm_out" and "conv_out". A step whose back is k > 0 also reads as x
    the input of the step k places before it (the block's input); x is
    None for the others."""
    def block(name):
        full = "encoder." + name
        if not split:
            return [(name, lambda w, h, x: resnet(w, full, h), 0)]
        return [(name + ".norm1", lambda w, h, x: norm_silu(w, full + ".norm1", h), 0),
                (name + ".conv1", lambda w, h, x: conv2d(w, full + ".conv1", h), 0),
                (name + ".norm2", lambda w, h, x: norm_silu(w, full + ".norm2", h), 0),
                (name, lambda w, h, x: resnet_out(w, full, h, x), 3)]

    steps = [("conv_in", lambda w, h, x: conv2d(w, "encoder.conv_in", h), 0)]
    for i in range(4):
        for j in range(2):
            steps += block("down.%d.block.%d" % (i, j))
        if i != 3:
            name = "down.%d.downsample" % i
            steps.append((name, lambda w, h, x, conv="encoder." + name + ".conv": downsample(w, conv, h), 0))
    steps += block("mid.block_1")
    a = "encoder.mid.attn_1"
    if split:
        steps += [("mid.attn_1.norm", lambda w, h, x: group_norm(w, a + ".norm", h), 0),
                  ("mid.attn_1.attention", lambda w, h, x: attention(w, a, h), 0),
                  ("mid.attn_1", lambda w, h, x: attn_out(w, a, h, x), 2)]
    else:
        steps.append(("mid.attn_1", lambda w, h, x: attn(w, a, h), 0))
    steps += block("mid.block_2")
    if split:
        steps += [("norm_out", lambda w, h, x: norm_silu(w, "encoder.norm_out", h), 0),
                  ("conv_out", lambda w, h, x: conv2d(w, "encoder.conv_out", h), 0)]
    else:
        steps.append(("conv_out", lambda w, h, x: conv2d(w, "encoder.conv_out", norm_silu(w, "encoder.norm_out", h)),
                      0))
    return steps


def run_steps(w, steps, x):
    """x through the steps; a step with back k > 0 also reads the input of
    the step k places before it."""
    inputs = []
    for _, step, back in steps:
        inputs.append(x)
        x = step(w, x, inputs[-1 - back] if back else None)
    return x


def encoder(w, x):
    return run_steps(w, encoder_steps(), x)


# The FLUX.2 autoencoder's latent statistics per packed channel, from the
# model's description: a diffusion latent d becomes the autoencoder's
# latent d * FLUX2_STD + FLUX2_MEAN (channel-wise) before unfolding.
FLUX2_MEAN = np.array([
    -0.0676, -0.0715, -0.0753, -0.0745, 0.0223, 0.018, 0.0142, 0.0184,
    -0.0001, -0.0063, -0.0002, -0.0031, -0.0272, -0.0281, -0.0276, -0.029,
    -0.0769, -0.0672, -0.0902, -0.0892, 0.0168, 0.0152, 0.0079, 0.0086,
    0.0083, 0.0015, 0.0003, -0.0043, -0.0439, -0.0419, -0.0438, -0.0431,
    -0.0102, -0.0132, -0.0066, -0.0048, -0.0311, -0.0306, -0.0279, -0.018,
    0.003, 0.0015, 0.0126, 0.0145, 0.0347, 0.0338, 0.0337, 0.0283,
    0.002, 0.0047, 0.0047, 0.005, 0.0123, 0.0081, 0.0081, 0.0146,
    0.0681, 0.0679, 0.0767, 0.0732, -0.0462, -0.0474, -0.0392, -0.0511,
    -0.0528, -0.0477, -0.047, -0.0517, -0.0317, -0.0316, -0.0345, -0.0283,
    0.051, 0.0445, 0.0578, 0.0458, -0.0412, -0.0458, -0.0487, -0.0467,
    -0.0088, -0.0106, -0.0088, -0.0046, -0.0376, -0.0432, -0.0436, -0.0499,
    0.0118, 0.0166, 0.0203, 0.0279, 0.0113, 0.0129, 0.0016, 0.0072,
    -0.0118, -0.0018, -0.0141, -0.0054, -0.0091, -0.0138, -0.0145, -0.0187,
    0.0323, 0.0305, 0.0259, 0.03, 0.054, 0.0614, 0.0495, 0.059,
    -0.0511, -0.0603, -0.0478, -0.0524, -0.0227, -0.0274, -0.0154, -0.0255,
    -0.0572, -0.0565, -0.0518, -0.0496, 0.0116, 0.0054, 0.0163, 0.0104,
], np.float32)

FLUX2_STD = np.array([
    1.8029, 1.7786, 1.7868, 1.7837, 1.7717, 1.759, 1.761, 1.7479,
    1.7336, 1.7373, 1.734, 1.7343, 1.8626, 1.8527, 1.8629, 1.8589,
    1.7593, 1.7526, 1.7556, 1.7583, 1.7363, 1.74, 1.7355, 1.7394,
    1.7342, 1.7246, 1.7392, 1.7304, 1.7551, 1.7513, 1.7559, 1.7488,
    1.8449, 1.8454, 1.855, 1.8535, 1.824, 1.7813, 1.7854, 1.7945,
    1.8047, 1.7876, 1.7695, 1.7676, 1.7782, 1.7667, 1.7925, 1.7848,
    1.7579, 1.7407, 1.7483, 1.7368, 1.7961, 1.7998, 1.792, 1.7925,
    1.778, 1.7747, 1.7727, 1.7749, 1.7526, 1.7447, 1.7657, 1.7495,
    1.7775, 1.772, 1.7813, 1.7813, 1.8162, 1.8013, 1.8023, 1.8033,
    1.7527, 1.7331, 1.7563, 1.7482, 1.761, 1.7507, 1.7681, 1.7613,
    1.7665, 1.7545, 1.7828, 1.7726, 1.7896, 1.7999, 1.7864, 1.776,
    1.7613, 1.7625, 1.756, 1.7577, 1.7783, 1.7671, 1.781, 1.7799,
    1.7201, 1.7068, 1.7265, 1.7091, 1.7793, 1.7578, 1.7502, 1.7455,
    1.7587, 1.75, 1.7525, 1.7362, 1.7616, 1.7572, 1.7444, 1.743,
    1.7509, 1.761, 1.7634, 1.7612, 1.7254, 1.7135, 1.7321, 1.7226,
    1.7664, 1.7624, 1.7718, 1.7664, 1.7457, 1.7441, 1.7569, 1.753,
], np.float32)


def from_diffusion_latent(d):
    """(N, 128, H, W) diffusion latent -> the latent decode() reads."""
    return d * FLUX2_STD[None, :, None, None] + FLUX2_MEAN[None, :, None, None]


def fold(x):
    """(N, C, 2H, 2W) -> (N, 4C, H, W): channel 4c + 2dy + dx at (h, w) is
    channel c at (2h + dy, 2w + dx)."""
    n, c, h2, w2 = x.shape
    out = np.empty((n, 4 * c, h2 // 2, w2 // 2))
    for cc in range(c):
        for dy in range(2):
            for dx in range(2):
                out[:, 4 * cc + 2 * dy + dx] = x[:, cc, dy::2, dx::2]
    return out


def unfold(x):
    n, c4, h, w = x.shape
    out = np.empty((n, c4 // 4, 2 * h, 2 * w))
    for cc in range(c4 // 4):
        for dy in range(2):
            for dx in range(2):
                out[:, cc, dy::2, dx::2] = x[:, 4 * cc + 2 * dy + dx]
    return out


def decode(w, family, z):
    if family == "flux2":
        z = unfold(z)
    if QUANT[family]:
        z = conv2d(w, "post_quant_conv", z, pad=0)
    return decoder(w, z)


def flow_latent_picture(path, latent):
    """The picture bytes of a 16-channel flow latent (16, h, w): divided by
    0.3611 plus 0.1159 in single precision, decoded by the KL decoder of the
    file (names without a component prefix), the byte rule."""
    f32 = np.float32
    w = Weights(path, "")
    w.prefix = ""
    z = ((latent / f32(0.3611)).astype(f32) + f32(0.1159)).astype(f32)
    return picture_bytes(decode(w, "sd3", z[None].astype(np.float64))[0])


def encode(w, family, x):
    h = encoder(w, x)
    if QUANT[family]:
        h = conv2d(w, "quant_conv", h, pad=0)
    if family == "flux2":
        h = fold(h[:, :h.shape[1] // 2])
    return h


def main(argv):
    if len(argv) >= 4 and argv[0] == "names":
        for name in model_names(argv[1], argv[2] == "full", int(argv[3])):
            print("name " + name)
        return
    if len(argv) >= 5 and argv[0] in ("decode", "encode"):
        path, seed, width, height = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
        with open(path + ".json") as f:
            config = json.load(f)
        w = Weights(path, config["prefix"])
        family = config["family"]
        rng = np.random.default_rng(seed)
        if argv[0] == "decode":
            n = int(argv[5]) if len(argv) > 5 else 1
            c = 128 if family == "flux2" else LATENT[family]
            z = rng.uniform(-1, 1, (n, c, height, width)).astype(np.float32)
            print("case decode " + family)
            emit_tensor("x", z)
            emit_tensor("y", decode(w, family, z.astype(np.float64)))
        else:
            x = rng.uniform(-1, 1, (1, 3, height, width)).astype(np.float32)
            print("case encode " + family)
            emit_tensor("x", x)
            emit_tensor("y", encode(w, family, x.astype(np.float64)))
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
