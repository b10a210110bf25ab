#!/usr/bin/env python3
"""Reference of the diffusion engine's schedules and sampling passes, from
their definitions alone, in numpy float32 (each operation rounded as one
single-precision operation).

usage: engine_reference.py pass
  ten-step passes of the denoising loop with a text guidance of 5, a
  negative condition and a denoise mask, over a model whose output is
  0.5 * input + c (c = 0.3 positive, -0.2 negative): euler and euler_a over
  the noise-prediction denoiser, euler over the rational-shift flow
  denoiser. euler_a draws its noise from the Philox port of
  rng_reference.py seeded 42. Each case prints its inputs (init, noise,
  mask) and the final latent.

usage: engine_reference.py sigmas
  the 1000-entry sigma and log-sigma tables of the scaled-linear schedule
  (0.00085 to 0.012, betas the squares of a linear ramp of square roots) and
  of PixArt's linear one (0.0001 to 0.02); one case per schedule. The
  logarithm is the C library's logf (through ctypes).
"""
import ctypes
import ctypes.util
import sys

import numpy as np

from tensor_emit import emit_tensor

f32 = np.float32

# The C library's single-precision logarithm: numpy's may round differently.
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]


def alphas(kind):
    out = np.zeros(1000, dtype=f32)
    prod = f32(1.0)
    if kind == "pixart":
        lo, hi = f32(0.0001), f32(0.02)
        d = f32(hi - lo)
    else:
        lo = f32(np.sqrt(0.00085))
        d = f32(f32(np.sqrt(0.012)) - lo)
    for i in range(1000):
        frac = f32(f32(i) / f32(999))
        if kind == "pixart":
            beta = f32(f32(frac * d) + lo)
        else:
            r = f32(f32(frac * d) + lo)
            beta = f32(r * r)
        prod = f32(prod * f32(f32(1.0) - beta))
        out[i] = prod
    return out


def sigmas_case(kind):
    a = alphas(kind)
    s = np.sqrt(((f32(1.0) - a) / a).astype(f32)).astype(f32)
    print("case %s" % kind)
    emit_tensor("sigmas", s)
    emit_tensor("log_sigmas", np.array([_libm.logf(float(v)) for v in s], dtype=f32))


EPS_SIGMAS = [14.6, 9.7, 6.5, 4.3, 2.8, 1.8, 1.1, 0.6, 0.3, 0.1, 0.0]
FLOW_SIGMAS = [1.0, 0.95, 0.88, 0.8, 0.7, 0.58, 0.45, 0.32, 0.2, 0.09, 0.0]
CFG = f32(5.0)


def scalings(form, sigma):
    if form == "flow":
        return f32(1.0), f32(-sigma), f32(1.0)
    c_in = f32(f32(1.0) / np.sqrt(f32(f32(sigma * sigma) + f32(1.0))))
    return f32(1.0), f32(-sigma), c_in


def model(x_in, c):
    return (x_in * f32(0.5) + f32(c)).astype(f32)


def denoise(form, x, sigma, x0, mask):
    c_skip, c_out, c_in = scalings(form, sigma)
    x_in = (x * c_in).astype(f32)
    cond = model(x_in, 0.3)
    uncond = model(x_in, -0.2)
    guided = (uncond + ((cond - uncond) * CFG)).astype(f32)
    d = ((guided * c_out) + (x * c_skip)).astype(f32)
    return ((d * mask) + (x0 * (f32(1.0) - mask))).astype(f32)


def run_pass(method, form, init, noise, mask):
    sig = [f32(v) for v in (FLOW_SIGMAS if form == "flow" else EPS_SIGMAS)]
    x0 = init
    if form == "flow":
        x = ((x0 * (f32(1.0) - sig[0])) + (noise * sig[0])).astype(f32)
    else:
        x = ((noise * sig[0]) + x0).astype(f32)
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    import rng_reference
    gen = rng_reference.Philox()
    gen.manual_seed(42)
    return sample(method, sig, x, lambda x, s: denoise(form, x, s, x0, mask), gen)


def sample(method, sig, x, denoise_at, gen):
    """x stepped down the float32 sigmas sig by euler or ancestral (eta 1),
    denoise_at(x, sigma) giving the denoised estimate and gen the ancestral
    noise."""
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        d = denoise_at(x, s)
        if method == "euler":
            x = (x + ((x - d) / s) * f32(sn - s)).astype(f32)
            continue
        # ancestral, eta 1
        if sn == 0:
            x = d
            continue
        v = max(f32(0.0), f32(f32(f32(s * s) - f32(sn * sn)) * f32(sn * sn)) / f32(s * s))
        up = min(f32(np.sqrt(f32(v))), sn)
        down = f32(np.sqrt(f32(f32(sn * sn) - f32(up * up))))
        q = f32(down / s)
        x = ((x * q) + (d * f32(f32(1.0) - q))).astype(f32)
        n = np.array(gen.randn(x.size), dtype=f32).reshape(x.shape)
        x = (x + n * up).astype(f32)
    return x


def pass_cases():
    g = np.random.default_rng(7)
    shape = (1, 4, 8, 8)  # [8, 8, 4, 1] innermost first
    init = g.uniform(-1, 1, shape).astype(f32)
    noise = g.standard_normal(shape).astype(f32)
    mask = (g.uniform(0, 1, shape) > 0.3).astype(f32) * f32(0.75)
    for method, form in (("euler", "eps"), ("euler_a", "eps"), ("euler", "flow")):
        print("case %s %s" % (method, form))
        emit_tensor("init", init)
        emit_tensor("noise", noise)
        emit_tensor("mask", mask)
        emit_tensor("out", run_pass(method, form, init, noise, mask))


def main():
    if sys.argv[1] == "pass":
        pass_cases()
    elif sys.argv[1] == "sigmas":
        sigmas_case("scaled_linear")
        sigmas_case("pixart")
    else:
        raise SystemExit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    main()
