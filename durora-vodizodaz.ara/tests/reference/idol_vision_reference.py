"""IDOL's picture side in numpy: the DINOv3 vision tower of halden's "vis"
stages and the KL encoder of its "vae" stage.

Written from the models' description, sharing nothing with the C++ code.
Numpy shapes are the file's extents reversed (a linear a -> b is a (b, a)
matrix, the patch weight is (C, 3, P, P), a picture [W, H, 3] is (3, H, W))
and the computation runs in float64 from the float32 weights, with the
places that follow the tensor library instead: the rotary table is made in
single precision by its formula, and the tanh GELU goes through half
precision (idol_reference.gelu).

write_dinov3() writes a small tower (GGUF, float32, under "model.dinov3."
with its "idol.dinov3." metadata); tokens() runs any part of it. The encoder
side: vae_tensors() and write_vae() write a KL encoder with its quant_conv
and batch-norm statistics (bare names: the stage's loader puts the file under
the autoencoder's root), latent() runs it and
folds and normalises the posterior as the stage does; vae_steps() is the
same encoder one step at a time.

    idol_vision_reference.py vae-file <path> <seed> <width> <eps>
        writes seeded_vae(width, seed) with that idol.vae.batch_norm_eps
    idol_vision_reference.py vae-steps <seed> <width> <inputs>
        for each step of vae_steps() in order, its answer on the input
        "in.<step name>" (and "skip.<step name>", the block's input, for a
        step that reads one) of the safetensors file <inputs> (float32, the picture [W, H, 3] in
        [0, 1] for the first step): one record "case vae-steps <seed>" and
        a tensor per step labelled by its name
"""
import math
import os
import sys

import numpy as np

# the repository's tests/reference (gguf_reader, safetensors_ref) when the
# script is run by a C++ test without a PYTHONPATH
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import idol_decoder_reference as dec  # noqa: E402
import idol_reference as base  # noqa: E402
import kl_vae_reference as kl  # noqa: E402

PREFIX = "model.dinov3."
U32, F32, BOOL, STR = 4, 6, 7, 8
MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)


class Dino:
    def __init__(self, C=16, heads=2, inter=24, layers=2, P=4, R=2, act="silu", gated=True, theta=100.0,
                 eps=1e-5, layers_name="model.layer"):
        self.C, self.heads, self.inter, self.layers, self.P, self.R = C, heads, inter, layers, P, R
        self.D = C // heads
        self.act, self.gated, self.theta, self.eps, self.layers_name = act, gated, theta, eps, layers_name


def dinov3_tensors(d):
    """(name, numpy shape, kind): the default biases (q, v, o and the MLP's;
    no k bias)."""
    out = [("embeddings.cls_token", (1, 1, d.C), "b"), ("embeddings.mask_token", (1, 1, d.C), "b"),
           ("embeddings.patch_embeddings.weight", (d.C, 3, d.P, d.P), "w"),
           ("embeddings.patch_embeddings.bias", (d.C,), "b"), ("norm.weight", (d.C,), "n"), ("norm.bias", (d.C,), "b")]
    if d.R:
        out.append(("embeddings.register_tokens", (1, d.R, d.C), "b"))
    for i in range(d.layers):
        p = "%s.%d." % (d.layers_name, i)

        def linear(name, a, b, bias=True):
            out.append((p + name + ".weight", (b, a), "w"))
            if bias:
                out.append((p + name + ".bias", (b,), "b"))

        for n in ("norm1", "norm2"):
            out += [(p + n + ".weight", (d.C,), "n"), (p + n + ".bias", (d.C,), "b")]
        linear("attention.q_proj", d.C, d.C)
        linear("attention.k_proj", d.C, d.C, bias=False)
        linear("attention.v_proj", d.C, d.C)
        linear("attention.o_proj", d.C, d.C)
        out += [(p + "layer_scale1.lambda1", (d.C,), "n"), (p + "layer_scale2.lambda1", (d.C,), "n")]
        if d.gated:
            linear("mlp.gate_proj", d.C, d.inter)
        linear("mlp.up_proj", d.C, d.inter)
        linear("mlp.down_proj", d.inter, d.C)
    return out


def seeded_dinov3(d, seed):
    t = base.seeded_tensors(dinov3_tensors(d), seed)
    # token-sized cls and register rows, so that they matter beside the patches
    for name in ("embeddings.cls_token", "embeddings.register_tokens"):
        if name in t:
            t[name] = (t[name] * 10.0).astype(np.float32)
    return t


def dinov3_kvs(d, extra=()):
    k = "idol.dinov3."
    kvs = [(k + "num_heads", U32, d.heads), (k + "hidden_act", STR, d.act), (k + "layer_norm_eps", F32, d.eps),
           (k + "rope_theta", F32, d.theta), (k + "patch_size", U32, d.P), (k + "num_register_tokens", U32, d.R),
           (k + "num_layers", U32, d.layers)]
    return kvs + list(extra)


def write_dinov3(path, d, t, kvs=None):
    dec.write_under(path, PREFIX, t, kvs=dinov3_kvs(d) if kvs is None else kvs)


