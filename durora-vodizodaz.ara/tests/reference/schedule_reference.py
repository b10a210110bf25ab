#!/usr/bin/env python3
"""Independent reference for the noise schedules.

  schedule_reference.py schedules   every schedule for a list of step counts
  schedule_reference.py beta_ppf    scipy.stats.beta.ppf over an (a, b, u) grid
  schedule_reference.py norm_ppf    scipy.stats.norm.ppf over a u grid

The schedules are written from their formulas with numpy float32 scalars for
every step the runtime computes in 32-bit float. Transcendental functions are
evaluated in double precision and rounded to float32 once, which is the
correctly rounded float result; the Beta quantile is scipy's, the normal
quantile scipy's (not a Newton iteration or a rational approximation), so
the runtime's own numerics are checked, not copied.

Each output line is one record of whitespace-separated words; floats are
printed with 9 significant digits (exact for float32).
"""

import math
import sys

import numpy as np

f = np.float32
SIGMA_MIN = f(0.0291675)
SIGMA_MAX = f(14.614642)
STEP_COUNTS = [0, 1, 2, 3, 4, 5, 7, 10, 11, 16, 20, 21, 25, 33]


def fexp(x):
    return f(math.exp(float(x))) if float(x) < 88.8 else f(np.inf)


def flog(x):
    return f(math.log(float(x))) if float(x) > 0 else f(-np.inf)


def fpow(x, y):
    return f(float(x) ** float(y))


def fdiv(a, b):
    return f(f(a) / f(b))


def identity(t):
    return f(t)


def flow_shift3(t):
    x = fdiv(f(t) + f(1), f(1000))
    return fdiv(f(3) * x, f(1) + f(2) * x)


# --- schedules on the time axis ------------------------------------------------

def discrete(n, lo, hi, ts):
    if n == 0:
        return []
    if n == 1:
        return [ts(f(999)), f(0)]
    step = fdiv(f(-999), f(n - 1))
    return [ts(f(f(i) * step) + f(999)) for i in range(n)] + [f(0)]


def karras(n, lo, hi, ts):
    out = [f(0)] * (n + 1)
    a = fpow(hi, f(1) / f(7))
    b = fpow(max(lo, f(1e-6)), f(1) / f(7))
    if n == 1:
        out[0] = fpow(a, f(7))
        return out
    for i in range(n):
        w = fdiv(f(i), f(n - 1))
        out[i] = fpow(a + w * (b - a), f(7))
    return out


def exponential(n, lo, hi, ts):
    if n == 0:
        return [f(0)]
    lmax, lmin = flog(hi), flog(lo)
    out = [fexp(lmax)]
    if n > 1:
        step = fdiv(-(lmax - lmin), f(n - 1))
        out += [fexp(f(i) * step + lmax) for i in range(1, n)]
    return out + [f(0)]


def sgm_uniform(n, lo, hi, ts):
    if n == 0:
        return [f(0)]
    q = fdiv(f(999), f(n))
    t = f(999)
    out = []
    for _ in range(n):
        out.append(ts(t))
        t = f(t - q)
    return out + [f(0)]


def simple(n, lo, hi, ts):
    if n == 0:
        return []
    step = fdiv(f(1000), f(n))
    out = []
    for i in range(n):
        t = 999 - int(math.trunc(float(f(i) * step)))
        out.append(ts(f(max(t, 0))))
    return out + [f(0)]


def round_half_away(x):
    return math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1)


def smoothstep(n, lo, hi, ts):
    if n == 0:
        return []
    if n == 1:
        return [ts(f(999)), f(0)]
    out = []
    for i in range(n):
        x = f(1) - fdiv(f(i), f(n))
        s = (f(3) - f(2) * x) * (x * x) * f(999)
        out.append(ts(f(round_half_away(float(s)))))
    return out + [f(0)]


