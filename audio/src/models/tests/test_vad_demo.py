"""Runs scripts/vad-demo on the programs of this build and checks that it
prints one speech segment covering the noise burst (samples 16000 to 40000)
to within one 512-sample chunk and the 480-sample padding on each side,
that it keeps the model, the WAV and the segments file it printed in its
output folder, and that runs without --out each make a new folder
(vad-demo-out, then vad-demo-out-2) instead of reusing one.

usage: test_vad_demo.py <script> <build dir>
"""
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from demo_run import require_files, run_demo  # noqa: E402

script, build = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as cwd:
    runs = [run_demo(script, build, "VAD_DEMO_SKIP_BUILD", cwd, default="vad-demo-out"),
            run_demo(script, build, "VAD_DEMO_SKIP_BUILD", cwd, default="vad-demo-out-2"),
            run_demo(script, build, "VAD_DEMO_SKIP_BUILD", cwd, out="given/nested")]
    for lines, folder, _ in runs:
        require_files("vad-demo", folder, ["burst.wav", "segments.json", "silero/silero_vad_16k.safetensors"])
        segments = [tuple(int(x) for x in m) for m in re.findall(r"samples (\d+)-(\d+)", "\n".join(lines[1:]))]
        if len(segments) != 1:
            sys.exit(f"expected one segment, got {segments}: {lines}")
        start, end = segments[0]
        slack = 512 + 480
        if not (16000 - slack <= start <= 16000 and 40000 <= end <= 40000 + slack):
            sys.exit(f"segment {start}-{end} does not cover the burst 16000-40000 within {slack} samples")
        kept = json.load(open(os.path.join(folder, "segments.json")))
        if [(s["start_sample"], s["end_sample"]) for s in kept] != segments:
            sys.exit(f"segments.json {kept} is not what the demo printed: {lines}")
    if sorted(os.listdir(cwd)) != ["given", "vad-demo-out", "vad-demo-out-2"]:
        sys.exit(f"the runs wrote elsewhere in the current folder: {sorted(os.listdir(cwd))}")
print(f"vad-demo found the burst at {start}-{end} and kept its outputs")
