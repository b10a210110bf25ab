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
  sampler_reference.py port (<method> <ve|flow> <s> <eta> <args> <sigmas> <x> <noise>)...
      one or more cases of eight words: <args> the extra sample arguments
      as key=value items separated by "," ("-" for none); <sigmas>
      comma-separated decimals; <x> and <noise> comma-separated float32
      bits in hex ("-" for no noise), the noise the sampler drew, draw after
      draw, each the size of x. Runs the numpy port of each method in
      float32 and prints per case a line "case", then in order one line per
      evaluation "call <sigma> <step> <x...>", one per noise draw "noise
      <sigma> <sigma_next>", and "final <x...>" (floats as %.9g).

The CFG++ methods also read the unconditional prediction U, the same
Gaussian denoiser for data of half the deviation (s / 2).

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
    def __init__(self, form, s, uncond=True):
        self.form = form
        self.s2 = f32(s) * f32(s)
        if uncond:
            self.uncond = Gaussian(form, f32(s) * f32(0.5), False)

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

    def model_pair(self, x, sigma, step):
        d = self.model(x, sigma, step)
        return d, (x * self.g.uncond.coef(sigma)).astype(np.float32)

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


def guided_flow_euler(x, ec, eu, cfg, s, sn):
    """One euler step of a flow pipeline from sigma s to sn, every operation
    single precision as the engine's: the velocities with and without the
    prompt guided by the cfg scale, the denoised latent x - s v, then
    x + (x - d) / s * (sn - s)."""
    guided = (eu + ((ec - eu) * cfg)).astype(f32)
    d = ((guided * f32(-s)) + x).astype(f32)
    return (x + ((x - d) / s) * f32(sn - s)).astype(f32)


def guided_flow_sampling(predict, x, sigmas, cfg, cond, uncond, timestep):
    """A flow pipeline's euler loop over the sigmas: predict(x, t, context)
    in double at t = timestep(sigma), with and without the prompt, each step
    guided_flow_euler."""
    for i in range(len(sigmas) - 1):
        s, sn = f32(sigmas[i]), f32(sigmas[i + 1])
        t = timestep(s)
        ec = predict(x.astype(np.float64), t, cond).astype(f32)
        eu = predict(x.astype(np.float64), t, uncond).astype(f32)
        x = guided_flow_euler(x, ec, eu, cfg, s, sn)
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


IPNDM = [([f32(1)], f32(1)), ([f32(3), f32(-1)], f32(2)), ([f32(23), f32(-16), f32(5)], f32(12)),
         ([f32(55), f32(-59), f32(37), f32(-9)], f32(24))]


def ipndm(run, x, sig, variable):
    hist = []  # oldest first
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = run.model(x, s, i + 1)
        d = (x - den) / s
        delta = sn - s
        order = len(hist) + 1
        newest = [d] + hist[::-1]
        if variable and order == 2:
            rho = delta / (s - sig[i - 1])
            c = ((rho + f32(2)) * d - rho * hist[-1]) / f32(2)
        else:
            w, q = IPNDM[order - 1]
            c = newest[0] if order == 1 else w[0] * newest[0]
            for k in range(1, order):
                c = c + w[k] * newest[k]
            c = c / q
        x = x + delta * c
        if len(hist) == 3:
            hist.pop(0)
        hist.append(d)
    return x


def parse_args(text):
    out = {}
    if text != "-":
        for item in text.split(","):
            k, v = item.split("=", 1)
            out[k] = v
    return out


def lms_coefficients(sig, i, cur, div):
    step = sig[i + 1] - sig[i]
    if div == 0:
        return [step] * cur, cur
    if div < 0:
        return [f32(0)] * cur, cur
    nodes = [sig[i - j] for j in range(cur)]
    used = 1
    while used < cur and nodes[used] not in nodes[:used]:
        used += 1
    w = step / f32(div)
    tau = np.arange(div, dtype=np.float32) * w + (sig[i] + w * f32(0.5))
    c = []
    for j in range(used):
        l = np.ones(div, dtype=np.float32)
        for k in range(used):
            if k != j:
                l = l * ((tau - nodes[k]) / (nodes[j] - nodes[k]))
        c.append(w * np.cumsum(l, dtype=np.float32)[-1])
    return c, used


