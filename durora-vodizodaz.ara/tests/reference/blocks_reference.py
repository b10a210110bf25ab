#!/usr/bin/env python3
"""numpy reference for the block tree's layers and the rotary helpers.

Written from the layers' formulas in PyTorch's conventions (weights as
(out, in, ...), cross-correlation, biased variance), on seeded inputs. One
record per line, as tensor_reference.py prints them:
  case <kind> <name> <key=value words...>
  tensor <label> <rank> <e0> ... <ek> <float32 bits in hex>

Host shapes list dimension 0 (the fastest varying) first, so a host tensor
[e0, ..., ek] is the numpy array of shape (ek, ..., e0). Half-precision
weights are rounded to float16 here; the layer's GELU is the tensor
library's tabled one (input and result rounded to float16 around the tanh
form in single precision).

usage: blocks_reference.py layers|rope <seed>
"""
import sys

import numpy as np

from tensor_emit import emit_case, emit_tensor  # noqa: E402


def f16(a):
    return np.asarray(a, dtype=np.float32).astype(np.float16).astype(np.float32)


def gelu_tabled(v):
    v = np.asarray(v, dtype=np.float32)
    x = f16(v)
    half = np.float32(0.5)
    inner = np.float32(0.7978846) * x * (np.float32(1.0) + np.float32(0.044715) * x * x)
    g = f16(half * x * (np.float32(1.0) + np.tanh(inner.astype(np.float32))))
    return np.where(v <= -10.0, np.float32(0.0), np.where(v >= 10.0, v, g)).astype(np.float32)


# -- layers --

def linear_cases(rng):
    fin, fout = 32, 8
    x = rng.uniform(-1, 1, (2, 5, fin)).astype(np.float32)
    w = (rng.uniform(-1, 1, (fout, fin)) / np.sqrt(fin)).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, fout).astype(np.float32)
    one = np.array([0.75], dtype=np.float32)
    per = rng.uniform(0.5, 1.5, fout).astype(np.float32)
    for wtype in ("f32", "f16"):
        ww = w if wtype == "f32" else f16(w)
        base = {"in": fin, "out": fout, "wtype": wtype}
        y = x.astype(np.float64) @ ww.T.astype(np.float64)
        emit_case("linear", "plain_" + wtype, dict(base, bias=1, scale="none"),
                  {"x": x, "weight": w, "bias": b, "y": y + b})
        emit_case("linear", "no_bias_" + wtype, dict(base, bias=0, scale="none"),
                  {"x": x, "weight": w, "y": y})
        emit_case("linear", "one_scale_" + wtype, dict(base, bias=1, scale="one"),
                  {"x": x, "weight": w, "bias": b, "weight_scale": one, "y": y * one[0] + b})
        emit_case("linear", "per_feature_scale_" + wtype, dict(base, bias=1, scale="per"),
                  {"x": x, "weight": w, "bias": b, "weight_scale": per, "y": y * per + b})


def convrot_matrix(group):
    m = np.array([[1, 1, 1, -1], [1, 1, -1, 1], [1, -1, 1, 1], [-1, 1, 1, 1]], dtype=np.float64)
    t = np.ones((1, 1))
    while t.shape[0] < group:
        t = np.kron(t, m)
    return t


