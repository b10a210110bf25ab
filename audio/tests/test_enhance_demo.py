"""Runs scripts/enhance-demo on the fixture tool of this build and checks
what it prints: the 1 s stereo 44.1 kHz input, a 16 kHz mono output of the
same duration (16,000 samples), and, the checkpoint's mask being
identity-like, an output RMS within 5 % of the input's (which is about 0.22);
the checkpoint and both WAVs stay in its output folder, and the output file
holds the 16,000 samples printed.

usage: test_enhance_demo.py <script> <build dir>
"""
import os
import re
import sys
import tempfile
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo_run import require_files, run_demo  # noqa: E402

script, build = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as cwd:
    lines, folder, _ = run_demo(script, build, "ENHANCE_DEMO_SKIP_BUILD", cwd, out="enhance")
    require_files("enhance-demo", folder, ["noisy.wav", "clean.wav", "assets/gtcrn/gtcrn_streaming.safetensors"])
    with wave.open(os.path.join(folder, "clean.wav")) as w:
        kept = (w.getnframes(), w.getnchannels(), w.getframerate())
if kept != (16000, 1, 16000):
    sys.exit(f"clean.wav holds {kept}, not the output printed")
report = "\n".join(lines) + "\n"
lines = re.findall(r"^(input|output): (\d+) samples, (\d) channel\(s\) at (\d+) Hz, RMS ([0-9.]+)$",
                   report, re.M)
if [l[0] for l in lines] != ["input", "output"]:
    sys.exit(f"expected an input and an output line: {report}")
(_, n_in, ch_in, rate_in, rms_in), (_, n_out, ch_out, rate_out, rms_out) = lines
if (n_in, ch_in, rate_in) != ("44100", "2", "44100") or (n_out, ch_out, rate_out) != ("16000", "1", "16000"):
    sys.exit(f"unexpected formats: {report}")
rms_in, rms_out = float(rms_in), float(rms_out)
if not 0.15 < rms_in < 0.3 or abs(rms_out - rms_in) > 0.05 * rms_in:
    sys.exit(f"RMS {rms_in} in, {rms_out} out: the identity-like mask must keep the level")
print(report, end="")
