#!/usr/bin/env python3
"""A numpy DeepFilterNet2 for the engine's tests, written from the model's
description: grouped convolutions with a causal time padding layer,
pointwise convolutions and folded batch norms, grouped linears, GRUs from
a zero state (PyTorch's gate order r, z, n), the depthwise transposed
convolution by its column rule (output column u sums x[s] * w[u + 1 - 2s]
over input columns s), and the 48 kHz waveform road around the network.
Weight files are read with the project's independent safetensors reader.

  dfn_reference.py forward WEIGHTS ERB.f32 SPEC.f32 T
      prints the mask, coefficients, lsnr and alpha values in that order
  dfn_reference.py enhance WEIGHTS AUDIO.f32
      prints the enhanced samples of the whole signal (no segmentation)
"""

import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

F32 = np.float32


def sigmoid(x):
    return (1.0 / (1.0 + np.exp(-x.astype(np.float64)))).astype(F32)


def relu(x):
    return np.maximum(x, 0).astype(F32)


def batch_norm(w, prefix, x):
    """x [C, T, F]; the evaluation-mode norm with eps 1e-5."""
    scale = (w[prefix + ".weight"] / np.sqrt(w[prefix + ".running_var"] + F32(1e-5))).astype(F32)
    bias = (w[prefix + ".bias"] - w[prefix + ".running_mean"] * scale).astype(F32)
    return (x * scale[:, None, None] + bias[:, None, None]).astype(F32)


def conv2d(x, k, stride, pad, groups):
    """x [C, T, F], k [O, C/groups, KT, KF]; no time padding, pad bins each side."""
    c, t, f = x.shape
    o, cg, kt, kf = k.shape
    xp = np.zeros((c, t, f + 2 * pad), dtype=np.float64)
    xp[:, :, pad:pad + f] = x
    t_out = t - kt + 1
    f_out = (f + 2 * pad - kf) // stride + 1
    y = np.zeros((o, t_out, f_out), dtype=np.float64)
    og = o // groups
    for g in range(groups):
        xs = xp[g * cg:(g + 1) * cg]
        ks = k[g * og:(g + 1) * og].astype(np.float64)
        for dt in range(kt):
            for df in range(kf):
                window = xs[:, dt:dt + t_out, df:df + stride * (f_out - 1) + 1:stride]
                y[g * og:(g + 1) * og] += np.einsum("oc,ctf->otf", ks[:, :, dt, df], window)
    return y.astype(F32)


