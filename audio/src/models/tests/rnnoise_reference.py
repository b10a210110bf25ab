#!/usr/bin/env python3
"""A numpy RNNoise for the engine's tests, written from the model's
description in float64: the network step (two causal convolutions of
kernel 3 over the remembered frames, three GRUs with gates r, z, n, the
gain and activity heads) and the signal processing of one 480-sample frame
(high-pass, windowed 960-point FFT, band energies, the half-rate pitch
search with LPC whitening and the check for period doubling, band
correlations, cepstra; synthesis with the pitch filter, the gain floor,
the inverse FFT and overlap-add). Weight files are read with the project's
independent safetensors reader.

  rnnoise_reference.py network WEIGHTS FEATURES.f32 T
      prints the gains (T x 32) and then the T activity values of a
      frame-by-frame run from zero state
  rnnoise_reference.py dsp AUDIO.f32 GAINS.f32 T
      analyses T frames and synthesises each with its 32 given gains;
      prints every frame's 65 features, then the T x 480 output samples,
      then the last pitch period and gain
"""

import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

EDGES = [0, 2, 4, 6, 8, 10, 12, 15, 18, 21, 24, 28, 32, 36, 41, 47, 53, 60, 68, 77, 87, 98, 110, 124, 140, 157,
         176, 198, 223, 251, 282, 317, 356, 400]
