"""Runs pemrik-host --task gen on the tiny song set written by the fixture
tool (the tiny language and flow model as "doz2-3b-q8_0.gguf", the
full-size autoencoder as "doz2-vae-f16.gguf", the four sidecars) and checks
its reports, the WAV and the two artifacts against the numpy chain of
doz2_song_ref.py: the score and the codes token for token, the samples
within 1e-3 beyond the 16-bit rounding. A second run that stops after the
score writes the score alone; the model's help lists its options in order.
Given the full-size autoencoder the fixture tool wrote already (`vae PATH
full mixed f16`, the same bytes the song set holds), the set takes a link to
it in place of a second copy of its 265 MB.

usage: test_song_cli.py <pemrik-host> <song-fixture> <qwen2 merges> <oobleck_ref.py directory> [<doz2-vae-f16.gguf>]
"""
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

HOST, FIXTURE, MERGES, OOBLECK_REF = sys.argv[1:5]
FULL_VAE = sys.argv[5] if len(sys.argv) > 5 else None
HERE = os.path.dirname(os.path.abspath(__file__))
STYLE, LYRICS, SEED = "bright synth pop", "la la la, we sing", 7
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def run(*args, timeout=300):
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


with tempfile.TemporaryDirectory() as tmp:
    model = os.path.join(tmp, "song")
    rc, _, err = run(FIXTURE, "song", model, MERGES, *(["stub-vae"] if FULL_VAE else []))
    if rc != 0:
        sys.exit(f"song-fixture: {err}")
    if FULL_VAE:
        os.remove(os.path.join(model, "doz2-vae-f16.gguf"))
        os.symlink(os.path.abspath(FULL_VAE), os.path.join(model, "doz2-vae-f16.gguf"))

    out = os.path.join(tmp, "out")
    wav_path = os.path.join(tmp, "song.wav")
    rc, stdout, err = run(
        HOST, "--task", "gen", "--model", model, "--style-tag", f"style={STYLE}", "--lyrics", LYRICS,
        "--request-option", f"seed={SEED}", "--request-option", "abc_max_tokens=16",
        "--request-option", "semantic_min_tokens=8", "--request-option", "semantic_max_tokens=8",
        "--request-option", "export_semantic=true", "--out", wav_path, "--out-dir", out)
    if rc != 0:
        sys.exit(f"pemrik-host gen failed ({rc}): {err}")
    lines = stdout.splitlines()
    for want in ("family=doz2", "task=gen", "mode=offline", "artifacts=2"):
        check("report", want in lines, f"{want!r} not in {lines}")

    with wave.open(wav_path) as w:
        check("rate", w.getframerate() == 48000, w.getframerate())
        check("channels", w.getnchannels() == 2, w.getnchannels())
        check("frames", w.getnframes() == 1920 * 8 - 64, w.getnframes())
        check("pcm16", w.getsampwidth() == 2, w.getsampwidth())
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)

    request = {"model": model, "style": STYLE, "lyrics": LYRICS, "seed": SEED, "abc_max_tokens": 16,
               "semantic_tokens": 8, "out": os.path.join(tmp, "ref.f32"), "oobleck_ref": OOBLECK_REF}
    with open(os.path.join(tmp, "request.json"), "w") as f:
        json.dump(request, f)
    rc, ref_out, err = run(sys.executable, os.path.join(HERE, "doz2_song_ref.py"), os.path.join(tmp, "request.json"))
    if rc != 0:
        sys.exit(f"doz2_song_ref.py failed: {err}")
    ref = {line.split(" ", 1)[0]: line.split(" ", 1)[1] if " " in line else "" for line in ref_out.splitlines()}
    codes = [int(c) for c in ref["codes"].split()]
    check("reference codes", len(codes) == 8, codes)

    semantic = open(os.path.join(out, "semantic.json"), "rb").read()
    expected = ("[" + ",".join(str(c) for c in codes) + "]").encode()
    check("semantic artifact", semantic == expected, f"{semantic!r} != {expected!r}")
    score = open(os.path.join(out, "score.abc"), "rb").read()
    check("score artifact", score == json.loads(ref["abc_text"]).encode(), f"{score!r} vs {ref['abc_text']}")

    audio = np.fromfile(request["out"], dtype="<f4").astype(np.float64)
    check("reference frames", int(ref["frames"]) == 1920 * 8 - 64, ref["frames"])
    if audio.size == samples.size:
        # The writer scales by 32767 and rounds: half a step of rounding on
        # top of the tolerance.
        diff = np.abs(samples / 32767.0 - np.clip(audio, -1.0, 1.0)).max()
        check("samples", diff <= 1e-3 + 0.5 / 32767.0, f"max difference {diff}")
        check("audible", np.abs(audio).max() > 1e-3, "the reference song is silent")
    else:
        check("sample count", False, f"{samples.size} != {audio.size}")

    # Stopping after the score: one artifact, no audio.
    out2 = os.path.join(tmp, "out2")
    rc, stdout, err = run(HOST, "--task", "gen", "--model", model, "--style-tag", f"style={STYLE}", "--lyrics",
                          LYRICS, "--request-option", f"seed={SEED}", "--request-option", "abc_max_tokens=16",
                          "--request-option", "stop_after=abc", "--out-dir", out2)
    check("abc road", rc == 0, err)
    check("abc road artifacts", "artifacts=1" in stdout.splitlines() and "audio_out" not in stdout, stdout)
    check("abc road files", sorted(os.listdir(out2)) == ["score.abc"], os.listdir(out2) if os.path.isdir(out2) else "")
    check("abc road score", open(os.path.join(out2, "score.abc"), "rb").read() == score, "the score differs")

    # Every semantic length makes its song: lengths on both sides of the
    # flow model's chunk (62 codes for the set's positional table of 64
    # rows) and several chunks; the WAV holds 1920 frames per code, less
    # the decoder's 64-frame trim, and is written at all.
    for n in (8, 9, 31, 32, 33, 64, 200):
        sweep_out = os.path.join(tmp, f"sweep{n}")
        sweep_wav = os.path.join(tmp, f"sweep{n}.wav")
        rc, stdout, err = run(
            HOST, "--task", "gen", "--model", model, "--style-tag", f"style={STYLE}", "--lyrics", LYRICS,
            "--request-option", f"seed={SEED}", "--request-option", "abc_max_tokens=16",
            "--request-option", f"semantic_min_tokens={n}", "--request-option", f"semantic_max_tokens={n}",
            "--request-option", "export_semantic=true", "--out", sweep_wav, "--out-dir", sweep_out)
        check(f"sweep {n}", rc == 0, err)
        if rc != 0:
            continue
        codes = json.load(open(os.path.join(sweep_out, "semantic.json")))
        check(f"sweep {n} codes", len(codes) == n, len(codes))
        with wave.open(sweep_wav) as w:
            check(f"sweep {n} frames", w.getnframes() == 1920 * len(codes) - 64, (w.getnframes(), len(codes)))

    # The model's help lists the style first among the request options and
    # the language-model adapter first among the session options.
    rc, stdout, err = run(HOST, "--help", "--model", model)
    check("help", rc == 0, err)
    lines = stdout.splitlines()
    for title, first in (("Model request options:", "    style <string>  Music style prompt."),
                         ("Model session options:", "    doz2.ar_lora <path>  Unfused AR LoRA safetensors file; "
                                                    "relative paths use the model root.")):
        at = lines.index("  " + title) if "  " + title in lines else -1
        check("help " + title, at >= 0 and lines[at + 1] == first, lines[at + 1] if at >= 0 else stdout)

if failures:
    sys.exit("\n".join(failures))
print("song generation equals the numpy chain")
