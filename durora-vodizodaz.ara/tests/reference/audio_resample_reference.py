#!/usr/bin/env python3
"""numpy reference of the driving-audio conversion, written from its
definition with the whole kernel (every one of the n taps, no span cut):

  downmix: the channels of a frame summed in float32 in order, times
      float32(1 / channels).
  resample: I, O = the rates over their gcd; base = min(I, O) * 0.99;
      width = ceil(6 I / base); n = I + 2 width; kernel[p][j] with
      t = clip(((j - width) / I - p / O) * base, -6, 6),
      window cos^2(pi t / 12), sinc sin(pi t) / (pi t) (1 at 0), times
      base / I, all float64; output L = ceil(count O / I); output
      b O + p = sum_j x[b I - width + j] kernel[p][j] over the zero-padded
      input, float64, stored as float32.

usage: audio_resample_reference.py <seed>
Prints "case resample <in_rate> <out_rate>" with tensors "in" and "out",
and "case downmix <channels>" with "in" (interleaved) and "out".
"""
import sys

import numpy as np

from tensor_reference import emit_tensor


def resample(x, in_rate, out_rate):
    g = np.gcd(in_rate, out_rate)
    I, O = in_rate // g, out_rate // g
    base = min(I, O) * 0.99
    width = int(np.ceil(6.0 * I / base))
    n = I + 2 * width
    j = np.arange(n, dtype=np.float64)
    p = np.arange(O, dtype=np.float64)[:, None]
    t = ((j[None, :] - width) / I - p / O) * base
    t = np.clip(t, -6.0, 6.0)
    tau = t * np.pi
    window = np.cos(tau / 6.0 * 0.5) ** 2
    with np.errstate(invalid="ignore", divide="ignore"):
        sinc = np.where(tau == 0.0, 1.0, np.sin(tau) / tau)
    kernel = window * sinc * (base / I)
    count = len(x)
    L = (count * O + I - 1) // I
    blocks = count // I + 1
    padded = np.zeros(width + blocks * I + n, dtype=np.float64)
    padded[width:width + count] = x.astype(np.float64)
    out = np.zeros(blocks * O, dtype=np.float64)
    for b in range(blocks):
        seg = padded[b * I:b * I + n]
        out[b * O:(b + 1) * O] = kernel @ seg
    return out[:L].astype(np.float32)


def downmix(x, channels):
    frames = x.reshape(-1, channels)
    acc = np.zeros(frames.shape[0], dtype=np.float32)
    for c in range(channels):
        acc = (acc + frames[:, c]).astype(np.float32)
    return (acc * np.float32(1.0 / channels)).astype(np.float32)


def main():
    rng = np.random.default_rng(int(sys.argv[1]))
    for in_rate, out_rate, count in [(44100, 16000, 4410), (8000, 16000, 100), (48000, 16000, 100),
                                     (22050, 16000, 3001), (16000, 44100, 400), (11025, 16000, 7)]:
        x = rng.uniform(-1.0, 1.0, size=count).astype(np.float32)
        print(f"case resample {in_rate} {out_rate}")
        emit_tensor("in", x)
        emit_tensor("out", resample(x, in_rate, out_rate))
    for channels in (2, 3, 6):
        x = rng.uniform(-1.0, 1.0, size=channels * 37).astype(np.float32)
        print(f"case downmix {channels}")
        emit_tensor("in", x)
        emit_tensor("out", downmix(x, channels))


if __name__ == "__main__":
    main()
