#!/usr/bin/env python3
"""numpy reference of the LTX audio-video image conditioning, written from
its rules with the video fake's first stage: an image of bytes / 255 (RGB)
encodes to one latent frame whose cell (x, y) of latent channel c is the
float32 mean of the f x f pixel cell of pixel channel c mod 3 (f = 8, four
latent channels, eight pixel frames per latent frame after the first).

First stage (a request of `frames` frames at `fps`, strength s):
  zero latent [Wl, Hl, Tl, 4], Tl = (frames - 1) // 8 + 1; mask of ones
  [Wl, Hl, Tl, 1]; the init image writes latent frame 0 with mask
  1 - min(s, 1) (1 for a negative s); the end image, with
  v = 1 - clamp(s, 0, 1), writes frame 0 of a one-frame request, else is
  appended as frame Tl with mask v (the keyframe). The audio latent
  [16, n, 8, 1], n = ceil(frames / fps * 25) in float32, is zero.
Refine (a latent of the upscaled size, packed or plain): a fresh mask of
  ones; the init image writes frame 0, the end image frame `base` (frame 0
  of a one-frame request), each with mask 0.
Packing: the video channels, then k = ceil(A / (Wl Hl T)) planes holding
  the A audio values in memory order and zeros after them; the mask's one
  channel repeated over the four video channels, then k planes of 1.0.

Host shapes list dimension 0 first; a host tensor [e0, ..., ek] is the
numpy array of shape (ek, ..., e0).

usage: ltxav_conditioning_reference.py <seed>
Prints "case first <frames> <fps> <strength> <init> <end>" with byte images
"init"/"end" (each [W, H, 3] as present) and results "latent", "mask"
(packed, five dimensions) and "frames" ([base, keyframe frames, n]); and
"case refine <frames> <fps> <base> <n> <init> <end>" with the images at the
upscaled size, the input "latent" and results "out_latent", "out_mask".
"""
import math
import sys

import numpy as np

from tensor_reference import emit_tensor

F = 8
TEMPORAL = 8
C = 4


def byte_image(rng, w, h):
    return rng.integers(0, 256, size=(h, w, 3)).astype(np.float32)  # (H, W, 3)


def encode(img):
    """(H, W, 3) bytes -> (C, 1, H/F, W/F) latent frame."""
    h, w = img.shape[0] // F, img.shape[1] // F
    px = (img / np.float32(255.0)).astype(np.float32)
    cells = px.reshape(h, F, w, F, 3).astype(np.float32)
    mean = (cells.sum(axis=(1, 3), dtype=np.float32) / np.float32(F * F)).astype(np.float32)  # (h, w, 3)
    out = np.zeros((C, 1, h, w), np.float32)
    for c in range(C):
        out[c, 0] = mean[:, :, c % 3]
    return out


def emit_image(label, img):
    # host [W, H, 3]: numpy (3, H, W)
    emit_tensor(label, np.transpose(img, (2, 0, 1)))


def audio_frames(frames, fps):
    return int(math.ceil(np.float32(np.float32(frames) / np.float32(fps)) * np.float32(25.0)))


