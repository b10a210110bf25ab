#!/usr/bin/env python3
"""Independent numpy reference of the audio program's integer types and
kernels, for the variant's C++ tests.

Usage: pemrik_ref.py COMMAND DIR. Inputs are .npy files in DIR written by the
test, outputs are written beside them. Every computation is spelled out
from the definition of the types and operators in float32 arithmetic (or
exactly, in integers), so that results can be compared bit for bit.
"""
import sys

import numpy as np

F32 = np.float32


def load(d, name):
    return np.load(f"{d}/{name}.npy")


def save(d, name, a):
    np.save(f"{d}/{name}.npy", a)


def rint_clip(v, lo, hi):
    """Round half to even after clamping to integer bounds."""
    with np.errstate(invalid="ignore"):
        return np.rint(np.clip(v, F32(lo), F32(hi)))


def i8_codes(x):
    """i8_s codes and scale of one row: amax/127, 1/d, rounded half to even."""
    amax = np.max(np.abs(x)) if x.size else F32(0)
    d = F32(amax) / F32(127)
    inv = F32(1) / d if d != 0 else F32(0)
    q = rint_clip(x * inv, -127, 127).astype(np.int8)
    return q, F32(d)


def cmd_i8s(d):
    x = load(d, "x").astype(F32)
    rows = x.reshape(-1, x.shape[-1])
    codes, scales, sums = [], [], []
    for r in rows:
        q, s = i8_codes(r)
        codes.append(q)
        scales.append(s)
        sums.append(int(q.astype(np.int64).sum()))
    save(d, "codes", np.array(codes, dtype=np.int8))
    save(d, "scale", np.array(scales, dtype=F32))
    save(d, "sum", np.array(sums, dtype=np.int32))


def cmd_i2s(d):
    x = load(d, "x").astype(F32)
    rows = x.reshape(-1, x.shape[-1])
    packed, scales = [], []
    for r in rows:
        amax = F32(np.max(np.abs(r)))
        inv = F32(1) / amax if amax != 0 else F32(0)
        code = (rint_clip(r * inv, -1, 1).astype(np.int64) + 1).astype(np.uint8)
        blocks = code.reshape(-1, 4, 32)  # block, quarter (bits 7-6 first), byte
        shifts = np.array([6, 4, 2, 0], dtype=np.uint8).reshape(1, 4, 1)
        packed.append(np.bitwise_or.reduce(blocks << shifts, axis=1).reshape(-1).astype(np.uint8))
        scales.append(amax)
    save(d, "packed", np.array(packed, dtype=np.uint8))
    save(d, "scale", np.array(scales, dtype=F32))


def requantize(y, relu):
    """One scale over all results: amax/127, codes y*127/amax."""
    amax = F32(np.max(np.abs(y))) if y.size else F32(0)
    mult = F32(127) / amax if amax != 0 else F32(0)
    lo = 0 if relu else -127
    q = rint_clip(y * mult, lo, 127).astype(np.int8)
    return q, F32(amax / F32(127)) if amax != 0 else F32(0)


def cmd_mul_mat_add(d):
    # a: [M, K] weights (depthwise: [C, K]), b: [N, K] activations
    # (depthwise: [C, N, K]); params: sa, sb, relu, depthwise
    a = load(d, "a").astype(np.int64)
    b = load(d, "b").astype(np.int64)
    bias = load(d, "bias").astype(F32)
    sa, sb, relu, depthwise = load(d, "params")
    f = F32(sa) * F32(sb)
    if depthwise:
        dots = np.einsum("ck,cnk->cn", a, b)  # [C, N]: element c*N + n
        y = dots.astype(F32) * f + bias[:, None]
    else:
        dots = b @ a.T  # [N, M]: element n*M + m
        y = dots.astype(F32) * f + bias[None, :]
    q, s = requantize(y.astype(F32), bool(relu))
    save(d, "codes", q.reshape(-1))
    save(d, "scale", np.array([s], dtype=F32))


