"""Runs JSON workflows through pemrik-host's scripted twin (its echo family
returns the request's audio, and logs loads, sessions, preparations and the
options of each run in the model directory) and checks the files, report
lines, manifests and refusals. References: numpy for audio (the mixer of
audio/tests/dsp_reference.py), a small SubRip parser, a fake converter that
records its argument vector.

usage: test_workflow_cli.py <pemrik-host-scripted> <dsp_reference.py>
"""
import importlib.util
import json
import os
import stat
import subprocess
import sys
import tempfile
import wave

import numpy as np

SCRIPTED, DSP_REFERENCE = sys.argv[1], sys.argv[2]
spec = importlib.util.spec_from_file_location("dsp_reference", DSP_REFERENCE)
dsp = importlib.util.module_from_spec(spec)
spec.loader.exec_module(dsp)
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def write_f32_wav(path, rate, channels, samples):
    data = np.asarray(samples, dtype="<f4").tobytes()
    with open(path, "wb") as f:
        f.write(dsp.riff(dsp.chunk(b"fmt ", dsp.fmt_body(3, channels, rate, 32)), dsp.chunk(b"data", data)))


def read_pcm16(path):
    with wave.open(path) as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int64)
        return w.getframerate(), w.getnchannels(), w.getsampwidth(), pcm


def pcm16_of(x):
    return np.clip(np.round(np.asarray(x, dtype=np.float64) * 32767.0), -32768, 32767).astype(np.int64)


