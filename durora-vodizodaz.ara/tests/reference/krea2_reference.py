#!/usr/bin/env python3
"""numpy reference of the Krea 2 transformer.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. Every RMS norm multiplies by 1 + its stored scale.
Each text token's hidden layers pass two layer-wise blocks as a sequence
of their own, a learned weighted sum over the layers and two refiner
blocks across the tokens (no rotary angles in any of the four). The image
and reference latents become 2 x 2 patch tokens (channel outermost, zero
padding to whole patches); the position ids are zeros for text, the image
grid at index 0 and the references from index 1 (side by side at one index,
or one index each with mode=1); rotary angles over the axes (h - 12q, 6q,
6q), q = h / 16, base 1000. Every block adds its own offset to the one
projection of the timestep embedding; with zero=1 and references the
reference tokens take the modulation of timestep 0. The image tokens pass
the modulated last layer and are cropped back to the latent.

    krea2_reference.py model WEIGHTS INPUTS [prefix=P] [zero=0|1] [mode=0|1]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1], "context" [text_layers * text_dim, L] and the
        reference latents "ref.0", "ref.1", ...

Sizes are read from the weights' shapes. `predict(W, x, t, ctx)` serves
the pipeline reference.
"""

import sys
import types

import numpy as np

from flux_reference import attention, axes_angles, gelu, load_tensors, patchify, position_ids, rms, rotate, silu, \
    timestep_embedding, unpatchify, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

PATCH = 2
THETA = 1000.0
EPS = 1e-5
TEXT_BLOCKS = 2


def norm(W, name, x):
    return rms(x, 1.0 + W.get(name + ".scale"), EPS)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def attend(W, b, x, heads, kv, ang):
    """x (L, dim) -> (L, dim); ang None: no rotary angles."""
    L, dim = x.shape
    hd = dim // heads
    q = W.linear(x, b + ".wq").reshape(L, heads, hd)
    k = W.linear(x, b + ".wk").reshape(L, kv, hd)
    v = W.linear(x, b + ".wv").reshape(L, kv, hd)
    q = norm(W, b + ".qknorm.qnorm", q)
    k = norm(W, b + ".qknorm.knorm", k)
    if ang is not None:
        q, k = rotate(q, ang), rotate(k, ang)
    group = heads // kv
    k, v = np.repeat(k, group, axis=1), np.repeat(v, group, axis=1)
    o = attention(q, k, v) * sigmoid(W.linear(x, b + ".gate"))
    return W.linear(o, b + ".wo")


def swiglu(W, b, x):
    return W.linear(silu(W.linear(x, b + ".gate")) * W.linear(x, b + ".up"), b + ".down")


def heads_of(W, b, dim):
    hd = W.get(b + ".qknorm.qnorm.scale").shape[0]
    return dim // hd, W.get(b + ".wk.weight").shape[0] // hd


def fusion_block(W, b, x):
    heads, kv = heads_of(W, b + ".attn", x.shape[1])
    h = x + attend(W, b + ".attn", norm(W, b + ".prenorm", x), heads, kv, None)
    return h + swiglu(W, b + ".mlp", norm(W, b + ".postnorm", h))


def text_tokens(W, ctx):
    """ctx (L, text_layers * text_dim) -> (L, features)."""
    proj = W.get("txtfusion.projector.weight")  # (1, text_layers)
    layers = proj.shape[1]
    rows = []
    for token in ctx:
        h = token.reshape(layers, -1)
        for i in range(TEXT_BLOCKS):
            h = fusion_block(W, "txtfusion.layerwise_blocks.%d" % i, h)
        rows.append((proj @ h)[0])
    t = np.stack(rows)
    for i in range(TEXT_BLOCKS):
        t = fusion_block(W, "txtfusion.refiner_blocks.%d" % i, t)
    h = W.linear(norm(W, "txtmlp.0", t), "txtmlp.1")
    return W.linear(gelu(h), "txtmlp.3")


def time_embedding(W, t):
    dim = W.get("tmlp.0.weight").shape[1]
    e = timestep_embedding(np.array([t]), dim, 1000.0)
    temb = W.linear(gelu(W.linear(e, "tmlp.0")), "tmlp.2")  # (1, features)
    return temb, W.linear(gelu(temb), "tproj.1")[0]


def count(W, marker):
    n = 0
    for name in W.t:
        if name.startswith(W.prefix + marker):
            n = max(n, int(name[len(W.prefix + marker):].split(".")[0]) + 1)
    return n


def predict(W, x, t, ctx, refs=(), zero=False, mode=0):
    """x (C, H, W), t a float, ctx (L, text_layers * text_dim), refs a list
    of (C, H_r, W_r) -> (C_out, H, W)."""
    C, H, Wd = x.shape
    F = W.get("first.weight").shape[0]
    hd = W.get("blocks.0.attn.qknorm.qnorm.scale").shape[0]
    heads, kv = F // hd, W.get("blocks.0.attn.wk.weight").shape[0] // hd
    q = hd // 16
    axes = (hd - 12 * q, 6 * q, 6 * q)

    tokens = [patchify(x, PATCH)]
    n_img = tokens[0].shape[0]
    tokens += [patchify(r, PATCH) for r in refs]
    img = W.linear(np.concatenate(tokens), "first")
    temb, vec = time_embedding(W, t)
    rvec = time_embedding(W, 0.0 * t)[1] if refs and zero else vec
    txt = text_tokens(W, ctx)
    L = txt.shape[0]
    seq = np.concatenate([txt, img])
    split = L + n_img

    c = types.SimpleNamespace(axes=axes, n_txt=L, txt_axes=(), patch=PATCH, ref_mode=mode, ref_scale=1.0)
    ids = position_ids(c, H, Wd, [(r.shape[1], r.shape[2]) for r in refs])
    ang = axes_angles(ids, axes, THETA)
    for i in range(count(W, "blocks.")):
        b = "blocks.%d" % i
        lin = W.get(b + ".mod.lin")
        M = np.empty((seq.shape[0], 6 * F))
        M[:split] = vec + lin
        M[split:] = rvec + lin
        m = np.split(M, 6, axis=1)
        a = norm(W, b + ".prenorm", seq)
        a = a + a * m[0] + m[1]
        h = seq + attend(W, b + ".attn", a, heads, kv, ang) * m[2]
        n = norm(W, b + ".postnorm", h)
        n = n + n * m[3] + m[4]
        seq = h + swiglu(W, b + ".mlp", n) * m[5]
    out = seq[L:L + n_img]
    lin = W.get("last.modulation.lin")  # (2, features): scale, shift
    scale, shift = lin[0] + temb[0], lin[1] + temb[0]
    y = norm(W, "last.norm", out)
    y = W.linear(y + y * scale + shift, "last.linear")
    return unpatchify(y, H, Wd, PATCH)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        opts = {"prefix": "model.diffusion_model.", "zero": "0", "mode": "0"}
        for w in argv[3:]:
            k, _, val = w.partition("=")
            opts[k] = val
        W = Weights(load_tensors(argv[1]), opts["prefix"])
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        refs = []
        while "ref.%d" % len(refs) in inp:
            r = inp["ref.%d" % len(refs)]
            refs.append(r.reshape(r.shape[-3:]))
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx, refs, opts["zero"] == "1",
                      int(opts["mode"]))
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