SECOND_CHECK = [0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def network(w, feats):
    g = {k: v.astype(np.float64) for k, v in w.items()}
    m1 = np.zeros((2, 65))
    m2 = np.zeros((2, 128))
    h = [np.zeros(384) for _ in range(3)]
    gains, vads = [], []

    def conv(name, mem, x):
        k = g[name + ".weight"]  # [out, in, 3]: tap 0 is two frames back
        return np.tanh(k[:, :, 0] @ mem[0] + k[:, :, 1] @ mem[1] + k[:, :, 2] @ x + g[name + ".bias"])

    def gru(name, x, hs):
        gi = g[name + ".weight_ih_l0"] @ x + g[name + ".bias_ih_l0"]
        gh = g[name + ".weight_hh_l0"] @ hs + g[name + ".bias_hh_l0"]
        r = sigmoid(gi[:384] + gh[:384])
        z = sigmoid(gi[384:768] + gh[384:768])
        n = np.tanh(gi[768:] + r * gh[768:])
        return (1 - z) * n + z * hs

    for x in feats:
        c1 = conv("conv1", m1, x)
        c2 = conv("conv2", m2, c1)
        h[0] = gru("gru1", c2, h[0])
        h[1] = gru("gru2", h[0], h[1])
        h[2] = gru("gru3", h[1], h[2])
        cat = np.concatenate([c2] + h)
        gains.append(sigmoid(g["dense_out.weight"] @ cat + g["dense_out.bias"]))
        vads.append(sigmoid(g["vad_dense.weight"] @ cat + g["vad_dense.bias"])[0])
        m1 = np.stack([m1[1], x])
        m2 = np.stack([m2[1], c1])
    return np.concatenate(gains), np.array(vads)


def window():
    i = np.arange(480)
    s = np.sin(0.5 * math.pi * (i + 0.5) / 480)
    w = np.sin(0.5 * math.pi * s * s).astype(np.float32).astype(np.float64)
    return np.concatenate([w, w[::-1]])


WINDOW = window()


def bands(a, b):
    s = np.zeros(34)
    for m in range(33):
        size = EDGES[m + 1] - EDGES[m]
        for j in range(size):
            k = EDGES[m] + j
            p = (a[k] * np.conj(b[k])).real
            f = j / size
            s[m] += (1 - f) * p
            s[m + 1] += f * p
    s[1] = (s[0] + s[1]) * 2 / 3
    s[32] = (s[32] + s[33]) * 2 / 3
    return s[1:33]


def interp(v):
    g = np.zeros(481)
    g[0] = g[1] = v[0]
    for band in range(1, 32):
        size = EDGES[band + 1] - EDGES[band]
        for j in range(size):
            g[EDGES[band] + j] = (1 - j / size) * v[band - 1] + (j / size) * v[band]
    g[356:400] = v[31]
    return g


def dct(v):
    out = np.zeros(32)
    for i in range(32):
        c = np.cos((np.arange(32) + 0.5) * i * math.pi / 32)
        if i == 0:
            c = c * math.sqrt(0.5)
        out[i] = math.sqrt(2 / 22) * np.dot(v, c)
    return out


def best_two(xc, s, length):
    S = 1 + np.dot(s[:length], s[:length])
    num = [-1.0, -1.0]
    den = [0.0, 0.0]
    best = [0, 1]
    for i in range(len(xc)):
        if xc[i] > 0:
            n = (xc[i] * 1e-12) ** 2
            if n * den[1] > num[1] * S:
                if n * den[0] > num[0] * S:
                    num[1], den[1], best[1] = num[0], den[0], best[0]
                    num[0], den[0], best[0] = n, S, i
                else:
                    num[1], den[1], best[1] = n, S, i
        S = max(S + s[i + length] ** 2 - s[i] ** 2, 1.0)
    return best


def whiten(b):
    d = np.zeros(864)
    d[0] = 0.25 * b[1] + 0.5 * b[0]
    d[1:] = 0.25 * b[1:1726:2] + 0.5 * b[2:1727:2] + 0.25 * b[3:1728:2]
    ac = np.array([np.dot(d[:864 - k], d[k:]) for k in range(5)])
    ac[0] *= 1.0001
    for k in range(1, 5):
        ac[k] -= ac[k] * (0.008 * k) ** 2
    lpc = np.zeros(4)
    err = ac[0]
    if ac[0] != 0:
        for i in range(4):
            rr = sum(lpc[j] * ac[i - j] for j in range(i)) + 0.125 * ac[i + 1]
            r = -8 * rr / err
            lpc[i] = 0.125 * r
            for j in range((i + 1) // 2):
                t1, t2 = lpc[j], lpc[i - 1 - j]
                lpc[j] = t1 + r * t2
                lpc[i - 1 - j] = t2 + r * t1
            err -= r * r * err
            if err < 0.001 * ac[0]:
                break
    lpc *= 0.9 ** np.arange(1, 5)
    c = [lpc[0] + 0.8, lpc[1] + 0.8 * lpc[0], lpc[2] + 0.8 * lpc[1], lpc[3] + 0.8 * lpc[2], 0.8 * lpc[3]]
    out = d.copy()
    for k in range(5):
        out[k + 1:] += c[k] * d[:864 - k - 1]
    return out


def pitch_search(d):
    x = d[384:]
    a = x[0:480:2]
    q = d[0:774:2]
    xc = np.array([np.dot(a, q[i:i + 240]) for i in range(147)])
    b0, b1 = best_two(xc, q, 240)
    xf = np.zeros(294)
    for i in range(294):
        if abs(i - 2 * b0) <= 2 or abs(i - 2 * b1) <= 2:
            xf[i] = max(-1.0, np.dot(x[:480], d[i:i + 480]))
    b = best_two(xf, d, 480)[0]
    offset = 0
    if 0 < b < 293:
        u, m, w = xf[b - 1], xf[b], xf[b + 1]
        if w - u > 0.7 * (m - u):
            offset = 1
        elif u - w > 0.7 * (m - w):
            offset = -1
    return 2 * b - offset


def remove_doubling(d, t0, prev_period, prev_gain):
    n = 480
    x = lambda j: d[384 + j]  # noqa: E731
    xs = d[384:864]
    lag = lambda t: d[384 - t:864 - t]  # noqa: E731
    xx = np.dot(xs, xs)
    xy = np.dot(xs, lag(t0))
    yy = np.zeros(385)
    yy[0] = acc = xx
    for i in range(1, 385):
        acc = acc + x(-i) ** 2 - x(n - i) ** 2
        yy[i] = max(0.0, acc)
    g0 = xy / math.sqrt(1 + xx * yy[t0])
    best_xy, best_yy, T, g = xy, yy[t0], t0, g0
    p = prev_period // 2
    for k in range(2, 16):
        t1 = (2 * t0 + k) // (2 * k)
        if t1 < 30:
            break
        if k == 2:
            t1b = t0 if t1 + t0 > 384 else t0 + t1
        else:
            t1b = (2 * SECOND_CHECK[k] * t0 + k) // (2 * k)
        xy1 = 0.5 * (np.dot(xs, lag(t1)) + np.dot(xs, lag(t1b)))
        yy1 = 0.5 * (yy[t1] + yy[t1b])
        g1 = xy1 / math.sqrt(1 + xx * yy1)
        cont = 0.0
        if abs(t1 - p) <= 1:
            cont = prev_gain
        elif abs(t1 - p) == 2 and 5 * k * k < t0:
            cont = 0.5 * prev_gain
        thr = max(0.3, 0.7 * g0 - cont) if t1 >= 90 else max(0.4, 0.85 * g0 - cont)
        if g1 > thr:
            best_xy, best_yy, T, g = xy1, yy1, t1, g1
    bxy = max(0.0, best_xy)
    pg = 1.0 if best_yy <= bxy else bxy / (best_yy + 1)
    c = [np.dot(xs, lag(T + k - 1)) for k in range(3)]
    offset = 0
    if c[2] - c[0] > 0.7 * (c[1] - c[0]):
        offset = 1
    elif c[0] - c[2] > 0.7 * (c[1] - c[2]):
        offset = -1
    return max(60, 2 * T + offset), min(pg, g)


class Dsp:
    def __init__(self):
        self.analysis = np.zeros(480)
        self.synthesis = np.zeros(480)
        self.pitch = np.zeros(1728)
        self.hp = [np.float32(0), np.float32(0)]
        self.last_gains = np.zeros(32)
        self.dX = np.zeros(481, complex)
        self.dP = np.zeros(481, complex)
        self.dEx = np.zeros(32)
        self.dEp = np.zeros(32)
        self.dExp = np.zeros(32)
        self.period = 0
        self.gain = 0.0

    def analyse(self, samples):
        # The high-pass runs in single precision: its poles sit so close to
        # 1 that the rounding of its coefficients shapes the lowest bins.
        f4 = np.float32
        y = np.zeros(480)
        m0, m1 = self.hp
        for i, xv in enumerate(samples.astype(f4)):
            v = f4(xv + m0)
            m0 = f4(f4(f4(f4(1.99599) * v) - f4(2) * xv) + m1)
            m1 = f4(xv - f4(f4(0.996) * v))
            y[i] = v
        self.hp = [m0, m1]
        X = np.fft.rfft(np.concatenate([self.analysis, y]) * WINDOW)
        self.analysis = y
        Ex = bands(X, X)
        self.pitch = np.concatenate([self.pitch[480:], y])
        d = whiten(self.pitch)
        pitch = pitch_search(d)
        t0 = (768 - pitch) // 2 if pitch > 0 else 383
        self.period, self.gain = remove_doubling(d, t0, self.period, self.gain)
        P = np.fft.rfft(self.pitch[768 - self.period:768 - self.period + 960] * WINDOW)
        Ep = bands(P, P)
        Exp = bands(X, P) / np.sqrt(Ex * Ep + 0.001)
        feats = np.zeros(65)
        feats[32:64] = dct(Exp)
        feats[64] = (self.period - 300) * 0.01
        follow = top = -2.0
        L = np.zeros(32)
        for i in range(32):
            v = math.log10(Ex[i] + 0.01)
            v = max(v, follow - 1.5, top - 7)
            top = max(top, v)
            follow = max(follow - 1.5, v)
            L[i] = v
        silence = Ex.sum() < 0.04
        if not silence:
            feats[:32] = dct(L)
            feats[0] -= 12
            feats[1] -= 4
        return dict(features=feats, X=X, P=P, Ex=Ex, Ep=Ep, Exp=Exp, silence=silence)

    def synthesise(self, f, g):
        if not f["silence"]:
            r = np.where(self.dExp > g, 1.0,
                         np.sqrt(np.clip((1 - g * g) * self.dExp ** 2 / ((1 - self.dExp ** 2) * g * g + 0.001), 0, 1)))
            r = r * np.sqrt(self.dEx / (self.dEp + 1e-8))
            self.dX = self.dX + interp(r) * self.dP
            self.dX = self.dX * interp(np.sqrt(self.dEx / (bands(self.dX, self.dX) + 1e-8)))
            gf = np.maximum(g, 0.6 * self.last_gains)
            self.last_gains = np.minimum(1.0, gf * (self.dEx + 0.001) / (f["Ex"] + 0.001))
            self.dX = self.dX * interp(gf)
        z = np.fft.irfft(self.dX, 960) * WINDOW
        out = z[:480] + self.synthesis
        self.synthesis = z[480:]
        self.dX, self.dP, self.dEx, self.dEp, self.dExp = f["X"], f["P"], f["Ex"], f["Ep"], f["Exp"]
        return out


def main():
    mode = sys.argv[1]
    if mode == "network":
        w = safetensors_ref.read_f32_arrays(sys.argv[2])
        t = int(sys.argv[4])
        feats = np.fromfile(sys.argv[3], dtype="<f4").astype(np.float64).reshape(t, 65)
        gains, vads = network(w, feats)
        print(" ".join("%.9g" % v for v in np.concatenate([gains, vads])))
    elif mode == "dsp":
        t = int(sys.argv[4])
        audio = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64).reshape(t, 480)
        gains = np.fromfile(sys.argv[3], dtype="<f4").astype(np.float64).reshape(t, 32)
        dsp = Dsp()
        feats, outs = [], []
        for i in range(t):
            f = dsp.analyse(audio[i])
            feats.append(f["features"])
            outs.append(dsp.synthesise(f, gains[i]))
        values = np.concatenate(feats + outs + [np.array([dsp.period, dsp.gain])])
        print(" ".join("%.9g" % v for v in values))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
