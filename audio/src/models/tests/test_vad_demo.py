"""Runs scripts/vad-demo on the programs of this build and checks that it
prints one speech segment covering the noise burst (samples 16000 to 40000)
to within one 512-sample chunk and the 480-sample padding on each side.

usage: test_vad_demo.py <script> <build dir>
"""
import os
import re
import subprocess
import sys

script, build = sys.argv[1], sys.argv[2]
env = dict(os.environ, BUILD_DIR=build, VAD_DEMO_SKIP_BUILD="1")
done = subprocess.run([script], capture_output=True, text=True, timeout=120, env=env)
if done.returncode != 0:
    sys.exit(f"vad-demo failed ({done.returncode}): {done.stderr}")
segments = [tuple(int(x) for x in m) for m in re.findall(r"samples (\d+)-(\d+)", done.stdout.split("\n", 1)[1])]
if len(segments) != 1:
    sys.exit(f"expected one segment, got {segments}: {done.stdout}")
start, end = segments[0]
slack = 512 + 480
if not (16000 - slack <= start <= 16000 and 40000 <= end <= 40000 + slack):
    sys.exit(f"segment {start}-{end} does not cover the burst 16000-40000 within {slack} samples")
print(f"vad-demo found the burst at {start}-{end}")
