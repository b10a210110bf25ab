"""Runs scripts/enhance-demo on the fixture tool of this build and checks
what it prints: the 1 s stereo 44.1 kHz input, a 16 kHz mono output of the
same duration (16,000 samples), and, the checkpoint's mask being
identity-like, an output RMS within 5 % of the input's (which is about 0.22).

usage: test_enhance_demo.py <script> <build dir>
"""
import os
import re
import subprocess
import sys

script, build = sys.argv[1], sys.argv[2]
env = dict(os.environ, BUILD_DIR=build, ENHANCE_DEMO_SKIP_BUILD="1")
done = subprocess.run([script], capture_output=True, text=True, timeout=120, env=env)
if done.returncode != 0:
    sys.exit(f"enhance-demo failed ({done.returncode}): {done.stderr}")
lines = re.findall(r"^(input|output): (\d+) samples, (\d) channel\(s\) at (\d+) Hz, RMS ([0-9.]+)$",
                   done.stdout, re.M)
if [l[0] for l in lines] != ["input", "output"]:
    sys.exit(f"expected an input and an output line: {done.stdout}")
(_, n_in, ch_in, rate_in, rms_in), (_, n_out, ch_out, rate_out, rms_out) = lines
if (n_in, ch_in, rate_in) != ("44100", "2", "44100") or (n_out, ch_out, rate_out) != ("16000", "1", "16000"):
    sys.exit(f"unexpected formats: {done.stdout}")
rms_in, rms_out = float(rms_in), float(rms_out)
if not 0.15 < rms_in < 0.3 or abs(rms_out - rms_in) > 0.05 * rms_in:
    sys.exit(f"RMS {rms_in} in, {rms_out} out: the identity-like mask must keep the level")
print(done.stdout, end="")
