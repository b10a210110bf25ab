"""Runs scripts/stream-demo on the programs of this build and checks that it
prints the format line, a speech start and a speech end around the noise
burst (samples 16000 to 40000, within one 512-sample chunk and the
480-sample padding), then the report with the final segment those events
framed.

usage: test_stream_demo.py <script> <build dir>
"""
import os
import re
import subprocess
import sys

script, build = sys.argv[1], sys.argv[2]
env = dict(os.environ, BUILD_DIR=build, STREAM_DEMO_SKIP_BUILD="1")
done = subprocess.run([script], capture_output=True, text=True, timeout=120, env=env)
if done.returncode != 0:
    sys.exit(f"stream-demo failed ({done.returncode}): {done.stderr}")
lines = done.stdout.splitlines()
if lines[1:2] != ["audio_input=stdin format=s16le rate=16000 channels=1"]:
    sys.exit(f"no format line: {done.stdout}")
events = [(m.group(1), int(m.group(2))) for m in (re.match(r"event=(\w+) sample=(\d+) probability=", line)
                                                 for line in lines) if m]
slack = 512 + 480
if len(events) != 2 or events[0][0] != "speech_start" or events[1][0] != "speech_end":
    sys.exit(f"expected a start and an end, got {events}: {done.stdout}")
start, end = events[0][1], events[1][1]
if not (16000 - slack <= start <= 16000 and 40000 <= end <= 40000 + slack):
    sys.exit(f"events {start}-{end} do not frame the burst 16000-40000 within {slack} samples")
segments = [line for line in lines if line.startswith("speech_segments=")]
if segments != [f'speech_segments=[{{"start_sample":{start},"end_sample":{end},"confidence":0.5}}]']:
    sys.exit(f"final segment differs from the events: {segments}")
if lines[-4:] != ["family=silero_vad", "task=vad", "mode=streaming", segments[0]]:
    sys.exit(f"report out of order: {done.stdout}")
print(f"stream-demo framed the burst at {start}-{end}")
