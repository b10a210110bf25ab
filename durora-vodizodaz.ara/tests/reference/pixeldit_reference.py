#!/usr/bin/env python3
"""numpy reference of PixelDiT.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision (half precision where the tensor library rounds the
inputs of half-precision products: the LQ path's 3 x 3 convolutions). The
widths come from the weights' shapes; the gate interval and the rotary
tables' reference grid are arguments. It pads the image to whole patches,
embeds the patches (channel outermost) and the text rows (normed, plus the
learned row table), runs the patch blocks (a joint attention over the text
rows then the patches, with rotary tables built here: the 2-D one over
positions normalised to 0 .. 16 with the bases scaled by the grid, the 1-D
one over 0 .. L - 1), each gated LQ feature before every interval-th block;
then the pixel blocks (per-pixel modulation from the patch's token,
attention across patches through one compressed token each) and the
final layer, unpatchified (channel fastest) and cropped back.

    pixeldit_reference.py model WEIGHTS INPUTS [prefix=P] [interval=2] [base=64] [replicate=0]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1], "context" [context_dim, L], "ref.0" (the LQ
        latent [Wl, Hl, C, 1], unfolded 2 x 2 when it has four times the
        channels the LQ projection takes) and "sigma" [1]
"""

import math
import sys

import numpy as np

from flux_reference import attention, f16, gelu, load_tensors, rms, silu, timestep_embedding, Weights  # noqa: E402
from mmdit_reference import frequencies  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

f32 = np.float32
EPS = 1e-6


def rotate(x, ang):
    """x (L, heads, hd): channels 2j, 2j + 1 of every head turned by ang[:, j]."""
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    e, o = x[..., 0::2], x[..., 1::2]
    out = np.empty_like(x)
    out[..., 0::2] = e * c - o * s
    out[..., 1::2] = e * s + o * c
    return out


def rope_2d(h, w, dim, base_h, base_w, theta=10000.0, scale=16.0):
    """(h * w, dim / 2) angles: pair 2k by the column, 2k + 1 by the row."""
    d, q = dim // 2, dim // 4
    fh = fw = f32(1)
    if dim >= 6 and base_h > 0 and base_w > 0:
        e = f32(d) / f32(d - 2)
        fh = f32(np.power(f32(f32(h) / f32(base_h)), e))
        fw = f32(np.power(f32(f32(w) / f32(base_w)), e))
    ww = frequencies(d, f32(f32(theta) * fw)).astype(f32)
    wh = frequencies(d, f32(f32(theta) * fh)).astype(f32)
    rows = [f32(f32(i) * f32(scale) / f32(h - 1)) if h >= 2 else f32(0) for i in range(h)]
    cols = [f32(f32(j) * f32(scale) / f32(w - 1)) if w >= 2 else f32(0) for j in range(w)]
    out = np.zeros((h * w, 2 * q))
    for i in range(h):
        for j in range(w):
            out[i * w + j, 0::2] = (cols[j] * ww[:q]).astype(f32)
            out[i * w + j, 1::2] = (rows[i] * wh[:q]).astype(f32)
    return out


def rope_1d(n, dim, theta=10000.0):
    om = frequencies(dim, theta).astype(f32)
    return (np.arange(n, dtype=f32)[:, None] * om[None, :]).astype(f32).astype(np.float64)


def pixel_table(H, Wd, dim):
    q = dim // 4
    f = np.exp(-math.log(10000.0) * np.arange(q) / q)

    def E(v):
        return np.concatenate([np.sin(v[:, None] * f), np.cos(v[:, None] * f)], 1)
    ys, xs = np.meshgrid(np.arange(H, dtype=np.float64), np.arange(Wd, dtype=np.float64), indexing="ij")
    return np.concatenate([E(xs.reshape(-1)), E(ys.reshape(-1))], 1)  # (H * W, dim)


def heads_qkv(W, x, name, heads, qn, kn):
    t = W.linear(x, name)
    dim = t.shape[1] // 3
    q, k, v = (t[:, i * dim:(i + 1) * dim].reshape(x.shape[0], heads, -1) for i in range(3))
    return rms(q, W.get(qn + ".weight"), EPS), rms(k, W.get(kn + ".weight"), EPS), v


def ffn(W, p, x):
    return W.linear(silu(W.linear(x, p + "w1")) * W.linear(x, p + "w3"), p + "w2")


