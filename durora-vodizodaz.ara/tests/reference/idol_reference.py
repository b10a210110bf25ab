"""The IDOL transformer in numpy: a reference for halden's IDOL stages.

Written from the model's description, sharing nothing with the C++ code:
tensors are read by name from a dict of numpy arrays (numpy shapes are the
file's extents reversed, so a linear a -> b is a (b, a) matrix) and every
computation runs in float64 from the float32 weights. The one place where
the reference follows the tensor library rather than the model is GELU,
which the library evaluates through a half-precision table: the input is
rounded to binary16, the tanh form taken, and the result rounded again.

write_model() makes a small model file (GGUF, float32, "idol.denoiser."
metadata) with seeded weights through the shared GGUF writer; condition(),
front(), joint() and head() are the model's parts; hop() lays a stage's
state out as the worker's hop does.
"""
import numpy as np

import gguf_reader  # tests/reference

PI32 = float(np.float32(3.1415927))
PREFIX = "model.diffusion_model."


class Dims:
    def __init__(self, W=48, H=4, Lq=16, cin=8, cam=5, cond=8, cond2=4, blocks=3, nr=2, ratio=4.0):
        self.W, self.H, self.Lq, self.cin, self.cam = W, H, Lq, cin, cam
        self.cond, self.cond2, self.blocks, self.nr, self.ratio = cond, cond2, blocks, nr, ratio
        self.Hd = W // H
        self.Wm = int(np.float32(ratio) * W)
        self.Wr = int(W * 0.125)
        s = self.Hd // 6
        self.sections = [s, s, (self.Hd - 4 * s) // 2]


def model_tensors(d):
    """[(name, numpy shape, kind)] of the whole model; kind picks the
    seeded values' scale: "w" a linear weight over its fan-in, "n" a norm
    scale near one, "b" a small bias, "f" rotary frequencies, "p" positions."""
    out = []

    def linear(name, a, b, bias=True):
        out.append((name + ".weight", (b, a), "w"))
        if bias:
            out.append((name + ".bias", (b,), "b"))

    def layer(repo, block, modulated):
        linear(repo + ".gate_map", d.W, d.Wr, False)
        linear(repo + ".content_map", d.W, d.Wr, False)
        linear(repo + ".final_map", d.Wr, 3 * d.H, False)
        out.append((repo + ".norm.weight", (d.W,), "n"))
        out.append((repo + ".norm.bias", (d.W,), "b"))
        for k, n in enumerate(d.sections):
            out.append((repo + ".freqs_%d" % k, (n,), "f"))
        linear(block + ".attn.qkv", d.W, 3 * d.W, False)
        out.append((block + ".attn.qkv.bias", (3 * d.W,), "b"))
        linear(block + ".attn.out", d.W, d.W, False)
        out.append((block + ".attn.out.bias", (d.W,), "b"))
        out.append((block + ".attn.q_norm.gamma", (d.H, d.Hd), "n"))
        out.append((block + ".attn.k_norm.gamma", (d.H, d.Hd), "n"))
        linear(block + ".mlp.mlp.0", d.W, d.Wm)
        linear(block + ".mlp.mlp.2", d.Wm, d.W)
        if modulated:
            out.append((block + ".shift_table", (1, 6 * d.W), "b"))
        else:
            for n in ("norm1", "norm2"):
                out.append((block + ".%s.weight" % n, (d.W,), "n"))
                out.append((block + ".%s.bias" % n, (d.W,), "b"))

    linear("cond_embedder", d.cond, d.W)
    linear("cond_embedder2", d.cond2, d.W)
    for i in range(d.nr):
        layer("context_repo_layers.%d" % i, "context_refiner.%d" % i, False)
    linear("t_embedder.mlp.0", 256, d.W)
    linear("t_embedder.mlp.2", d.W, d.W)
    linear("adaLN_modulation.1", d.W, 6 * d.W)
    linear("input_layer", d.cin, d.W)
    widths = [d.cam] + [d.W] * d.nr
    for j in range(d.nr):
        linear("cam_refiner.mlp.%d" % (2 * j), widths[j], widths[j + 1])
    for i in range(d.nr):
        layer("noise_repo_layers.%d" % i, "noise_refiner.%d" % i, True)
    out.append(("pos_pe", (1, d.Lq, 3), "p"))
    for i in range(d.blocks):
        layer("repo_layers.%d" % i, "blocks.%d" % i, True)
    linear("out_layer", d.W, d.cin)
    linear("cam_out_layer", d.W, d.cam)
    out.append(("shift_table", (1, 2, d.W), "b"))
    return out


def seeded(d, seed):
    return seeded_tensors(model_tensors(d), seed)


def seeded_tensors(items, seed):
    """{name: float32 values} for (name, numpy shape, kind) items."""
    rng = np.random.default_rng(seed)
    t = {}
    for name, shape, kind in items:
        u = rng.uniform(-1, 1, shape)
        if kind == "w":
            u = u * (1.5 / np.sqrt(shape[-1]))
        elif kind == "n":
            u = 1.0 + 0.2 * u
        elif kind == "b":
            u = 0.1 * u
        elif kind == "f":
            u = 0.3 + 0.2 * u
        t[name] = u.astype(np.float32)
    return t


def rel(got, want):
    """The largest difference over the largest reference magnitude."""
    got, want = np.asarray(got, np.float64).reshape(-1), np.asarray(want, np.float64).reshape(-1)
    return float(np.abs(got - want).max() / max(1e-30, float(np.abs(want).max())))


def write_model(path, d, tensors, kvs=None, skip=()):
    """The tensors under PREFIX as float32, with "idol.denoiser." keys
    (kvs: (key, GGUF value type, value) replacing the defaults)."""
    if kvs is None:
        u32 = 4
        kvs = [("idol.denoiser.model_channels", u32, d.W), ("idol.denoiser.num_heads", u32, d.H),
               ("idol.denoiser.q_token_length", u32, d.Lq), ("idol.denoiser.in_channels", u32, d.cin),
               ("idol.denoiser.cam_channels", u32, d.cam), ("idol.denoiser.cond_channels", u32, d.cond),
               ("idol.denoiser.cond2_channels", u32, d.cond2), ("idol.denoiser.num_blocks", u32, d.blocks),
               ("idol.denoiser.num_refiner_blocks", u32, d.nr), ("idol.denoiser.mlp_ratio", 6, d.ratio)]
    items = []
    for name in sorted(tensors):
        if name in skip:
            continue
        a = np.ascontiguousarray(tensors[name], "<f4")
        items.append((PREFIX + name, 0, list(reversed(a.shape)), a.nbytes, a.tobytes()))
    gguf_reader.write_gguf(path, kvs, items)


# ---- the model ---------------------------------------------------------------

def f64(t, name):
    return t[name].astype(np.float64)


def linear(t, name, x, bias=True):
    y = x @ f64(t, name + ".weight").T
    return y + f64(t, name + ".bias") if bias else y


def layer_norm(x, eps, w=None, b=None):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps)
    if w is not None:
        y = y * w + b
    return y