with tempfile.TemporaryDirectory() as scratch:
    model = os.path.join(scratch, "echo")
    os.mkdir(model)
    open(os.path.join(model, "test_echo.model"), "w").close()

    def log_lines(name):
        path = os.path.join(model, name)
        return open(path).read().splitlines() if os.path.exists(path) else []

    def clear_logs():
        for name in ("loads.log", "sessions.log", "prepares.log", "runs.log"):
            if os.path.exists(os.path.join(model, name)):
                os.remove(os.path.join(model, name))

    counter = [0]

    def workflow(doc, *args, env=None, raw=None):
        """Writes the document into a fresh directory and runs it; returns
        (rc, stdout, stderr, out_dir, flow_dir)."""
        counter[0] += 1
        flow_dir = os.path.join(scratch, f"flow{counter[0]}")
        os.mkdir(flow_dir)
        path = os.path.join(flow_dir, "flow.json")
        with open(path, "w") as f:
            f.write(raw if raw is not None else json.dumps(doc))
        out_dir = os.path.join(flow_dir, "out")
        clear_logs()
        done = subprocess.run([SCRIPTED, "--pipeline", path, "--out-dir", out_dir, *args], capture_output=True,
                              text=True, timeout=60, env=env, input="")
        return done.returncode, done.stdout, done.stderr, out_dir, flow_dir

    def manifest(out_dir):
        return json.load(open(os.path.join(out_dir, "workflow_manifest.json")))

    def fails(name, doc, message, *args, **kw):
        rc, out, err, out_dir, flow_dir = workflow(doc, *args, **kw)
        check(name, rc == 1 and err == f"pemrik-host failed: {message}\n", f"rc={rc} err={err!r}")
        return out, out_dir, flow_dir

    # ---- The decisive case: a 70-second 16 kHz mono source in chunks of 30 s.
    rate = 16000
    rng = np.random.default_rng(163)
    source = (0.4 * np.sin(np.arange(70 * rate) * 0.013) + 0.05 * rng.standard_normal(70 * rate)).astype(np.float32)
    source_path = os.path.join(scratch, "long.wav")
    write_f32_wav(source_path, rate, 1, source)
    doc = {"inputs": {"clip": source_path},
           "steps": [{"id": "long", "type": "chunked_model", "model": model, "task": "asr",
                      "request": {"audio": "${clip}", "options": {"echo.transcripts": "hello|world",
                                                                  "echo.log_runs": True}},
                      "audio_out": "${out_dir}/joined.wav"}]}
    rc, out, err, out_dir, _ = workflow(doc)
    check("chunked rc", rc == 0 and err == "", f"rc={rc} err={err!r}")
    joined_path = os.path.join(out_dir, "joined.wav")
    text_path = os.path.join(out_dir, "long", "long.txt")
    check("chunked lines", out.splitlines() == ["audio_out=" + joined_path, "text_out=" + text_path,
                                                "workflow_step=long",
                                                "workflow_manifest_out=" + os.path.join(out_dir, "workflow_manifest.json")],
          repr(out))
    chunk_dir = os.path.join(out_dir, "long", "chunks")
    check("chunk files", sorted(os.listdir(chunk_dir)) == ["chunk_0.wav", "chunk_1.wav", "chunk_2.wav"],
          repr(os.listdir(chunk_dir)))
    offset = 0
    for i, seconds in enumerate((30, 30, 10)):
        r, c, width, pcm = read_pcm16(os.path.join(chunk_dir, f"chunk_{i}.wav"))
        check(f"chunk {i} format", (r, c, width, len(pcm)) == (rate, 1, 2, seconds * rate), f"{r} {c} {width} {len(pcm)}")
        part = source[offset:offset + seconds * rate]
        check(f"chunk {i} samples", len(pcm) == len(part) and np.max(np.abs(pcm - pcm16_of(part))) <= 1, "")
        offset += seconds * rate
    runs = [json.loads(line) for line in log_lines("runs.log")]
    check("durations", [r.get("duration_seconds") for r in runs] == ["30.000000", "30.000000", "10.000000"], repr(runs))
    r, c, width, joined = read_pcm16(joined_path)
    check("joined format", (r, c, width, len(joined)) == (rate, 1, 2, len(source)), f"{r} {c} {len(joined)}")
    # Stored as 16 bits twice (the chunk, read back as v / 32768, then the
    # joined file): one step from that road, two from the source.
    twice = pcm16_of(pcm16_of(source) / 32768.0)
    check("joined equals source", len(joined) == len(source) and np.max(np.abs(joined - twice)) <= 1
          and np.max(np.abs(joined / 32767.0 - source.astype(np.float64))) <= 2.0 / 32767.0, "")
    check("joined text", open(text_path).read() == "hello world\n", repr(open(text_path).read()))
    check("chunked manifest", manifest(out_dir) == {"clip": source_path, "long.audio_path": joined_path,
                                                    "long.text": "hello world", "long.text_path": text_path},
          repr(manifest(out_dir)))
    check("chunked loads once", len(log_lines("loads.log")) == 1 and len(log_lines("prepares.log")) == 1,
          repr(log_lines("prepares.log")))

    # Transcripts only: no audio_out needed; the first known language is kept.
    doc["steps"][0]["request"]["options"].update({"echo.no_audio": True, "echo.languages": "|de|fr"})
    del doc["steps"][0]["audio_out"]
    rc, out, err, out_dir, _ = workflow(doc)
    check("chunked text only", rc == 0 and manifest(out_dir).get("long.language") == "de"
          and "long.audio_path" not in manifest(out_dir), f"{err!r} {out!r}")
    # Audio without audio_out fails after every chunk has run.
    doc["steps"][0]["request"]["options"] = {"echo.log_runs": True}
    fails("chunked no audio_out", doc, "chunked_model audio output requires audio_out: long")
    check("chunked no audio_out ran all", len(log_lines("runs.log")) == 3, repr(log_lines("runs.log")))
    for name, change, message in [
        ("tiny chunk", {"chunk_seconds": 0.00001}, "chunked_model computed invalid chunk frame count"),
        ("huge chunk", {"chunk_seconds": 1e300}, "chunked_model computed invalid chunk frame count"),
        ("overlap", {"chunk_seconds": 10, "overlap_seconds": 0.5},
         "chunked_model requires chunk_seconds > 0 and overlap_seconds == 0"),
        ("streaming", {"mode": "streaming"}, "chunked_model steps require offline mode: long"),
        ("repaint without timing", {"set_repaint_window_from_timing": True},
         "chunked_model set_repaint_window_from_timing requires timing_audio"),
    ]:
        step = dict(doc["steps"][0], **change)
        fails("chunked " + name, {"inputs": doc["inputs"], "steps": [step]}, message)
        check("chunked " + name + " no load", log_lines("loads.log") == [], "")

    # Repaint windows from a timing track: active only in [5 s, 6 s) of the
    # first 10-second chunk, silent in the second.
    timing = np.zeros(20 * rate, dtype=np.float32)
    timing[5 * rate:6 * rate] = 0.5
    timing_path = os.path.join(scratch, "timing.wav")
    write_f32_wav(timing_path, rate, 1, timing)
    short_path = os.path.join(scratch, "short.wav")
    write_f32_wav(short_path, rate, 1, source[:20 * rate])
    step = {"id": "rp", "type": "chunked_model", "model": model, "task": "asr", "chunk_seconds": 10,
            "timing_audio": timing_path, "set_repaint_window_from_timing": "true", "timing_margin_seconds": 0.5,
            "request": {"audio": short_path, "options": {"echo.log_runs": 1, "echo.transcripts": "a|b"},
                        "audio_key": "unused"}, "audio_out": "${out_dir}/rp.wav"}
    rc, out, err, out_dir, _ = workflow({"steps": [step]})
    runs = [json.loads(line) for line in log_lines("runs.log")]
    check("repaint windows", rc == 0 and [(r.get("repainting_start"), r.get("repainting_end")) for r in runs]
          == [("4.500000", "6.500000"), ("10.000000", "10.000000")], f"{err!r} {runs!r}")

    # ---- Batches and loops.
    clips = os.path.join(scratch, "clips")
    os.mkdir(clips)
    parts = {}
    for name, n in (("b", 800), ("A", 400)):
        parts[name] = (0.3 * np.sin(np.arange(n) * 0.05 + len(name))).astype(np.float32)
    write_f32_wav(os.path.join(clips, "b.wav"), rate, 1, parts["b"])
    write_f32_wav(os.path.join(clips, "A.WAV"), rate, 1, parts["A"])
    open(os.path.join(clips, "c.mp3"), "wb").write(b"not a wav")
    os.mkdir(os.path.join(clips, "d.wav"))
    loops = {"steps": [
        {"id": "clips", "type": "batch_inputs", "audio_dir": clips, "text_dir": None},
        {"id": "vad", "type": "model", "foreach": "${clips.items}", "model": model, "task": "vad",
         "threads": 2, "request": {"audio": "${item.audio_path}", "text": "${item.id}"}},
        {"id": "louder", "type": "mix_audio", "foreach": "vad.items",
         "inputs": [{"path": "${item.audio_path}", "gain": 0.5}], "output": "${out_dir}/louder/${item.id}.wav",
         "normalize_peak": False},
    ]}
    rc, out, err, out_dir, _ = workflow(loops)
    check("loops rc", rc == 0 and err == "", err)
    vad_a = os.path.join(out_dir, "vad", "A", "vad.wav")
    vad_b = os.path.join(out_dir, "vad", "b", "vad.wav")
    louder_a = os.path.join(out_dir, "louder", "A.wav")
    louder_b = os.path.join(out_dir, "louder", "b.wav")
    expected = ["workflow_step=clips", "batch_items=2",
                "audio_out=" + vad_a, "workflow_step=vad", "audio_out=" + vad_b, "workflow_step=vad",
                "workflow_step=vad", "batch_items=2",
                "workflow_step=louder", "audio_path=" + louder_a, "workflow_step=louder", "audio_path=" + louder_b,
                "workflow_step=louder", "batch_items=2",
                "workflow_manifest_out=" + os.path.join(out_dir, "workflow_manifest.json")]
    check("loops lines", out.splitlines() == expected, repr(out.splitlines()))
    check("loops manifest", manifest(out_dir) == {"clips.count": "2", "vad.count": "2", "louder.count": "2"},
          repr(manifest(out_dir)))
    check("looped model prepared once", log_lines("prepares.log") == ["prepare A"] and len(log_lines("loads.log")) == 1
          and log_lines("sessions.log") == ["task=vad mode=offline threads=2 device=0"],
          repr(log_lines("prepares.log")) + repr(log_lines("sessions.log")))
    for name, path in (("A", louder_a), ("b", louder_b)):
        _, _, _, pcm = read_pcm16(path)
        # The chained loop read the first loop's output (a 16-bit copy).
        check("chained " + name, len(pcm) == len(parts[name])
              and np.max(np.abs(pcm - pcm16_of(0.5 * parts[name]))) <= 1, "")

    # A text directory: .txt, .md and .json documents, normalised to one
    # paragraph; a JSON "input" that is not a string gives way to "text".
    texts = os.path.join(scratch, "texts")
    os.mkdir(texts)
    open(os.path.join(texts, "a.json"), "w").write(json.dumps({"input": 3, "text": "  two \n\t words  "}))
    open(os.path.join(texts, "b.md"), "w").write("# one\r\nline")
    open(os.path.join(texts, "c.TXT"), "w").write("plain")
    open(os.path.join(texts, "d.wav"), "w").write("not text")
    text_loop = {"steps": [
        {"id": "docs", "type": "batch_inputs", "text_dir": texts, "audio_dir": None},
        {"id": "say", "type": "model", "foreach": "docs.items", "model": model, "task": "tts",
         "request": {"text": "${item.text}", "options": {"echo.log_runs": 1, "echo.transcript": "${item.id}"}}},
        {"id": "once", "type": "batch_inputs", "foreach": None, "text_dir": texts},
    ]}
    rc, out, err, out_dir, _ = workflow(text_loop)
    check("text batch", rc == 0 and log_lines("prepares.log") == ["prepare two words"]
          and manifest(out_dir) == {"docs.count": "3", "say.count": "3", "once.count": "3"}, f"{err!r} {out!r}")
    open(os.path.join(texts, "e.txt"), "w").write(" \n \n")
    fails("blank text file", {"steps": [text_loop["steps"][0]]},
          "batch_inputs text file contains no non-whitespace text: " + os.path.join(texts, "e.txt"))
    os.remove(os.path.join(texts, "e.txt"))
    open(os.path.join(texts, "f.json"), "w").write("[1]")
    fails("json text shape", {"steps": [text_loop["steps"][0]]},
          "workflow batch JSON text file requires a string root, input, or text: " + os.path.join(texts, "f.json"))
    fails("both dirs", {"steps": [{"id": "x", "type": "batch_inputs", "text_dir": texts, "audio_dir": clips}]},
          "batch_inputs requires exactly one of audio_dir or text_dir: x")
    fails("no wavs", {"steps": [{"id": "x", "type": "batch_inputs", "audio_dir": scratch + "/bin-none"}]},
          "batch_inputs audio_dir must be an existing directory: " + scratch + "/bin-none")

    collide = os.path.join(scratch, "collide")
    os.mkdir(collide)
    for name in ("take 1.wav", "take_1.wav"):
        write_f32_wav(os.path.join(collide, name), rate, 1, parts["A"])
    fails("id collision", {"steps": [{"id": "coll", "type": "batch_inputs", "audio_dir": collide}]},
          "workflow batch item id collision in coll: take_1")
    batch = {"id": "clips", "type": "batch_inputs", "audio_dir": clips}
    mix_item = {"type": "mix_audio", "inputs": [{"path": "${item.audio_path}"}], "output": "${out_dir}/x.wav"}
    for name, looped, message in [
        ("no braces items", "${clips}", "workflow foreach must reference ${step_id.items}: clips"),
        ("nothing before items", "${.items}", "workflow foreach must reference ${step_id.items}: .items"),
        ("self", "${m.items}", "workflow foreach cannot reference the current step: m"),
        ("not a batch", "plain.items", "workflow foreach source is not a batch: plain"),
    ]:
        steps = [batch, {"id": "plain", "type": "mix_audio", "inputs": [{"path": source_path}],
                         "output": "${out_dir}/p.wav"}, dict(mix_item, id="m", foreach=looped)]
        out, out_dir, _ = fails("foreach " + name, {"steps": steps}, message)
    fails("batch_inputs foreach", {"steps": [dict(batch, foreach="x.items")]}, "batch_inputs cannot use foreach: clips")
    fails("step without id", {"steps": [batch, {"type": "mix_audio", "foreach": "clips.items"}]},
          "workflow object missing required string field: id")

    # ---- Engine and step edges.
    rc, out, err, out_dir, _ = workflow({"inputs": {"mix": "${out_dir}/mix.wav", "n": "1"}, "steps": []},
                                        "--workflow-input", "voice=x")
    check("empty steps", rc == 0 and out == "workflow_manifest_out=" + os.path.join(out_dir, "workflow_manifest.json")
          + "\n" and os.listdir(out_dir) == ["workflow_manifest.json"], out)
    check("empty steps manifest", manifest(out_dir) == {"mix": os.path.join(out_dir, "mix.wav"), "n": "1", "voice": "x"},
          repr(manifest(out_dir)))
    check("manifest text", open(os.path.join(out_dir, "workflow_manifest.json")).read()
          == '{\n  "mix": "%s",\n  "n": "1",\n  "voice": "x"\n}\n' % os.path.join(out_dir, "mix.wav"), "")
    for name, doc in (("no steps", {"inputs": None}), ("steps object", {"steps": {}})):
        _, out_dir, _ = fails(name, doc, "workflow JSON requires a steps array")
        check(name + " no directory", not os.path.exists(out_dir), "")
    fails("bad json", None, "failed to parse json at byte 2", raw="{,}")
    out, out_dir, _ = fails("out without final_audio", {"steps": [batch]}, "--out with workflow requires final_audio "
                            "in workflow JSON", "--out", os.path.join(scratch, "final.wav"))
    check("out without final_audio ran", out == "workflow_step=clips\nbatch_items=2\n"
          and not os.path.exists(os.path.join(out_dir, "workflow_manifest.json")), out)
    final = os.path.join(scratch, "final", "copy.wav")
    rc, out, err, out_dir, _ = workflow({"steps": [], "final_audio": source_path}, "--out", final)
    check("final copy", rc == 0 and open(final, "rb").read() == open(source_path, "rb").read()
          and out.startswith("audio_out=" + final + "\n"), err)
    model_step = {"id": "m", "type": "model", "model": model, "task": "asr", "request": {"audio": source_path}}
    fails("Model", {"steps": [dict(model_step, type="Model")]}, "unsupported workflow step type: Model")
    fails("threads 0.5", {"steps": [dict(model_step, threads=0.5)]}, "workflow step threads must be positive")
    check("threads 0.5 no load", log_lines("loads.log") == [], "")
    fails("threads range", {"steps": [dict(model_step, threads=1e10)]},
          "workflow field threads must be a finite number within the 32-bit integer range: 10000000000")
    fails("streaming model", {"steps": [dict(model_step, mode="streaming")]},
          "workflow model steps currently require offline mode: m")
    check("streaming model no load", log_lines("loads.log") == [], "")
    fails("no request", {"steps": [dict(model_step, request=None)]}, "model step requires request object: m")
    fails("no offline", {"steps": [dict(model_step, task="spk")]}, "workflow model step does not support offline "
          "execution: m")
    for name, step_id in (("id with slash", "../up"), ("id with ..", "a..b"), ("empty id", "")):
        out, _, _ = fails(name, {"steps": [batch, dict(model_step, id=step_id)]},
                          "workflow step id must be letters, digits, '_', '-' or '.' (not \".\" and without \"..\"): "
                          + step_id)
        check(name + " before any step", out == "", out)
    out, _, _ = fails("duplicate id", {"steps": [batch, dict(batch)]}, "duplicate workflow step id: clips")
    check("duplicate before any step", out == "", out)
    fails("TRUE", {"steps": [{"id": "x", "type": "mix_audio", "inputs": [{"path": source_path}],
                              "output": "${out_dir}/x.wav", "normalize_peak": "TRUE"}]},
          "workflow field must be a bool: normalize_peak")

    # Default audio paths and recorded variables; words_out forces timestamps.
    words_path = os.path.join(scratch, "words", "w.json")
    steps = [dict(model_step, id="one", threads=1.9, text_out="${out_dir}/t.txt", words_out=words_path,
                  request={"audio": source_path, "return_timestamps": False,
                           "options": {"echo.transcript": "", "echo.log_runs": 1}}),
             dict(model_step, id="named", request={"audio": source_path,
                                                   "options": {"echo.no_audio": 1, "echo.outputs": "voice"}}),
             dict(model_step, id="two", request={"audio": source_path,
                                                 "options": {"echo.no_audio": 1, "echo.outputs": "a,b"}})]
    rc, out, err, out_dir, flow_dir = workflow({"steps": steps})
    m = manifest(out_dir) if rc == 0 else {}
    check("model steps rc", rc == 0, err)
    check("model step variables", m == {
        "one.audio_path": os.path.join(out_dir, "one", "one.wav"), "one.text": "",
        "one.text_path": os.path.join(out_dir, "t.txt"), "one.words_path": words_path,
        "named.voice_path": os.path.join(out_dir, "named", "voice.wav"),
        "two.a_path": os.path.join(out_dir, "two", "a.wav"), "two.b_path": os.path.join(out_dir, "two", "b.wav")},
          repr(m))
    check("threads 1.9", log_lines("sessions.log")[0] == "task=asr mode=offline threads=1 device=0",
          repr(log_lines("sessions.log")))
    check("return_timestamps forced", json.loads(log_lines("runs.log")[0]).get("return_timestamps") == "true", "")
    check("words file", rc == 0 and json.load(open(words_path))[0]["word"] == "hi", "")
    check("empty text file", rc == 0 and open(os.path.join(out_dir, "t.txt")).read() == "\n", "")
    check("one output default path", os.path.exists(os.path.join(out_dir, "named", "named.wav"))
          and not os.path.exists(os.path.join(out_dir, "two", "two.wav")), repr(os.listdir(out_dir)))
    fails("text_out without text", {"steps": [dict(model_step, text_out="t.txt")]},
          "workflow model step requested text_out but produced no text: m")
    rc, out, err, out_dir, flow_dir = workflow({"steps": [dict(model_step, audio_out="rel/m.wav")]})
    check("relative audio_out", rc == 0 and os.path.exists(os.path.join(flow_dir, "rel", "m.wav")), err)
    fails("placeholder relative", {"inputs": {"p": "rel.wav"}, "steps": [dict(model_step, audio_out="${p}")]},
          "workflow path inputs expanded from placeholders must be absolute: ${p} -> rel.wav")

    # ---- convert_audio through a fake converter that records its argv.
    bin_dir = os.path.join(scratch, "bin")
    os.mkdir(bin_dir)
    argv_log = os.path.join(scratch, "argv.log")

    def converter(name, body):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)

    stdin_log = os.path.join(scratch, "stdin.log")
    converter("fakeconv", f'readlink /proc/$$/fd/0 > "{stdin_log}"\n'
                          f'for a in "$@"; do printf "%s\\0" "$a"; done > "{argv_log}"\n'
                          'for a in "$@"; do last="$a"; done\ncp "$4" "$last" 2>/dev/null; : > "$last"\nexit 0\n')
    converter("failconv", "exit 1\n")
    # Stops itself; a helper keeps continuing it until it has ended.
    converter("stopconv", '(for i in 1 2 3 4 5 6 7 8 9 10; do sleep 0.2; kill -CONT $$ 2>/dev/null || exit 0; done) &\n'
                          'kill -STOP $$\nexit 0\n')
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    odd_input = os.path.join(scratch, "in put 'q\".m4a")
    open(odd_input, "wb").write(b"x")

    def recorded():
        if not os.path.exists(argv_log):
            return None
        parts = open(argv_log, "rb").read().split(b"\0")[:-1]
        os.remove(argv_log)
        return [p.decode() for p in parts]

    convert = {"id": "conv", "type": "convert_audio", "input": odd_input, "output": "${out_dir}/c/out.wav"}
    rc, out, err, out_dir, _ = workflow({"steps": [convert]}, "--audio-converter", "fakeconv", env=env)
    output = os.path.join(out_dir, "c", "out.wav")
    check("convert argv", recorded() == ["-y", "-hide_banner", "-loglevel", "error", "-i", odd_input, "-ac", "2",
                                         "-ar", "48000", output], f"{err!r}")
    # pemrik-host's own standard input is a pipe here; the converter's is not
    check("convert reads /dev/null", open(stdin_log).read().strip() == "/dev/null", open(stdin_log).read())
    check("convert lines", rc == 0 and out.splitlines()[:2] == ["workflow_step=conv", "audio_path=" + output]
          and manifest(out_dir) == {"conv.audio_path": output}, out)
    rc, out, err, out_dir, _ = workflow({"steps": [dict(convert, start_seconds=2, duration_seconds=1.25,
                                                        sample_rate=16000.9, channels=1)]},
                                        "--audio-converter", "fakeconv", env=env)
    check("convert window", recorded() == ["-y", "-hide_banner", "-loglevel", "error", "-ss", "2.000000", "-t",
                                           "1.250000", "-i", odd_input, "-ac", "1", "-ar", "16000",
                                           os.path.join(out_dir, "c", "out.wav")], err)
    workflow({"steps": [dict(convert, start_seconds=-1)]}, "--audio-converter", "fakeconv", env=env)
    check("negative start passed on", (recorded() or [])[4:6] == ["-ss", "-1.000000"], "")
    for name, change, message in [
        ("duration 0", {"duration_seconds": 0}, "convert_audio duration_seconds must be positive"),
        ("rate 0.5", {"sample_rate": 0.5}, "convert_audio step requires positive sample_rate and channels"),
        ("rate range", {"sample_rate": 4e9},
         "workflow field sample_rate must be a finite number within the 32-bit integer range: 4000000000"),
    ]:
        fails("convert " + name, {"steps": [dict(convert, **change)]}, message, "--audio-converter", "fakeconv",
              env=env)
        check("convert " + name + " not started", recorded() is None, "")
    fails("convert exit 1", {"steps": [convert]}, "convert_audio step failed: conv", "--audio-converter", "failconv",
          env=env)
    fails("convert missing", {"steps": [convert]}, "failed to launch process: nope-converter -y -hide_banner -loglevel "
          f"error -i {odd_input} -ac 2 -ar 48000 " + os.path.join(scratch, f"flow{counter[0] + 1}", "out", "c",
                                                                    "out.wav") + ": No such file or directory",
          "--audio-converter", "nope-converter", env=env)
    rc, out, err, out_dir, _ = workflow({"steps": [convert]}, "--audio-converter", "stopconv", env=env)
    check("stopped converter waited for", rc == 0 and "stopconv was stopped" in err
          and out.startswith("workflow_step=conv\n"), f"rc={rc} {err!r}")

    # ---- mix_audio against the numpy mixer (equal rates: no resampler).
    ref = (0.6 * np.sin(np.arange(1600) * 0.02)).astype(np.float32)
    voice = (0.5 * np.sin(np.arange(2 * 2000) * 0.031)).astype(np.float32)  # stereo, longer than the reference
    act = np.zeros(1600, dtype=np.float32)
    act[600:700] = 0.5
    paths = {}
    for name, ch, x in (("ref", 1, ref), ("voice", 2, voice), ("act", 1, act)):
        paths[name] = os.path.join(scratch, name + ".wav")
        write_f32_wav(paths[name], rate, ch, x)
    for normalize in (True, "false"):
        doc = {"steps": [{"id": "mix", "type": "mix_audio", "normalize_peak": normalize, "output": "${out_dir}/m.wav",
                          "inputs": [{"path": paths["ref"], "activity_window_seconds": 0},
                                     {"path": paths["voice"], "gain": 1.5, "activity_ref": paths["act"],
                                      "activity_window_seconds": 0.005, "activity_margin_seconds": 0.002,
                                      "activity_fade_seconds": 0.003, "activity_threshold_dbfs": -30}]}]}
        rc, out, err, out_dir, _ = workflow(doc)
        want = dsp.mix_from_spec({"normalize": normalize is True, "inputs": [
            {"samples": ref.tolist(), "rate": rate, "channels": 1},
            {"samples": voice.tolist(), "rate": rate, "channels": 2, "gain": 1.5,
             "ref": {"samples": act.tolist(), "rate": rate, "channels": 1},
             "threshold": -30, "window": 0.005, "margin": 0.002, "fade": 0.003}]})
        got = read_pcm16(os.path.join(out_dir, "m.wav"))[3] if rc == 0 else np.zeros(0)
        check(f"mix normalize={normalize}", len(got) == len(want) and np.max(np.abs(got - pcm16_of(want))) <= 1,
              err)
    fails("mix no inputs", {"steps": [{"id": "mix", "type": "mix_audio", "inputs": [], "output": "x.wav"}]},
          "audio mix requires at least one input")
    fails("mix inputs object", {"steps": [{"id": "mix", "type": "mix_audio", "inputs": {}, "output": "x.wav"}]},
          "mix_audio step requires inputs array: mix")
    fails("mix gain overflow", {"steps": [{"id": "mix", "type": "mix_audio", "output": "x.wav",
                                           "inputs": [{"path": paths["ref"], "gain": 1e39}]}]},
          "workflow field must be a finite number: gain")

    # ---- Hostile inputs refused before they allocate, each followed by the
    # valid mix of the same reference, which must still be written.
    def mix_of(second):
        return {"steps": [{"id": "mix", "type": "mix_audio", "output": "${out_dir}/m.wav",
                           "inputs": [{"path": paths["ref"]}, {"path": second}]}]}

    def next_mix_ok(name):
        rc, _, err, out_dir, _ = workflow(mix_of(paths["ref"]))
        check(name + " then a valid mix", rc == 0 and os.path.exists(os.path.join(out_dir, "m.wav")), err)

    # A 64 kB WAV whose header says 1 Hz (or a rate past any recording's)
    # would resample to billions of samples; the reader refuses the rate,
    # naming the file.
    for hz in (1, 3999, 768001, 2 ** 31 + 5):
        bad = os.path.join(scratch, f"rate{hz}.wav")
        with open(bad, "wb") as f:
            f.write(dsp.riff(dsp.chunk(b"fmt ", dsp.fmt_body(1, 1, hz, 8)), dsp.chunk(b"data", bytes(64000))))
        fails(f"mix {hz} Hz", mix_of(bad), f"{bad}: sample rate {hz} Hz is outside the rates this program reads "
              "(4000 to 768000 Hz)")
        next_mix_ok(f"mix {hz} Hz")

    # Inputs that each repeat the one before double at every link: a0 of 16
    # bytes and 40 links would ask for 16 TiB; refused at the first input
    # past 1 MiB (a16, 1 MiB + 1 link), naming it. Many inputs that each
    # stay below the bound are refused by their sum.
    chain = {"a0": "0123456789abcdef"}
    for i in range(1, 41):
        chain[f"a{i}"] = "${a%d}${a%d}" % (i - 1, i - 1)
    fails("doubling inputs", {"inputs": chain, "steps": []}, "workflow input a17 expands to more than 1048576 bytes")
    wide = {"big": "x" * 900000}
    for i in range(20):
        wide[f"w{i:02}"] = "${big}"
    fails("many large inputs", {"inputs": wide, "steps": []},
          "workflow inputs expand to more than 16777216 bytes together, at input w17")
    fails("a step value past the bound", {"inputs": {"big": "y" * 600000},
                                          "steps": [{"id": "mix", "type": "mix_audio", "output": "${big}${big}",
                                                     "inputs": [{"path": paths["ref"]}]}]},
          "workflow value expands to more than 1048576 bytes: ${big}${big}")
    next_mix_ok("expansion bounds")

    # ---- format_subtitles read back by a small SubRip parser.
    def parse_srt(text):
        blocks = []
        for chunk in text.split("\n\n")[:-1]:
            lines = chunk.split("\n")

            def ms(stamp):
                h, m, rest = stamp.split(":")
                s, milli = rest.split(",")
                check("stamp widths", len(m) == 2 and len(s) == 2 and len(milli) == 3 and len(h) >= 2, stamp)
                return ((int(h) * 60 + int(m)) * 60 + int(s)) * 1000 + int(milli)
            start, end = lines[1].split(" --> ")
            blocks.append((int(lines[0]), ms(start), ms(end), lines[2:]))
        check("srt ends with a blank line", text == "" or text.endswith("\n\n"), repr(text[-5:]))
        return blocks

    def subtitles(words, **options):
        words_file = os.path.join(scratch, "words.json")
        with open(words_file, "w") as f:
            json.dump(words, f)
        step = dict({"id": "subs", "type": "format_subtitles", "format": "srt", "words": words_file,
                     "output": "${out_dir}/s/subs.srt", "sample_rate": 16000}, **options)
        rc, out, err, out_dir, _ = workflow({"steps": [step]})
        srt_path = os.path.join(out_dir, "s", "subs.srt")
        if rc != 0:
            return err
        check("srt variable", manifest(out_dir) == {"subs.srt_path": srt_path}
              and out.splitlines()[:2] == ["workflow_step=subs", "srt_out=" + srt_path], out)
        return parse_srt(open(srt_path).read())

    def word(start, end, text, confidence=None):
        w = {"start_sample": start, "end_sample": end, "word": text}
        if confidence is not None:
            w["confidence"] = confidence
        return w

    hours = 100 * 3600 * 16000
    a21, b21, c5, d21 = "a" * 21, "b" * 21, "c" * 5, "d" * 21
    for name, words, options, blocks in [
        ("1,500 ms and 1 ms", [word(24000, 24016, "x", 0.5)], {}, [(1, 1500, 1501, ["x"])]),
        ("100 hours", [word(0, hours, "y")], {}, [(1, 0, 100 * 3600 * 1000, ["y"])]),
        ("one and zero ms", [word(7, 8, "z")], {}, [(1, 0, 1, ["z"])]),
        ("wrapping", [word(0, 100, a21), word(100, 200, b21), word(200, 300, c5), word(300, 400, d21)], {},
         [(1, 0, 19, [a21, b21 + " " + c5]), (2, 19, 25, [d21])]),
        ("gap split", [word(0, 100, "a"), word(16101, 16200, "b"), word(16300, 16400, "c")], {},
         [(1, 0, 6, ["a"]), (2, 1006, 1025, ["b c"])]),
        ("limits", [word(0, 100, "one"), word(100, 200, "two"), word(200, 300, "three")],
         {"max_chars_per_line": 7.9, "max_lines": 1, "max_gap_seconds": None}, [(1, 0, 13, ["one two"]),
                                                                                 (2, 13, 19, ["three"])]),
        ("no words", [], {}, []),
    ]:
        got = subtitles(words, **options)
        check("srt " + name, got == blocks, repr(got))
    for name, words, options, message in [
        ("capital SRT", [], {"format": "SRT"}, "format_subtitles currently supports only format=srt: subs"),
        ("object root", {"words": []}, {}, "word timestamp input must be a JSON array: "
         + os.path.join(scratch, "words.json")),
        ("no rate", [], {"sample_rate": None}, "format_subtitles requires sample_rate: subs"),
        ("fractional sample", [word(0.5, 1, "a")], {}, "json number is not an integer"),
        ("missing word", [{"start_sample": 0, "end_sample": 1}], {}, "missing required json key: word"),
        ("carriage return", [word(0, 1, "a\rb")], {}, "subtitle formatter received a word containing a newline"),
        ("unsorted", [word(10, 20, "a"), word(5, 30, "b")], {}, "subtitle formatter requires sorted word timestamps"),
        ("rate range", [word(0, 1, "a")], {"sample_rate": 1e12}, "workflow field sample_rate must be a finite number "
         "within the 32-bit integer range: 1000000000000"),
    ]:
        got = subtitles(words, **options)
        check("srt refusal " + name, got == f"pemrik-host failed: {message}\n", repr(got))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all workflow checks passed")
