#!/usr/bin/env python3
"""Reference values of the graph helper constructors, from their formulas.

    graph_helpers_ref.py <case> <directory>

Writes seeded inputs and the expected outputs of one case into the
directory: <name>.f32 holds the float32 values of an array in the tensor
library's memory order (extent 0 fastest), and meta.txt one line per array,
"<name> ne0 ne1 ne2 ne3". Arrays are handled here in the library's index
order: a[i0, i1, i2, i3], shape (ne0, ne1, ne2, ne3).
"""

import os
import sys

import numpy as np


class Out:
    def __init__(self, directory):
        self.dir = directory
        self.meta = []

    def put(self, name, a):
        a = np.asarray(a, dtype=np.float32)
        shape = list(a.shape) + [1] * (4 - a.ndim)
        a = a.reshape(shape)
        # extent 0 fastest: the C order of the reversed axes
        np.ascontiguousarray(a.transpose(3, 2, 1, 0)).tofile(os.path.join(self.dir, name + ".f32"))
        self.meta.append("%s %d %d %d %d" % ((name,) + tuple(shape)))

    def close(self):
        with open(os.path.join(self.dir, "meta.txt"), "w") as f:
            f.write("\n".join(self.meta) + "\n")


def rng_for(case):
    return np.random.default_rng(sum(ord(c) * (i + 1) for i, c in enumerate(case)))


def f16(a):
    return np.asarray(a, dtype=np.float32).astype(np.float16).astype(np.float64)


# -- shape helpers --

def case_permute(o, r):
    x = r.standard_normal((2, 3, 4, 5))
    o.put("x", x)
    # result axis i is x's axis a_i
    for name, axes in (("p2013", (2, 0, 1, 3)), ("p0213", (0, 2, 1, 3)), ("p3102", (3, 1, 0, 2))):
        o.put(name, np.transpose(x, axes))


def case_slice_chunk(o, r):
    x = r.standard_normal((6, 5, 4, 3))
    o.put("x", x)
    o.put("s_dim1_m3_m1", x[:, 2:4])
    o.put("s_dim2_1_3", x[:, :, 1:3])
    o.put("s_dim0_3_m1", x[3:5])
    y = r.standard_normal((6, 4, 10, 2))
    o.put("y", y)
    o.put("c2_0", y[:, :, 0:5])
    o.put("c2_1", y[:, :, 5:10])
    for i in range(3):
        o.put("c0_%d" % i, y[2 * i:2 * i + 2])


def case_concat5(o, r):
    ts = [r.standard_normal((2, 3)) for _ in range(5)]
    for i, t in enumerate(ts):
        o.put("t%d" % i, t)
    o.put("cat", np.concatenate(ts, axis=0))


def case_qkv(o, r):
    C = 4
    qkv = r.standard_normal((3 * C, 5, 2))
    o.put("qkv", qkv)
    for i, n in enumerate("qkv"):
        o.put(n, qkv[i * C:(i + 1) * C])
    img = r.standard_normal((3, 2, 3 * C, 2))
    o.put("img", img)
    for i, n in enumerate("qkv"):
        o.put("img_" + n, img[:, :, i * C:(i + 1) * C])


def silu(x):
    return x / (1.0 + np.exp(-x))


def case_silu(o, r):
    x = r.standard_normal((8, 3, 2))
    o.put("x", x)
    o.put("value_first", x[:4] * silu(x[4:]))
    o.put("gate_first", x[4:] * silu(x[:4]))


# -- linear --

def case_linear(o, r):
    K, O = 32, 24
    w = r.standard_normal((K, O)) / np.sqrt(K)
    b = r.standard_normal((O,))
    o.put("w", w)
    o.put("b", b)
    for name, shape in (("x1024", (K, 3, 512, 2)), ("x1025", (K, 2, 1025, 1))):
        x = r.standard_normal(shape)
        o.put(name, x)
        # y[o, ...] = sum_k w[k, o] x[k, ...] + b[o]
        y = np.tensordot(w, x, axes=([0], [0])) + b.reshape(O, 1, 1, 1)
        o.put("y" + name[1:], y)


# -- convolutions --