def rope_table(d, rows, cols):
    """(T, D/2, 2, 2) float32: the identity for the class and register
    tokens, then per patch and pair [[cos, -sin], [sin, cos]] of the row
    (pairs below D/4) or column angle."""
    f32 = np.float32
    D, f, R = d.D, d.D // 4, d.R
    T = 1 + R + rows * cols
    out = np.zeros((T, D // 2, 2, 2), f32)
    out[:, :, 0, 0] = 1.0
    out[:, :, 1, 1] = 1.0
    out[:, :, 0, 1] = -0.0
    omega = [f32(1.0) / f32(math.pow(float(d.theta), float(f32(i * (4.0 / D))))) for i in range(f)]

    def coord(k, n):
        return f32(f32(f32(k + 0.5) / f32(n)) * f32(2.0)) - f32(1.0)

    for r in range(rows):
        for c in range(cols):
            t = 1 + R + r * cols + c
            for pair in range(D // 2):
                x = coord(r, rows) if pair < f else coord(c, cols)
                a = f32(f32(x * f32(6.2831855)) * omega[pair % f])
                cs, sn = f32(math.cos(float(a))), f32(math.sin(float(a)))
                out[t, pair] = [[cs, -sn], [sn, cs]]
    return out


def rotate(x, table):
    """x (T, heads, D); pair j is (j, j + D/2), rotated by table (T, D/2)."""
    h = x.shape[-1] // 2
    cs = table[:, None, :, 0, 0].astype(np.float64)
    sn = table[:, None, :, 1, 0].astype(np.float64)
    a, b = x[..., :h], x[..., h:]
    return np.concatenate([a * cs - b * sn, a * sn + b * cs], axis=-1)


def activation(name, x):
    if name == "silu":
        return base.silu(x)
    if name == "gelu":
        return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))
    return base.gelu(x)


def embed(t, d, image):
    """image (3, H, W) in [0, 1] -> (T, C)."""
    x = (image.astype(np.float32) - MEAN[:, None, None]) / STD[:, None, None]
    x = x.astype(np.float64)
    _, H, W = x.shape
    rows, cols = H // d.P, W // d.P
    patches = x.reshape(3, rows, d.P, cols, d.P).transpose(1, 3, 0, 2, 4).reshape(rows * cols, -1)
    w = base.f64(t, "embeddings.patch_embeddings.weight").reshape(d.C, -1)
    tokens = patches @ w.T + base.f64(t, "embeddings.patch_embeddings.bias")
    head = [base.f64(t, "embeddings.cls_token").reshape(1, d.C)]
    if d.R:
        head.append(base.f64(t, "embeddings.register_tokens").reshape(d.R, d.C))
    return np.concatenate(head + [tokens], axis=0)


def layer(t, d, i, x, table):
    p = "%s.%d." % (d.layers_name, i)

    def ln(name, v):
        return base.layer_norm(v, d.eps, base.f64(t, p + name + ".weight"), base.f64(t, p + name + ".bias"))

    def lin(name, v):
        return base.linear(t, p + name, v, bias=(p + name + ".bias") in t)

    h = ln("norm1", x)
    T = x.shape[0]
    q = rotate(lin("attention.q_proj", h).reshape(T, d.heads, d.D), table)
    k = rotate(lin("attention.k_proj", h).reshape(T, d.heads, d.D), table)
    v = lin("attention.v_proj", h).reshape(T, d.heads, d.D)
    s = np.einsum("qhd,khd->hqk", q, k) / math.sqrt(d.D)
    s = np.exp(s - s.max(-1, keepdims=True))
    s /= s.sum(-1, keepdims=True)
    a = np.einsum("hqk,khd->qhd", s, v).reshape(T, d.C)
    x = x + lin("attention.o_proj", a) * base.f64(t, p + "layer_scale1.lambda1")
    h = ln("norm2", x)
    u = lin("mlp.up_proj", h)
    m = activation(d.act, lin("mlp.gate_proj", h)) * u if d.gated else activation(d.act, u)
    return x + lin("mlp.down_proj", m) * base.f64(t, p + "layer_scale2.lambda1")


def finish(t, d, x):
    y = base.layer_norm(x, d.eps, base.f64(t, "norm.weight"), base.f64(t, "norm.bias"))
    return base.layer_norm(y, 1e-5)


def tokens(t, d, image=None, hop=None, grid=None, begin=0, end=None, head=True):
    """The tower from the picture (image (3, H, W)) or from a hop (T, C) of
    the patch grid (rows, cols), through layers [begin, end) and the head."""
    end = d.layers if end is None else end
    if image is not None:
        grid = (image.shape[1] // d.P, image.shape[2] // d.P)
        x = embed(t, d, image)
    else:
        x = hop.astype(np.float64)
    table = rope_table(d, *grid)
    for i in range(begin, end):
        x = layer(t, d, i, x, table)
    return finish(t, d, x) if head else x


# ---- the encoder stage -------------------------------------------------------

VAE_PREFIX = ""


def vae_tensors(width):
    """(name, numpy shape, kind) of the encoder at base width `width`, its
    quant_conv and the batch norm's statistics."""
    out = []

    def conv(name, cin, cout, k):
        out.append((name + ".weight", (cout, cin, k, k), "w"))
        out.append((name + ".bias", (cout,), "b"))

    def norm(name, c):
        out.append((name + ".weight", (c,), "n"))
        out.append((name + ".bias", (c,), "b"))

    def resnet(name, cin, cout):
        norm(name + ".norm1", cin)
        conv(name + ".conv1", cin, cout, 3)
        norm(name + ".norm2", cout)
        conv(name + ".conv2", cout, cout, 3)
        if cin != cout:
            conv(name + ".nin_shortcut", cin, cout, 1)

    e = "encoder."
    conv(e + "conv_in", 3, width, 3)
    cin = width
    for i in range(4):
        cout = width * kl.MULT[i]
        for j in range(2):
            resnet(e + "down.%d.block.%d" % (i, j), cin if j == 0 else cout, cout)
        if i != 3:
            conv(e + "down.%d.downsample.conv" % i, cout, cout, 3)
        cin = cout
    resnet(e + "mid.block_1", cin, cin)
    norm(e + "mid.attn_1.norm", cin)
    for k in ("q", "k", "v", "proj_out"):
        conv(e + "mid.attn_1." + k, cin, cin, 1)
    resnet(e + "mid.block_2", cin, cin)
    norm(e + "norm_out", cin)
    conv(e + "conv_out", cin, 64, 3)
    conv("quant_conv", 64, 64, 1)
    out += [("bn.running_mean", (128,), "b"), ("bn.running_var", (128,), "f")]
    return out


def seeded_vae(width, seed):
    """Convolution weights scaled by their fan-in, so that the activations
    stay of order one through the encoder."""
    t = base.seeded_tensors(vae_tensors(width), seed)
    for name, a in t.items():
        if a.ndim == 4:
            t[name] = (a * np.float32(np.sqrt(a.shape[3] / float(a.shape[1] * a.shape[2] * a.shape[3])))).astype(
                np.float32)
    return t


def write_vae(path, t, kvs=()):
    dec.write_under(path, VAE_PREFIX, t, kvs=kvs)


class _Weights:
    """The encoder reference's view of a tensor dictionary: the stage keeps
    its convolution weights in half precision, and its patch products round
    their inputs to half precision too (half=True); its direct convolutions
    multiply the inputs as they stand (half=False)."""

    def __init__(self, t, half):
        self.t, self.half = t, half

    def __call__(self, name):
        a = self.t[name]
        if a.ndim == 4:
            return ("F16" if self.half else "F32", kl.f16(a))
        return ("F32", a.astype(np.float64))

    def has(self, name):
        return name in self.t


def vae_steps():
    """The stage's graph as steps cut at every product's input
    (kl_vae_reference.encoder_steps with split) on x (1, C, H, W): the
    picture's 2 x - 1 and conv_in as "conv_in", the encoder's other steps,
    then "quant_conv"."""
    steps = kl.encoder_steps(split=True)
    conv_in = steps[0][1]
    steps[0] = ("conv_in", lambda w, x, _: conv_in(w, 2.0 * x - 1.0, None), 0)
    return steps + [("quant_conv", lambda w, h, _: kl.conv2d(w, "quant_conv", h, pad=0), 0)]


def moments(t, image, half=True):
    """image (3, H, W) in [0, 1] -> (64, H/8, W/8)."""
    return kl.run_steps(_Weights(t, half), vae_steps(), image.astype(np.float64)[None])[0]


def normalise(m, mean, var, eps):
    """(64, h, w) moments -> the folded, normalised mean and standard
    deviation, each (128, h/2, w/2); channel 4z + 2dy + dx."""
    s = np.sqrt(var.astype(np.float64) + eps)[:, None, None]
    mu = kl.fold(m[None, :32])[0]
    sd = kl.fold(np.exp(0.5 * np.clip(m[None, 32:], -30.0, 20.0)))[0]
    return (mu - mean.astype(np.float64)[:, None, None]) / s, sd / s


def latent(t, image, eps=1e-4, half=True):
    return normalise(moments(t, image, half), t["bn.running_mean"], t["bn.running_var"], eps)


def main(argv):
    if len(argv) == 5 and argv[0] == "vae-file":
        write_vae(argv[1], seeded_vae(int(argv[3]), int(argv[2])), kvs=[("idol.vae.batch_norm_eps", F32,
                                                                          float(argv[4]))])
        return
    if len(argv) == 4 and argv[0] == "vae-steps":
        import safetensors_ref
        from tensor_emit import emit_tensor

        w = _Weights(seeded_vae(int(argv[2]), int(argv[1])), True)
        inputs = safetensors_ref.read_f32_arrays(argv[3])
        def read(label):
            x = inputs[label].astype(np.float64)
            return x.reshape((1,) * (4 - x.ndim) + x.shape)

        print("case vae-steps " + argv[1])
        for name, step, back in vae_steps():
            emit_tensor(name, step(w, read("in." + name), read("skip." + name) if back else None)[0])
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