def cmd_add_scaled(d):
    a = load(d, "a").astype(F32)
    b = load(d, "b").astype(F32)
    g = load(d, "g").astype(F32)
    sa, sb = load(d, "params")
    ne0 = g.shape[0]
    ga = np.tile(g, a.size // ne0)
    # (sa*a)*g + sb*b rounded once: the product is exact in float64, and the
    # float64 sum rounds to the same float32 as a fused multiply-add
    prod = (F32(sa) * a).astype(np.float64) * ga.astype(np.float64)
    y = (prod + (F32(sb) * b).astype(np.float64)).astype(F32)
    q, s = requantize(y, False)
    save(d, "codes", q)
    save(d, "scale", np.array([s], dtype=F32))


def cmd_rms_norm_scaled(d):
    a = load(d, "a")  # int8 [rows, L]
    g = load(d, "g").astype(F32)
    s, eps = load(d, "params")
    L = a.shape[1]
    eps_q = F32(np.float64(eps) / (np.float64(F32(s)) * np.float64(F32(s))))
    sums = (a.astype(np.int64) ** 2).sum(axis=1)
    r = F32(1) / np.sqrt(sums.astype(F32) / F32(L) + eps_q)
    y = (r[:, None] * a.astype(F32)) * g[None, :]
    q, sc = requantize(y.astype(F32), False)
    save(d, "codes", q.reshape(-1))
    save(d, "scale", np.array([sc], dtype=F32))


def cmd_mul_mat_i2s(d):
    # ternary weights [M, K] as -1/0/1 with scale ws; activations x [R, K]
    w = load(d, "w").astype(np.int64)
    (ws,) = load(d, "params")
    x = load(d, "x").astype(F32)
    out = np.zeros((x.shape[0], w.shape[0]), dtype=F32)
    for r in range(x.shape[0]):
        q, s = i8_codes(x[r])
        acc = w @ q.astype(np.int64)  # exact integer sums
        out[r] = (F32(ws) * s) * acc.astype(F32)
    save(d, "y", out)
    save(d, "yf", (x.astype(np.float64) @ (w.astype(np.float64) * np.float64(ws)).T))


def cmd_round_bf16(d):
    u = load(d, "x").view(np.uint32).astype(np.uint64)
    nan = (u & 0x7FFFFFFF) > 0x7F800000
    rounded = (u + 0x7FFF + ((u >> 16) & 1)) & 0xFFFF0000
    quiet = ((u >> 16) | 0x40) << 16
    save(d, "y", np.where(nan, quiet, rounded).astype(np.uint32))


def cmd_conv1d(d):
    k = load(d, "k").astype(np.float64)  # [OC, IC, K]
    x = load(d, "x").astype(np.float64)  # [N, IC, IW]
    s0, p0, d0 = (int(v) for v in load(d, "params"))
    OC, IC, K = k.shape
    N, _, IW = x.shape
    OW = (IW + 2 * p0 - d0 * (K - 1) - 1) // s0 + 1
    xp = np.zeros((N, IC, IW + 2 * p0 + d0 * K + s0 * OW), dtype=np.float64)
    xp[:, :, p0:p0 + IW] = x
    y = np.zeros((N, OC, OW))
    for ow in range(OW):
        taps = xp[:, :, ow * s0 + np.arange(K) * d0]  # [N, IC, K]
        y[:, :, ow] = np.einsum("nik,oik->no", taps, k)
    save(d, "y", y)


def cmd_attn(d):
    q = load(d, "q").astype(np.float64)  # [B, H, T, D]
    k = load(d, "k").astype(np.float64)  # [B, G, S, D]
    v = load(d, "v").astype(np.float64)
    bias = load(d, "bias").astype(np.float64)  # broadcastable to [B, H, T, S]
    mask = load(d, "mask").astype(np.float64)
    (scale,) = load(d, "params")
    H, G = q.shape[1], k.shape[1]
    kk = np.repeat(k, H // G, axis=1)
    vv = np.repeat(v, H // G, axis=1)
    s = np.float64(scale) * (q @ kk.transpose(0, 1, 3, 2) + bias) + mask
    s = s - s.max(axis=-1, keepdims=True)
    p = np.exp(s)
    p = p / p.sum(axis=-1, keepdims=True)
    save(d, "y", p @ vv)  # [B, H, T, D]


COMMANDS = {
    "i8s": cmd_i8s,
    "i2s": cmd_i2s,
    "mul_mat_add": cmd_mul_mat_add,
    "add_scaled": cmd_add_scaled,
    "rms_norm_scaled": cmd_rms_norm_scaled,
    "mul_mat_i2s": cmd_mul_mat_i2s,
    "round_bf16": cmd_round_bf16,
    "conv1d": cmd_conv1d,
    "attn": cmd_attn,
}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in COMMANDS:
        sys.exit(f"usage: {sys.argv[0]} {{{'|'.join(COMMANDS)}}} DIR")
    COMMANDS[sys.argv[1]](sys.argv[2])