def conv1d_ref(x, w, b, s, p, d, groups):
    L, Cin, N = x.shape
    K, cin_g, Cout = w.shape
    cout_g = Cout // groups
    xp = np.pad(x, ((p, p), (0, 0), (0, 0)))
    L_out = (L + 2 * p - d * (K - 1) - 1) // s + 1
    out = np.zeros((L_out, Cout, N))
    for co in range(Cout):
        g = co // cout_g
        for lo in range(L_out):
            for k in range(K):
                xs = xp[lo * s + k * d, g * cin_g:(g + 1) * cin_g, :]  # (cin_g, N)
                out[lo, co, :] += w[k, :, co] @ xs
        out[:, co, :] += b[co]
    return out


def case_conv1d(o, r):
    x = r.standard_normal((20, 6, 2))
    w = r.standard_normal((3, 2, 6)) / 3
    b = r.standard_normal((6,))
    o.put("x", x)
    o.put("w", w)
    o.put("b", b)
    o.put("y", conv1d_ref(x, w, b, 2, 1, 2, 3))
    o.put("y1", conv1d_ref(x[:, :2], w[:, :, :4], b[:4], 1, 0, 1, 1))


def pad_axes(x, pads, modes):
    """pads: ((l, r), ...) per axis, modes: 'zero' or 'wrap' per axis."""
    for ax, ((lp, rp), mode) in enumerate(zip(pads, modes)):
        if lp == 0 and rp == 0:
            continue
        width = [(0, 0)] * x.ndim
        width[ax] = (lp, rp)
        x = np.pad(x, width, mode="wrap" if mode == "wrap" else "constant")
    return x


def conv2d_ref(xp, w, b, s, d):
    """xp already padded: (W, H, C, N); w (KW, KH, C, OC)."""
    W, H, C, N = xp.shape
    KW, KH, _, OC = w.shape
    OW = (W - d[0] * (KW - 1) - 1) // s[0] + 1
    OH = (H - d[1] * (KH - 1) - 1) // s[1] + 1
    out = np.zeros((OW, OH, OC, N))
    for kw in range(KW):
        for kh in range(KH):
            patch = xp[kw * d[0]:kw * d[0] + s[0] * (OW - 1) + 1:s[0],
                       kh * d[1]:kh * d[1] + s[1] * (OH - 1) + 1:s[1]]  # (OW, OH, C, N)
            out += np.einsum("whcn,co->whon", patch, w[kw, kh])
    return out + b.reshape(1, 1, OC, 1)


def case_conv2d(o, r):
    x = r.standard_normal((9, 7, 4, 2))
    w = r.standard_normal((3, 3, 4, 5)) / 6
    b = r.standard_normal((5,))
    o.put("x", x)
    o.put("w", w)
    o.put("b", b)
    s, p, d = (2, 1), (1, 1), (1, 2)
    pads = ((p[0], p[0]), (p[1], p[1]), (0, 0), (0, 0))
    for name, modes in (("zero", ("zero", "zero")), ("circ_x", ("wrap", "zero")),
                        ("circ_y", ("zero", "wrap")), ("circ_xy", ("wrap", "wrap"))):
        o.put("y_" + name, conv2d_ref(pad_axes(x, pads, modes + ("zero", "zero")), w, b, s, d))
    # a 1x1 kernel stored as a matrix [C_in, C_out]
    w1 = r.standard_normal((4, 5))
    o.put("w1", w1)
    o.put("y_1x1", np.einsum("whcn,co->whon", x, w1) + b.reshape(1, 1, 5, 1))


