"""Compares the digests printed by sha256_lengths with hashlib.sha256.

Usage: sha256_hashlib.py <path of sha256_lengths>
"""
import hashlib
import subprocess
import sys

out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
lines = out.splitlines()
msg = bytes((i * 37 + 11) % 256 for i in range(130))
if len(lines) != 131:
    sys.exit(f"expected 131 lines, got {len(lines)}")
for n, line in enumerate(lines):
    want = f"{n} {hashlib.sha256(msg[:n]).hexdigest()}"
    if line != want:
        sys.exit(f"length {n}: got {line!r}, want {want!r}")
print("131 lengths agree with hashlib")
