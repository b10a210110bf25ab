"""Runs scripts/song-demo on the programs of this build and checks that it
reports a 48 kHz stereo song of 1920 x 8 - 64 frames (eight semantic codes
decoded in one pass), the eight codes and a non-empty score; that the song,
the score and the codes it printed stay in its output folder beside the
set; and that its steps (seconds of work) are told on standard error.

usage: test_song_demo.py <script> <build dir>
"""
import json
import os
import sys
import tempfile
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests"))
from demo_run import require_files, run_demo  # noqa: E402

script, build = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as cwd:
    lines, folder, err = run_demo(script, build, "SONG_DEMO_SKIP_BUILD", cwd, out="song", timeout=240)
    want = f"song: {1920 * 8 - 64} frames at 48000 Hz, 2 channels (0.319 s)"
    if not lines or lines[0] != want:
        sys.exit(f"expected {want!r}, got: {lines}")
    codes = lines[1].split()[2:] if len(lines) > 1 and lines[1].startswith("semantic codes: ") else []
    if len(codes) != 8 or not all(c.isdigit() and int(c) < 32768 for c in codes):
        sys.exit(f"expected eight codes: {lines}")
    if len(lines) < 4 or lines[2] != "score:" or not "".join(lines[3:]).strip():
        sys.exit(f"expected a score: {lines}")
    require_files("song-demo", folder, ["song.wav", "score.abc", "semantic.json", "song/doz2-3b-q8_0.gguf"])
    with wave.open(os.path.join(folder, "song.wav")) as w:
        if w.getnframes() != 1920 * 8 - 64:
            sys.exit(f"song.wav holds {w.getnframes()} frames, not the song reported")
    if [str(c) for c in json.load(open(os.path.join(folder, "semantic.json")))] != codes:
        sys.exit("semantic.json is not the codes printed")
    score = open(os.path.join(folder, "score.abc"), encoding="utf-8", errors="replace").read()
    if score.strip() != "\n".join(lines[3:]).strip():
        sys.exit("score.abc is not the score printed")
    if "song-demo: writing the tiny song set" not in err or "song-demo: generating" not in err:
        sys.exit(f"the steps are not told on standard error: {err!r}")
print(lines[0])
