#!/usr/bin/env python3
"""numpy reference of the extra latent channels of image latent preparation,
written from their formulas with a fake first stage: encode averages each
f x f pixel cell (float32 mean, channels kept), f = 8.

  mask: bytes / 255 rounded half away from zero; latent mask = the maximum
      of each f x f cell; inpainting models dilate it by a 3 x 3 max pool
      (stride 1, padding 1).
  masked image: (image - 0.5) * (1 - mask) + 0.5 in float32.
  inpaint (1, 5, 10): concat [latent mask, enc(masked)], uncond
      [latent mask, 0].
  Flux Fill (17): the pixel mask's f x f cells as f * f channels (channel
      dx + f * dy), concat [enc(masked), packed], uncond [0, packed].
  Flex.2 (19): masked = (1 - latent mask) * enc(init); concat [masked,
      latent mask, enc(control) or 0], uncond [0, latent mask, 0].
  instruct-pix2pix (2): the reference resized (nearest) to its encode size,
      encoded, then resized (nearest) to the starting latent's shape.
  Flux Control (18): concat enc(control), uncond 0.
  max_pool: random shapes, kernels, strides and paddings; windows skip
      positions outside the input, an empty window gives 0.

Host shapes list dimension 0 first; a host tensor [e0, ..., ek] is the
numpy array of shape (ek, ..., e0).

usage: latents_reference.py <seed>
Prints "case latents <version> <init> <mask> <control> <refs>" with byte
tensors "init", "mask", "control", "ref0" and results "concat", "uncond",
"denoise"; and "case pool <k0> <k1> <s0> <s1> <p0> <p1>" with "in", "out".
"""
import sys

import numpy as np

from interpolate_reference import resize_points, NEAREST  # the nearest rule
from tensor_reference import emit_tensor

F = 8
W, H, C = 32, 24, 3
LATENT_CHANNELS = 4