def embedding_cases(rng):
    rows, dim = 10, 16
    table = rng.uniform(-1, 1, (rows, dim)).astype(np.float32)
    ids = rng.integers(0, rows, (2, 7))
    for wtype in ("f32", "f16"):
        t = table if wtype == "f32" else f16(table)
        emit_case("embedding", "plain_" + wtype, {"rows": rows, "dim": dim, "wtype": wtype},
                  {"ids": ids.astype(np.float32), "weight": table, "y": t[ids]})
    rows, dim = 12, 64
    q = rng.integers(-127, 128, (rows, dim)).astype(np.float32)
    per = rng.uniform(0.001, 0.02, rows).astype(np.float32)
    one = np.array([0.01], dtype=np.float32)
    ids = rng.integers(0, rows, (3, 5))
    for group, scale in ((1, per), (4, per), (16, per), (16, one)):
        s = (scale if scale.size > 1 else np.full(rows, scale[0], dtype=np.float32)).astype(np.float64)
        rowsv = q.astype(np.float64) * s[:, None]
        if group > 1:
            t = convrot_matrix(group) / np.sqrt(group)
            rowsv = (rowsv.reshape(rows, dim // group, group) @ t.T).reshape(rows, dim)
        emit_case("embedding", "int8_g%d_%s" % (group, "per" if scale.size > 1 else "one"),
                  {"rows": rows, "dim": dim, "wtype": "i8", "group": group},
                  {"ids": ids.astype(np.float32), "weight": q, "weight_scale": scale, "y": rowsv[ids]})


def feed_forward_cases(rng):
    dim, dim_out, mult = 16, 12, 2
    inner = dim * mult
    x = rng.uniform(-1, 1, (2, 10, dim)).astype(np.float32)
    for act in ("gelu", "geglu"):
        width = inner if act == "gelu" else 2 * inner
        w0 = (rng.uniform(-1, 1, (width, dim)) * 1.5 / np.sqrt(dim)).astype(np.float32)
        b0 = rng.uniform(-0.5, 0.5, width).astype(np.float32)
        w2 = (rng.uniform(-1, 1, (dim_out, inner)) / np.sqrt(inner)).astype(np.float32)
        b2 = rng.uniform(-0.5, 0.5, dim_out).astype(np.float32)
        for wtype in ("f32", "f16"):
            r = (lambda a: a) if wtype == "f32" else f16
            h = (x.astype(np.float64) @ r(w0).T.astype(np.float64) + b0).astype(np.float32)
            if act == "gelu":
                g = gelu_tabled(h)
            else:
                g = h[..., :inner].astype(np.float64) * gelu_tabled(h[..., inner:])
            y = g.astype(np.float64) @ r(w2).T.astype(np.float64) + b2
            for fix in (0, 1):
                emit_case("feed_forward", "%s_%s_fix%d" % (act, wtype, fix),
                          {"dim": dim, "dim_out": dim_out, "mult": mult, "act": act, "wtype": wtype, "fix": fix},
                          {"x": x, "net.0.proj.weight": w0, "net.0.proj.bias": b0, "net.2.weight": w2,
                           "net.2.bias": b2, "y": y})


def conv_nd(x, w, stride, padding, dilation, groups=1, circular=()):
    """x (N, C, *S), w (O, C/groups, *K): cross-correlation in float64.
    circular lists the spatial axes padded by wrapping instead of zeros."""
    nd = x.ndim - 2
    pads = [(0, 0), (0, 0)] + [(p, p) for p in padding]
    xp = x.astype(np.float64)
    for ax in range(nd):
        width = [(0, 0)] * x.ndim
        width[2 + ax] = pads[2 + ax]
        xp = np.pad(xp, width, mode="wrap" if ax in circular else "constant")
    n, c = x.shape[:2]
    o = w.shape[0]
    k = w.shape[2:]
    out_sz = [(xp.shape[2 + i] - dilation[i] * (k[i] - 1) - 1) // stride[i] + 1 for i in range(nd)]
    y = np.zeros((n, o) + tuple(out_sz))
    cg, og = c // groups, o // groups
    for idx in np.ndindex(*k):
        sl = [slice(None), slice(None)]
        for i in range(nd):
            start = idx[i] * dilation[i]
            sl.append(slice(start, start + stride[i] * (out_sz[i] - 1) + 1, stride[i]))
        patch = xp[tuple(sl)]  # (N, C, *out)
        for g in range(groups):
            wk = w[(slice(g * og, (g + 1) * og), slice(None)) + idx].astype(np.float64)  # (og, cg)
            y[:, g * og:(g + 1) * og] += np.einsum("oc,nc...->no...", wk, patch[:, g * cg:(g + 1) * cg])
    return y


def conv_cases(rng):
    # Conv1d: x host [L, Cin, N], w host [K, Cin/groups, Cout]
    cin, cout, k, groups = 8, 6, 3, 2
    x = rng.uniform(-1, 1, (2, cin, 11)).astype(np.float32)
    w = (rng.uniform(-1, 1, (cout, cin // groups, k)) / np.sqrt(cin)).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, cout).astype(np.float32)
    for wtype in ("f32", "f16"):
        for stride, pad, dil in ((1, 1, 1), (2, 2, 2)):
            ww = w if wtype == "f32" else f16(w)
            emit_case("conv1d", "g2_s%d_p%d_d%d_%s" % (stride, pad, dil, wtype),
                      {"in": cin, "out": cout, "k": k, "stride": stride, "pad": pad, "dil": dil, "groups": groups,
                       "wtype": wtype},
                      {"x": x, "weight": w, "bias": b,
                       "y": conv_nd(x, ww, (stride,), (pad,), (dil,), groups) + b[:, None]})
    # Conv2d: x host [W, H, Cin, N], w host [KW, KH, Cin, Cout]; F16 unless switched
    cin, cout = 4, 6
    x = rng.uniform(-1, 1, (2, cin, 7, 9)).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, cout).astype(np.float32)
    geoms = [("k3_p1", (3, 3), (1, 1), (1, 1), (1, 1), ()),
             ("k3x1_s2_p1x0", (3, 1), (2, 2), (1, 0), (1, 1), ()),
             ("k3_d2_p2", (3, 3), (1, 1), (2, 2), (2, 2), ()),
             ("k3_p1_circular", (3, 3), (1, 1), (1, 1), (1, 1), (0, 1))]
    for name, kk, stride, pad, dil, circ in geoms:
        w = (rng.uniform(-1, 1, (cout, cin) + kk) / np.sqrt(cin * kk[0] * kk[1])).astype(np.float32)
        y = conv_nd(f16(x), f16(w), stride, pad, dil, 1, circ) + b[:, None, None]
        # the layer switched to F32: no rounding of x or w
        y_f32 = conv_nd(x, w, stride, pad, dil, 1, circ) + b[:, None, None]
        emit_case("conv2d", name,
                  {"in": cin, "out": cout, "kh": kk[0], "kw": kk[1], "sh": stride[0], "sw": stride[1],
                   "ph": pad[0], "pw": pad[1], "dh": dil[0], "dw": dil[1], "circular": int(bool(circ))},
                  {"x": x, "weight": w, "bias": b, "y": y, "y_f32": y_f32})
    # Conv3d: x host [W, H, T, Cin * N] (channel fastest), w host [KW, KH, KT, Cin * Cout]
    cin, cout, n = 3, 4, 2
    x = rng.uniform(-1, 1, (n, cin, 5, 6, 7)).astype(np.float32)
    w = (rng.uniform(-1, 1, (cout, cin, 3, 3, 3)) / np.sqrt(cin * 27)).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, cout).astype(np.float32)
    for name, stride, pad in (("k3_p1", (1, 1, 1), (1, 1, 1)), ("k3_s2_p0x1x1", (2, 1, 2), (0, 1, 1))):
        y = conv_nd(f16(x), f16(w), stride, pad, (1, 1, 1)) + b[:, None, None, None]
        emit_case("conv3d", name,
                  {"in": cin, "out": cout, "n": n, "st": stride[0], "sh": stride[1], "sw": stride[2],
                   "pt": pad[0], "ph": pad[1], "pw": pad[2]},
                  {"x": x.reshape((n * cin,) + x.shape[2:]), "weight": w.reshape((cout * cin, 3, 3, 3)),
                   "bias": b, "y": y.reshape((n * cout,) + y.shape[2:])})


def norm_cases(rng):
    d = 24
    x = rng.uniform(-2, 2, (2, 5, d)).astype(np.float32)
    w = rng.uniform(0.5, 1.5, d).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, d).astype(np.float32)
    x64 = x.astype(np.float64)
    mu = x64.mean(-1, keepdims=True)
    var = ((x64 - mu) ** 2).mean(-1, keepdims=True)
    ln = (x64 - mu) / np.sqrt(var + 1e-5)
    emit_case("layer_norm", "affine_bias", {"dim": d, "affine": 1, "bias": 1}, {"x": x, "weight": w, "bias": b,
                                                                             "y": ln * w + b})
    emit_case("layer_norm", "affine", {"dim": d, "affine": 1, "bias": 0}, {"x": x, "weight": w, "y": ln * w})
    emit_case("layer_norm", "plain", {"dim": d, "affine": 0, "bias": 1}, {"x": x, "y": ln})
    rms = x64 / np.sqrt((x64 ** 2).mean(-1, keepdims=True) + 1e-6)
    emit_case("rms_norm", "affine", {"dim": d, "affine": 1}, {"x": x, "weight": w, "y": rms * w})
    emit_case("rms_norm", "plain", {"dim": d, "affine": 0}, {"x": x, "y": rms})
    c = 64
    x = rng.uniform(-2, 2, (2, c, 4, 5)).astype(np.float32)
    w = rng.uniform(0.5, 1.5, c).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, c).astype(np.float32)
    g = x.astype(np.float64).reshape(2, 32, -1)
    mu = g.mean(-1, keepdims=True)
    var = ((g - mu) ** 2).mean(-1, keepdims=True)
    y = ((g - mu) / np.sqrt(var + 1e-6)).reshape(x.shape) * w[:, None, None] + b[:, None, None]
    emit_case("group_norm32", "c64", {"channels": c}, {"x": x, "weight": w, "bias": b, "y": y})


def quantised_linear_case(rng):
    # A Linear with a Q4_0 weight: every block of 32 weights is (q - 8) d with
    # q in 0..15 and a half-precision d, the block's largest magnitude being
    # -8 d, so quantising gives back these values exactly. The input's blocks
    # of 32 are q d with |q| <= 127 and one |q| = 127, so the 8-bit blocks the
    # product quantises its input to hold them exactly too: the only
    # difference left is the order of float sums.
    fin, fout, blk = 64, 8, 32
    nb = fin // blk
    d = f16(rng.uniform(0.01, 0.03, (fout, nb)))
    q = rng.integers(1, 16, (fout, nb, blk))
    rows, cols = np.meshgrid(np.arange(fout), np.arange(nb), indexing="ij")
    q[rows, cols, rng.integers(0, blk, (fout, nb))] = 0
    w = ((q - 8) * d[..., None]).reshape(fout, fin).astype(np.float32)
    dx = f16(rng.uniform(0.002, 0.01, (2, 3, nb)))
    qx = rng.integers(-126, 127, (2, 3, nb, blk))
    at = rng.integers(0, blk, (2, 3, nb))
    sign = np.where(rng.integers(0, 2, (2, 3, nb)) == 0, -127, 127)
    np.put_along_axis(qx, at[..., None], sign[..., None], -1)
    x = (qx * dx[..., None]).reshape(2, 3, fin).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, fout).astype(np.float32)
    y = x.astype(np.float64) @ w.T.astype(np.float64) + b
    emit_case("linear", "q4_0", {"in": fin, "out": fout, "wtype": "q4_0", "bias": 1, "scale": "none"},
              {"x": x, "weight": w, "bias": b, "y": y})


# -- rotary helpers --

def rope_cases(rng):
    # frequencies: theta ** (-2i / dim)
    for dim, theta in ((16, 10000.0), (6, 256.0), (2, 10000.0), (3, 10000.0)):
        i = np.arange(dim // 2, dtype=np.float64)
        emit_case("frequencies", "d%d" % dim, {"dim": dim, "theta": theta},
                  {"omega": 1.0 / theta ** (2.0 * i / dim)})
    # embed_nd over three axes, two batch items with the same ids
    axes_dim = [4, 6, 6]
    per = 7
    ids1 = np.stack([rng.integers(0, 3, per), rng.integers(-4, 12, per), rng.integers(0, 20, per)], 1)
    ids = np.concatenate([ids1, ids1]).astype(np.float32)
    ang = []
    for a, d in enumerate(axes_dim):
        i = np.arange(d // 2, dtype=np.float64)
        omega = 1.0 / 10000.0 ** (2.0 * i / d)
        ang.append(ids[:, a:a + 1].astype(np.float64) * omega)
    ang = np.concatenate(ang, 1)  # (tokens, frequencies)
    c, s = np.cos(ang), np.sin(ang)
    matrix = np.stack([c, -s, s, c], -1)  # (tokens, F, 4)
    tables = np.concatenate([np.repeat(c, 2, -1).reshape(-1), np.repeat(s, 2, -1).reshape(-1)])
    emit_case("embed_nd", "three_axes", {"bs": 2, "axes": "4,6,6"},
              {"ids": ids, "matrix": matrix, "tables": tables})
    # apply_rope: x host [d, heads, L, batch], pe host [2, 2, d/2, L]
    d, heads, L, batch = 8, 3, 5, 2
    x = rng.uniform(-1, 1, (batch, L, heads, d)).astype(np.float32)
    ang = rng.uniform(-3, 3, (L, d // 2))
    c, s = np.cos(ang), np.sin(ang)
    pe = np.stack([c, -s, s, c], -1).reshape(L, d // 2, 2, 2).astype(np.float32)
    xt = x.transpose(0, 2, 1, 3).astype(np.float64)  # (batch, heads, L, d)
    e, o = xt[..., 0::2], xt[..., 1::2]
    inter = np.empty_like(xt)
    inter[..., 0::2] = e * c - o * s
    inter[..., 1::2] = e * s + o * c
    lo, hi = xt[..., :d // 2], xt[..., d // 2:]
    halves = np.concatenate([lo * c - hi * s, lo * s + hi * c], -1)
    # result host [d, L, heads * batch]: numpy (batch * heads, L, d)
    emit_case("apply_rope", "d8", {"d": d, "heads": heads, "L": L, "batch": batch},
              {"x": x, "pe": pe, "interleaved": inter.reshape(batch * heads, L, d),
               "halves": halves.reshape(batch * heads, L, d)})


def main():
    what, seed = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(seed)
    if what == "layers":
        linear_cases(rng)
        embedding_cases(rng)
        feed_forward_cases(rng)
        conv_cases(rng)
        norm_cases(rng)
        quantised_linear_case(rng)
    elif what == "rope":
        rope_cases(rng)
    else:
        sys.exit("unknown case set " + what)


if __name__ == "__main__":
    main()
