"""Runs scripts/stream-demo on the programs of this build and checks that it
prints the format line, a speech start and a speech end around the noise
burst (samples 16000 to 40000, within one 512-sample chunk and the
480-sample padding), then the report with the final segment those events
framed; the model and the WAV stay in its output folder.

usage: test_stream_demo.py <script> <build dir>
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests"))
from demo_run import require_files, run_demo  # noqa: E402

script, build = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as cwd:
    lines, folder, _ = run_demo(script, build, "STREAM_DEMO_SKIP_BUILD", cwd, out="stream")
    require_files("stream-demo", folder, ["burst.wav", "silero/silero_vad_16k.safetensors"])
report = "\n".join(lines)
if lines[1:2] != ["audio_input=stdin format=s16le rate=16000 channels=1"]:
    sys.exit(f"no format line: {report}")
events = [(m.group(1), int(m.group(2))) for m in (re.match(r"event=(\w+) sample=(\d+) probability=", line)
                                                 for line in lines) if m]
slack = 512 + 480
if len(events) != 2 or events[0][0] != "speech_start" or events[1][0] != "speech_end":
    sys.exit(f"expected a start and an end, got {events}: {report}")
start, end = events[0][1], events[1][1]
if not (16000 - slack <= start <= 16000 and 40000 <= end <= 40000 + slack):
    sys.exit(f"events {start}-{end} do not frame the burst 16000-40000 within {slack} samples")
segments = [line for line in lines if line.startswith("speech_segments=")]
if segments != [f'speech_segments=[{{"start_sample":{start},"end_sample":{end},"confidence":0.5}}]']:
    sys.exit(f"final segment differs from the events: {segments}")
if lines[-4:] != ["family=silero_vad", "task=vad", "mode=streaming", segments[0]]:
    sys.exit(f"report out of order: {report}")
print(f"stream-demo framed the burst at {start}-{end}")
