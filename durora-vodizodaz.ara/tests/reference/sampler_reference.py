#!/usr/bin/env python3
"""Sampling methods on the analytic Gaussian denoiser, from their definitions.

Data x0 ~ N(0, s^2) noised in one of two forms:
  ve:   x = x0 + sigma * eps,               D(x, sigma) = s^2 / (s^2 + sigma^2) * x
  flow: x = (1 - sigma) * x0 + sigma * eps, D(x, sigma) = (1 - sigma) s^2 / v * x,
        v = (1 - sigma)^2 s^2 + sigma^2
D is the exact posterior mean, so the probability-flow equation
dx/dsigma = (x - D) / sigma is solved in closed form by x(sigma) = x(sigma0) *
sqrt(m(sigma) / m(sigma0)), m the marginal variance (s^2 + sigma^2, or v).

usage:
  sampler_reference.py closed <ve|flow> <s> <sigma0> <sigma1>
      prints the closed-form ratio x(sigma1) / x(sigma0) (%.17g)
  sampler_reference.py port (<method> <ve|flow> <s> <eta> <sigmas> <x> <noise>)...
      one or more cases of seven words: <sigmas> comma-separated decimals;
      <x> and <noise> comma-separated float32 bits in hex ("-" for no
      noise), the noise the sampler drew, draw after draw, each the size of
      x. Runs the numpy port of each method in float32 and prints per case a
      line "case", then in order one line per evaluation "call <sigma>
      <step> <x...>", one per noise draw "noise <sigma> <sigma_next>", and
      "final <x...>" (floats as %.9g).

The ports mirror the methods' formulas operation by operation in float32
numpy arithmetic; they share nothing with the C++ they check.
"""
import math
import struct
import sys

import numpy as np

f32 = np.float32


def from_bits(words):
    if words == "-":
        return np.zeros(0, dtype=np.float32)
    return np.array([struct.unpack("<f", struct.pack("<I", int(w, 16)))[0] for w in words.split(",")],
                    dtype=np.float32)


class Gaussian:
    def __init__(self, form, s):
        self.form = form
        self.s2 = f32(s) * f32(s)

    def coef(self, sigma):
        sigma = f32(sigma)
        if self.form == "ve":
            return self.s2 / (self.s2 + sigma * sigma)
        a = f32(1) - sigma
        v = a * a * self.s2 + sigma * sigma
        return a * self.s2 / v


class Run:
    def __init__(self, gauss, noise, n):
        self.g = gauss
        self.noise = noise
        self.n = n
        self.used = 0
        self.lines = []

    def model(self, x, sigma, step):
        self.lines.append("call %.9g %d %s" % (sigma, step, fmt(x)))
        return (x * self.g.coef(sigma)).astype(np.float32)

    def draw(self, sigma, sigma_next):
        self.lines.append("noise %.9g %.9g" % (sigma, sigma_next))
        out = self.noise[self.used:self.used + self.n]
        self.used += self.n
        return out


def fmt(x):
    return " ".join("%.9g" % v for v in x.tolist())


def euler(run, x, sig):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        if s == sn:
            continue
        d = run.model(x, s, i + 1)
        x = x + ((x - d) / s) * (sn - s)
    return x


def heun(run, x, sig):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        d = run.model(x, s, -(i + 1))
        dd = (x - d) / s
        delta = sn - s
        if sn == 0:
            x = x + dd * delta
            continue
        x2 = x + dd * delta
        d2 = run.model(x2, sn, i + 1)
        dd2 = (x2 - d2) / sn
        x = x + ((dd + dd2) / f32(2)) * delta
    return x


def dpm2(run, x, sig):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        d = run.model(x, s, -(i + 1))
        dd = (x - d) / s
        if sn == 0:
            x = x + dd * (sn - s)
            continue
        mid = np.exp((np.log(s) + np.log(sn)) * f32(0.5))
        x2 = x + dd * (mid - s)
        d2 = run.model(x2, mid, i + 1)
        x = x + ((x2 - d2) / mid) * (sn - s)
    return x


def split_ve(s, sn, eta):
    if not eta > 0:
        return sn, f32(0), f32(1)
    up = f32(0)
    if s * s > 0:
        up = min(eta * np.sqrt(max(f32(0), (s * s - sn * sn) * sn * sn / (s * s))), sn)
    rest = sn * sn - up * up
    return (np.sqrt(rest) if rest > 0 else f32(0)), f32(up), f32(1)


