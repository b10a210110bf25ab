#!/usr/bin/env python3
"""numpy reference of the SD3 transformer (MMDiT, with MMDiT-X blocks).

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision (half precision where the tensor library rounds the
inputs of half-precision products: the patch convolution, F16 matrices).
Sizes come from the weights' shapes; the head count is the number of
joint blocks. The latent is zero-padded to whole 2 x 2 patches, embedded,
the centred crop of the learned position grid added; the timestep (cos |
sin over 256 frequencies) and the pooled vector make the conditioning;
each joint block runs one attention over the context tokens followed by
the image tokens (and, in an MMDiT-X block, a second attention over the
image tokens alone); the last block's context stream is pre-only; the
final layer's features are unpatchified (patch row, patch column,
channel) and cropped back.

    mmdit_reference.py model WEIGHTS INPUTS [prefix=P] [skip=5,7]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1], "context" [context_size, L] and, when present,
        "y" [adm_in_channels]
    mmdit_reference.py embed_nd
        "case embed_nd per_axis" with ids [3, tokens] (two batch items of
        the same 5 rows), the layout-0 "matrix" and layout-1 "tables" for
        axes 4, 6, 0, 8 and thetas 10000, 500

`predict(W, x, t, ctx, y, skip)` serves the pipeline reference.
"""

import math
import re
import sys

import numpy as np

from flux_reference import attention, f16, gelu, layer_norm, load_tensors, rms, silu, timestep_embedding, \
    Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

EPS = 1e-6


def block_count(W):
    n = 0
    for name in W.t:
        m = re.match(re.escape(W.prefix) + r"joint_blocks\.(\d+)\.", name)
        if m:
            n = max(n, int(m.group(1)) + 1)
    return max(n, 24)


def modulate(x, shift, scale):
    return x + x * scale + shift


def qk(W, p, x, heads):
    """(q, k, v) of attention p on x, each (T, heads, D)."""
    t = W.linear(x, p + "qkv")
    dim = t.shape[1] // 3
    q, k, v = (t[:, i * dim:(i + 1) * dim].reshape(x.shape[0], heads, -1) for i in range(3))
    if W.has(p + "ln_q.weight"):
        if W.has(p + "ln_q.bias"):
            q = layer_norm(q, EPS, W.get(p + "ln_q.weight"), W.get(p + "ln_q.bias"))
            k = layer_norm(k, EPS, W.get(p + "ln_k.weight"), W.get(p + "ln_k.bias"))
        else:
            q = rms(q, W.get(p + "ln_q.weight"), EPS)
            k = rms(k, W.get(p + "ln_k.weight"), EPS)
    return q, k, v


def mlp(W, p, x):
    return W.linear(gelu(W.linear(x, p + "fc1")), p + "fc2")


def chunks(W, p, c, hidden):
    m = W.linear(silu(c)[None], p + "adaLN_modulation.1")[0]
    return m.reshape(-1, hidden)


def joint_block(W, i, ctx, x, c, heads, last):
    hidden = x.shape[1]
    cb = "joint_blocks.%d.context_block." % i
    xb = "joint_blocks.%d.x_block." % i
    cm = chunks(W, cb, c, hidden)
    xm = chunks(W, xb, c, hidden)
    second = W.has(xb + "attn2.qkv.weight")
    cn = layer_norm(ctx, EPS)
    xn = layer_norm(x, EPS)
    cq, ck, cv = qk(W, cb + "attn.", modulate(cn, cm[0], cm[1]), heads)
    xq, xk, xv = qk(W, xb + "attn.", modulate(xn, xm[0], xm[1]), heads)
    a = attention(np.concatenate([cq, xq]), np.concatenate([ck, xk]), np.concatenate([cv, xv]))
    L = ctx.shape[0]
    ca, xa = a[:L], a[L:]
    new_ctx = None
    if not last:
        h = ctx + W.linear(ca, cb + "attn.proj") * cm[2]
        new_ctx = h + mlp(W, cb + "mlp.", modulate(layer_norm(h, EPS), cm[3], cm[4])) * cm[5]
    h = x + W.linear(xa, xb + "attn.proj") * xm[2]
    if second:
        q2, k2, v2 = qk(W, xb + "attn2.", modulate(xn, xm[6], xm[7]), heads)
        h = h + W.linear(attention(q2, k2, v2), xb + "attn2.proj") * xm[8]
    x = h + mlp(W, xb + "mlp.", modulate(layer_norm(h, EPS), xm[3], xm[4])) * xm[5]
    return new_ctx, x


