#!/usr/bin/env python3
"""A numpy streaming GTCRN for the engine's tests, written from the model's
description in float64: per 257-bin frame the magnitude, real and imaginary
channels, the ERB compression, the subband features, the encoder's
convolution blocks and grouped temporal blocks (each with its convolution
history and attention GRU state), two dual-path recurrent blocks (intra-frame
GRUs over the bins in both directions, an inter-frame GRU per bin), the
decoder with PyTorch-style stride-2 transposed convolutions whose kernels
are the stored direct kernels flipped and transposed, the ERB expansion and
the complex mask. Checkpoints are read with the project's independent
safetensors reader.

  gtcrn_reference.py frames WEIGHTS FRAMES.f32 T
      prints the T enhanced frames (514 floats each), then the fourteen
      states after the last frame in the frame graph's order
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

F8 = np.float64


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def prelu(x, slope):
    return np.where(x > 0, x, slope[0] * x)


def bn(w, p, x):
    """x [C, ...]: folded evaluation-mode norm."""
    s = w[p + ".__bn_scale"].astype(F8)
    b = w[p + ".__bn_bias"].astype(F8)
    shape = (-1,) + (1,) * (x.ndim - 1)
    return x * s.reshape(shape) + b.reshape(shape)


def conv_freq(x, k, bias, stride, pad, groups):
    """x [C, F] (one frame), k [O, C/groups, 1, KF]."""
    c, f = x.shape
    o, cg, _, kf = k.shape
    xp = np.zeros((c, f + 2 * pad))
    xp[:, pad:pad + f] = x
    f_out = (f + 2 * pad - kf) // stride + 1
    y = np.zeros((o, f_out))
    og = o // groups
    for oc in range(o):
        g = oc // og
        for ic in range(cg):
            for j in range(kf):
                y[oc] += k[oc, ic, 0, j] * xp[g * cg + ic, j:j + stride * (f_out - 1) + 1:stride]
    return y + bias[:, None]


def conv_transpose_freq(x, kd, bias, groups):
    """PyTorch's transposed convolution, stride 2, kernel 5, padding 2, whose
    kernel is the direct kernel kd [O, I/G, 1, 5] flipped and transposed:
    wt[i, o, k] = kd[o, i, 4 - k] within each group."""
    c, f = x.shape
    o, ig, _, kw = kd.shape
    og = o // groups
    f_out = (f - 1) * 2 - 2 * 2 + kw
    y = np.zeros((o, f_out))
    for i in range(c):
        g = i // ig
        for oc in range(g * og, (g + 1) * og):
            for s in range(f):
                for k in range(kw):
                    j = 2 * s - 2 + k
                    if 0 <= j < f_out:
                        y[oc, j] += x[i, s] * kd[oc, i - g * ig, 0, kw - 1 - k]
    return y + bias[:, None]


def sfe(x):
    c, f = x.shape
    out = np.zeros((3 * c, f))
    for i in range(c):
        out[3 * i, 1:] = x[i, :-1]
        out[3 * i + 1] = x[i]
        out[3 * i + 2, :-1] = x[i, 1:]
    return out


def gru(w, p, x, h):
    """One GRU step, gates r, z, n; x [..., I], h [..., H]."""
    hs = h.shape[-1]
    gi = x @ w[p + ".weight_ih_l0"].astype(F8).T + w[p + ".bias_ih_l0"]
    gh = h @ w[p + ".weight_hh_l0"].astype(F8).T + w[p + ".bias_hh_l0"]
    r = sigmoid(gi[..., :hs] + gh[..., :hs])
    z = sigmoid(gi[..., hs:2 * hs] + gh[..., hs:2 * hs])
    n = np.tanh(gi[..., 2 * hs:] + r * gh[..., 2 * hs:])
    return (1 - z) * n + z * h


def dense(w, p, x):
    return x @ w[p + ".weight"].astype(F8).T + w[p + ".bias"]


def layer_norm(w, p, x):
    mean = x.mean()
    var = ((x - mean) ** 2).mean()
    return (x - mean) / np.sqrt(var + 1e-8) * w[p + ".weight"] + w[p + ".bias"]


def conv_block(w, p, x, groups, transposed, last):
    k = w[p + (".conv.__stream_weight" if transposed else ".conv.weight")].astype(F8)
    b = w[p + ".conv.bias"].astype(F8)
    y = conv_transpose_freq(x, k, b, groups) if transposed else conv_freq(x, k, b, 2, 2, groups)
    y = bn(w, p + ".bn", y)
    return np.tanh(y) if last else prelu(y, w[p + ".act.weight"])


def kernel(w, p, piece, transposed):
    return w[p + piece + (".__stream_weight" if transposed else ".weight")].astype(F8)


def gt_block(w, p, x, cache, tra, dilation, transposed):
    """x [16, F], cache [16, 2 * dilation, F]."""
    x1, x2 = x[:8], x[8:]
    h = conv_freq(sfe(x1), kernel(w, p, ".point_conv1", transposed), w[p + ".point_conv1.bias"], 1, 0, 1)
    h = prelu(bn(w, p + ".point_bn1", h), w[p + ".point_act.weight"])
    hp = np.concatenate([cache, h[:, None, :]], axis=1)
    kd = kernel(w, p, ".depth_conv", transposed)
    f = x.shape[1]
    padded = np.zeros((16, hp.shape[1], f + 2))
    padded[:, :, 1:f + 1] = hp
    d = np.zeros((16, f)) + w[p + ".depth_conv.bias"][:, None]
    for c in range(16):
        for kt in range(3):
            for kf in range(3):
                d[c] += kd[c, 0, kt, kf] * padded[c, kt * dilation, kf:kf + f]
    new_cache = np.concatenate([cache[:, 1:], h[:, None, :]], axis=1)
    h = prelu(bn(w, p + ".depth_bn", d), w[p + ".depth_act.weight"])
    h = conv_freq(h, kernel(w, p, ".point_conv2", transposed), w[p + ".point_conv2.bias"], 1, 0, 1)
    h = bn(w, p + ".point_bn2", h)
    e = (h ** 2).mean(axis=1)
    s = gru(w, p + ".tra.att_gru", e, tra)
    a = sigmoid(dense(w, p + ".tra.att_fc", s))
    h = h * a[:, None]
    out = np.zeros((16, f))
    out[0::2] = h
    out[1::2] = x2
    return out, new_cache, s


def grouped(w, p, x, h):
    """Two GRUs on the two halves of the features and of the state."""
    hh = h.shape[-1] // 2
    return np.concatenate([gru(w, p + ".rnn1", x[..., :8], h[..., :hh]),
                           gru(w, p + ".rnn2", x[..., 8:], h[..., hh:])], axis=-1)


def dpgrnn(w, p, x, inter):
    """x [16, 33], inter [33, 16]."""
    xp = x.T
    n = xp.shape[0]
    fwd = np.zeros((n, 8))
    bwd = np.zeros((n, 8))
    h = np.zeros(8)
    for t in range(n):
        h = grouped(w, p + ".intra_rnn", xp[t], h)
        fwd[t] = h
    h1 = np.zeros(4)
    h2 = np.zeros(4)
    for t in reversed(range(n)):
        h1 = gru(w, p + ".intra_rnn.rnn1_reverse", xp[t, :8], h1)
        h2 = gru(w, p + ".intra_rnn.rnn2_reverse", xp[t, 8:], h2)
        bwd[t, :4] = h1
        bwd[t, 4:] = h2
    r = np.concatenate([fwd[:, :4], bwd[:, :4], fwd[:, 4:], bwd[:, 4:]], axis=1)
    intra = xp + layer_norm(w, p + ".intra_ln", dense(w, p + ".intra_fc", r))
    g = grouped(w, p + ".inter_rnn", intra, inter)
    out = intra + layer_norm(w, p + ".inter_ln", dense(w, p + ".inter_fc", g))
    return out.T, g


HISTORY = [2, 4, 10, 10, 4, 2]
DILATIONS = [1, 2, 5]


def zero_states():
    return ([np.zeros((16, hist, 33)) for hist in HISTORY], [np.zeros(16) for _ in range(6)],
            [np.zeros((33, 16)) for _ in range(2)])


def frame(w, spec, states):
    caches, tras, inters = states
    re, im = spec[:, 0].astype(F8), spec[:, 1].astype(F8)
    feat = np.stack([np.sqrt(re * re + im * im + 1e-12), re, im])
    feat = np.concatenate([feat[:, :65], feat[:, 65:] @ w["erb.erb_fc.weight"].astype(F8).T], axis=1)
    feat = sfe(feat)
    e0 = conv_block(w, "encoder.en_convs.0", feat, 1, False, False)
    e1 = conv_block(w, "encoder.en_convs.1", e0, 2, False, False)
    g = []
    x = e1
    for i in range(3):
        x, caches[i], tras[i] = gt_block(w, "encoder.en_convs.%d" % (2 + i), x, caches[i], tras[i], DILATIONS[i],
                                         False)
        g.append(x)
    d, inters[0] = dpgrnn(w, "dpgrnn1", g[2], inters[0])
    d, inters[1] = dpgrnn(w, "dpgrnn2", d, inters[1])
    for i in range(3):
        d, caches[3 + i], tras[3 + i] = gt_block(w, "decoder.de_convs.%d" % i, d + g[2 - i], caches[3 + i],
                                                 tras[3 + i], DILATIONS[2 - i], True)
    d = conv_block(w, "decoder.de_convs.3", d + e1, 2, True, False)
    m = conv_block(w, "decoder.de_convs.4", d + e0, 1, True, True)
    m = np.concatenate([m[:, :65], m[:, 65:] @ w["erb.ierb_fc.weight"].astype(F8).T], axis=1)
    out = np.zeros((257, 2))
    out[:, 0] = re * m[0] - im * m[1]
    out[:, 1] = im * m[0] + re * m[1]
    return out


def main():
    mode = sys.argv[1]
    if mode == "frames":
        w = safetensors_ref.read_f32_arrays(sys.argv[2])
        t = int(sys.argv[4])
        frames = np.fromfile(sys.argv[3], dtype="<f4").reshape(t, 257, 2)
        states = zero_states()
        values = []
        for i in range(t):
            values.append(frame(w, frames[i], states).ravel())
        caches, tras, inters = states
        values += [c.ravel() for c in caches] + [s.ravel() for s in tras] + [s.ravel() for s in inters]
        print(" ".join("%.9g" % v for v in np.concatenate(values)))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