def conv3d_ref(x, w, b, IC, s, p, d):
    """x (W, H, T, N*IC), w (KW, KH, KT, OC*IC), ic the inner index of both."""
    W, H, T, NIC = x.shape
    KW, KH, KT, OCIC = w.shape
    N, OC = NIC // IC, OCIC // IC
    x5 = x.reshape(W, H, T, N, IC)
    w5 = w.reshape(KW, KH, KT, OC, IC)
    xp = np.pad(x5, ((p[0], p[0]), (p[1], p[1]), (p[2], p[2]), (0, 0), (0, 0)))
    OW = (W + 2 * p[0] - d[0] * (KW - 1) - 1) // s[0] + 1
    OH = (H + 2 * p[1] - d[1] * (KH - 1) - 1) // s[1] + 1
    OT = (T + 2 * p[2] - d[2] * (KT - 1) - 1) // s[2] + 1
    out = np.zeros((OW, OH, OT, N, OC))
    for kw in range(KW):
        for kh in range(KH):
            for kt in range(KT):
                patch = xp[kw * d[0]:kw * d[0] + s[0] * (OW - 1) + 1:s[0],
                           kh * d[1]:kh * d[1] + s[1] * (OH - 1) + 1:s[1],
                           kt * d[2]:kt * d[2] + s[2] * (OT - 1) + 1:s[2]]  # (OW, OH, OT, N, IC)
                out += np.einsum("whtni,oi->whtno", patch, w5[kw, kh, kt])
    out += b.reshape(1, 1, 1, 1, OC)
    return out.reshape(OW, OH, OT, N * OC)  # index n*OC + oc


def case_conv3d(o, r):
    x = r.standard_normal((6, 5, 8, 3))
    w = r.standard_normal((3, 3, 3, 6)) / 9
    b = r.standard_normal((2,))
    o.put("x", x)
    o.put("w", w)
    o.put("b", b)
    o.put("y", conv3d_ref(x, w, b, 3, (1, 1, 1), (1, 1, 0), (1, 1, 1)))


# -- normalisations --

