"""Runs scripts/workflow-demo on the programs of this build and checks its
report: the batch of three clips in name order, one voice-activity result
per clip whose segment frames that clip's burst (within a 512-sample chunk
and the 480-sample padding), the mix, and a manifest holding the counts and
the mix's path.

usage: test_workflow_demo.py <script> <build dir>
"""
import json
import os
import re
import subprocess
import sys

script, build = sys.argv[1], sys.argv[2]
env = dict(os.environ, BUILD_DIR=build, WORKFLOW_DEMO_SKIP_BUILD="1")
done = subprocess.run([script], capture_output=True, text=True, timeout=120, env=env)
if done.returncode != 0:
    sys.exit(f"workflow-demo failed ({done.returncode}): {done.stderr}")
lines = done.stdout.splitlines()
steps = [line for line in lines if line.startswith(("workflow_step=", "batch_items="))]
if steps != ["workflow_step=clips", "batch_items=3"] + ["workflow_step=vad"] * 4 + ["batch_items=3",
                                                                                    "workflow_step=mix"]:
    sys.exit(f"steps out of order: {done.stdout}")
segments = [json.loads(line.split("=", 1)[1]) for line in lines if line.startswith("speech_segments=")]
slack = 512 + 480
for found, burst in zip(segments, (8000, 24000, 16000)):  # early, late, middle
    if len(found) != 1 or not (burst - slack <= found[0]["start_sample"] <= burst
                               and burst + 16000 <= found[0]["end_sample"] <= burst + 16000 + slack):
        sys.exit(f"segment {found} does not frame the burst at {burst}: {done.stdout}")
if len(segments) != 3 or "audio_path=out/mix.wav" not in lines:
    sys.exit(f"expected three results and the mix: {done.stdout}")
manifest = json.loads(done.stdout.split("manifest:\n", 1)[1])
if manifest != {"clips.count": "3", "vad.count": "3", "mix": "out/mix.wav", "mix.audio_path": "out/mix.wav",
                "model": "silero"}:
    sys.exit(f"unexpected manifest: {manifest}")
print("workflow-demo ran its three steps")