def kl_optimal(n, lo, hi, ts):
    if n == 0:
        return []
    if n == 1:
        return [hi, f(0)]
    amax = f(math.atan(float(hi)))
    amin = f(math.atan(float(max(lo, f(1e-6)))))
    out = []
    for i in range(n):
        w = fdiv(f(i), f(n - 1))
        out.append(f(math.tan(float(w * amin + (f(1) - w) * amax))))
    return out + [f(0)]


def lcm(n, lo, hi, ts):
    return [ts(f((50 - (50 * i) // n) * 20 - 1)) for i in range(n)] + [f(0)]


# scipy.stats is imported where a quantile is first asked for, not when the
# table of schedules is built: most importers of this file (the picture
# pipelines' references) use other schedules, and its import takes longer
# than their runs.
def beta_schedule(alpha, beta):
    def run(n, lo, hi, ts):
        from scipy.stats import beta as beta_dist

        if n == 0:
            return []
        if n == 1:
            return [ts(f(999)), f(0)]
        out, last = [], -1
        for i in range(n):
            p = 1.0 - i / n
            x = float(beta_dist.ppf(p, alpha, beta))
            t = int(round_half_away(x * 999.0))
            if t != last:
                out.append(ts(f(t)))
                last = t
        return out + [f(0)]

    return run


def bong_ramp(count, slope, pivot, start, end):
    if count <= 0:
        return []
    two_over_pi = f(0.63661975)

    def g(v):
        return (two_over_pi * f(math.atan(float(-slope * (f(v) - pivot)))) + f(1)) * f(0.5)

    smax, smin = g(0), g(count - 1)
    rng = smax - smin
    if abs(rng) >= f(1e-8):
        inv = fdiv(f(1), rng)
        return [(g(i) - smin) * inv * (start - end) + end for i in range(count)]
    if count == 1:
        return [start]
    return [fdiv(f(i), f(count - 1)) * (end - start) + start for i in range(count)]


def bong_tangent(n, lo, hi, ts):
    if n == 0:
        return []
    steps = n + 2
    s = f(steps)
    middle = (hi - lo) * f(0.5) + lo
    p = f(0.6) * s
    midpoint = int(math.trunc(float((p + p) * f(0.5))))
    slope = fdiv(f(0.2), fdiv(s, f(40)))
    pivot = int(math.trunc(float(p)))
    first = bong_ramp(midpoint, slope, f(pivot), hi, middle)[:-1]
    second = bong_ramp(steps - midpoint, slope, f(pivot - midpoint), middle, lo)
    out = (first + second)[: n + 1]
    out += [lo] * (n + 1 - len(out))
    out[n] = f(0)
    return out


# --- reference levels ----------------------------------------------------------

AYS = {
    "sd15": [14.614641, 6.474576, 3.8636746, 2.6946151, 1.8841921, 1.3943805, 0.9642584, 0.6523686,
             0.39774564, 0.15152326, 0.029167159],
    "sdxl": [14.614641, 6.3184485, 3.768179, 2.181148, 1.3405244, 0.8620721, 0.5550693, 0.37985408,
             0.23323642, 0.11141882, 0.029167159],
    "svd": [700, 54.5, 15.886, 7.977, 4.248, 1.789, 0.981, 0.403, 0.173, 0.034, 0.002],
}
GITS_2 = [14.614641, 0.803307, 0.02916753]
GITS_20 = [14.614641, 7.4900165, 4.654728, 3.0727797, 2.1998854, 1.6155815, 1.2415324, 0.9535092, 0.7480705,
           0.5951632, 0.5011838, 0.41087446, 0.34370604, 0.29807833, 0.25053367, 0.22545385, 0.19894916,
           0.17026083, 0.13792117, 0.09824532, 0.02916753]
GITS_4 = [14.614641, 2.3632607, 0.9219232, 0.36617002, 0.02916753]


def positions(count):
    xs = [f(0)] * count
    if count > 1:
        step = fdiv(f(1), f(count - 1))
        for k in range(1, count):
            xs[k] = f(xs[k - 1] + step)
    return xs


def log_linear(values, new_len):
    values = [f(v) for v in values]
    m = len(values)
    xs = positions(m)
    ys = [flog(values[m - 1 - k]) for k in range(m)]
    nx = positions(new_len)
    nx[0] = max(nx[0], xs[0])
    nx[-1] = min(nx[-1], xs[-1])
    r = []
    for x in nx:
        j = 0
        while not (xs[j] <= x <= xs[j + 1]):
            j += 1
        c = float(f(x - xs[j])) / float(f(xs[j + 1] - xs[j]))
        r.append(float(ys[j + 1]) * c + (1 - c) * float(ys[j]))
    return [f(math.exp(r[new_len - 1 - k])) for k in range(new_len)]


def ays(table):
    def run(n, lo, hi, ts):
        levels = [f(v) for v in AYS[table]]
        out = levels if n + 1 == len(levels) else log_linear(levels, n + 1)
        out = list(out)
        out[n] = f(0)
        return out

    return run


def gits(n, lo, hi, ts):
    if n == 4:
        out = [f(v) for v in GITS_4]
    elif n > 20:
        out = log_linear(GITS_20, n + 1)
    elif n < 2:
        out = log_linear(GITS_2, n + 1)
    else:
        return None  # table rows other than 4 are checked as known values
    out[n] = f(0)
    return out


# --- flow-matching schedules ---------------------------------------------------

def shifted(e, t):
    return fdiv(e, fdiv(f(1), t) - f(1) + e)


def ltx2(tokens, stretch, terminal=0.1, max_shift=2.05, base_shift=0.95):
    def run(n, lo, hi, ts):
        if n == 0:
            return [f(0)]
        k = fdiv(f(max_shift) - f(base_shift), f(3072))
        shift = f(tokens) * k + (f(-1024) * k + f(base_shift))
        e = fexp(shift)
        t_end = min(max(f(terminal), f(0)), f(0.99))
        out = []
        for i in range(n + 1):
            s = f(1) - fdiv(f(i), f(n))
            if s != 0:
                s = shifted(e, s)
            out.append(s)
        if stretch and n >= 2:
            q = fdiv(f(1) - out[n - 1], f(1) - t_end)
            if q > f(1e-8):
                for i in range(n):
                    out[i] = f(1) - fdiv(f(1) - out[i], q)
        out[n] = f(0)
        return out

    return run


def logit_normal(seq_len):
    def run(n, lo, hi, ts):
        from scipy.stats import norm

        if n == 0:
            return [f(0)]
        mean, std = f(0), f(1.75)
        if seq_len > 0:
            mean = mean + f(0.5) * flog(fdiv(f(seq_len), f(1024)))
        upper = fdiv(f(1), f(1) + fexp(-f(18) / f(2)))
        lower = fdiv(f(1), f(1) + fexp(-f(-15) / f(2)))
        out = []
        for i in range(n + 1):
            u = fdiv(f(i), f(n))
            z = f(norm.ppf(float(u)))
            sigma = fdiv(f(1), f(1) + fexp(-(mean - z * std)))
            out.append(max(lower, min(upper, sigma)))
        out[n] = f(0)
        return out

    return run


def flux2(seq_len):
    def run(n, lo, hi, ts):
        L = f(seq_len)
        m200 = f(0.00016927) * L + f(0.45666666)
        if seq_len >= 4301:
            mu = m200
        else:
            m10 = f(0.000087380955) * L + f(1.8983333)
            a = fdiv(m200 - m10, f(190))
            mu = f(n) * a + (m200 - f(200) * a)
        if n == 0:
            return [f(1)]
        e = fexp(mu)
        out = []
        for i in range(n + 1):
            t = f(1) - fdiv(f(i), f(n))
            out.append(f(0) if t <= 0 else f(1) if t >= 1 else shifted(e, t))
        out[n] = f(0)
        return out

    return run


def flux(seq_len):
    def run(n, lo, hi, ts):
        k = fdiv(f(1.15) - f(0.5), f(4096 - 256))
        mu = f(seq_len) * k + (f(0.5) - f(256) * k)
        if n == 0:
            return [f(1)]
        e = fexp(mu)
        out = []
        for i in range(n + 1):
            t = f(1) - fdiv(f(i), f(n))
            out.append(f(0) if t <= 0 else shifted(e, t))
        out[n] = f(0)
        return out

    return run


def llada(uniform):
    def run(n, lo, hi, ts):
        if n == 0:
            return [f(1)]
        out = []
        for i in range(n):
            u = fdiv(f(i), f(n))
            if uniform:
                out.append(f(1) - u)
            else:
                t = u * f(0.999) + f(0.001)
                out.append(f(1) - fpow(f(1) - fpow(f(1) - fpow(t, f(1.17)), f(0.8)), f(1.1)))
        return out + [f(0)]

    return run


TIME_AXIS = {
    "discrete": discrete, "karras": karras, "exponential": exponential, "sgm_uniform": sgm_uniform,
    "simple": simple, "smoothstep": smoothstep, "kl_optimal": kl_optimal, "lcm": lcm,
    "beta": beta_schedule(0.6, 0.6), "beta_2_0.9": beta_schedule(2.0, 0.9),
    "beta_3.5_2": beta_schedule(3.5, 2.0), "bong_tangent": bong_tangent,
}
FLOW = {
    "ays_sd15": ays("sd15"), "ays_sdxl": ays("sdxl"), "ays_svd": ays("svd"), "gits": gits,
    "ltx2_4096": ltx2(4096, True), "ltx2_1500_nostretch": ltx2(1500, False),
    "ltx2_4096_terminal0.3": ltx2(4096, True, terminal=0.3),
    "logit_normal_0": logit_normal(0), "logit_normal_4096": logit_normal(4096),
    "flux2_1024": flux2(1024), "flux2_4096": flux2(4096), "flux2_8192": flux2(8192),
    "flux_1024": flux(1024), "flux_4096": flux(4096),
    "llada": llada(False), "llada_uniform": llada(True),
}


def emit(name, n, values):
    print(name, n, len(values), " ".join("%.9g" % float(v) for v in values))


def schedules():
    for n in STEP_COUNTS:
        for name, fn in TIME_AXIS.items():
            emit(name, n, fn(n, SIGMA_MIN, SIGMA_MAX, identity))
            # the same schedule over a flow denoiser of shift 3: its range is
            # t_to_sigma(0) .. t_to_sigma(999)
            emit("flow3_" + name, n, fn(n, flow_shift3(0), flow_shift3(999), flow_shift3))
        for name, fn in FLOW.items():
            values = fn(n, SIGMA_MIN, SIGMA_MAX, identity)
            if values is not None:
                emit(name, n, values)


def beta_ppf():
    from scipy.stats import beta as beta_dist
    for a in [0.6, 1.0, 2.0, 3.5]:
        for b in [0.6, 1.0, 2.0, 3.5]:
            for u in [0.01, 0.05, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 0.95, 0.99]:
                print("%.17g %.17g %.17g %.17g" % (a, b, u, beta_dist.ppf(u, a, b)))


def norm_ppf():
    from scipy.stats import norm
    us = [1e-12, 1e-9, 1e-6, 1e-4, 1e-3, 0.005, 0.01, 0.02, 0.0242, 0.02424999, 0.02425, 0.02425001, 0.0243,
          0.03, 0.1, 0.25, 0.3, 0.45, 0.499, 0.501, 0.55, 0.7, 0.9, 0.97, 0.9757, 0.97574999, 0.97575,
          0.97575001, 0.9758, 0.98, 0.99, 0.999, 0.99999, 1 - 1e-9]
    for u in us:
        print("%.17g %.17g" % (u, norm.ppf(u)))


if __name__ == "__main__":
    {"schedules": schedules, "beta_ppf": beta_ppf, "norm_ppf": norm_ppf}[sys.argv[1]]()
