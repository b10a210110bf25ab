#!/usr/bin/env python3
"""Reads the built-in audio utilities' outputs back with Python's wave
module and compares each with the samples the model's own offline entry
gave for the same input (raw little-endian float32), quantised here as a
16-bit PCM writer must: clamped to [-1, 1], times 32767, rounded.

  utility_wav_check.py OUT.wav EXPECTED.f32 RATE FRAMES [...]
      for every group of four: one channel, two bytes a sample, RATE Hz,
      FRAMES frames, every sample within one step of the expected one and
      not all zero; prints "ok NAME" per file, exits 1 on the first fault
"""

import math
import struct
import sys
import wave


def quantise(v):
    v = max(-1.0, min(1.0, v)) * 32767.0
    return int(math.floor(v + 0.5))


def check(path, expected_path, rate, frames):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getcomptype() != "NONE":
            return "not 16-bit PCM mono: %d channels, %d bytes" % (w.getnchannels(), w.getsampwidth())
        if w.getframerate() != rate:
            return "rate %d, want %d" % (w.getframerate(), rate)
        if w.getnframes() != frames:
            return "%d frames, want %d" % (w.getnframes(), frames)
        data = w.readframes(frames)
    got = struct.unpack("<%dh" % frames, data)
    with open(expected_path, "rb") as f:
        raw = f.read()
    want = struct.unpack("<%df" % (len(raw) // 4), raw)
    if len(want) != frames:
        return "the offline entry gave %d samples, the file holds %d" % (len(want), frames)
    worst = max(abs(g - quantise(e)) for g, e in zip(got, want))
    if worst > 1:
        return "differs from the offline entry by %d steps" % worst
    if max(abs(g) for g in got) == 0:
        return "all zero"
    return None


def main(argv):
    args = argv[1:]
    for i in range(0, len(args), 4):
        path, expected, rate, frames = args[i], args[i + 1], int(args[i + 2]), int(args[i + 3])
        fault = check(path, expected, rate, frames)
        if fault:
            print("%s: %s" % (path, fault))
            return 1
        print("ok " + path.rsplit("/", 1)[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
