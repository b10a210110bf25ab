"""Runs pemrik-host on voice-activity models written by the fixture tool and
checks its reports, its exit status and the files it writes; the segments
must equal those of the numpy references in vad_reference.py over the same
samples.

usage: test_vad_cli.py <pemrik-host> <vad-fixture>
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

HOST, FIXTURE = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def run(program, *args):
    done = subprocess.run([program, *args], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def fixture(*args):
    rc, _, err = run(FIXTURE, *args)
    if rc != 0:
        raise SystemExit(f"vad-fixture {args}: {err}")


def wav_mono_f32(path):
    """The samples of a float WAV file, averaged over its channels."""
    blob = open(path, "rb").read()
    pos, channels, data = 12, 1, None
    while pos + 8 <= len(blob):
        tag, size = blob[pos:pos + 4], struct.unpack_from("<I", blob, pos + 4)[0]
        body = blob[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt, channels = struct.unpack_from("<HH", body, 0)
            assert fmt in (3, 0xFFFE), fmt
        elif tag == b"data":
            data = np.frombuffer(body, dtype="<f4")
        pos += 8 + size + (size & 1)
    return data.reshape(-1, channels).mean(axis=1).astype(np.float32), channels


def reference(*args):
    done = subprocess.run([sys.executable, os.path.join(HERE, "vad_reference.py"), *args],
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return [tuple(int(x) for x in line.split()) for line in done.stdout.splitlines()]


def write_wav_f32(path, samples):
    """A mono 16 kHz float WAV of `samples`."""
    data = samples.astype("<f4").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, 1, 16000, 64000, 4, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def segments_of(path):
    return [(s["start_sample"], s["end_sample"]) for s in json.load(open(path))]


with tempfile.TemporaryDirectory() as scratch:
    j = lambda *p: os.path.join(scratch, *p)

    # The families of the default registry.
    rc, out, err = run(HOST, "--list-loaders", "--json")
    check("list-loaders exit", rc == 0, err)
    loaders = json.loads(out)["loaders"]
    for family in ("silero_vad", "marblenet_vad", "doz2"):
        check("list-loaders " + family, family in loaders, out)
    check("silero modes", loaders.get("silero_vad", {}).get("tasks", {}).get("vad") == ["offline", "streaming"], out)
    check("marblenet modes", loaders.get("marblenet_vad", {}).get("tasks", {}).get("vad") == ["offline"], out)

    # Silero: the energy model on silence, a noise burst and silence.
    fixture("silero", j("silero"), "energy")
    fixture("burst-wav", j("x.wav"), "16000", "1", "1.0", "1.5", "1.0")
    rc, out, err = run(HOST, "--task", "vad", "--model", j("silero"), "--audio", j("x.wav"),
                       "--segments-out", j("s.json"), "--vad-chunks-out", j("c.json"))
    check("silero exit", rc == 0, err)
    for line in ("family=silero_vad", "task=vad", "mode=offline"):
        check("silero prints " + line, line in out.splitlines(), out)
    mono, _ = wav_mono_f32(j("x.wav"))
    mono.tofile(j("x.f32"))
    expected = reference("silero-segments", os.path.join(j("silero"), "silero_vad_16k.safetensors"), j("x.f32"))
    got = segments_of(j("s.json")) if os.path.exists(j("s.json")) else None
    check("silero segments", got == expected, f"{got} vs {expected}")
    check("silero one segment", len(expected) == 1, expected)
    chunks = json.load(open(j("c.json"))) if os.path.exists(j("c.json")) else []
    check("vad chunks", len(chunks) >= 1 and chunks[0]["index"] == 0 and chunks[-1]["end_sample"] <= len(mono), chunks)

    # The seeded Silero model: the probabilities of the numpy network decide.
    fixture("silero", j("seeded"), "seeded")
    fixture("signal-wav", j("sig.wav"), "16000", "3")
    rc, out, err = run(HOST, "--task", "vad", "--model", j("seeded"), "--audio", j("sig.wav"),
                       "--segments-out", j("s2.json"), "--request-option", "threshold=0.55")
    check("seeded exit", rc == 0, err)
    sig, _ = wav_mono_f32(j("sig.wav"))
    sig.tofile(j("sig.f32"))
    expected = reference("silero-segments", os.path.join(j("seeded"), "silero_vad_16k.safetensors"), j("sig.f32"),
                         "threshold=0.55")
    got = segments_of(j("s2.json")) if os.path.exists(j("s2.json")) else []
    check("seeded segments", got == expected, f"{got} vs {expected}")

    # MarbleNet, found without --family.
    fixture("marblenet", j("marblenet"))
    marble = [os.path.join(j("marblenet"), "marblenet_vad.safetensors"),
              os.path.join(j("marblenet"), "marblenet_vad_config.json")]
    # At 0.8 every frame's probability of this fixture lies more than 1e-3
    # away from the threshold, so float and double rounding cannot split
    # the C++ and numpy decisions.
    rc, out, err = run(HOST, "--task", "vad", "--model", j("marblenet"), "--audio", j("sig.wav"),
                       "--segments-out", j("m.json"), "--request-option", "threshold=0.8")
    check("marblenet exit", rc == 0, err)
    check("marblenet family", "family=marblenet_vad" in out.splitlines(), out)
    expected = reference("marblenet-segments", *marble, j("sig.f32"), "16000", str(len(sig)), "0.8")
    got = segments_of(j("m.json")) if os.path.exists(j("m.json")) else []
    check("marblenet segments", got == expected and len(expected) >= 1, f"{got} vs {expected}")

    # 48 kHz stereo: Silero refuses it, MarbleNet resamples it.
    fixture("burst-wav", j("x48.wav"), "48000", "2", "0.5", "1.0", "0.5")
    rc, out, err = run(HOST, "--task", "vad", "--model", j("silero"), "--audio", j("x48.wav"))
    check("silero 48k exit", rc == 1, err)
    check("silero 48k message",
          err == "pemrik-host failed: Silero VAD 16k model only supports sample_rate=16000\n", err)
    rc, out, err = run(HOST, "--task", "vad", "--model", j("marblenet"), "--audio", j("x48.wav"),
                       "--segments-out", j("m48.json"))
    check("marblenet 48k exit", rc == 0, err)
    if rc == 0 and os.path.exists(j("m48.json")):
        check("marblenet 48k inside the input", all(0 <= a < b <= 96000 for a, b in segments_of(j("m48.json"))),
              open(j("m48.json")).read())

    # Silero streaming from standard input: numpy-made s16le PCM of the
    # burst (whole 512-sample chunks, which Silero's stream takes) gives the
    # events and final segments of the numpy stream over the decoded
    # samples; the offline run of the same samples gives the numpy offline
    # segments, which for this burst are the streamed ones.
    burst, _ = wav_mono_f32(j("x.wav"))
    pcm = np.round(np.clip(burst[:len(burst) // 512 * 512], -1, 1) * 32767).astype("<i2")
    decoded = (pcm.astype(np.float32) / np.float32(32768)).astype(np.float32)
    decoded.tofile(j("live.f32"))
    done = subprocess.run([HOST, "--task", "vad", "--mode", "streaming", "--model", j("silero"), "--audio", "-",
                           "--input-format", "s16le", "--input-rate", "16000", "--segments-out", j("live.json")],
                          input=pcm.tobytes(), capture_output=True, timeout=120)
    out = done.stdout.decode()
    check("live exit", done.returncode == 0, done.stderr.decode())
    check("live format line", out.startswith("audio_input=stdin format=s16le rate=16000 channels=1\n"), out)
    ref = subprocess.run([sys.executable, os.path.join(HERE, "vad_reference.py"), "silero-stream",
                          os.path.join(j("silero"), "silero_vad_16k.safetensors"), j("live.f32")],
                         capture_output=True, text=True, timeout=300).stdout.split("\n")
    ref_events = [line.split() for line in ref if line.startswith(("start", "end"))]
    ref_segments = [tuple(int(x) for x in line.split()[1:]) for line in ref if line.startswith("segment")]
    offline_ref = [tuple(int(x) for x in line.split()[1:]) for line in ref if line.startswith("offline")]
    events = [line.split() for line in out.splitlines() if line.startswith("event=")]
    names = {"start": "event=speech_start", "end": "event=speech_end"}
    check("live events", len(events) == len(ref_events) and len(ref_events) >= 2 and all(
        e[0] == names[r[0]] and e[1] == "sample=" + r[1] and abs(float(e[2][12:]) - float(r[2])) < 1e-5
        for e, r in zip(events, ref_events)), f"{events} vs {ref_events}")
    live_segments = segments_of(j("live.json")) if os.path.exists(j("live.json")) else None
    check("live segments", live_segments == ref_segments and len(ref_segments) == 1,
          f"{live_segments} vs {ref_segments}")
    write_wav_f32(j("live.wav"), decoded)  # the same samples as a float WAV
    rc, out, err = run(HOST, "--task", "vad", "--model", j("silero"), "--audio", j("live.wav"),
                       "--segments-out", j("offline.json"))
    check("offline of the live samples", rc == 0 and segments_of(j("offline.json")) == offline_ref == ref_segments,
          f"{err} {offline_ref} {ref_segments}")

    # No speech: the report has no segment line and no file is written, and
    # standard error says so, for a file, live PCM and each batch item.
    write_wav_f32(j("quiet.wav"), np.zeros(16000, dtype=np.float32))
    rc, out, err = run(HOST, "--task", "vad", "--model", j("silero"), "--audio", j("quiet.wav"),
                       "--segments-out", j("quiet.json"))
    check("no speech exit", rc == 0, err)
    check("no speech report", out.splitlines() == ["family=silero_vad", "task=vad", "mode=offline"], out)
    check("no speech said", err == f"pemrik-host: no speech found in {j('quiet.wav')}\n", err)
    check("no speech no file", not os.path.exists(j("quiet.json")))
    done = subprocess.run([HOST, "--task", "vad", "--mode", "streaming", "--model", j("silero"), "--audio", "-"],
                          input=bytes(2 * 16000), capture_output=True, timeout=120)
    check("no live speech said", done.stderr.decode() == "pemrik-host: no speech found in standard input\n",
          done.stderr.decode())
    os.mkdir(j("clips"))
    os.link(j("quiet.wav"), j("clips", "quiet.wav"))
    os.link(j("x.wav"), j("clips", "burst.wav"))
    rc, out, err = run(HOST, "--task", "vad", "--model", j("silero"), "--batch-audio-dir", j("clips"))
    check("batch no speech", rc == 0 and err == "pemrik-host: no speech found in batch item quiet\n", err)

    # Refusals name the path and the reason, and a mistyped option the one meant.
    rc, out, err = run(HOST, "--task", "vad", "--model", j("absent"), "--audio", j("x.wav"))
    check("missing model", rc == 1 and err == f"pemrik-host failed: model path does not exist: {j('absent')} "
          "(No such file or directory)\n", err)
    rc, out, err = run(HOST, "--task", "vad", "--model", j("silero"), "--audio", j("x.wav"), "--segmnets-out", "s")
    check("typo", rc == 2 and err == "pemrik-host: unknown option '--segmnets-out' "
          "(did you mean '--segments-out'?)\n", err)

    # The usage ends with what this build serves, from its own registry.
    rc, out, err = run(HOST, "--help")
    scope = out.split("\n  This build of pemrik-host serves:\n", 1)[-1].splitlines()
    check("help scope", rc == 0 and scope[:3] == ["    vad    (marblenet_vad: offline, silero_vad: offline|streaming)",
                                                  "    gen    (doz2: offline)", "    --backend cpu, best"], out)
    check("help not served", "    tasks asr, diar, sep, tts, clon, vc, s2s, align, vdes, spk, svc, midi" in scope, out)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all voice-activity command-line checks passed")
