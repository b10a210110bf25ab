"""Runs scripts/workflow-demo on the programs of this build and checks its
report: the batch of three clips in name order, one voice-activity result
per clip whose segment frames that clip's burst (within a 512-sample chunk
and the 480-sample padding), the mix, and a manifest holding the counts and
the mix's path; the manifest on disk names files that exist after the run
(the mix in the demo's output folder, the model the steps loaded).

usage: test_workflow_demo.py <script> <build dir>
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests"))
from demo_run import require_files, run_demo  # noqa: E402

script, build = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as cwd:
    lines, folder, _ = run_demo(script, build, "WORKFLOW_DEMO_SKIP_BUILD", cwd, out="flow")
    require_files("workflow-demo", folder, ["workflow.json", "out/mix.wav", "out/workflow_manifest.json",
                                            "clips/early.wav", "clips/middle.wav", "clips/late.wav"])
    on_disk = json.load(open(os.path.join(folder, "out", "workflow_manifest.json")))
    for key in ("mix", "mix.audio_path", "model"):
        if not os.path.exists(on_disk.get(key, "")):
            sys.exit(f"the manifest's {key} names {on_disk.get(key)!r}, which is not there after the run")
report = "\n".join(lines)
steps = [line for line in lines if line.startswith(("workflow_step=", "batch_items="))]
if steps != ["workflow_step=clips", "batch_items=3"] + ["workflow_step=vad"] * 4 + ["batch_items=3",
                                                                                    "workflow_step=mix"]:
    sys.exit(f"steps out of order: {report}")
segments = [json.loads(line.split("=", 1)[1]) for line in lines if line.startswith("speech_segments=")]
slack = 512 + 480
for found, burst in zip(segments, (8000, 24000, 16000)):  # early, late, middle
    if len(found) != 1 or not (burst - slack <= found[0]["start_sample"] <= burst
                               and burst + 16000 <= found[0]["end_sample"] <= burst + 16000 + slack):
        sys.exit(f"segment {found} does not frame the burst at {burst}: {report}")
if len(segments) != 3 or "audio_path=out/mix.wav" not in lines:
    sys.exit(f"expected three results and the mix: {report}")
manifest = json.loads(report.split("manifest:\n", 1)[1])
if manifest != {"clips.count": "3", "vad.count": "3", "mix": "out/mix.wav", "mix.audio_path": "out/mix.wav",
                "model": "silero"}:
    sys.exit(f"unexpected manifest: {manifest}")
print("workflow-demo ran its three steps")