def lms(run, x, sig, args):
    a = parse_args(args)
    max_order = min(int(a.get("lms_max_order", 4)), 4)
    max_order = 1 if max_order < 2 else max_order
    shift = int(a.get("lms_shift", 1))
    shift = 0 if shift < 1 else shift
    div = min(int(a.get("lms_divisions", 1000)), 100000)
    m = min(max_order, len(sig) - 1)
    hist = []
    for i in range(len(sig) - 1):
        s = sig[i]
        den = run.model(x, s, i + 1)
        cur = min(i + 1, m)
        c, used = lms_coefficients(sig, i, cur, div)
        d = (x - den) / s
        x = x + d * c[0]
        kk = len(hist)
        for k in range(1, used):
            x = x + hist[min(kk - k + shift, kk - 1)] * c[k]
        if m >= 2:
            if len(hist) == m - 1:
                hist.pop(0)
            hist.append(d)
    return x


def lcm(run, x, sig, flow, args):
    a = parse_args(args)
    clip = f32(a.get("noise_clip_std", 0))
    start = f32(a.get("noise_scale_start", 1))
    end = f32(a["noise_scale_end"]) if "noise_scale_end" in a else start
    n = len(sig)
    for i in range(n - 1):
        s, sn = sig[i], sig[i + 1]
        x = run.model(x, s, i + 1)
        if not sn > 0:
            continue
        if flow:
            x = x * (f32(1) - sn)
        eps = run.draw(s, sn)
        if clip > 0 and eps.size:
            e64 = eps.astype(np.float64)
            mean = math.fsum(e64) / e64.size
            std = math.sqrt(math.fsum((e64 - mean) ** 2) / e64.size)
            lim = f32(std) * clip
            eps = np.clip(eps, -lim, lim)
        p = f32(i) / f32(n - 2) if n >= 3 else f32(0)
        scale = (start + p * (end - start)) * sn
        x = x + eps * scale
    return x


def tcd_table():
    ac, kappa, prod = [], [], 1.0
    for t in range(1000):
        root = f32(0.029154758900403976) + (f32(t) / f32(999)) * f32(0.08038975298404694)
        prod *= 1.0 - float(root) * float(root)
        ac.append(prod)
        kappa.append(math.sqrt((1.0 - prod) / prod))
    return ac, kappa


def tcd(run, x, sig, eta):
    ac, kappa = tcd_table()
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        j = next((k for k, v in enumerate(kappa) if not v < float(sn)), None)
        if j == 0:
            tn = 0
        elif j is None:
            tn = 999
        else:
            tn = j - 1 if float(sn) - kappa[j - 1] <= kappa[j] - float(sn) else j
        den = run.model(x, s, i + 1)
        eps_hat = (x - den) / s
        si = np.floor(f32(tn) * (f32(1) - eta))
        si = 0 if not si >= 0 else min(int(si), 999)
        a_s = f32(ac[si])
        a_n = f32(1) / (sn * sn + f32(1))
        x = den * np.sqrt(a_s / a_n) + eps_hat * np.sqrt((f32(1) - a_s) / a_n)
        if eta > 0 and sn > 0:
            x = x * np.sqrt(a_n / a_s) + run.draw(s, sn) * np.sqrt(max(f32(0), f32(1) / a_n - f32(1) / a_s))
    return x


def phi(h):
    if abs(h) < f32(1e-6):
        return (f32(1) + (-h) * f32(0.5)) + h * h / f32(6), (f32(0.5) - h / f32(6)) + h * h / f32(24)
    e = np.exp(-h)
    return (e - f32(1)) / (-h), (f32(-1) - (e - f32(1)) / h) / (-h)


