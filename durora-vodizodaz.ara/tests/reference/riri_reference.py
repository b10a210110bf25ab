#!/usr/bin/env python3
"""numpy reference of the Riri-3B model.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. The widths come from the weights' shapes (the text
embedder's layer-mixing blocks always have 32 heads). The text features of
a token are its language-model layers side by side; two blocks mix the
layers of each token, a learned sum pools them, a projection and two
refiner blocks under the padding mask (a padding key hidden from every
query but itself) refine the sequence, the learned row table is added.
The trunk runs over the text tokens then the patches (channel outermost
inside a patch) with one rotary table: the text rows at positions 0 .. nt
- 1, the patch grid's rows with the column and the row coordinate turning
alternate feature pairs, both running 0 .. 16 along the longer side. Two-
stream blocks keep their own weights per stream, single-stream blocks
modulate the text with the image modulation; the attention output is gated
by a sigmoid of the modulated input, both branches normed after. The pixel
stage embeds every pixel (plus its sinusoidal position), modulates each
branch's output per pixel from the patch's condition SiLU(trunk + time)
and attends across patches through one compressed vector each; the final
layer maps every pixel back to 3 channels.

    riri_reference.py model WEIGHTS INPUTS [prefix=P]
        "case model out" then the output for the inputs "x" [W, H, 3, 1],
        "timesteps" [1], "context" [text_dim x text_layers, nt] and
        "vector" [nt] (0 for a padding token)

`predict(W, x, t, text, y)` serves a pipeline reference.
"""

import math
import sys

import numpy as np

from flux_reference import attention, model_case, rms, silu, timestep_embedding  # noqa: E402
from pixeldit_reference import pixel_table, rope_1d, rotate  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

f32 = np.float32
EPS = 1e-6
TEXT_HEADS = 32
erf = np.vectorize(math.erf)


def image_rope(rows, cols, dim):
    """(rows * cols, dim / 2) angles: pair 2k by the column, 2k + 1 by the row."""
    m = max(rows, cols)
    step = f32(16) if m < 3 else f32(f32(16) / f32(m - 1))
    q = dim // 4
    w = np.array([f32(np.power(f32(10000), f32(f32(k * -4) / f32(dim)))) for k in range(q)], dtype=f32)
    out = np.zeros((rows * cols, 2 * q))
    for r in range(rows):
        for c in range(cols):
            out[r * cols + c, 0::2] = (w * f32(f32(c) * step)).astype(f32)
            out[r * cols + c, 1::2] = (w * f32(f32(r) * step)).astype(f32)
    return out