def conv_block(w, x, prefix, out, kt, kf, stride, use_sigmoid=False):
    c = x.shape[0]
    groups = math.gcd(c, out)
    i = 0
    if kt >= 2:
        x = np.concatenate([np.zeros((c, kt - 1, x.shape[2]), dtype=F32), x], axis=1)
        i = 1
    y = conv2d(x, w["%s.%d.weight" % (prefix, i)], stride, kf // 2, groups)
    n = i + 1
    if groups >= 2 and max(kt, kf) >= 2:
        y = conv2d(y, w["%s.%d.weight" % (prefix, i + 1)], 1, 0, 1)
        n = i + 2
    y = batch_norm(w, "%s.%d" % (prefix, n), y)
    return sigmoid(y) if use_sigmoid else relu(y)


def conv_transpose_block(w, x, prefix):
    w0 = w[prefix + ".0.weight"]
    c, t, f = x.shape
    k = w0.shape[3]
    width = k + 2 * f - 3
    y = np.zeros((c, t, width), dtype=np.float64)
    for u in range(width):
        for s in range(f):
            j = u + 1 - 2 * s
            if 0 <= j < k:
                y[:, :, u] += x[:, :, s].astype(np.float64) * w0[:, 0, 0, j][:, None]
    y = conv2d(y.astype(F32), w[prefix + ".1.weight"], 1, 0, 1)
    return relu(batch_norm(w, prefix + ".2", y))


def grouped_linear(w, x, name, use_relu):
    """x [T, G*I], weight [G, I, O] -> [T, G*O]."""
    k = w[name].astype(np.float64)
    g, i, o = k.shape
    y = np.concatenate([x[:, n * i:(n + 1) * i].astype(np.float64) @ k[n] for n in range(g)], axis=1).astype(F32)
    return relu(y) if use_relu else y


def gru(w, x, prefix, layers):
    s = x
    for layer in range(layers):
        w_ih = w["%s.gru.weight_ih_l%d" % (prefix, layer)].astype(np.float64)
        w_hh = w["%s.gru.weight_hh_l%d" % (prefix, layer)].astype(np.float64)
        b_ih = w["%s.gru.bias_ih_l%d" % (prefix, layer)].astype(np.float64)
        b_hh = w["%s.gru.bias_hh_l%d" % (prefix, layer)].astype(np.float64)
        h = np.zeros(256, dtype=np.float64)
        out = []
        for t in range(s.shape[0]):
            gi = w_ih @ s[t].astype(np.float64) + b_ih
            gh = w_hh @ h + b_hh
            r = 1.0 / (1.0 + np.exp(-(gi[:256] + gh[:256])))
            z = 1.0 / (1.0 + np.exp(-(gi[256:512] + gh[256:512])))
            n = np.tanh(gi[512:] + r * gh[512:])
            h = (1.0 - z) * n + z * h
            out.append(h.copy())
        s = np.array(out).astype(F32)
    return s


def squeezed_gru(w, x, prefix, layers, skip, out_weight):
    p = grouped_linear(w, x, prefix + ".linear_in.0.weight", True)
    s = gru(w, p, prefix, layers)
    if skip:
        s = (s + p).astype(F32)
    if out_weight:
        s = grouped_linear(w, s, out_weight, True)
    return s


def linear_sigmoid(w, x, prefix, scale, offset):
    y = x.astype(np.float64) @ w[prefix + ".0.weight"].astype(np.float64).T + w[prefix + ".0.bias"]
    return (sigmoid(y.astype(F32)) * F32(scale) + F32(offset)).astype(F32)


def forward(w, erb, spec):
    """erb [1, T, 32], spec [2, T, 96] -> mask [T, 32], coefficients [T, 96, 10], lsnr [T], alpha [T]."""
    t = erb.shape[1]
    e0 = conv_block(w, erb, "enc.erb_conv0", 64, 3, 3, 1)
    e1 = conv_block(w, e0, "enc.erb_conv1", 64, 1, 3, 2)
    e2 = conv_block(w, e1, "enc.erb_conv2", 64, 1, 3, 2)
    e3 = conv_block(w, e2, "enc.erb_conv3", 64, 1, 3, 1)
    c0 = conv_block(w, spec, "enc.df_conv0", 64, 3, 3, 1)
    c1 = conv_block(w, c0, "enc.df_conv1", 64, 1, 3, 2)
    cemb = grouped_linear(w, c1.transpose(1, 2, 0).reshape(t, -1), "enc.df_fc_emb.0.weight", True)
    f3 = e3.transpose(1, 2, 0).reshape(t, -1)
    emb = squeezed_gru(w, np.concatenate([f3, cemb], axis=1), "enc.emb_gru", 1, False, None)
    lsnr = linear_sigmoid(w, emb, "enc.lsnr_fc", 50.0, -15.0)

    d = squeezed_gru(w, emb, "erb_dec.emb_gru", 2, True, "erb_dec.emb_gru.linear_out.0.weight")
    d4 = d.reshape(t, 8, 64).transpose(2, 0, 1)
    u = conv_block(w, e3, "erb_dec.conv3p", 64, 1, 1, 1) + d4
    u = conv_block(w, u, "erb_dec.convt3", 64, 1, 3, 1)
    u = conv_block(w, e2, "erb_dec.conv2p", 64, 1, 1, 1) + u
    u = conv_transpose_block(w, u, "erb_dec.convt2")
    u = conv_block(w, e1, "erb_dec.conv1p", 64, 1, 1, 1) + u
    u = conv_transpose_block(w, u, "erb_dec.convt1")
    u = conv_block(w, e0, "erb_dec.conv0p", 64, 1, 1, 1) + u
    mask = conv_block(w, u, "erb_dec.conv0_out", 1, 1, 3, 1, use_sigmoid=True)[0]

    g = squeezed_gru(w, emb, "df_dec.df_gru", 2, True, None)
    alpha = linear_sigmoid(w, g, "df_dec.df_fc_a", 1.0, 0.0)
    o = np.tanh(grouped_linear(w, g, "df_dec.df_out.0.weight", False)).astype(F32)
    p = conv_block(w, c0, "df_dec.df_convp", 10, 5, 1, 1).transpose(1, 2, 0).reshape(t, 960)
    coefficients = (o + p).astype(F32).reshape(t, 96, 10)
    return mask, coefficients, lsnr[:, 0], alpha[:, 0]


def erb_widths():
    erb_low = F32(9.265) * F32(math.log1p(0.0))
    h = F32(np.log1p(F32(104.87424)))
    widths = []
    prev = 0
    carry = 0
    for i in range(1, 33):
        e = ((h * F32(9.265) - erb_low * F32(9.265)) * F32(0.03125) * F32(i) + erb_low * F32(9.265)) / F32(9.265)
        f = (F32(np.exp(F32(e))) - F32(1.0)) * F32(228.84552)
        q = float(F32(f) / F32(50.0))
        fb = int(math.floor(q + 0.5))
        n = fb - prev - carry
        prev = fb
        if n < 2:
            widths.append(2)
            carry = 2 - n
        else:
            widths.append(n)
            carry = 0
    widths[-1] += 1
    excess = sum(widths) - 481
    if excess > 0:
        widths[-1] -= excess
    return widths


def window():
    i = np.arange(960, dtype=np.float64)
    return np.sin(math.pi / 2 * np.sin(math.pi * (i + 0.5) / 960) ** 2).astype(F32)


def enhance(w, x):
    n = len(x)
    win = window()
    t_frames = (n + 960) // 480
    xp = np.zeros(480 * t_frames + 960, dtype=F32)
    xp[:n] = x
    memory = np.zeros(480, dtype=F32)
    spectrum = np.zeros((t_frames, 481), dtype=np.complex64)
    for t in range(t_frames):
        cur = xp[480 * t:480 * t + 480]
        buf = np.concatenate([win[:480] * memory, win[480:] * cur]).astype(F32)
        memory = cur.copy()
        spectrum[t] = (np.fft.rfft(buf.astype(np.float64)) / 960.0).astype(np.complex64)

    widths = erb_widths()
    alpha = F32(0.99)
    one_minus = F32(1.0) - alpha
    s = np.array([-60.0 - 30.0 * b / 31.0 for b in range(32)], dtype=F32)
    u = np.array([0.001 - 9.473684e-06 * k for k in range(96)], dtype=F32)
    erb = np.zeros((1, t_frames, 32), dtype=F32)
    spec = np.zeros((2, t_frames, 96), dtype=F32)
    for t in range(t_frames):
        pw = (spectrum[t].real.astype(np.float64) ** 2 + spectrum[t].imag.astype(np.float64) ** 2)
        start = 0
        for b, wd in enumerate(widths):
            p = pw[start:start + wd].sum() / wd
            start += wd
            e = F32(10.0 * math.log10(p + 1e-10))
            s[b] = e * one_minus + s[b] * alpha
            erb[0, t, b] = (e - s[b]) / F32(40.0)
        mag = np.abs(spectrum[t][:96].astype(np.complex128)).astype(F32)
        u = (mag * one_minus + u * alpha).astype(F32)
        spec[0, t] = spectrum[t][:96].real / np.sqrt(u)
        spec[1, t] = spectrum[t][:96].imag / np.sqrt(u)

    mask, coefficients, _lsnr, df_alpha = forward(w, erb, spec)
    gains = np.repeat(mask, widths, axis=1)
    masked = (spectrum * gains).astype(np.complex64)
    out_spec = masked.copy()
    coef = (coefficients[:, :, 0::2] + 1j * coefficients[:, :, 1::2]).astype(np.complex128)  # [T, 96, 5]
    for t in range(t_frames):
        acc = np.zeros(96, dtype=np.complex128)
        for m in range(5):
            src = t - 4 + m
            if src >= 0:
                acc += masked[src, :96].astype(np.complex128) * coef[t, :, m]
        a = float(df_alpha[t])
        out_spec[t, :96] = masked[t, :96] * (1.0 - a) + acc * a

    out = np.zeros(480 * t_frames + 480, dtype=np.float64)
    for t in range(t_frames):
        z = np.fft.irfft(out_spec[t].astype(np.complex128), 960) * 960.0 * win
        out[480 * t:480 * t + 960] += z
    return out[480:480 + n].astype(F32)


def main():
    mode = sys.argv[1]
    w = safetensors_ref.read_f32_arrays(sys.argv[2])
    if mode == "forward":
        t = int(sys.argv[5])
        erb = np.fromfile(sys.argv[3], dtype="<f4").reshape(1, t, 32)
        spec = np.fromfile(sys.argv[4], dtype="<f4").reshape(2, t, 96)
        outputs = forward(w, erb, spec)
        print(" ".join("%.9g" % v for o in outputs for v in np.asarray(o).ravel()))
    elif mode == "enhance":
        x = np.fromfile(sys.argv[3], dtype="<f4")
        print(" ".join("%.9g" % v for v in enhance(w, x)))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