def ancestral_noise(run, x, s, sn, up, ratio, flow):
    if sn > 0 and up > 0:
        if flow:
            x = ratio * x
        x = x + up * run.draw(s, sn)
    return x


def res_multistep(run, x, sig, eta, flow):
    prev, sd_prev = None, None
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = run.model(x, s, i + 1)
        down, up, ratio = (split_flow if flow else split_ve)(s, sn, eta)
        if i == 0 or down == 0:
            x = x + ((x - den) / s) * (down - s)
        else:
            h = np.log(s) - np.log(down)
            with np.errstate(divide="ignore", invalid="ignore"):
                c2 = (np.log(sd_prev) - np.log(sig[i - 1])) / h
                p1, p2 = phi(h)
                b2 = p2 / c2
                b2 = b2 if np.isfinite(b2) else f32(0)
                b1 = p1 - b2
                b1 = b1 if np.isfinite(b1) else f32(0)
            x = np.exp(-h) * x + h * (b1 * den + b2 * prev)
        x = ancestral_noise(run, x, s, sn, up, ratio, flow)
        prev, sd_prev = den, down
    return x


def res_2s(run, x, sig, eta, flow):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = run.model(x, s, -(i + 1))
        down, up, ratio = (split_flow if flow else split_ve)(s, sn, eta)
        if down == 0 or s == 0:
            x = den
        else:
            h = np.log(s) - np.log(down)
            u = h * f32(-0.5)
            p1u = (u * f32(0.5) + f32(1)) + u * u / f32(6) if abs(u) < f32(1e-6) else (np.exp(u) - f32(1)) / u
            a21 = p1u * f32(0.5)
            p1, p2 = phi(h)
            mid = np.exp(-(h * f32(0.5) + (-np.log(s))))
            x2 = x + (den - x) * (a21 * h)
            d2 = run.model(x2, mid, i + 1)
            b2 = p2 + p2
            b1 = p1 - b2
            x = x + ((den - x) * b1 + (d2 - x) * b2) * h
        x = ancestral_noise(run, x, s, sn, up, ratio, flow)
    return x


def er_sde(run, x, sig, eta, flow):
    n = len(sig)
    cl = lambda v: min(f32(0.9999), max(f32(1e-6), v))  # noqa: E731
    s = [cl(v) if flow and k + 1 < n and v > 1 else v for k, v in enumerate(sig)]
    lam = [cl(v) / max(f32(1e-6), f32(1) - cl(v)) if flow else max(f32(1e-6), v) for v in s]

    def nsf(v):
        v = max(f32(0), v)
        return v * (np.exp(np.power(v, f32(0.3))) + f32(10))

    prev = d1_prev = None
    for i in range(n - 1):
        sg, sn = s[i], s[i + 1]
        den = run.model(x, sg, i + 1)
        if sn == 0:
            x = den
            prev = den
            continue
        a_s = f32(1) - cl(sg) if flow else f32(1)
        a_t = f32(1) - cl(sn) if flow else f32(1)
        ls, lt = lam[i], lam[i + 1]
        ps, pt = nsf(ls), nsf(lt)
        r = pt / ps if ps > 0 else f32(0)
        ra = a_t / a_s if a_s > 0 else f32(0)
        x = (ra * r) * x + (a_t * (f32(1) - r)) * den
        if i > 0:
            dt = lt - ls
            h = dt / f32(-200)
            i1 = i2 = f32(0)
            two = i >= 2 and d1_prev is not None
            for j in range(200):
                p = f32(j) * h + lt
                pj = nsf(p)
                if pj > 0:
                    i1 = i1 + f32(1) / pj
                    if two:
                        i2 = i2 + (p - ls) / pj
            if abs(float(ls - lam[i - 1])) > 1e-12:
                d1 = (den - prev) / (ls - lam[i - 1])
                x = x + (a_t * (dt + i1 * h * pt)) * d1
                if two and abs(float((ls - lam[i - 2]) * f32(0.5))) > 1e-12:
                    d2 = (d1 - d1_prev) / ((ls - lam[i - 2]) * f32(0.5))
                    x = x + (a_t * (dt * f32(0.5) * dt + pt * (h * i2))) * d2
                d1_prev = d1
        if eta > 0:
            v = lt * lt - ls * ls * (r * r)
            if v > 0:
                x = x + run.draw(sg, sn) * (a_t * np.sqrt(v))
        prev = den
    return x