def split_flow(s, sn, eta):
    if not (sn > 0 and eta > 0 and s > 0):
        return sn, f32(0), f32(1)
    ec = min(eta, f32(1))
    down = ((sn / s - f32(1)) * ec + f32(1)) * sn
    down = max(min(down, sn), f32(0))
    ad = f32(1) - down
    if not ad > 0:
        return sn, f32(0), f32(1)
    ratio = (f32(1) - sn) / ad
    r = min(max((down / sn) * ratio, f32(-1)), f32(1))
    return down, sn * np.sqrt(max(f32(0), f32(1) - r * r)), ratio


def euler_a(run, x, sig, eta, flow):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        d = run.model(x, s, i + 1)
        if sn == 0:
            x = d
            continue
        if eta == 0:
            q = sn / s
            x = q * x + (f32(1) - q) * d
            continue
        down, up, ratio = (split_flow if flow else split_ve)(s, sn, eta)
        q = down / s
        x = q * x + (f32(1) - q) * d
        if up > 0:
            if flow:
                x = ratio * x
            x = x + up * run.draw(s, sn)
    return x


def dpmpp_2s_a(run, x, sig, eta):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        d = run.model(x, s, -(i + 1))
        down, up, _ = split_ve(s, sn, eta)
        if down == 0:
            x = d
        else:
            ls, ld = np.log(s), np.log(down)
            h = ls - ld
            ss = np.exp(ls - h / f32(2))
            se = np.exp(ls)
            x2 = (ss / se) * x - (np.exp(-h / f32(2)) - f32(1)) * d
            d2 = run.model(x2, ss, i + 1)
            x = (np.exp(ld) / se) * x - (np.exp(-h) - f32(1)) * d2
        if sn > 0:
            x = x + up * run.draw(s, sn)
    return x


def dpmpp_2s_a_flow(run, x, sig, eta):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        near_one = 1.0 - float(s) < 1e-6
        d = run.model(x, s, (i + 1) if near_one else -(i + 1))
        if sn == 0:
            x = d
            continue
        down, up, ratio = split_flow(s, sn, eta)
        if not near_one:
            ss = f32(1) / (np.sqrt(((f32(1) - s) / s) * ((f32(1) - down) / down)) + f32(1))
            p = ss / s
            u = p * x + (f32(1) - p) * d
            d = run.model(u, ss, i + 1)
        q = down / s
        x = q * x + (f32(1) - q) * d
        if eta > 0 and sn > 0:
            x = ratio * x + up * run.draw(s, sn)
    return x


def dpmpp_2m(run, x, sig, v2):
    old = None
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        d = run.model(x, s, i + 1)
        with np.errstate(divide="ignore"):
            h = np.log(s) - np.log(sn)
        a = sn / s
        if i == 0 or sn == 0:
            x = a * x - (np.exp(-h) - f32(1)) * d
        else:
            h_last = np.log(sig[i - 1]) - np.log(s)
            if v2:
                lo, hi = min(h, h_last), max(h, h_last)
                with np.errstate(divide="ignore"):
                    r = hi / lo
                c = f32(1) / (r + r)
                b = np.exp((hi + lo) * f32(-0.5)) - f32(1)
            else:
                with np.errstate(divide="ignore"):
                    r = h_last / h
                c = f32(1) / (r + r)
                b = np.exp(-h) - f32(1)
            x = a * x - b * ((f32(1) + c) * d - c * old)
        old = d
    return x


def port(method, form, s, eta, sigmas, x, noise):
    sig = [f32(v) for v in sigmas.split(",")]
    x = from_bits(x)
    run = Run(Gaussian(form, s), from_bits(noise), x.size)
    eta = f32(eta)
    flow = form == "flow"
    if method == "euler":
        x = euler(run, x, sig)
    elif method == "heun":
        x = heun(run, x, sig)
    elif method == "dpm2":
        x = dpm2(run, x, sig)
    elif method == "euler_a":
        x = euler_a(run, x, sig, eta, flow)
    elif method == "dpm++2s_a":
        x = (dpmpp_2s_a_flow if flow else dpmpp_2s_a)(run, x, sig, eta)
    elif method in ("dpm++2m", "dpm++2mv2"):
        x = dpmpp_2m(run, x, sig, method == "dpm++2mv2")
    else:
        raise SystemExit("unknown method " + method)
    for line in run.lines:
        print(line)
    print("final " + fmt(x))


def closed(form, s, sigma0, sigma1):
    def m(sig):
        if form == "ve":
            return s * s + sig * sig
        return (1 - sig) ** 2 * s * s + sig * sig
    print("%.17g" % math.sqrt(m(sigma1) / m(sigma0)))


def main():
    if sys.argv[1] == "closed":
        closed(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
    elif sys.argv[1] == "port":
        words = sys.argv[2:]
        for k in range(0, len(words), 7):
            print("case")
            port(*words[k:k + 7])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