def encode(img):  # img numpy (1, C, H, W)
    n, c, h, w = img.shape
    cells = img.reshape(n, c, h // F, F, w // F, F).astype(np.float32)
    total = np.zeros((n, c, h // F, w // F), dtype=np.float32)
    for dy in range(F):
        for dx in range(F):
            total = (total + cells[:, :, :, dy, :, dx]).astype(np.float32)
    return (total / np.float32(F * F)).astype(np.float32)


def cell_max(mask):  # (1, 1, H, W)
    n, c, h, w = mask.shape
    return mask.reshape(n, c, h // F, F, w // F, F).max(axis=(3, 5))


def max_pool(a, k, s, p):
    """a numpy (..., H, W); k, s, p host order (x first)."""
    h, w = a.shape[-2], a.shape[-1]
    ow = (w + 2 * p[0] - k[0]) // s[0] + 1
    oh = (h + 2 * p[1] - k[1]) // s[1] + 1
    out = np.zeros(a.shape[:-2] + (oh, ow), dtype=np.float32)
    for oy in range(oh):
        for ox in range(ow):
            y0, x0 = oy * s[1] - p[1], ox * s[0] - p[0]
            ys = slice(max(y0, 0), min(y0 + k[1], h))
            xs = slice(max(x0, 0), min(x0 + k[0], w))
            win = a[..., ys, xs]
            if win.shape[-1] == 0 or win.shape[-2] == 0:
                continue
            out[..., oy, ox] = win.max(axis=(-2, -1))
    return out


def pack_mask(mask):  # (1, 1, H, W) -> (1, F*F, H/F, W/F)
    m = mask.reshape(H // F, F, W // F, F)  # cy, dy, cx, dx
    return m.transpose(1, 3, 0, 2).reshape(1, F * F, H // F, W // F)


def byte_image(rng, w, h, c):
    return rng.integers(0, 256, size=(1, c, h, w)).astype(np.float32)


def latents_case(rng, version, has_init, has_mask, has_control, n_refs):
    init_b = byte_image(rng, W, H, C)
    mask_b = byte_image(rng, W, H, 1)
    ctrl_b = byte_image(rng, W, H, C)
    ref_b = byte_image(rng, 40, 16, C)
    init = (init_b / np.float32(255)).astype(np.float32)
    mask = np.floor((mask_b / np.float32(255)).astype(np.float32) + np.float32(0.5)) if has_mask \
        else np.ones((1, 1, H, W), dtype=np.float32)
    ctrl = (ctrl_b / np.float32(255)).astype(np.float32)
    lm = cell_max(mask)
    start = encode(init) if has_init else np.zeros((1, LATENT_CHANNELS, H // F, W // F), np.float32)
    one = np.float32(1)
    if version in (1, 5, 10, 17):
        masked_img = ((init - np.float32(0.5)) * (one - mask) + np.float32(0.5)).astype(np.float32)
        masked = encode(masked_img) if has_init else np.zeros_like(start)
        if version == 17:
            packed = pack_mask(mask)
            concat = np.concatenate([masked, packed], axis=1)
            uncond = np.concatenate([np.zeros_like(masked), packed], axis=1)
        else:
            concat = np.concatenate([lm, masked], axis=1)
            uncond = np.concatenate([lm, np.zeros_like(masked)], axis=1)
    elif version == 19:
        masked = ((one - lm) * start).astype(np.float32)
        control = encode(ctrl) if has_control else np.zeros_like(masked)
        concat = np.concatenate([masked, lm, control], axis=1)
        zeros = np.zeros_like(masked)
        uncond = np.concatenate([zeros, lm, zeros], axis=1)
    elif version == 2:
        ref = (ref_b / np.float32(255)).astype(np.float32)
        # 40x16 under the 32x24 output's area: 48x16 (multiples of 16)
        resized = resize_points(ref, [48, 16, C, 1], NEAREST)
        lat = encode(resized)
        concat = resize_points(lat, list(reversed(start.shape)), NEAREST)
        uncond = np.zeros_like(concat)
    elif version == 18:
        concat = encode(ctrl) if has_control else np.zeros_like(start)
        uncond = np.zeros_like(concat)
    denoise = lm
    if version in (1, 5, 10, 17, 19):
        denoise = max_pool(lm, (3, 3), (1, 1), (1, 1))
    print("case latents %d %d %d %d %d" % (version, has_init, has_mask, has_control, n_refs))
    emit_tensor("init", init_b)
    emit_tensor("mask", mask_b)
    emit_tensor("control", ctrl_b)
    emit_tensor("ref0", ref_b)
    emit_tensor("concat", concat)
    emit_tensor("uncond", uncond)
    emit_tensor("denoise", denoise)


def main():
    rng = np.random.default_rng(int(sys.argv[1]))
    for args in [(1, 1, 1, 0, 0), (1, 0, 1, 0, 0), (10, 1, 1, 0, 0), (17, 1, 1, 0, 0), (17, 0, 0, 0, 0),
                 (19, 1, 1, 1, 0), (19, 1, 1, 0, 0), (2, 1, 0, 0, 1), (2, 0, 0, 0, 1), (18, 1, 0, 1, 0),
                 (18, 0, 0, 0, 0)]:
        latents_case(rng, *args)
    for _ in range(24):
        rank = int(rng.integers(2, 5))
        host = [int(rng.integers(1, 9)) for _ in range(rank)]
        k = [int(rng.integers(1, 4)) for _ in range(2)]
        s = [int(rng.integers(1, 3)) for _ in range(2)]
        p = [int(rng.integers(0, 2)) for _ in range(2)]
        if any((host[d] + 2 * p[d] - k[d]) // s[d] < 0 for d in range(2)):
            continue
        a = rng.uniform(-3.0, 3.0, size=tuple(reversed(host))).astype(np.float32)
        print("case pool %d %d %d %d %d %d" % (k[0], k[1], s[0], s[1], p[0], p[1]))
        emit_tensor("in", a)
        emit_tensor("out", max_pool(a, k, s, p))


if __name__ == "__main__":
    main()
