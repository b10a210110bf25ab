#!/usr/bin/env python3
"""float32 numpy port of the Canny preprocessing steps, written from their
description alone, over seeded images.

Steps: bytes / 255; gray = (0.2989 c0 + 0.587 c1) + 0.114 c2 (channel 0 for
one or two channels); correlation with the unnormalised 5 x 5 Gaussian
(sigma 1.4, padding 2), then with Sobel x and y (padding 1), every sum in
kernel-row order; G = sqrt(ix^2 + iy^2) scaled by 1 / max; direction
atan2(iy, ix) in degrees folded into [0, 180]; non-maximum suppression
inside the one-pixel frame; double threshold (ht = max * high, lt = low *
ht); the border ring cleared; one in-place hysteresis pass over six
neighbours; 1 - v when inverse; written to all colour channels (an alpha or
second channel kept) as v * 255 + 0.5 truncated.

The float32 sums here run in the same order as the C++ and so give the same
bits; only the arc tangent may differ by a few units in the last place. A
pixel whose direction lies within 1e-3 degrees of a sector boundary, where
the two sectors would suppress differently, is uncertain, and so is every
pixel whose threshold or hysteresis outcome depends on one; they are listed
and left out of the comparison.

usage: canny_ref.py
Prints per case: "case <name> <W> <H> <C> <high> <low> <weak> <strong>
<inverse>", "kernel <25 float32 bits in hex>", "input <hex bytes>",
"output <hex bytes>", "uncertain <n> <x> <y> ...".
"""
import math
import sys

import numpy as np

from tensor_emit import bit_words

F = np.float32


def gaussian():
    s = F(1.4)
    k = np.zeros((5, 5), dtype=np.float32)
    for dy in range(-2, 3):
        for dx in range(-2, 3):
            arg = F(-(dx * dx + dy * dy)) / (F(2) * (s * s))
            e = F(math.exp(float(arg)))
            k[dy + 2, dx + 2] = e / (F(2) * F(math.pi) * (s * s))
    return k


SOBEL_X = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], dtype=np.float32)
SOBEL_Y = np.array([[1, 2, 1], [0, 0, 0], [-1, -2, -1]], dtype=np.float32)


def correlate(plane, k, pad):
    h, w = plane.shape
    kh, kw = k.shape
    p = np.zeros((h + 2 * pad, w + 2 * pad), dtype=np.float32)
    p[pad:pad + h, pad:pad + w] = plane
    out = np.zeros((h, w), dtype=np.float32)
    for ky in range(kh):
        for kx in range(kw):
            out = out + p[ky:ky + h, kx:kx + w] * k[ky, kx]
    return out


def sector_pair(a):
    if (0 <= a < 22.5) or (157.5 <= a <= 180):
        return ((0, 1), (0, -1))
    if 22.5 <= a < 67.5:
        return ((1, -1), (-1, 1))
    if 67.5 <= a < 112.5:
        return ((1, 0), (-1, 0))
    if 112.5 <= a < 157.5:
        return ((-1, -1), (1, 1))
    return None


def canny(img, high, low, weak, strong, inverse):
    h, w, c = img.shape
    t = img.astype(np.float32) / F(255)
    if c >= 3:
        gray = (F(0.2989) * t[:, :, 0] + F(0.587) * t[:, :, 1]) + F(0.114) * t[:, :, 2]
    else:
        gray = t[:, :, 0].copy()
    gray = correlate(gray, gaussian(), 2)
    ix = correlate(gray, SOBEL_X, 1)
    iy = correlate(gray, SOBEL_Y, 1)
    g = np.sqrt(ix * ix + iy * iy)
    m = g.max()
    if np.isfinite(m) and m != 0:
        g = g * (F(1) / m)
    d = np.arctan2(iy, ix).astype(np.float32)

    n = np.zeros((h, w), dtype=np.float32)
    uncertain = np.zeros((h, w), dtype=bool)
    alt = {}
    if h > 2 and w > 2:
        for y in range(1, h - 1):
            for x in range(1, w - 1):
                a = F(d[y, x] * F(180)) / F(3.1415927)
                if a < 0:
                    a = a + F(180)

                def suppress(pair):
                    if pair is None:
                        q = r = F(1)
                    else:
                        (qx, qy), (rx, ry) = pair
                        q, r = g[y + qy, x + qx], g[y + ry, x + rx]
                    v = g[y, x]
                    return v if (v >= q and v >= r) else F(0)

                n[y, x] = suppress(sector_pair(a))
                exact = math.degrees(math.atan2(float(iy[y, x]), float(ix[y, x])))
                if exact < 0:
                    exact += 180
                for b in (22.5, 67.5, 112.5, 157.5):
                    if abs(exact - b) < 1e-3:
                        other = suppress(sector_pair(b - 1e-2)), suppress(sector_pair(b + 1e-2))
                        if other[0] != other[1]:
                            uncertain[y, x] = True
                            alt[(x, y)] = max(other)

    certain_max = n[~uncertain].max() if (~uncertain).any() else F(-np.inf)
    for v in alt.values():
        if v > certain_max:
            sys.exit("the maximum itself is uncertain: choose another seed")
    ht = n.max() * F(high)
    lt = F(low) * ht
    strong_m = n >= ht
    weak_m = (~strong_m) & (n >= lt) & (n <= ht)
    n[strong_m] = F(strong)
    n[weak_m] = F(weak)

    ys, xs = np.mgrid[0:h, 0:w]
    ring = (xs < 3) | (xs > w - 3) | (ys < 3) | (ys > h - 3)
    n[ring] = 0
    uncertain[ring] = False

    if h > 2 and w > 2:
        for y in range(1, h - 1):
            for x in range(1, w - 1):
                if n[y, x] != F(weak) and not uncertain[y, x]:
                    continue
                nb = [(x + 1, y - 1), (x + 1, y), (x, y - 1), (x, y + 1), (x - 1, y - 1), (x - 1, y)]
                linked_sure = any(n[j, i] == F(strong) and not uncertain[j, i] for i, j in nb)
                linked_maybe = any(uncertain[j, i] for i, j in nb)
                if uncertain[y, x]:
                    if n[y, x] == F(weak):
                        n[y, x] = F(strong) if linked_sure else F(0)
                    continue
                if linked_sure:
                    n[y, x] = F(strong)
                else:
                    n[y, x] = F(0)
                    if linked_maybe:
                        uncertain[y, x] = True

    planes = c - 1 if c in (2, 4) else c
    out = img.copy()
    v = (F(1) - n) if inverse else n
    byte = np.where(v <= 0, 0, np.where(v >= 1, 255, (v * F(255) + F(0.5)).astype(np.int64)))
    for k in range(planes):
        out[:, :, k] = byte.astype(np.uint8)
    return out, uncertain


