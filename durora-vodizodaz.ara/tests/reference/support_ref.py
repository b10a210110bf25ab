#!/usr/bin/env python3
"""numpy references of the runtime's support helpers, written from their
formulas alone.

  timestep: the sinusoidal timestep embedding. freq[i] =
      exp(i * -ln(max_period) / half) in float64, rounded to float32; the
      argument (freq * t) * scale in float32; cosines then sines (or sines
      first without flip); an odd dim leaves the last column 0.
  clip: the CLIP image preprocessing of a synthetic image whose value at
      (x, y, k) is ((7x + 13y + 29k) mod 300) / 255 - 0.1 in float32: scale
      so both sides cover the target, nearest-neighbour resample (source
      index floor(dst * in / out)), centre crop, clamp to [0, 1], subtract
      the channel means and divide by the channel deviations in float32.

Host shapes list dimension 0 first; a host tensor [e0, ..., ek] is the
numpy array of shape (ek, ..., e0).

usage: support_ref.py timestep
       support_ref.py clip <width> <height> <target_width> <target_height>
Prints "case ..." lines, each followed by "tensor <label> <rank> <extents>
<float32 bits in hex>".
"""
import math
import sys

import numpy as np

TIMESTEPS = [0.0, 1.0, 7.5, 250.25, 999.0, 0.001]
CASES = [(2, True, 1.0), (4, True, 1.0), (5, False, 1.0), (8, True, 1000.0), (9, True, 1.0),
         (320, True, 1.0), (256, False, 1.0), (64, True, 0.5)]

MEANS = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
STDS = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)


def emit_tensor(label, a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    shape = list(reversed(a.shape))
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += ["%08x" % v for v in a.reshape(-1).view(np.uint32)]
    print(" ".join(words))


def timestep_embedding(ts, dim, max_period, flip, scale):
    out = np.zeros((len(ts), dim), dtype=np.float32)
    half = dim // 2
    if dim <= 1:
        return out
    freq = np.array([math.exp(i * -math.log(max_period) / half) for i in range(half)], dtype=np.float64)
    freq = freq.astype(np.float32)
    t = np.array(ts, dtype=np.float32)[:, None]
    arg = (freq[None, :] * t) * np.float32(scale)
    first, second = (np.cos(arg), np.sin(arg)) if flip else (np.sin(arg), np.cos(arg))
    out[:, :half] = first
    out[:, half:2 * half] = second
    return out


def synthetic_image(w, h):
    x = np.arange(w)[None, None, :]
    y = np.arange(h)[None, :, None]
    k = np.arange(3)[:, None, None]
    v = ((7 * x + 13 * y + 29 * k) % 300).astype(np.float32)
    return v / np.float32(255.0) - np.float32(0.1)  # (3, h, w)


def clip(w, h, tw, th):
    img = synthetic_image(w, h)
    scale = max(np.float32(tw) / np.float32(w), np.float32(th) / np.float32(h))
    rw = max(tw, int(np.float32(w) * scale))
    rh = max(th, int(np.float32(h) * scale))
    sx = (np.arange(rw) * w) // rw
    sy = (np.arange(rh) * h) // rh
    resized = img[:, sy][:, :, sx]
    oy = max(0, (rh - th) // 2)
    ox = max(0, (rw - tw) // 2)
    crop = resized[:, oy:oy + th, ox:ox + tw]
    crop = np.clip(crop, np.float32(0), np.float32(1))
    out = (crop - MEANS[:, None, None]) / STDS[:, None, None]
    print("case clip %d %d %d %d" % (rw, rh, ox, oy))
    emit_tensor("out", out[None])


def main():
    if sys.argv[1] == "timestep":
        for dim, flip, scale in CASES:
            print("case timestep %d %d %s" % (dim, 1 if flip else 0, float(scale).hex()))
            emit_tensor("t", np.array(TIMESTEPS, dtype=np.float32))
            emit_tensor("emb", timestep_embedding(TIMESTEPS, dim, 10000, flip, scale))
    elif sys.argv[1] == "clip":
        clip(*[int(a) for a in sys.argv[2:6]])
    else:
        raise SystemExit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    main()
