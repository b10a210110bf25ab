#!/usr/bin/env python3
"""The LoRA merge W + s·m·ΔW in numpy, from the LoRA file itself.

    lora_merge_reference.py LORA TARGET TYPE NE ORIG MERGED MULTIPLIER

LORA is the LoRA's safetensors file, TARGET the weight's name without its
root and ".weight" ("lin_f32"), TYPE F32, F16 or Q8_0, NE its extents,
innermost first, comma-separated, ORIG and MERGED the weight's bytes before
and after the merge. The file's keys may be "diffusion_model.x.lora_up.weight",
"diffusion_model.x.lora_B.weight", "model.diffusion_model.x.weight.lora_up"
(with part indices "x.weight.1.lora_up") or "diffusion_model.x.alpha".

The rules, written from the format's description: low-rank up · down (through
the core: W[o,i,h,w] = Σ up[o,a] core[a,b,h,w] down[b,i]), scaled by
metadata alpha / rank, else 1; a ".scale" tensor replaces the factor, an
".alpha" tensor gives alpha / rank (rank: down's outermost extent). Full
differences as stored. LoHa: (w1a·w1b) ⊙ (w2a·w2b) (with cores, the Tucker
form einsum("ijkl,jr,ip->prkl")) times alpha / rank, metadata ignored. LoKr:
kron(W1, W2), a factor pair multiplied out; alpha / rank only when a pair
gives a rank. Parts 0, 1, 2, ... join along the output rows, the first
missing part ending them; fewer rows than the weight are padded with zeros.

Prints "scale S" (the factor before the multiplier), "delta D" (the largest
|s·m·ΔW|) and then "err E T" (largest error and its tolerance) for F32 and
F16, or "q8 D Q1 Q2" for Q8_0: blocks whose scale differs, quants one step
off, quants more than one step off, against the sum requantised here.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

ROLES = {"lora_A": "lora_down", "lora_B": "lora_up"}


def load(path):
    _, meta, raw = safetensors_ref.read_file(path)
    tensors = {}
    for key, (dtype, dims, _b, _e, data) in raw.items():
        name = key.decode()
        dt = {"F32": "<f4", "F16": "<f2"}[dtype]
        arr = np.frombuffer(data, dtype=dt).astype(np.float32).reshape(dims)
        for root in ("model.", "diffusion_model."):
            if name.startswith(root):
                name = name[len(root):]
        if ".weight." in name:
            base, rest = name.split(".weight.", 1)
            bits = rest.split(".")
            part = int(bits[0]) if len(bits) == 2 else 0
            role = bits[-1]
        else:
            bits = name.split(".")
            if bits[-1] == "weight":
                base, role = ".".join(bits[:-2]), bits[-2]
            else:
                base, role = ".".join(bits[:-1]), bits[-1]
            part = 0
        tensors[(base, part, ROLES.get(role, role))] = arr
    alpha = meta.get(b"alpha")
    return tensors, (float(alpha.decode()) if alpha is not None else None)


def part_delta(t, target, k, meta_alpha):
    g = lambda role: t.get((target, k, role))  # noqa: E731
    up, down, mid = g("lora_up"), g("lora_down"), g("lora_mid")
    if up is not None and down is not None:
        rank = down.shape[0]
        s = meta_alpha / rank if meta_alpha is not None else 1.0
        if g("scale") is not None:
            s = float(g("scale").reshape(-1)[0])
        elif g("alpha") is not None:
            s = float(g("alpha").reshape(-1)[0]) / rank
        u = up.reshape(up.shape[0], -1)
        d = down.reshape(rank, -1)
        if mid is not None:
            return s, np.einsum("oa,abhw,bi->oihw", u, mid, d)
        return s, u @ d
    if g("diff") is not None:
        return 1.0, g("diff")
    if g("hada_w1_a") is not None:
        w1a, w1b, w2a, w2b = g("hada_w1_a"), g("hada_w1_b"), g("hada_w2_a"), g("hada_w2_b")
        t1, t2 = g("hada_t1"), g("hada_t2")
        rank = w1b.shape[0]
        s = float(g("alpha").reshape(-1)[0]) / rank if g("alpha") is not None else 1.0
        p1 = np.einsum("ijkl,jr,ip->prkl", t1, w1b, w1a) if t1 is not None else w1a @ w1b
        p2 = np.einsum("ijkl,jr,ip->prkl", t2, w2b, w2a) if t2 is not None else w2a @ w2b
        return s, p1 * p2
    w1 = g("lokr_w1")
    w2 = g("lokr_w2")
    if (w1 is not None or g("lokr_w1_a") is not None) and (w2 is not None or g("lokr_w2_a") is not None):
        rank = None
        if w1 is None:
            w1 = g("lokr_w1_a") @ g("lokr_w1_b")
            rank = g("lokr_w1_b").shape[0]
        if w2 is None:
            w2 = g("lokr_w2_a") @ g("lokr_w2_b")
            rank = g("lokr_w2_b").shape[0]
        s = 1.0
        if rank is not None and rank != 1 and g("alpha") is not None:
            s = float(g("alpha").reshape(-1)[0]) / rank
        return s, np.kron(w1, w2)
    return None


def f16_bits_to_f32(b):
    return np.frombuffer(b, dtype="<f2").astype(np.float32)


def q8_dequant(blob):
    blocks = np.frombuffer(blob, dtype=np.uint8).reshape(-1, 34)
    d = blocks[:, :2].copy().view("<f2").astype(np.float32)
    q = blocks[:, 2:].copy().view(np.int8).astype(np.float32)
    return (q * d).reshape(-1), blocks


def q8_quant(x):
    x = x.reshape(-1, 32).astype(np.float32)
    amax = np.abs(x).max(axis=1, keepdims=True)
    d = (amax / np.float32(127)).astype(np.float32)
    inv = np.where(d != 0, np.float32(1) / np.where(d != 0, d, 1), 0).astype(np.float32)
    v = x * inv
    q = np.clip(np.trunc(v + np.copysign(np.float32(0.5), v)), -128, 127).astype(np.int8)
    return d.astype(np.float16).reshape(-1), q


def main(argv):
    path, target, wtype, ne_text, orig_path, merged_path, mult = argv[1:8]
    mult = np.float32(float(mult))
    ne = [int(v) for v in ne_text.split(",")]
    shape = list(reversed(ne))
    tensors, meta_alpha = load(path)

    deltas, scale = [], None
    k = 0
    while True:
        got = part_delta(tensors, target, k, meta_alpha)
        if got is None:
            break
        s, d = got
        scale = s if scale is None else scale
        deltas.append((np.float32(s) * mult * d.astype(np.float32)).astype(np.float32))
        k += 1
    if not deltas:
        raise SystemExit("no difference for " + target)
    delta = np.concatenate(deltas, axis=0)
    n = int(np.prod(shape))
    if delta.size < n and len(shape) == 2 and delta.ndim == 2 and delta.shape[1] == shape[1]:
        delta = np.concatenate([delta, np.zeros((shape[0] - delta.shape[0], shape[1]), np.float32)], axis=0)
    delta = delta.reshape(-1)
    assert delta.size == n, (delta.size, n)
    print("scale %.9g" % scale)
    print("delta %.9g" % float(np.abs(delta).max()))

    orig = open(orig_path, "rb").read()
    merged = open(merged_path, "rb").read()
    if wtype == "F32":
        w = np.frombuffer(orig, dtype="<f4")
        got = np.frombuffer(merged, dtype="<f4")
        want = (w + delta).astype(np.float32)
        tol = 1e-5 * (1.0 + float(np.abs(want).max()))
        print("err %.9g %.9g" % (float(np.abs(got - want).max()), tol))
    elif wtype == "F16":
        w = f16_bits_to_f32(orig)
        got = f16_bits_to_f32(merged)
        want = (w + delta).astype(np.float32)
        # one rounding to half precision, plus the sum's own order
        tol = float((np.abs(want) * 2.0 ** -10 + 2.0 ** -24).max())
        print("err %.9g %.9g" % (float(np.abs(got - want).max()), tol))
    elif wtype == "Q8_0":
        w, _ = q8_dequant(orig)
        want_d, want_q = q8_quant(w + delta)
        blocks = np.frombuffer(merged, dtype=np.uint8).reshape(-1, 34)
        got_d = blocks[:, :2].copy().view("<f2").reshape(-1)
        got_q = blocks[:, 2:].copy().view(np.int8)
        off = np.abs(got_q.astype(np.int32) - want_q.astype(np.int32))
        print("q8 %d %d %d" % (int((got_d.view(np.uint16) != want_d.view(np.uint16)).sum()),
                                int((off == 1).sum()), int((off > 1).sum())))
    else:
        raise SystemExit("unknown type " + wtype)


if __name__ == "__main__":
    main(sys.argv)