def noise(rng, h, w, c):
    return rng.integers(0, 256, size=(h, w, c), dtype=np.uint8)


def rectangles(rng, h, w, c):
    img = np.zeros((h, w, c), dtype=np.uint8)
    for _ in range(6):
        x0, y0 = rng.integers(0, w - 4), rng.integers(0, h - 4)
        x1, y1 = rng.integers(x0 + 2, w), rng.integers(y0 + 2, h)
        img[y0:y1, x0:x1, :] = rng.integers(0, 256, size=c, dtype=np.uint8)
    return img


def smooth(rng, h, w, c):
    base = rng.integers(0, 256, size=(h // 4 + 2, w // 4 + 2, c)).astype(np.float64)
    big = np.kron(base, np.ones((4, 4, 1)))[:h, :w, :]
    for _ in range(2):
        big = (big + np.roll(big, 1, 0) + np.roll(big, 1, 1) + np.roll(big, -1, 0) + np.roll(big, -1, 1)) / 5
    return np.clip(big, 0, 255).astype(np.uint8)


def black(rng, h, w, c):
    return np.zeros((h, w, c), dtype=np.uint8)


def grey(rng, h, w, c):
    return np.full((h, w, c), 128, dtype=np.uint8)


def step(rng, h, w, c):
    img = np.zeros((h, w, c), dtype=np.uint8)
    img[:, w // 2:, :] = 255
    return img


CASES = [
    ("black", black, 0, 12, 10, 3, 0.08, 0.08, 0.8, 1.0, False),
    ("grey", grey, 0, 16, 16, 3, 0.08, 0.08, 0.8, 1.0, False),
    ("step", step, 0, 16, 16, 3, 0.08, 0.08, 0.8, 1.0, False),
    ("tiny", noise, 7, 2, 2, 3, 0.08, 0.08, 0.8, 1.0, False),
    # name, generator, seed, W, H, C, high, low, weak, strong, inverse
    ("noise_rgb", noise, 1, 64, 48, 3, 0.08, 0.08, 0.8, 1.0, False),
    ("rectangles_gray", rectangles, 2, 40, 40, 1, 0.08, 0.08, 0.8, 1.0, False),
    ("noise_rgba_inverse", noise, 3, 33, 29, 4, 0.08, 0.08, 0.8, 1.0, True),
    ("smooth_rgb_hysteresis", smooth, 4, 50, 46, 3, 0.3, 0.4, 0.5, 1.0, False),
    ("smooth_two_channel", smooth, 5, 37, 41, 2, 0.25, 0.5, 0.6, 0.9, False),
    ("rectangles_rgb_inverse", rectangles, 6, 45, 38, 3, 0.2, 0.3, 0.4, 1.0, True),
]


def main():
    k = gaussian()
    for name, gen, seed, w, h, c, high, low, weak, strong, inverse in CASES:
        img = gen(np.random.default_rng(seed), h, w, c)
        out, unc = canny(img, high, low, weak, strong, inverse)
        print("case %s %d %d %d %r %r %r %r %d" % (name, w, h, c, high, low, weak, strong, int(inverse)))
        print(" ".join(["kernel"] + bit_words(k.reshape(-1).view(np.uint32))))
        print("input " + img.tobytes().hex())
        print("output " + out.tobytes().hex())
        ys, xs = np.nonzero(unc)
        print(" ".join(["uncertain", str(len(xs))] + ["%d %d" % (x, y) for x, y in zip(xs, ys)]))


if __name__ == "__main__":
    main()