def patch_block(W, b, x, y, cond, x_ang, y_ang, heads):
    hidden = x.shape[1]
    mx = W.linear(cond[None], b + "adaLN_modulation_img.0")[0].reshape(6, hidden)
    my = W.linear(cond[None], b + "adaLN_modulation_txt.0")[0].reshape(6, hidden)

    def mod(z, m, i):
        return z + z * m[i + 1] + m[i]
    xin = mod(rms(x, W.get(b + "norm_x1.weight"), EPS), mx, 0)
    yin = mod(rms(y, W.get(b + "norm_y1.weight"), EPS), my, 0)
    a = b + "attn."
    qx, kx, vx = heads_qkv(W, xin, a + "qkv_x", heads, a + "q_norm_x", a + "k_norm_x")
    qy, ky, vy = heads_qkv(W, yin, a + "qkv_y", heads, a + "q_norm_y", a + "k_norm_y")
    ang = np.concatenate([y_ang, x_ang])
    o = attention(rotate(np.concatenate([qy, qx]), ang), rotate(np.concatenate([ky, kx]), ang),
                  np.concatenate([vy, vx]))
    Ny = y.shape[0]
    x = x + W.linear(o[Ny:], a + "proj_x") * mx[2]
    y = y + W.linear(o[:Ny], a + "proj_y") * my[2]
    x = x + ffn(W, b + "mlp_x.", mod(rms(x, W.get(b + "norm_x2.weight"), EPS), mx, 3)) * mx[5]
    y = y + ffn(W, b + "mlp_y.", mod(rms(y, W.get(b + "norm_y2.weight"), EPS), my, 3)) * my[5]
    return x, y


def pixel_block(W, b, X, u, ang):
    T, pp, D = X.shape
    m = W.linear(u, b + "adaLN_modulation.0").reshape(T, pp, 6, D)
    sh, sc, g, sh2, sc2, g2 = (m[:, :, i] for i in range(6))
    z = rms(X, W.get(b + "norm1.weight"), EPS)
    a = W.linear((z + z * sc + sh).reshape(T, pp * D), b + "compress_to_attn")
    heads = a.shape[1] // W.get(b + "attn.q_norm.weight").shape[0]
    q, k, v = heads_qkv(W, a, b + "attn.qkv", heads, b + "attn.q_norm", b + "attn.k_norm")
    a = W.linear(attention(rotate(q, ang), rotate(k, ang), v), b + "attn.proj")
    a = W.linear(a, b + "expand_from_attn").reshape(T, pp, D)
    X = X + a * g
    z = rms(X, W.get(b + "norm2.weight"), EPS)
    h = W.linear(gelu(W.linear(z + z * sc2 + sh2, b + "mlp.fc1")), b + "mlp.fc2")
    return X + h * g2


def conv3(W, name, x, replicate):
    """3 x 3 convolution of x (C, H, W) with half-precision kernel and input."""
    w = f16(W.get(name + ".weight")).astype(np.float64)  # (O, C, 3, 3)
    x = np.pad(f16(x).astype(np.float64), ((0, 0), (1, 1), (1, 1)), mode="edge" if replicate else "constant")
    C, H, Wd = x.shape[0], x.shape[1] - 2, x.shape[2] - 2
    cols = np.empty((C, 3, 3, H, Wd))
    for i in range(3):
        for j in range(3):
            cols[:, i, j] = x[:, i:i + H, j:j + Wd]
    y = w.reshape(w.shape[0], -1) @ cols.reshape(C * 9, H * Wd)
    return y.reshape(-1, H, Wd) + W.get(name + ".bias")[:, None, None]


def group_norm(W, name, x, groups=4, eps=1e-5):
    C = x.shape[0]
    g = x.reshape(groups, -1)
    g = (g - g.mean(1, keepdims=True)) / np.sqrt(g.var(1, keepdims=True) + eps)
    return g.reshape(x.shape) * W.get(name + ".weight")[:, None, None] + W.get(name + ".bias")[:, None, None]


def gate(W, name, x, feature, sigma):
    g = W.linear(np.concatenate([x, feature], 1), name + ".content_proj")
    alpha = math.exp(float(W.get(name + ".log_alpha")[0]))
    return x + feature * (1.0 / (1.0 + np.exp(-(g - alpha * sigma))))