def silu(x):
    return x / (1.0 + np.exp(-x))


def gelu(x):
    h = x.astype(np.float16).astype(np.float64)
    y = 0.5 * h * (1.0 + np.tanh(0.7978845608 * (h + 0.044715 * h ** 3)))
    return y.astype(np.float16).astype(np.float64)


def mlp(t, name, x, n):
    for j in range(n):
        if j:
            x = gelu(x)
        x = linear(t, "%s.%d" % (name, 2 * j), x)
    return x


def repo(t, d, name, x):
    """x (L, W) -> angles (L, H, Hd / 2)."""
    h = layer_norm(x, 1e-5, f64(t, name + ".norm.weight"), f64(t, name + ".norm.bias"))
    g = silu(linear(t, name + ".gate_map", h, False)) * linear(t, name + ".content_map", h, False)
    p = linear(t, name + ".final_map", g, False).reshape(x.shape[0], d.H, 3)
    parts = [p[:, :, k:k + 1] * f64(t, name + ".freqs_%d" % k) for k in range(3)]
    return np.concatenate(parts, -1) * PI32


def rotate(x, angles):
    """x (L, H, Hd), adjacent pairs turned by angles (L, H, Hd / 2)."""
    a, b = x[..., 0::2], x[..., 1::2]
    c, s = np.cos(angles), np.sin(angles)
    out = np.empty_like(x)
    out[..., 0::2] = a * c - b * s
    out[..., 1::2] = a * s + b * c
    return out


def attention(t, d, name, x, angles):
    L = x.shape[0]
    y = x @ f64(t, name + ".qkv.weight").T
    bias = f64(t, name + ".qkv.bias")

    def turned(k, norm):
        q = (y[:, k * d.W:(k + 1) * d.W] + bias[k * d.W:(k + 1) * d.W]).reshape(L, d.H, d.Hd)
        q = rotate(q, angles)
        q = q / np.sqrt((q * q).mean(-1, keepdims=True) + 1e-12)
        return q * f64(t, name + ".%s.gamma" % norm)

    q, k = turned(0, "q_norm"), turned(1, "k_norm")
    v = (y[:, 2 * d.W:] + bias[2 * d.W:]).reshape(L, d.H, d.Hd)
    s = np.einsum("qhe,khe->hqk", q, k) / np.sqrt(d.Hd)
    s = np.exp(s - s.max(-1, keepdims=True))
    s = s / s.sum(-1, keepdims=True)
    o = np.einsum("hqk,khe->qhe", s, v).reshape(L, d.W)
    return linear(t, name + ".out", o, False) + f64(t, name + ".out.bias")


