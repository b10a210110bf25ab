"""Runs scripts/song-demo on the programs of this build and checks that it
reports a 48 kHz stereo song of 1920 x 8 - 64 frames (eight semantic codes
decoded in one pass), the eight codes and a non-empty score.

usage: test_song_demo.py <script> <build dir>
"""
import os
import subprocess
import sys

script, build = sys.argv[1], sys.argv[2]
env = dict(os.environ, BUILD_DIR=build, SONG_DEMO_SKIP_BUILD="1")
done = subprocess.run([script], capture_output=True, text=True, timeout=240, env=env)
if done.returncode != 0:
    sys.exit(f"song-demo failed ({done.returncode}): {done.stderr}")
lines = done.stdout.splitlines()
want = f"song: {1920 * 8 - 64} frames at 48000 Hz, 2 channels (0.319 s)"
if not lines or lines[0] != want:
    sys.exit(f"expected {want!r}, got: {done.stdout}")
codes = lines[1].split()[2:] if len(lines) > 1 and lines[1].startswith("semantic codes: ") else []
if len(codes) != 8 or not all(c.isdigit() and int(c) < 32768 for c in codes):
    sys.exit(f"expected eight codes: {done.stdout}")
if len(lines) < 4 or lines[2] != "score:" or not "".join(lines[3:]).strip():
    sys.exit(f"expected a score: {done.stdout}")
print(lines[0])