def case_norms(o, r):
    eps = 1e-5
    x = r.standard_normal((16, 5, 3)) * 3 + 1
    w = r.standard_normal((16,))
    b = r.standard_normal((16,))
    o.put("x", x)
    o.put("w", w)
    o.put("b", b)
    mean = x.mean(axis=0, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=0, keepdims=True)
    n = (x - mean) / np.sqrt(var + eps)
    o.put("layer", n * w.reshape(16, 1, 1) + b.reshape(16, 1, 1))
    o.put("layer_plain", n)
    o.put("rms", x / np.sqrt((x ** 2).mean(axis=0, keepdims=True) + eps))

    def group_norm(x, groups, eps):
        W, H, C, N = x.shape
        g = x.reshape(W, H, groups, C // groups, N)
        m = g.mean(axis=(0, 1, 3), keepdims=True)
        v = ((g - m) ** 2).mean(axis=(0, 1, 3), keepdims=True)
        return ((g - m) / np.sqrt(v + eps)).reshape(W, H, C, N)

    xg = r.standard_normal((5, 4, 8, 2)) * 2 - 1
    gw = r.standard_normal((8,))
    gb = r.standard_normal((8,))
    o.put("xg", xg)
    o.put("gw", gw)
    o.put("gb", gb)
    o.put("group", group_norm(xg, 4, eps) * gw.reshape(1, 1, 8, 1) + gb.reshape(1, 1, 8, 1))
    o.put("group_plain", group_norm(xg, 4, eps))
    x32 = r.standard_normal((4, 3, 64, 1))
    o.put("x32", x32)
    o.put("group32", group_norm(x32, 32, 1e-6))


# -- padding --

def case_pad(o, r):
    x = r.standard_normal((5, 4, 3, 2))
    o.put("x", x)
    pads = ((1, 2), (2, 0), (0, 1), (1, 0))
    o.put("zero", pad_axes(x, pads, ("zero",) * 4))
    o.put("circ_x", pad_axes(x, pads, ("wrap", "zero", "zero", "zero")))
    o.put("circ_y", pad_axes(x, pads, ("zero", "wrap", "zero", "zero")))
    o.put("circ_xy", pad_axes(x, pads, ("wrap",) * 4))
    o.put("end_only", pad_axes(x, ((0, 2), (0, 1), (0, 0), (0, 0)), ("zero",) * 4))


# -- attention --

def attention_ref(q, k, v, n_head, mask):
    """q (n_head*D, L_q, N), k and v (n_kv*D, L_k, N); mask (L_k, L_q or 1, 1, N or 1)."""
    HD, L_q, N = q.shape
    D = HD // n_head
    n_kv = k.shape[0] // D
    out = np.zeros((HD, L_q, N))
    for n in range(N):
        for h in range(n_head):
            kvh = h // (n_head // n_kv)
            qh = q[h * D:(h + 1) * D, :, n]
            kh = k[kvh * D:(kvh + 1) * D, :, n]
            vh = v[kvh * D:(kvh + 1) * D, :, n]
            s = qh.T @ kh / np.sqrt(D)  # (L_q, L_k)
            if mask is not None:
                m = mask[:, :, 0, min(n, mask.shape[3] - 1)]
                s = s + m.T
            s = s - s.max(axis=1, keepdims=True)
            p = np.exp(s)
            p /= p.sum(axis=1, keepdims=True)
            out[h * D:(h + 1) * D, :, n] = vh @ p.T
    return out


def case_attention(o, r):
    n_head, n_kv, D, L_q, L_k, N = 4, 2, 16, 37, 29, 2
    q = r.standard_normal((n_head * D, L_q, N))
    k = r.standard_normal((n_kv * D, L_k, N))
    v = r.standard_normal((n_kv * D, L_k, N))
    mask = np.where(r.random((L_k, L_q)) < 0.2, -30.0, -r.random((L_k, L_q)))
    row_mask = -2 * r.random((L_k, 1))
    batch_mask = -3 * r.random((L_k, L_q, 1, N))
    for name, a in (("q", q), ("k", k), ("v", v), ("mask", mask), ("row_mask", row_mask),
                    ("batch_mask", batch_mask)):
        o.put(name, a)
    o.put("plain", attention_ref(q, k, v, n_head, None))
    o.put("masked", attention_ref(q, k, v, n_head, mask.reshape(L_k, L_q, 1, 1)))
    o.put("row_masked", attention_ref(q, k, v, n_head, row_mask.reshape(L_k, 1, 1, 1)))
    o.put("batch_masked", attention_ref(q, k, v, n_head, batch_mask))
    # flash: k and v pass through half precision, the mask too
    o.put("flash_masked", attention_ref(q, f16(k), f16(v), n_head, f16(mask).reshape(L_k, L_q, 1, 1)))
    # 64 KiB blocks: L = 100, 4 heads, 2 entries: rows of 3200 bytes
    n_head, D, L, N = 4, 16, 100, 2
    q = r.standard_normal((n_head * D, L, N))
    k = r.standard_normal((n_head * D, L, N))
    v = r.standard_normal((n_head * D, L, N))
    mask = -4 * r.random((L, L))
    for name, a in (("cq", q), ("ck", k), ("cv", v), ("cmask", mask)):
        o.put(name, a)
    o.put("chunked", attention_ref(q, k, v, n_head, mask.reshape(L, L, 1, 1)))


# -- products --

def case_kronecker(o, r):
    a = r.standard_normal((2, 3, 2, 1))
    b = r.standard_normal((3, 2, 1, 2))
    o.put("a", a)
    o.put("b", b)
    o.put("kron", np.kron(a, b))


def case_nmode(o, r):
    a = r.standard_normal((4, 5, 6, 3))
    o.put("a", a)
    for mode in range(4):
        R = 7
        B = r.standard_normal((R, a.shape[mode]))  # (R, I): the matrix of the product
        o.put("b%d" % mode, B.T)  # as a tensor [I, R]
        y = np.moveaxis(np.tensordot(a, B, axes=([mode], [1])), -1, mode)
        o.put("y%d" % mode, y)


def case_timestep(o, r):
    t = np.array([0.0, 0.25, 0.5, 0.75, 1.0])
    dim, max_period, factor = 8, 10000, 1000.0
    half = dim // 2
    freqs = np.exp(-np.log(max_period) * np.arange(half) / half)
    args = (t * factor)[None, :] * freqs[:, None]  # (half, 5)
    o.put("t", t)
    o.put("emb", np.concatenate([np.cos(args), np.sin(args)], axis=0))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    case, directory = sys.argv[1], sys.argv[2]
    o = Out(directory)
    CASES[case](o, rng_for(case))
    o.close()


if __name__ == "__main__":
    main()