def block(t, d, repo_name, name, x, t_mod=None):
    angles = repo(t, d, repo_name, x)
    if t_mod is None:
        h = layer_norm(x, 1e-6, f64(t, name + ".norm1.weight"), f64(t, name + ".norm1.bias"))
        x1 = x + attention(t, d, name + ".attn", h, angles)
        h = layer_norm(x1, 1e-6, f64(t, name + ".norm2.weight"), f64(t, name + ".norm2.bias"))
        return x1 + mlp(t, name + ".mlp.mlp", h, 2)
    m = (t_mod + f64(t, name + ".shift_table").reshape(-1)).reshape(6, d.W)
    x1 = x + attention(t, d, name + ".attn", layer_norm(x, 1e-6) * (1 + m[1]) + m[0], angles) * m[2]
    return x1 + mlp(t, name + ".mlp.mlp", layer_norm(x1, 1e-6) * (1 + m[4]) + m[3], 2) * m[5]


def condition(t, d, features, features2):
    """features (n, cond), features2 (n, cond2) -> (n, W)."""
    x = linear(t, "cond_embedder", features) + linear(t, "cond_embedder2", features2)
    for i in range(d.nr):
        x = block(t, d, "context_repo_layers.%d" % i, "context_refiner.%d" % i, x)
    return x


def time_frequencies(timestep):
    f = np.exp(-np.log(10000.0) * np.arange(128) / 128.0).astype(np.float32)
    a = (np.float32(timestep) * f).astype(np.float64)
    return np.concatenate([np.cos(a), np.sin(a)])


def position_table(t, d):
    nf = d.W // 6
    f = [2.0 ** i if i < 16 else 2.0 ** (16.0 * (i - 16) / (nf - 16)) for i in range(nf)]
    f = np.array(f, np.float32)
    pos = t["pos_pe"].reshape(d.Lq, 3)
    out = np.zeros((d.Lq, d.W))
    for axis in range(3):
        # the angle is formed in single precision, as the model defines it
        a = ((pos[:, axis:axis + 1] * f).astype(np.float32) * np.float32(6.2831855)).astype(np.float64)
        out[:, 2 * axis * nf:(2 * axis + 1) * nf] = np.sin(a)
        out[:, (2 * axis + 1) * nf:(2 * axis + 2) * nf] = np.cos(a)
    return out


def front(t, d, x, context, timestep):
    """x (Lq + 1, cin), context (n, W) -> (tokens (Lq + n + 1, W), t_mod, t_emb)."""
    t_emb = linear(t, "t_embedder.mlp.2", silu(linear(t, "t_embedder.mlp.0", time_frequencies(timestep))))
    t_mod = linear(t, "adaLN_modulation.1", silu(t_emb))
    h = linear(t, "input_layer", x[:d.Lq].astype(np.float64)) + position_table(t, d)
    for i in range(d.nr):
        h = block(t, d, "noise_repo_layers.%d" % i, "noise_refiner.%d" % i, h, t_mod)
    cam = mlp(t, "cam_refiner.mlp", x[d.Lq:, :d.cam].astype(np.float64), d.nr)
    return np.concatenate([h, context.astype(np.float64), cam]), t_mod, t_emb


def joint(t, d, tokens, t_mod, first, end):
    for i in range(first, end):
        tokens = block(t, d, "repo_layers.%d" % i, "blocks.%d" % i, tokens, t_mod)
    return tokens


def head(t, d, tokens, t_emb):
    table = f64(t, "shift_table").reshape(2, d.W)
    shift, scale = table[0] + t_emb, 1 + table[1] + t_emb
    lat = linear(t, "out_layer", layer_norm(tokens[:d.Lq], 1e-5) * scale + shift)
    cam = linear(t, "cam_out_layer", layer_norm(tokens[-1:], 1e-5) * scale + shift)
    cam = np.concatenate([cam, np.zeros((1, d.cin - d.cam))], 1)
    return np.concatenate([lat, cam])


def hop(tokens, t_mod, t_emb, d):
    return np.concatenate([tokens, t_mod.reshape(6, d.W), t_emb.reshape(1, d.W)])


def velocity(t, d, x, context, timestep):
    tokens, t_mod, t_emb = front(t, d, x, context, timestep)
    return head(t, d, joint(t, d, tokens, t_mod, 0, d.blocks), t_emb)
