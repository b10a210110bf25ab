"""XXH64, the published 64-bit xxHash, transcribed with the Python standard
library, against the hashes xxh64_lengths prints: every length from 0 to
100 of one message (the short form, the four-lane stripes of 32 bytes, and
the 8-, 4- and 1-byte tails after them), seed 0 and seed 1.

Usage: xxh64_ref.py <path of xxh64_lengths>
"""
import subprocess
import sys

M = (1 << 64) - 1
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                      0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M


def lane(acc, value):
    return (rotl((acc + value * P2) & M, 31) * P1) & M


def xxh64(data, seed=0):
    n, i = len(data), 0
    if n >= 32:
        v = [(seed + P1 + P2) & M, (seed + P2) & M, seed, (seed - P1) & M]
        while n - i >= 32:
            for k in range(4):
                v[k] = lane(v[k], int.from_bytes(data[i + 8 * k:i + 8 * k + 8], "little"))
            i += 32
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & M
        for x in v:
            h = ((h ^ lane(0, x)) * P1 + P4) & M
    else:
        h = (seed + P5) & M
    h = (h + n) & M
    while n - i >= 8:
        h ^= lane(0, int.from_bytes(data[i:i + 8], "little"))
        h = (rotl(h, 27) * P1 + P4) & M
        i += 8
    if n - i >= 4:
        h ^= (int.from_bytes(data[i:i + 4], "little") * P1) & M
        h = (rotl(h, 23) * P2 + P3) & M
        i += 4
    while i < n:
        h ^= (data[i] * P5) & M
        h = (rotl(h, 11) * P1) & M
        i += 1
    h ^= h >> 33
    h = (h * P2) & M
    h ^= h >> 29
    h = (h * P3) & M
    h ^= h >> 32
    return h


if __name__ == "__main__":
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout.splitlines()
    msg = bytes((i * 37 + 11) % 256 for i in range(100))
    want = ["%d %d %016x" % (n, seed, xxh64(msg[:n], seed)) for seed in (0, 1) for n in range(101)]
    if out != want:
        bad = next(k for k in range(min(len(out), len(want))) if out[k] != want[k]) if out else 0
        sys.exit("line %d: got %r, want %r" % (bad, out[bad] if bad < len(out) else None, want[bad]))
    print("%d hashes agree with the transcription" % len(want))
