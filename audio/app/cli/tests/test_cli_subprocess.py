"""Runs pemrik-host and its scripted twin as subprocesses and checks what
each road prints, where, and the exit status.

usage: test_cli_subprocess.py <pemrik-host> <pemrik-host-scripted>
"""
import json
import os
import subprocess
import sys
import tempfile

HOST, SCRIPTED = sys.argv[1], sys.argv[2]
failures = []


def run(program, *args):
    done = subprocess.run([program, *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def expect(name, program, args, rc, stdout=None, stderr=None):
    got_rc, out, err = run(program, *args)
    check(name, got_rc == rc, f"exit {got_rc}, expected {rc}; stderr={err!r}")
    if stdout is not None:
        check(name, out == stdout, f"stdout {out!r}, expected {stdout!r}")
    if stderr is not None:
        check(name, err == stderr, f"stderr {err!r}, expected {stderr!r}")
    return out, err


with tempfile.TemporaryDirectory() as scratch:
    model = os.path.join(scratch, "echo")
    os.mkdir(model)
    open(os.path.join(model, "test_echo.model"), "w").close()
    loads = os.path.join(model, "loads.log")

    def load_count():
        return sum(1 for _ in open(loads)) if os.path.exists(loads) else 0

    # No arguments: the build summary, the hint and the failure, all on stderr.
    rc, out, err = run(HOST)
    lines = err.splitlines()
    check("no args", rc == 2 and out == "", f"rc={rc} out={out!r}")
    check("no args lines", len(lines) == 3, repr(err))
    if len(lines) == 3:
        summary = lines[0]
        check("summary", summary.startswith("pemrik dev (git ") and summary.endswith(") [backends: cpu]"), summary)
        check("hint", lines[1] == "Run pemrik-host --help for usage.", lines[1])
        check("failure", lines[2] == "pemrik-host: missing required --model argument; see --help", lines[2])

    # "-h" alone is the full usage, as --help is; the usage ends with what the
    # build serves and an example.
    usage, _ = expect("--help", HOST, ["--help"], 0, stderr="")
    expect("-h", HOST, ["-h"], 0, stdout=usage, stderr="")
    check("usage example", "  Example usage:\n    pemrik-host --task vad " in usage, usage)

    # --version wins over every other road and never warns about the
    # options it leaves unread.
    out, err = expect("version", HOST, ["--version", "--seed", "3", "--list-devices"], 0, stderr="")
    report = out.splitlines()
    check("version lines", len(report) == 4, repr(out))
    if len(report) == 4:
        check("version 1", report[0] == "pemrik dev", report[0])
        check("version 2", report[1].startswith("git: "), report[1])
        check("version 3", report[2].startswith("build: ") and ", gnu " in report[2]
              and report[2].endswith(", Linux x86_64"), report[2])
        check("version 4", report[3] == "backends: cpu", report[3])

    # Listings: devices win over loaders; options the road does not read only
    # warn. A later listing switch was never looked up, so it is reported as
    # ignored too.
    out, err = expect("devices first", HOST, ["--list-loaders", "--list-devices", "--seed", "3"], 0,
                      stderr="pemrik-host warning: ignored options: --list-loaders --seed\n")

    # An argument that is no option of the program at all is refused before
    # any road: one line naming it and the option meant, status 2, nothing
    # loaded, on every road, even alone. Values of value options are never
    # taken for options, whatever they look like.
    for name, args, stderr in [
        ("unknown alone", ["--tsk"], "pemrik-host: unknown option '--tsk' (did you mean '--task'?)\n"),
        ("unknown beside version", ["--version", "--bogus"],
         "pemrik-host: unknown option '--bogus'; pemrik-host --help lists the options\n"),
        ("unknown beside help", ["--help", "--lyrcs", "x"], "pemrik-host: unknown option '--lyrcs' (did you mean '--lyrics'?)\n"),
        ("unknown on the workflow road", ["--pipeline", "w.json", "--out-dri", "d"],
         "pemrik-host: unknown option '--out-dri' (did you mean '--out-dir'?)\n"),
        ("single dash", ["-x"], "pemrik-host: unknown option '-x'; pemrik-host --help lists the options\n"),
        ("first of two", ["--zeta", "--tsk"], "pemrik-host: unknown option '--zeta'; pemrik-host --help lists the options\n"),
    ]:
        expect(name, HOST, args, 2, stdout="", stderr=stderr)
    expect("option-like values", HOST, ["--help", "--text", "--bogus", "--pitch-shift", "-2", "--audio", "-"], 0,
           stderr="pemrik-host warning: ignored options: --text --pitch-shift --audio\n")
    check("devices first", "registered_loaders" not in out, out)
    expect("pipelines", HOST, ["--list-pipelines", "--list-devices"], 0, stdout="registered_pipelines=0\n",
           stderr="pemrik-host warning: ignored option: --list-devices\n")

    out, _ = expect("loaders json", SCRIPTED, ["--list-loaders", "--json"], 0, stderr="")
    doc = json.loads(out)
    check("loaders json schema", doc.get("schema_version") == 1, out)
    echo = doc.get("loaders", {}).get("test_echo")
    check("loaders json echo", echo == {"tasks": {"vad": ["offline", "streaming"], "asr": ["offline", "streaming"]},
                                        "instructions_policy": "none", "api_endpoints": echo and echo.get("api_endpoints")},
          repr(echo))
    out, _ = expect("loaders text", SCRIPTED, ["--list-loaders"], 0, stderr="")
    check("loaders text echo", out.splitlines()[-1] == "test_echo: vad (offline|streaming), asr (offline|streaming)", out)

    empty_config = os.path.join(scratch, "registry.json")
    with open(empty_config, "w") as f:
        f.write('{"families": ""}')
    out, _ = expect("empty registry json", HOST, ["--registry-config", empty_config, "--list-loaders", "--json"], 0)
    check("empty registry json", json.loads(out) == {"schema_version": 1, "loaders": {}}, out)
    expect("empty registry text", HOST, ["--registry-config", empty_config, "--list-loaders"], 0,
           stdout="registered_loaders=0\n")

    # Help roads.
    out, _ = expect("usage", HOST, ["--help"], 0, stderr="")
    check("usage", out.startswith("usage: pemrik-host --task <task>"), out[:80])
    out, _ = expect("task help", SCRIPTED, ["--help", "--task", "asr"], 0, stderr="")
    check("task help", out.startswith("task=asr\n") and out.endswith("    test_echo\n"), out)
    expect("task help unknown", HOST, ["--help", "--task", "nope"], 2, stdout="")
    out, _ = expect("model help", SCRIPTED, ["--help", "--model", model], 0, stderr="")
    check("model help", out.startswith("family=test_echo\nvariant=tiny\n")
          and "  Model request options:\n    echo_gain <float>  Scale the echoed audio\n" in out, out)
    out, _ = expect("inspect ignores mode", SCRIPTED, ["--inspect", "--model", model, "--mode", "sideways"], 0,
                    stderr="")
    check("inspect", out.startswith("family=test_echo\nvariant=tiny\nmodel_root=" + model + "\n"), out)

    # A command line the program cannot act on: one "pemrik-host: " line
    # naming the option, the value and the rule, exit 2, nothing loaded.
    base = ["--model", model]
    usage_errors = [
        ("no task", base, "missing required --task argument; see --help"),
        ("task without its value", base + ["--task"], "--task needs a value; see --help"),
        ("model without its value", ["--task", "vad", "--model"], "--model needs a value; see --help"),
        ("a stray word", base + ["--task", "asr", "stray"],
         "unexpected argument 'stray': every input is given through an option; see --help"),
        ("unknown task", base + ["--task", "sing"], None),
        ("unknown mode", base + ["--task", "asr", "--mode", "sideways"], "--mode: unsupported run mode: sideways"),
        ("malformed pair", base + ["--task", "asr", "--session-option", "k"],
         "expected --session-option key=value, got: k"),
        ("workflow input pair", base + ["--task", "asr", "--workflow-input", "=v"],
         "expected --workflow-input key=value, got: =v"),
        ("out format", base + ["--task", "asr", "--out-format", "wav"],
         "unsupported --out-format: wav (expected pcm16, pcm24, or float32)"),
        ("backend", base + ["--task", "asr", "--backend", "ROCM"],
         "--backend: unsupported backend: ROCM (expected cpu, cuda, hip, rocm, vulkan, metal or best)"),
        ("workflow threads", ["--pipeline", "w.json", "--threads", "0"], "--threads 0 is outside 1 to 1024"),
    ]
    # Every numeric option reads its whole text as its type and holds it to
    # its range: what the standard conversions read as leading digits (1e9
    # as 1, 12abc as 12) or refuse without a name ("stoi") is named here.
    numeric = [
        ("--input-rate", "1e9", "--input-rate '1e9' is not an integer (expected 4000 to 768000)"),
        ("--input-rate", "abc", "--input-rate 'abc' is not an integer (expected 4000 to 768000)"),
        ("--input-rate", "2147483648", "--input-rate 2147483648 is outside 4000 to 768000"),
        ("--input-rate", "1", "--input-rate 1 is outside 4000 to 768000"),
        ("--input-channels", "0", "--input-channels 0 is outside 1 to 65535"),
        ("--input-channels", "2ch", "--input-channels '2ch' is not an integer (expected 1 to 65535)"),
        ("--threads", "abc", "--threads 'abc' is not an integer (expected 1 to 1024)"),
        ("--threads", "0", "--threads 0 is outside 1 to 1024"),
        ("--threads", "4x", "--threads '4x' is not an integer (expected 1 to 1024)"),
        ("--device", "1.5", "--device '1.5' is not an integer (expected 0 to 255)"),
        ("--device", "-1", "--device -1 is outside 0 to 255"),
        ("--speaking-rate", "fast", "--speaking-rate 'fast' is not a number (expected -3.40282e+38 to 3.40282e+38)"),
        ("--pitch-shift", "inf", "--pitch-shift 'inf' is not a number (expected -3.40282e+38 to 3.40282e+38)"),
        ("--energy-scale", "1e39", "--energy-scale 1e39 is outside -3.40282e+38 to 3.40282e+38"),
        ("--seed", "12abc", "--seed '12abc' is not a 64-bit integer"),
        ("--seed", "18446744073709551616", "--seed '18446744073709551616' is not a 64-bit integer"),
        ("--max-tokens", "1.5", "--max-tokens '1.5' is not a 64-bit integer"),
        ("--temperature", "nan", "--temperature 'nan' is not a number (expected a finite number)"),
        ("--top-p", "0.9x", "--top-p '0.9x' is not a number (expected a finite number)"),
        ("--vad-chunk-max-seconds", "-1", "--vad-chunk-max-seconds -1 is outside 0 to 1000000"),
        ("--vad-chunk-padding-seconds", "0.25s",
         "--vad-chunk-padding-seconds '0.25s' is not a number (expected 0 to 1000000)"),
    ]
    audio_path = os.path.join(scratch, "numeric.wav")
    import wave
    with wave.open(audio_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"\0\0" * 1600)
    for option, value, message in numeric:
        extra = ["--vad-chunks-out", os.path.join(scratch, "c.json")] if option.startswith("--vad-chunk") else []
        usage_errors.append((f"{option} {value}", base + ["--task", "vad", "--audio", audio_path, option, value] + extra,
                             message))
    # what passes the form keeps its text: the family judges the value
    expect("a seed of 64 bits", SCRIPTED, base + ["--task", "vad", "--audio", audio_path,
                                                  "--seed", "18446744073709551615"], 0)

    # Failures of the job: exact message, exit 1, nothing loaded where the
    # check comes first.
    failing = [
        ("live stdin", base + ["--task", "asr", "--audio", "-"],
         "--audio - reads live PCM and requires --mode streaming"),
        ("metrics streaming", base + ["--task", "asr", "--mode", "streaming", "--metrics"],
         "--metrics currently supports offline mode only"),
        ("workflow before help", ["--pipeline", "w.json", "--help"],
         "failed to open text file: w.json: No such file or directory"),
    ]
    for status, prefix, cases in [(2, "pemrik-host: ", usage_errors), (1, "pemrik-host failed: ", failing)]:
        for name, args, message in cases:
            before = load_count()
            _, err = expect(name, SCRIPTED, args, status, stdout="")
            check(name + " one line", err.count("\n") == 1 and err.startswith(prefix), err)
            if message is not None:
                check(name + " message", err == f"{prefix}{message}\n", err)
            # (the chunk tuning is judged once the request holds its audio,
            # after the load but before the run)
            check(name + " no load", load_count() == before or "--vad-chunk" in name, "model was loaded")

    before = load_count()
    expect("unknown before the load", SCRIPTED, base + ["--task", "asr", "--tsk", "x"], 2, stdout="",
           stderr="pemrik-host: unknown option '--tsk' (did you mean '--task'?)\n")
    check("unknown before the load", load_count() == before, "model was loaded")
    expect("streaming refused", SCRIPTED, base + ["--task", "asr", "--mode", "streaming"], 1, stdout="",
           stderr="pemrik-host failed: selected task session does not support streaming execution\n")
    check("streaming loads once", load_count() == before + 1, "expected one load")

    # An offline run of the echo session with every output kind.
    import numpy as np
    import struct
    import wave

    rate, frames = 16000, 400
    t = np.arange(frames * 2, dtype=np.float64)
    samples = (0.6 * np.sin(t * 0.05)).astype(np.float32)  # stereo, interleaved
    audio = os.path.join(scratch, "in.wav")
    with open(audio, "wb") as f:  # float32 WAV written by hand
        data = samples.tobytes()
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, 2, rate, rate * 8, 8, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)

    outdir = os.path.join(scratch, "out")
    single = os.path.join(scratch, "single.wav")
    with open(single, "wb") as f:
        f.write(b"old target")
    with open(single + ".tmp", "wb") as f:
        f.write(b"stale")
    files = {k: os.path.join(scratch, k + ".json") for k in ("segments", "turns", "words")}
    text_out = os.path.join(scratch, "t", "text.txt")
    args = base + ["--task", "asr", "--audio", audio, "--out", single, "--out-dir", outdir,
                   "--segments-out", files["segments"], "--turns-out", files["turns"], "--words-out", files["words"],
                   "--text-out", text_out, "--metrics",
                   "--request-option", "echo.outputs=a,..,x/y", "--request-option", "echo.segments=1",
                   "--request-option", "echo.turns=1", "--request-option", "echo.transcript=line1\nline2",
                   "--request-option", "echo.artifacts=1", "--request-option", "echo.artifact=1"]
    out, err = expect("offline run", SCRIPTED, args, 0, stderr="")
    lines = out.splitlines()
    keys = [line.split("=", 1)[0] for line in lines]
    expected_keys = [
        "family", "task", "mode", "audio_out", "audio_out[a]", "audio_out[..]", "audio_out[x/y]",
        "segments_out", "turns_out", "words_out", "text_output", "artifact", "artifact_out[prim]", "artifacts",
        "artifact", "artifact_out[state/1]", "artifact", "artifact_out[song]", "artifact", "artifact_out[emb]",
        "text_out", "metrics.wall_ms", "metrics.audio_duration_ms", "metrics.rtf", "metrics.x_realtime",
        "metrics.audio_duration_source", "metrics.sample_rate", "metrics.channels"]
    if "metrics.rtf=0" in lines:  # a run under a millisecond has no x_realtime line
        expected_keys.remove("metrics.x_realtime")
    check("offline keys", keys == expected_keys, repr(lines))
    check("offline head", lines[:3] == ["family=test_echo", "task=asr", "mode=offline"], repr(lines[:3]))
    check("text escaped", "text_output=line1\\nline2" in lines, repr(lines))
    check("stale tmp", not os.path.exists(single + ".tmp"), "stale .tmp left")
    check("no temporaries", not [n for n in os.listdir(scratch) if n.endswith(".tmp")], repr(os.listdir(scratch)))
    with wave.open(single) as w:
        check("pcm16 params", (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (rate, 2, 2), "")
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    expected16 = np.clip(np.round(samples.astype(np.float64) * 32767.0), -32768, 32767)
    check("pcm16 samples", pcm.shape == expected16.shape and np.max(np.abs(pcm - expected16)) <= 1,
          "samples differ")
    names = sorted(os.listdir(outdir))
    check("named outputs stay inside", names == sorted(["a.wav", "__.wav", "x_y.wav", "prim.json", "state_1.json",
                                                        "song.mid", "emb.npy"]), repr(names))
    seg_text = open(files["segments"]).read()
    check("segments text", seg_text == '[{"start_sample":0,"end_sample":160,"confidence":0.75,'
          '"text":"hello \\"there\\""},{"start_sample":160,"end_sample":320,"confidence":null}]', seg_text)
    turns = json.loads(open(files["turns"]).read())
    check("turns", turns == [{"start_sample": 0, "end_sample": 160, "speaker_id": "spk\n0", "confidence": 0.5},
                             {"start_sample": 160, "end_sample": 320, "speaker_id": "", "confidence": 1,
                              "text": "bye"}], repr(turns))
    words_text = open(files["words"]).read()
    check("words", words_text == '[{"start_sample":0,"end_sample":80,"word":"hi","confidence":0.25},'
          '{"start_sample":80,"end_sample":160,"word":"you","confidence":null}]', words_text)
    wrapper_text = open(os.path.join(outdir, "state_1.json")).read()
    check("wrapper", wrapper_text == '{"id":"state/1","kind":"custom","bytes":3,"meta":{"a":"x","z":"1"},'
          '"payload_hex":"00abff"}\n', wrapper_text)
    check("wrapper hex", bytes.fromhex(json.loads(wrapper_text)["payload_hex"]) == b"\x00\xab\xff", "")
    check("midi raw", open(os.path.join(outdir, "song.mid"), "rb").read() == b"MT", "")
    check("npy raw", open(os.path.join(outdir, "emb.npy"), "rb").read() == b"\x07\x08", "")
    check("text file", open(text_out).read() == "line1\nline2\n", "")
    metrics = dict(line.split("=", 1) for line in lines if line.startswith("metrics."))
    check("metrics duration", abs(float(metrics.get("metrics.audio_duration_ms", "0")) - 25.0) < 1e-9, repr(metrics))
    check("metrics source", metrics.get("metrics.audio_duration_source") == "output"
          and metrics.get("metrics.sample_rate") == "16000" and metrics.get("metrics.channels") == "2", repr(metrics))

    # float32 output equals the input samples exactly; pcm24 within one step.
    for fmt in ("float32", "pcm24"):
        target = os.path.join(scratch, fmt + ".wav")
        expect("format " + fmt, SCRIPTED, base + ["--task", "vad", "--audio", audio, "--out", target,
                                                   "--out-format", fmt], 0, stderr="")
        raw = open(target, "rb").read()
        pos = raw.find(b"data")
        body = raw[pos + 8:pos + 8 + struct.unpack("<I", raw[pos + 4:pos + 8])[0]]
        if fmt == "float32":
            check("float32 samples", np.array_equal(np.frombuffer(body, dtype="<f4"), samples), "")
        else:
            b = np.frombuffer(body, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
            v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
            v = np.where(v >= 1 << 23, v - (1 << 24), v)
            ref = np.clip(np.round(samples.astype(np.float64) * 8388607.0), -8388608, 8388607)
            check("pcm24 samples", v.shape == ref.shape and np.max(np.abs(v - ref)) <= 1, "")

    # VAD chunk windows from the echo session's segments (0..320 in 400 frames).
    chunks = os.path.join(scratch, "chunks", "c.json")
    out, _ = expect("vad chunks", SCRIPTED, base + ["--task", "vad", "--audio", audio, "--vad-chunks-out", chunks,
                                                    "--vad-chunk-padding-seconds", "0",
                                                    "--request-option", "echo.segments=1"], 0, stderr="")
    check("vad chunks text", open(chunks).read() == '[{"index":0,"start_sample":0,"end_sample":320}]',
          open(chunks).read())
    check("vad chunks line", out.splitlines()[-1] == "vad_chunks_out=" + chunks, out)

    # Task-road failures after the model check.
    # an option of the program that this road does not read is a usage
    # error where the run commits, after the load
    expect("option no road reads", SCRIPTED, base + ["--task", "vad", "--audio", audio, "--max-text-length", "5"], 2,
           stderr="pemrik-host: unknown option: --max-text-length\n")
    # live PCM's declared rate is held to the rates a WAV header may say
    expect("live rate 1 Hz", SCRIPTED, base + ["--task", "vad", "--mode", "streaming", "--audio", "-",
                                               "--input-rate", "1"], 2,
           stderr="pemrik-host: --input-rate 1 is outside 4000 to 768000\n")
    for name, args, message in [
        ("missing audio", base + ["--task", "vad", "--audio", os.path.join(scratch, "nope.wav")],
         "could not open WAV input: " + os.path.join(scratch, "nope.wav") + ": No such file or directory"),
        ("segments under a file", base + ["--task", "vad", "--audio", audio, "--request-option", "echo.segments=1",
                                          "--segments-out", os.path.join(audio, "s.json")],
         "failed to write segments output: " + os.path.join(audio, "s.json") + ": cannot make the folder " + audio
         + ": Not a directory"),
        ("not a wav", base + ["--task", "vad", "--audio", os.path.join(model, "test_echo.model")], None),
        ("missing model", ["--model", os.path.join(scratch, "absent"), "--task", "vad"], None),
        ("voice state family", base + ["--task", "tts", "--voice-state-out", "v.safetensors"],
         "--voice-state-out is only supported by PocketTTS"),
        ("batch streaming", base + ["--task", "asr", "--mode", "streaming", "--batch-text-file", "x.txt"],
         "batch inputs require offline mode"),
        ("vad chunks other task", base + ["--task", "asr", "--audio", audio, "--vad-chunks-out", "c.json"],
         "VAD chunk output options require offline --task vad"),
        ("vad chunks no path", base + ["--task", "vad", "--audio", audio, "--vad-chunk-max-seconds", "3"],
         "VAD chunk options require --vad-chunks-out"),
        ("vad chunks no audio", base + ["--task", "vad", "--vad-chunks-out", "c.json"],
         "VAD chunk output requires --audio"),
        ("batch vad chunks", base + ["--task", "vad", "--batch-audio-dir", scratch, "--vad-chunks-out", "c.json"],
         "VAD chunk output options are not supported with batch inputs"),
        ("no offline execution", base + ["--task", "spk"], "selected task session does not support offline execution"),
        ("no streaming execution", base + ["--task", "spk", "--mode", "streaming"],
         "selected task session does not support streaming execution"),
        ("batch text file missing", base + ["--task", "asr", "--batch-text-file", os.path.join(scratch, "x.txt")],
         "failed to open --batch-text-file: " + os.path.join(scratch, "x.txt") + ": No such file or directory"),
        ("out with two outputs", base + ["--task", "vad", "--audio", audio, "--out", os.path.join(scratch, "o.wav"),
                                         "--request-option", "echo.no_audio=1", "--request-option", "echo.outputs=a,b"],
         "--out requires exactly one audio output"),
        ("text-out without text", base + ["--task", "vad", "--text-out", os.path.join(scratch, "x.txt")],
         "--text-out was requested but the task result has no text output"),
    ]:
        _, err = expect(name, SCRIPTED, args, 1)
        check(name + " one line", err.count("\n") == 1 and err.startswith("pemrik-host failed: "), err)
        if message is not None:
            check(name + " message", err == f"pemrik-host failed: {message}\n", err)

    # ---- Streaming: live PCM on standard input to the scripted session,
    # which logs every chunk it is fed (chunks.log in the model directory).
    chunks_log = os.path.join(model, "chunks.log")

    def fed_chunks():
        if not os.path.exists(chunks_log):
            return []
        rows = [dict(kv.split("=") for kv in line.split()) for line in open(chunks_log).read().splitlines()]
        os.remove(chunks_log)
        return rows

    def stream(args, data, stdin=None):
        done = subprocess.run([SCRIPTED, *base, "--task", "vad", "--mode", "streaming", *args],
                              input=None if stdin is not None else data, stdin=stdin, capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    live = ["--audio", "-", "--input-format", "s16le", "--input-rate", "16000"]
    pcm = np.round(np.sin(np.arange(1200) * 0.01) * 20000).astype("<i2")
    rc, out, err = stream(live, pcm.tobytes())
    lines = out.splitlines()
    check("live rc", rc == 0 and err == "", f"rc={rc} err={err!r}")
    check("live format line", lines[:1] == ["audio_input=stdin format=s16le rate=16000 channels=1"], repr(lines))
    check("live events", lines[1:4] == ["event=speech_start sample=0 probability=0.25",
                                        "event=speech_segment sample=512 probability=0.25",
                                        "event=speech_end sample=1024 probability=0.25"], repr(lines))
    check("live report", lines[4:] == ["family=test_echo", "task=vad", "mode=streaming",
                                       'speech_segments=[{"start_sample":0,"end_sample":1200,"confidence":1}]'],
          repr(lines))
    rows = fed_chunks()
    check("live chunks", [(r["start"], r["samples"], r["rate"], r["channels"]) for r in rows]
          == [("0", "512", "16000", "1"), ("512", "512", "16000", "1"), ("1024", "176", "16000", "1")], repr(rows))
    decoded = pcm.astype(np.float32) / np.float32(32768)
    check("live decode", [(np.float32(r["first"]), np.float32(r["last"])) for r in rows]
          == [(decoded[a], decoded[a + n - 1]) for a, n in ((0, 512), (512, 512), (1024, 176))], repr(rows))

    # Stereo f32le with a policy of 513 samples: chunks of 512 (whole
    # frames), each starting on a left-channel sample, bit for bit.
    frames = 1000
    left = np.random.default_rng(3).standard_normal(frames).astype(np.float32)
    stereo = np.stack([left, -left - np.float32(4)], axis=1).reshape(-1)
    rc, out, err = stream(["--audio", "-", "--input-format", "f32le", "--input-channels", "2",
                           "--session-option", "echo.chunk_samples=513"], stereo.astype("<f4").tobytes())
    check("stereo rc", rc == 0, err)
    check("stereo format line", out.startswith("audio_input=stdin format=f32le rate=16000 channels=2\n"), out)
    rows = fed_chunks()
    check("stereo chunks", [(int(r["start"]), int(r["samples"])) for r in rows]
          == [(0, 512), (512, 512), (1024, 512), (1536, 464)], repr(rows))
    check("stereo frames", all(np.float32(r["first"]) == stereo[int(r["start"])]
                               and np.float32(r["last"]) == stereo[int(r["start"]) + int(r["samples"]) - 1]
                               for r in rows), repr(rows))

    # Refusals of the live input, each before a chunk reaches the session.
    bad_f32 = np.array([0.5, 0.25, 1.0, np.nan], dtype="<f4").tobytes()
    directory = os.open(scratch, os.O_RDONLY)  # reading a directory fails with EISDIR
    if True:
        for name, args, data, stdin, message in [
            ("format upper case", ["--audio", "-", "--input-format", "S16LE"], b"\0\0", None,
             "unsupported raw PCM sample format 'S16LE' (expected s16le or f32le)"),
            ("non-finite f32le", ["--audio", "-", "--input-format", "f32le"], bad_f32, None,
             "raw PCM f32le input holds a non-finite sample at sample 3"),
            ("read error", ["--audio", "-"], None, directory,
             "failed reading PCM from standard input: Is a directory"),
        ]:
            rc, out, err = stream(args, data, stdin)
            check(name, rc == 1 and err == f"pemrik-host failed: {message}\n", f"rc={rc} err={err!r}")
            check(name + " no chunk", fed_chunks() == [] and "event=" not in out, out)
    os.close(directory)

    # Partial texts in a file: report lines; --text-out writes the final text.
    text_path = os.path.join(scratch, "stream", "final.txt")
    rc, out, err = stream(live + ["--request-option", "echo.partials=he|hel|hel\tlo", "--request-option",
                                  "echo.no_events=1", "--request-option", "echo.transcript=hello",
                                  "--text-out", text_path], pcm.tobytes())
    check("partials file", rc == 0 and out.splitlines()[1:4] == ["partial_text=he", "partial_text=hel",
                                                                 "partial_text=hel\\tlo"], out)
    check("partials text out", out.endswith("text_out=" + text_path + "\n") and open(text_path).read() == "hello\n",
          out)
    fed_chunks()

    # On a terminal: one line of raw partial texts closed by one newline
    # before family=, and no newline at all for empty partial texts only.
    import pty

    def stream_on_terminal(options):
        master, slave = pty.openpty()
        proc = subprocess.Popen([SCRIPTED, *base, "--task", "vad", "--mode", "streaming", *live, *options],
                                stdin=subprocess.PIPE, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        proc.stdin.write(pcm.tobytes())
        proc.stdin.close()
        seen = b""
        while True:
            try:
                block = os.read(master, 4096)
            except OSError:  # EIO once the program has closed the terminal
                break
            if not block:
                break
            seen += block
        os.close(master)
        proc.wait(timeout=60)
        fed_chunks()
        return proc.returncode, seen.decode().replace("\r\n", "\n")

    head = "audio_input=stdin format=s16le rate=16000 channels=1\n"
    rc, seen = stream_on_terminal(["--request-option", "echo.partials=he|llo| world", "--request-option",
                                   "echo.no_events=1"])
    check("terminal partials", rc == 0 and seen.startswith(head + "hello world\nfamily=test_echo\n"), repr(seen))
    rc, seen = stream_on_terminal(["--request-option", "echo.partials=||", "--request-option", "echo.no_events=1"])
    check("terminal empty partials", rc == 0 and seen.startswith(head + "family=test_echo\n"), repr(seen))

    # A failing chunk ends the job after what was reported before it.
    rc, out, err = stream(live + ["--request-option", "echo.fail_at=1"], pcm.tobytes())
    check("stream failure", rc == 1 and err == "pemrik-host failed: echo stream failed at chunk 1\n"
          and out.splitlines()[1:] == ["event=speech_start sample=0 probability=0.25"], f"{out!r} {err!r}")
    fed_chunks()

    # ---- Offline batches through the echo session.
    def write_f32_wav(path, rate, channels, samples):
        data = np.asarray(samples, dtype="<f4").tobytes()
        with open(path, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
            f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * 4 * channels, 4 * channels, 32))
            f.write(b"data" + struct.pack("<I", len(data)) + data)

    def wav_f32(path):
        raw = open(path, "rb").read()
        pos = raw.find(b"data")
        return np.frombuffer(raw[pos + 8:pos + 8 + struct.unpack("<I", raw[pos + 4:pos + 8])[0]], dtype="<f4")

    rng = np.random.default_rng(5)
    clips = os.path.join(scratch, "clips")
    os.mkdir(clips)
    parts = {}
    for name, n in (("a", 16000), ("b", 8000), ("c", 4000)):
        parts[name] = (rng.standard_normal(n) * 0.1).astype(np.float32)
        write_f32_wav(os.path.join(clips, name + ".wav"), 16000, 1, parts[name])
    open(os.path.join(clips, "notes.txt"), "w").write("not audio")
    merged = os.path.join(scratch, "merged.wav")
    manifest = os.path.join(scratch, "m", "manifest.json")
    outs = os.path.join(scratch, "outs")
    out, err = expect("concat batch", SCRIPTED, base + ["--task", "vad", "--batch-audio-dir", clips,
                                                        "--batch-merge-audio", "concat", "--out", merged,
                                                        "--out-format", "float32", "--out-dir", outs,
                                                        "--batch-manifest-out", manifest], 0, stderr="")
    lines = out.splitlines()
    check("concat head", lines[:3] == ["family=test_echo", "task=vad", "mode=offline"], repr(lines))
    items = [line for line in lines if line.startswith(("request_index=", "request_id=", "audio_out="))]
    check("concat items in order", items == [
        "request_index=0", "request_id=a", "audio_out=" + os.path.join(outs, "a.wav"),
        "request_index=1", "request_id=b", "audio_out=" + os.path.join(outs, "b.wav"),
        "request_index=2", "request_id=c", "audio_out=" + os.path.join(outs, "c.wav")], repr(lines))
    check("concat timing lines", sum(1 for line in lines if line.startswith("[TIMING] request.")
                                     and line.split(".wall_ms ")[1].replace(".", "", 1).replace("e-", "").isdigit())
          == 3, repr(lines))
    check("concat tail", lines[-2:] == ["merged_audio_out=" + merged, "batch_manifest_out=" + manifest], repr(lines))
    joined = np.concatenate([parts["a"], parts["b"], parts["c"]])
    got = wav_f32(merged)
    check("merged samples", got.shape == (28000,) and np.array_equal(got, joined), str(got.shape))
    check("item files", np.array_equal(wav_f32(os.path.join(outs, "b.wav")), parts["b"]), "")
    text = open(manifest).read()
    check("manifest compact", text.endswith("}\n") and " " not in text and text.count("\n") == 1, text)
    doc = json.loads(text)
    check("manifest", doc == {
        "requests": [{"id": k, "sample_rate": 16000, "channels": 1, "samples": n}
                     for k, n in (("a", 16000), ("b", 8000), ("c", 4000))],
        "chapters": [{"id": "a", "start_sample": 0, "end_sample": 16000},
                     {"id": "b", "start_sample": 16000, "end_sample": 24000},
                     {"id": "c", "start_sample": 24000, "end_sample": 28000}]}, text)

    # Concat without --out fails once every item has run and been reported.
    _, err = expect("merge without out", SCRIPTED, base + ["--task", "vad", "--batch-audio-dir", clips,
                                                           "--batch-merge-audio", "concat"], 1,
                    stderr="pemrik-host failed: merged batch audio requires --out\n")
    # Items of different rates: the mismatch after both are reported.
    mixed = os.path.join(scratch, "mixed")
    os.mkdir(mixed)
    write_f32_wav(os.path.join(mixed, "1.wav"), 16000, 1, parts["c"])
    write_f32_wav(os.path.join(mixed, "2.wav"), 24000, 1, parts["c"])
    out, _ = expect("rate mismatch", SCRIPTED, base + ["--task", "vad", "--batch-audio-dir", mixed, "--out", merged,
                                                       "--batch-merge-audio", "concat"], 1,
                    stderr="pemrik-host failed: cannot merge batch audio outputs with different sample rates "
                           "or channel counts\n")
    check("rate mismatch reported", [line for line in out.splitlines() if line.startswith("request_id=")]
          == ["request_id=1", "request_id=2"], out)
    expect("out without concat", SCRIPTED, base + ["--task", "vad", "--batch-audio-dir", mixed, "--out", merged], 1,
           stdout="", stderr="pemrik-host failed: batch --out requires --batch-merge-audio concat\n")

    # A request sequence: ids as given in the manifest, files under safe
    # names, audio paths relative to the sequence file, no chapters unmerged.
    seq_dir = os.path.join(scratch, "seq")
    os.mkdir(seq_dir)
    write_f32_wav(os.path.join(seq_dir, "clip.wav"), 16000, 1, parts["c"])
    sequence = os.path.join(seq_dir, "requests.json")
    with open(sequence, "w") as f:
        json.dump({"requests": [{"id": "take 1", "audio": "clip.wav", "options": {"echo.artifact": True}},
                                {"id": "é/\"x\"", "options": {"echo.transcript": "hi"}},
                                {"text": "no id"}]}, f)
    seq_outs = os.path.join(scratch, "seq_outs")
    seq_manifest = os.path.join(scratch, "seq_manifest.json")
    text_out = os.path.join(scratch, "texts", "t.txt")
    out, err = expect("sequence batch", SCRIPTED, base + ["--task", "vad", "--request-sequence", sequence,
                                                          "--out-dir", seq_outs, "--batch-manifest-out", seq_manifest,
                                                          "--metrics", "--out-format", "float32"], 0,
                      stderr="pemrik-host: no speech found in batch item request_2\n")  # its result is empty
    doc = json.load(open(seq_manifest))
    check("sequence manifest", doc == {"requests": [{"id": "take 1", "sample_rate": 16000, "channels": 1,
                                                     "samples": 4000},
                                                    {"id": "é/\"x\""}, {"id": "request_2"}],
                                       "chapters": []}, repr(doc))
    check("sequence files", sorted(os.listdir(seq_outs)) == ["take_1.wav"], repr(os.listdir(seq_outs)))
    check("sequence audio and artifact", np.array_equal(wav_f32(os.path.join(seq_outs, "take_1.wav")), parts["c"]),
          "take_1.wav does not hold the item's audio")
    check("sequence ids", [line for line in out.splitlines() if line.startswith("request_id=")]
          == ["request_id=take_1", "request_id=____x_", "request_id=request_2"], out)
    check("sequence metrics", "metrics[take_1].audio_duration_ms=250" in out.splitlines(), out)

    # Items whose names would share files are refused before any item runs.
    with open(sequence, "w") as f:
        json.dump([{"id": "a b"}, {"id": "c"}, {"id": "a_b"}], f)
    expect("name collision", SCRIPTED, base + ["--task", "vad", "--request-sequence", sequence, "--out-dir", outs], 1,
           stdout="", stderr='pemrik-host failed: batch items "a b" and "a_b" would write to the same output name a_b\n')
    # A text batch: per-item text files beside --text-out's path.
    lines_file = os.path.join(scratch, "lines.txt")
    open(lines_file, "wb").write(b"one\r\n\r\ntwo")
    out, err = expect("text batch", SCRIPTED, base + ["--task", "vad", "--batch-text-file", lines_file,
                                                      "--request-option", "echo.transcript=said",
                                                      "--text-out", text_out], 0, stderr="")
    check("text batch files", sorted(os.listdir(os.path.dirname(text_out))) == ["t_line_1.txt", "t_line_3.txt"]
          and "text_out[line_3]=" + os.path.join(os.path.dirname(text_out), "t_line_3.txt") in out.splitlines(), out)
    expect("two sources", SCRIPTED, base + ["--task", "vad", "--batch-text-file", os.path.join(scratch, "none.txt"),
                                            "--batch-audio-dir", os.path.join(scratch, "none")], 1, stdout="",
           stderr="pemrik-host failed: choose only one of --request-sequence, --batch-text-file, --batch-text-dir, "
                  "or --batch-audio-dir\n")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all subprocess checks passed")