def self_attention(W, b, x, heads, ang=None, mask=None):
    """x (L, dim) -> (L, dim); q and k normed per head where the block has
    the norms, turned by ang where given."""
    L, dim = x.shape
    t = W.linear(x, b + "qkv")
    q, k, v = (t[:, i * dim:(i + 1) * dim].reshape(L, heads, dim // heads) for i in range(3))
    if W.has(b + "q_norm.weight"):
        q, k = rms(q, W.get(b + "q_norm.weight"), EPS), rms(k, W.get(b + "k_norm.weight"), EPS)
    if ang is not None:
        q, k = rotate(q, ang), rotate(k, ang)
    return W.linear(attention(q, k, v, mask), b + "proj")


def ffn(W, p, x):
    return W.linear(silu(W.linear(x, p + "w1")) * W.linear(x, p + "w3"), p + "w2")


def text_block(W, b, x, heads, mask=None):
    x1 = x + self_attention(W, b + "attn.", rms(x, W.get(b + "norm1.weight"), EPS), heads, None, mask)
    y = rms(x1, W.get(b + "norm2.weight"), EPS)
    if W.has(b + "mlp.0.weight"):
        return x1 + W.linear(silu(W.linear(y, b + "mlp.0")), b + "mlp.2")
    return x1 + ffn(W, b + "mlp.", y)


def text_mask(y):
    nt = len(y)
    m = np.zeros((nt, nt))
    for i in range(nt):
        for j in range(nt):
            if i != j and y[j] == 0:
                m[i, j] = -np.inf
    return m


def text_embedder(W, text, y, heads):
    nt = text.shape[0]
    td = W.get("y_embedder.refiner.proj.weight").shape[1]
    tl = text.shape[1] // td
    h = text.reshape(nt, tl, td)
    out = np.zeros((nt, td))
    for t in range(nt):
        z = h[t]
        for i in range(2):
            z = text_block(W, "y_embedder.layer_blocks.%d." % i, z, TEXT_HEADS)
        out[t] = (W.get("y_embedder.layer_pool.weight")[0] @ z) + W.get("y_embedder.layer_pool.bias")[0]
    r = W.linear(out, "y_embedder.refiner.proj")
    for i in range(2):
        r = text_block(W, "y_embedder.refiner.blocks.%d." % i, r, heads, text_mask(y))
    return rms(r, W.get("y_embedder.refiner.norm.weight"), EPS)


def mod(n, scale, shift):
    return n + n * scale + shift


def trunk_block(W, b, img, txt, mi, mt, ang, heads, kv):
    dual = W.has(b + "adaln_img.bias")
    hidden = img.shape[1]
    c = np.split(mi + W.get(b + ("adaln_img.bias" if dual else "adaln.bias")), 6)

    def project(x, s):
        a = "attn." if dual else ""
        q = W.linear(x, b + a + "q_proj" + s).reshape(x.shape[0], heads, -1)
        k = W.linear(x, b + a + "k_proj" + s).reshape(x.shape[0], kv, -1)
        v = W.linear(x, b + a + "v_proj" + s).reshape(x.shape[0], kv, -1)
        q = rms(q, W.get(b + a + "q_norm" + s + ".weight"), EPS)
        k = rms(k, W.get(b + a + "k_norm" + s + ".weight"), EPS)
        return q, k, v

    def attend(q, k, v):
        g = heads // kv
        return attention(rotate(q, ang), rotate(np.repeat(k, g, axis=1), ang), np.repeat(v, g, axis=1))

    def finish(x, a, o, m, s):
        h = o * (1.0 / (1.0 + np.exp(-W.linear(a, b + "attn_gate" + s))))
        h = W.linear(h, b + ("attn.proj" + s if dual else "attn_proj"))
        h = rms(h, W.get(b + "attn_post_norm" + s + ".weight"), EPS)
        x1 = x + h * m[2]
        f = ffn(W, b + "mlp" + s + ".", mod(rms(x1, W.get(b + "norm" + s + "2.weight"), EPS), m[4], m[3]))
        return x1 + rms(f, W.get(b + "mlp_post_norm" + s + ".weight"), EPS) * m[5]

    nt = txt.shape[0]
    if dual:
        d = np.split(mt + W.get(b + "adaln_txt.bias"), 6)
        ai = mod(rms(img, W.get(b + "norm_x1.weight"), EPS), c[1], c[0])
        at = mod(rms(txt, W.get(b + "norm_y1.weight"), EPS), d[1], d[0])
        qi, ki, vi = project(ai, "_x")
        qt, kt, vt = project(at, "_y")
        o = attend(np.concatenate([qt, qi]), np.concatenate([kt, ki]), np.concatenate([vt, vi]))
        return finish(img, ai, o[nt:], c, "_x"), finish(txt, at, o[:nt], d, "_y")
    h = np.concatenate([txt, img])
    a = mod(rms(h, W.get(b + "norm1.weight"), EPS), c[1], c[0])
    h2 = finish(h, a, attend(*project(a, "")), c, "")
    assert h2.shape[1] == hidden
    return h2[nt:], h2[:nt]


def pixel_block(W, b, X, cond, ang, heads):
    N, pp, ph = X.shape
    e = W.linear(cond, b + "adaln").reshape(N, pp, 4, ph)
    t = W.linear(rms(X, W.get(b + "norm1.weight"), EPS).reshape(N, pp * ph), b + "compress")
    t = self_attention(W, b + "attn.", t, heads, ang)
    u = W.linear(t, b + "expand").reshape(N, pp, ph)
    X1 = X + mod(u, e[:, :, 0], e[:, :, 1])
    z = W.linear(rms(X1, W.get(b + "norm2.weight"), EPS), b + "mlp.fc1")
    v = W.linear(0.5 * z * (1.0 + erf(z / math.sqrt(2.0))), b + "mlp.fc2")
    return X1 + mod(v, e[:, :, 2], e[:, :, 3])


def count(W, name):
    n = 0
    marker = W.prefix + name
    for key in W.t:
        if key.startswith(marker):
            n = max(n, int(key[len(marker):].split(".")[0]) + 1)
    return n


def predict(W, x, t, text, y):
    """x (3, H, W), t a float, text (nt, text_dim x text_layers), y (nt,)
    -> (3, H, W)."""
    C, H, Wd = x.shape
    s = W.get("s_embedder.proj.weight")
    hidden, p = s.shape[0], int(math.isqrt(s.shape[1] // 3))
    hd = W.get("blocks.0.attn.q_norm_x.weight").shape[0]
    heads, kv = hidden // hd, W.get("blocks.0.attn.k_proj_x.weight").shape[0] // hd
    h, w = H // p, Wd // p
    N = h * w
    patches = x.reshape(C, h, p, w, p).transpose(1, 3, 0, 2, 4).reshape(N, C * p * p)
    img = W.linear(patches, "s_embedder.proj")
    temb = W.linear(silu(W.linear(timestep_embedding([t], 256, 1.0, max_period=10), "t_embedder.mlp.0")),
                    "t_embedder.mlp.2")[0]
    st = silu(temb)
    mi = W.linear(st[None], "modulation_cores.adaln_img")[0]
    mt = W.linear(st[None], "modulation_cores.adaln_txt")[0]
    nt = text.shape[0]
    txt = text_embedder(W, text, y, heads) + W.get("y_pos_embedding").reshape(-1, hidden)[:nt]
    ang = np.concatenate([rope_1d(nt, hd), image_rope(h, w, hd)])
    for i in range(count(W, "blocks.")):
        img, txt = trunk_block(W, "blocks.%d." % i, img, txt, mi, mt, ang, heads, kv)
    cond = silu(img + temb)
    ph = W.get("pixel_embedder.proj.weight").shape[0]
    pix = W.linear(x.transpose(1, 2, 0).reshape(-1, C), "pixel_embedder.proj") + pixel_table(H, Wd, ph)
    X = pix.reshape(h, p, w, p, ph).transpose(0, 2, 1, 3, 4).reshape(N, p * p, ph)
    for i in range(count(W, "pixel_blocks.")):
        b = "pixel_blocks.%d." % i
        phd = W.get(b + "attn.q_norm.weight").shape[0]
        X = pixel_block(W, b, X, cond, image_rope(h, w, phd), W.get(b + "compress.weight").shape[0] // phd)
    O = W.linear(rms(X, W.get("final_layer.norm.weight"), EPS), "final_layer.linear")  # (N, pp, 3)
    return O.reshape(h, w, p, p, C).transpose(4, 0, 2, 1, 3).reshape(C, H, Wd)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        W, inp, _ = model_case(argv)
        x = inp["x"].reshape(inp["x"].shape[-3:])
        text = inp["context"].reshape(-1, inp["context"].shape[-1])
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), text, inp["vector"].reshape(-1))
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