def euler_cfg_pp(run, x, sig):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den, unc = run.model_pair(x, s, i + 1)
        x = den + ((x - unc) / s) * sn
    return x


def euler_a_cfg_pp(run, x, sig, eta):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den, unc = run.model_pair(x, s, i + 1)
        down, up, _ = split_ve(s, sn, eta)
        x = den + ((x - unc) / s) * down
        if sn > 0:
            x = x + run.draw(s, sn) * up
    return x


def euler_ge(run, x, sig, eta, flow, args):
    gamma = f32(parse_args(args).get("gamma", 2))
    prev = None
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = run.model(x, s, i + 1)
        if sn == 0:
            x = den
            continue
        down, up, ratio = (split_flow if flow else split_ve)(s, sn, eta)
        d = (x - den) / s
        delta = down - s
        if prev is not None:
            x = x + (gamma * d + (f32(1) - gamma) * prev) * delta
        else:
            x = x + d * delta
        prev = d
        if up > 0:
            if flow:
                x = ratio * x
            x = x + run.draw(s, sn) * up
    return x


def dpmpp_2m_sde(run, x, sig, eta):
    prev, h_last = None, f32(0)
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = run.model(x, s, i + 1)
        if sn == 0:
            x = den
            prev = den
            continue
        h = np.log(s) - np.log(sn)
        eh = eta * h
        e = np.expm1(-h - eh)
        x = ((sn / s) * np.exp(-eh)) * x + (-e) * den
        if i > 0:
            with np.errstate(divide="ignore", invalid="ignore"):
                corr = (f32(-0.5) * e) / (h_last / h)
            if np.isfinite(corr):
                x = x + (den - prev) * corr
        if eta > 0:
            x = x + run.draw(s, sn) * (sn * np.sqrt(-np.expm1(f32(-2) * eh)))
        h_last, prev = h, den
    return x


def port(method, form, s, eta, args, sigmas, x, noise):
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
    elif method in ("ipndm", "ipndm_v"):
        x = ipndm(run, x, sig, method == "ipndm_v")
    elif method == "lms":
        x = lms(run, x, sig, args)
    elif method == "lcm":
        x = lcm(run, x, sig, flow, args)
    elif method == "ddim_trailing":
        x = euler_a(run, x, sig, eta, flow)
    elif method == "tcd":
        x = tcd(run, x, sig, eta)
    elif method == "res_multistep":
        x = res_multistep(run, x, sig, eta, flow)
    elif method == "res_2s":
        x = res_2s(run, x, sig, eta, flow)
    elif method == "er_sde":
        x = er_sde(run, x, sig, eta, flow)
    elif method == "euler_cfg_pp":
        x = euler_cfg_pp(run, x, sig)
    elif method == "euler_a_cfg_pp":
        x = euler_a_cfg_pp(run, x, sig, eta)
    elif method == "euler_ge":
        x = euler_ge(run, x, sig, eta, flow, args)
    elif method in ("dpm++2m_sde", "dpm++2m_sde_bt"):
        x = dpmpp_2m_sde(run, x, sig, eta)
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
        for k in range(0, len(words), 8):
            print("case")
            port(*words[k:k + 8])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