def lq_features(W, z, h, w, replicate, gates, pit):
    u = int(round(math.sqrt(z.shape[0] // W.get("lq_proj.latent_proj.0.weight").shape[1])))
    if u >= 2:
        # latent channel c * u * u + y * u + x is channel c of sub-pixel (y, x)
        Cz, Hl, Wl = z.shape
        z = z.reshape(Cz // (u * u), u, u, Hl, Wl).transpose(0, 3, 1, 4, 2).reshape(Cz // (u * u), Hl * u, Wl * u)
    if z.shape[1:] != (h, w):
        ys = np.floor(np.arange(h) * z.shape[1] / h).astype(int)
        xs = np.floor(np.arange(w) * z.shape[2] / w).astype(int)
        z = z[:, ys][:, :, xs]
    z = silu(conv3(W, "lq_proj.latent_proj.0", z, replicate))
    z = conv3(W, "lq_proj.latent_proj.2", z, replicate)
    i = 3
    while W.has("lq_proj.latent_proj.%d.block.0.weight" % i):
        b = "lq_proj.latent_proj.%d.block." % i
        r = conv3(W, b + "2", silu(group_norm(W, b + "0", z)), replicate)
        r = conv3(W, b + "5", silu(group_norm(W, b + "3", r)), replicate)
        z = z + r
        i += 1
    tokens = z.reshape(z.shape[0], -1).T
    out = [W.linear(tokens, "lq_proj.output_heads.%d" % k) for k in range(gates)]
    return out, (W.linear(tokens, "lq_proj.pit_head") if pit else None)


def predict(W, x, t, ctx, lq, sigma, interval=2, base=64, replicate=False):
    C, H, Wd = x.shape
    pin = W.get("s_embedder.proj.weight").shape[1]
    p = int(round(math.sqrt(pin // C)))
    hidden = W.get("s_embedder.proj.weight").shape[0]
    heads = hidden // W.get("patch_blocks.0.attn.q_norm_x.weight").shape[0]
    xp = np.pad(x, ((0, 0), (0, (p - H % p) % p), (0, (p - Wd % p) % p)))
    Hp, Wp = xp.shape[1:]
    h, w = Hp // p, Wp // p
    T = h * w
    patches = xp.reshape(C, h, p, w, p).transpose(1, 3, 0, 2, 4).reshape(T, C * p * p)
    tvec = W.linear(silu(W.linear(timestep_embedding([t], 256, 1.0, max_period=10), "t_embedder.mlp.0")),
                    "t_embedder.mlp.2")[0]
    cond = silu(tvec)
    table = W.get("y_pos_embedding").reshape(-1, hidden)
    L = min(table.shape[0], ctx.shape[0])
    y = rms(W.linear(ctx[:L], "y_embedder.proj"), W.get("y_embedder.norm.weight"), EPS) + table[:L]
    depth = 0
    while W.has("patch_blocks.%d.norm_x1.weight" % depth):
        depth += 1
    gates = (depth + interval - 1) // interval
    pit = W.has("lq_proj.pit_head.weight")
    F, P = lq_features(W, lq, h, w, replicate, gates, pit)
    s = W.linear(patches, "s_embedder.proj")
    x_ang = rope_2d(h, w, hidden // heads, base, base)
    y_ang = rope_1d(L, hidden // heads)
    for i in range(depth):
        if i % interval == 0 and i // interval < len(F):
            s = gate(W, "lq_proj.gate_modules.%d" % (i // interval), s, F[i // interval], sigma)
        s, y = patch_block(W, "patch_blocks.%d." % i, s, y, cond, x_ang, y_ang, heads)
    u = silu(s + tvec)
    if pit:
        u = gate(W, "pit_lq_gate", u, P, sigma)
    D = W.get("pixel_embedder.proj.weight").shape[0]
    pix = W.linear(xp.transpose(1, 2, 0).reshape(-1, C), "pixel_embedder.proj") + pixel_table(Hp, Wp, D)
    X = pix.reshape(h, p, w, p, D).transpose(0, 2, 1, 3, 4).reshape(T, p * p, D)
    i = 0
    while W.has("pixel_blocks.%d.norm1.weight" % i):
        b = "pixel_blocks.%d." % i
        attn_hd = W.get(b + "attn.q_norm.weight").shape[0]
        X = pixel_block(W, b, X, u, rope_2d(h, w, attn_hd, base, base))
        i += 1
    O = W.linear(rms(X, W.get("final_layer.norm.weight"), EPS), "final_layer.linear")  # (T, pp, C)
    img = O.reshape(h, w, p, p, C).transpose(4, 0, 2, 1, 3).reshape(C, Hp, Wp)
    return img[:, :H, :Wd]


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        opts = {"prefix": "model.diffusion_model.net.", "interval": "2", "base": "64", "replicate": "0"}
        for word in argv[3:]:
            k, _, v = word.partition("=")
            opts[k] = v
        W = Weights(load_tensors(argv[1]), opts["prefix"])
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        lq = inp["ref.0"].reshape(inp["ref.0"].shape[-3:])
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx, lq, float(inp["sigma"].reshape(-1)[0]),
                      int(opts["interval"]), int(opts["base"]), opts["replicate"] == "1")
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