def pack(video, audio):
    """video (C, T, H, W), audio values flat -> (1, C + k, T, H, W)."""
    _, t, h, w = video.shape
    plane = t * h * w
    k = -(-audio.size // plane)
    extra = np.zeros(k * plane, np.float32)
    extra[:audio.size] = audio.reshape(-1)
    return np.concatenate([video, extra.reshape(k, t, h, w)], axis=0)[None]


def pack_mask(mask, audio_size):
    """mask (1, T, H, W) -> (1, C + k, T, H, W)."""
    _, t, h, w = mask.shape
    k = -(-audio_size // (t * h * w))
    return np.concatenate([np.repeat(mask, C, axis=0), np.ones((k, t, h, w), np.float32)], axis=0)[None]


def first_case(rng, frames, fps, strength, has_init, has_end):
    w, h = 32, 32
    wl, hl, tl = w // F, h // F, (frames - 1) // TEMPORAL + 1
    latent = np.zeros((C, tl, hl, wl), np.float32)
    mask = np.ones((1, tl, hl, wl), np.float32)
    s = np.float32(strength)
    v = np.float32(1.0) - np.clip(s, np.float32(0.0), np.float32(1.0))
    init = byte_image(rng, w, h) if has_init else None
    end = byte_image(rng, w, h) if has_end else None
    base = keyframes = 0
    if init is not None:
        latent[:, 0:1] = encode(init)
        mask[:, 0] = np.float32(1.0) if s < 0 else np.float32(1.0) - min(s, np.float32(1.0))
    if end is not None:
        if frames == 1:
            latent[:, 0:1] = encode(end)
            mask[:, 0] = v
        else:
            base, keyframes = tl, 1
            latent = np.concatenate([latent, encode(end)], axis=1)
            mask = np.concatenate([mask, np.full((1, 1, hl, wl), v, np.float32)], axis=1)
    n = audio_frames(frames, fps)
    audio_size = 16 * n * 8
    print(f"case first {frames} {fps} {strength} {int(has_init)} {int(has_end)}")
    if init is not None:
        emit_image("init", init)
    if end is not None:
        emit_image("end", end)
    if init is not None or end is not None:
        emit_tensor("mask", pack_mask(mask, audio_size))
    emit_tensor("latent", pack(latent, np.zeros(audio_size, np.float32)))
    emit_tensor("frames", np.array([base, keyframes, n], np.float32))


def refine_case(rng, frames, fps, base, n, has_init, has_end):
    wl, hl = 8, 6
    t = base + 1 if frames != 1 else 1
    video = rng.uniform(-2.0, 2.0, size=(C, t, hl, wl)).astype(np.float32)
    if n > 0:
        audio = rng.uniform(-2.0, 2.0, size=(1, 8, n, 16)).astype(np.float32)
        latent = pack(video, audio)
        # the tail of the last plane holds leftovers that the repacking clears
        plane = t * hl * wl
        tail = latent[0, C:].reshape(-1)
        tail[audio.size:] = rng.uniform(-2.0, 2.0, size=tail.size - audio.size).astype(np.float32)
        latent[0, C:] = tail.reshape(latent[0, C:].shape)
        assert plane > 0
    else:
        latent = video[None]
    init = byte_image(rng, wl * F, hl * F) if has_init else None
    end = byte_image(rng, wl * F, hl * F) if has_end else None
    out = video.copy()
    mask = np.ones((1, t, hl, wl), np.float32)
    if init is not None:
        out[:, 0:1] = encode(init)
        mask[:, 0] = 0.0
    if end is not None:
        at = base if frames != 1 else 0
        out[:, at:at + 1] = encode(end)
        mask[:, at] = 0.0
    print(f"case refine {frames} {fps} {base} {n} {int(has_init)} {int(has_end)}")
    if init is not None:
        emit_image("init", init)
    if end is not None:
        emit_image("end", end)
    emit_tensor("latent", latent)
    if n > 0:
        emit_tensor("out_latent", pack(out, audio))
        emit_tensor("out_mask", pack_mask(mask, audio.size))
    else:
        emit_tensor("out_latent", out[None])
        emit_tensor("out_mask", mask[None])


def main():
    rng = np.random.default_rng(int(sys.argv[1]))
    # the strengths of the examples: 0.75 keeps a quarter of the noise,
    # above 1 none, a negative strength leaves the frame free
    for strength in (0.75, 1.5, -1.0):
        first_case(rng, 121, 24, strength, True, True)
    first_case(rng, 1, 24, 0.75, True, True)   # the end image wins frame 0
    first_case(rng, 17, 25, 0.5, False, True)  # end image only: a keyframe
    first_case(rng, 9, 24, 0.75, True, False)
    first_case(rng, 9, 24, 0.75, False, False)  # text to audio and video
    refine_case(rng, 121, 24, 16, 127, True, True)
    refine_case(rng, 121, 24, 16, 127, True, False)
    refine_case(rng, 17, 25, 2, 17, False, True)
    refine_case(rng, 1, 24, 0, 2, True, True)
    refine_case(rng, 9, 24, 1, 0, True, True)  # a plain latent, no audio


if __name__ == "__main__":
    main()