def predict(W, x, t, ctx, y=None, skip=()):
    """x (C, H, W) latent, t a float, ctx (L, context_size), y (adm,) or
    None -> (out_channels, H, W)."""
    kernel = W.get("x_embedder.proj.weight")  # (E, C, p, p)
    hidden, _, p, _ = kernel.shape
    C, H, Wd = x.shape
    ph, pw = (p - H % p) % p, (p - Wd % p) % p
    xp = np.pad(x, ((0, 0), (0, ph), (0, pw)))
    rows, cols = xp.shape[1] // p, xp.shape[2] // p
    patches = f16(xp).astype(np.float64).reshape(C, rows, p, cols, p).transpose(1, 3, 0, 2, 4).reshape(rows * cols, -1)
    tokens = patches @ f16(kernel).astype(np.float64).reshape(hidden, -1).T + W.get("x_embedder.proj.bias")
    table = W.get("pos_embed").reshape(-1, hidden)
    M = int(round(math.sqrt(table.shape[0])))
    assert rows <= M and cols <= M
    top, left = (M - rows) // 2, (M - cols) // 2
    grid = table.reshape(M, M, hidden)[top:top + rows, left:left + cols].reshape(rows * cols, hidden)
    h = tokens + grid
    e = timestep_embedding([t], 256, 1.0)
    c = W.linear(silu(W.linear(e, "t_embedder.mlp.0")), "t_embedder.mlp.2")[0]
    if y is not None:
        c = c + W.linear(silu(W.linear(y[None], "y_embedder.mlp.0")), "y_embedder.mlp.2")[0]
    context = W.linear(ctx, "context_embedder")
    n = block_count(W)
    for i in range(n):
        if i in skip:
            continue
        context, h = joint_block(W, i, context, h, c, n, i == n - 1)
    m = chunks(W, "final_layer.", c, hidden)
    out = W.linear(modulate(layer_norm(h, EPS), m[0], m[1]), "final_layer.linear")  # (T, p*p*C)
    Co = out.shape[1] // (p * p)
    img = out.reshape(rows, cols, p, p, Co).transpose(4, 0, 2, 1, 3).reshape(Co, rows * p, cols * p)
    return img[:, :H, :Wd]


def frequencies(dim, theta):
    # the single-precision exponents of the library's frequency rule
    n = dim // 2
    if n == 0:
        return np.zeros(0)
    step = np.float32(0) if n == 1 else np.float32(np.float32(dim - 2) / np.float32(dim)) / np.float32(n - 1)
    e = (np.arange(n, dtype=np.float32) * step).astype(np.float32)
    return 1.0 / np.power(np.float64(np.float32(theta)), e.astype(np.float64))


def embed_nd_case():
    rng = np.random.default_rng(5)
    axes, thetas = (4, 6, 0, 8), (10000.0, 500.0)
    ids1 = np.stack([rng.integers(0, 3, 5), rng.integers(-4, 12, 5), rng.integers(0, 9, 5), rng.integers(0, 20, 5)], 1)
    ids = np.concatenate([ids1, ids1]).astype(np.float32)
    ang = []
    for a, d in enumerate(axes):
        w = frequencies(d, thetas[min(a, len(thetas) - 1)]).astype(np.float32)
        ang.append((ids[:, a:a + 1] * w[None]).astype(np.float32).astype(np.float64))
    ang = np.concatenate(ang, 1)
    c, s = np.cos(ang), np.sin(ang)
    matrix = np.stack([c, -s, s, c], -1)
    tables = np.concatenate([np.repeat(c, 2, -1).reshape(-1), np.repeat(s, 2, -1).reshape(-1)])
    print("case embed_nd per_axis")
    emit_tensor("ids", ids)
    emit_tensor("matrix", matrix)
    emit_tensor("tables", tables)


def main(argv):
    if argv[:1] == ["embed_nd"]:
        embed_nd_case()
        return 0
    if len(argv) >= 3 and argv[0] == "model":
        prefix, skip = "model.diffusion_model.", ()
        for w in argv[3:]:
            k, _, val = w.partition("=")
            if k == "prefix":
                prefix = val
            elif k == "skip" and val:
                skip = tuple(int(v) for v in val.split(","))
        W = Weights(load_tensors(argv[1]), prefix)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        y = inp["y"].reshape(-1) if "y" in inp else None
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx, y, skip)
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
