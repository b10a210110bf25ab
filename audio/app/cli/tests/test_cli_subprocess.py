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
    check("no args", rc == 1 and out == "", f"rc={rc} out={out!r}")
    check("no args lines", len(lines) == 3, repr(err))
    if len(lines) == 3:
        summary = lines[0]
        check("summary", summary.startswith("pemrik dev (git ") and summary.endswith(") [backends: cpu]"), summary)
        check("hint", lines[1] == "Run pemrik_cli --help for usage.", lines[1])
        check("failure", lines[2] == "pemrik_cli failed: missing required --model argument", lines[2])

    # --version wins over everything and never warns.
    out, err = expect("version", HOST, ["--version", "--bogus", "--list-devices"], 0, stderr="")
    report = out.splitlines()
    check("version lines", len(report) == 4, repr(out))
    if len(report) == 4:
        check("version 1", report[0] == "pemrik dev", report[0])
        check("version 2", report[1].startswith("git: "), report[1])
        check("version 3", report[2].startswith("build: ") and ", gnu " in report[2]
              and report[2].endswith(", Linux x86_64"), report[2])
        check("version 4", report[3] == "backends: cpu", report[3])

    # Listings: devices win over loaders; unknown options only warn. A later
    # listing switch was never looked up, so it is reported as ignored too.
    out, err = expect("devices first", HOST, ["--list-loaders", "--list-devices", "--bogus"], 0,
                      stderr="pemrik_cli warning: ignored options: --list-loaders --bogus\n")
    check("devices first", "registered_loaders" not in out, out)
    expect("pipelines", HOST, ["--list-pipelines", "--list-devices"], 0, stdout="registered_pipelines=0\n",
           stderr="pemrik_cli warning: ignored option: --list-devices\n")

    out, _ = expect("loaders json", SCRIPTED, ["--list-loaders", "--json"], 0, stderr="")
    doc = json.loads(out)
    check("loaders json schema", doc.get("schema_version") == 1, out)
    echo = doc.get("loaders", {}).get("test_echo")
    check("loaders json echo", echo == {"tasks": {"vad": ["offline"], "asr": ["offline", "streaming"]},
                                        "instructions_policy": "none", "api_endpoints": echo and echo.get("api_endpoints")},
          repr(echo))
    out, _ = expect("loaders text", SCRIPTED, ["--list-loaders"], 0, stderr="")
    check("loaders text echo", out.splitlines()[-1] == "test_echo: vad (offline), asr (offline|streaming)", out)

    empty_config = os.path.join(scratch, "registry.json")
    with open(empty_config, "w") as f:
        f.write('{"families": ""}')
    out, _ = expect("empty registry json", HOST, ["--registry-config", empty_config, "--list-loaders", "--json"], 0)
    check("empty registry json", json.loads(out) == {"schema_version": 1, "loaders": {}}, out)
    expect("empty registry text", HOST, ["--registry-config", empty_config, "--list-loaders"], 0,
           stdout="registered_loaders=0\n")

    # Help roads.
    out, _ = expect("usage", HOST, ["--help"], 0, stderr="")
    check("usage", out.startswith("pemrik_cli --task <task>"), out[:80])
    out, _ = expect("task help", SCRIPTED, ["--help", "--task", "asr"], 0, stderr="")
    check("task help", out.startswith("task=asr\n") and out.endswith("    test_echo\n"), out)
    expect("task help unknown", HOST, ["--help", "--task", "nope"], 1, stdout="")
    out, _ = expect("model help", SCRIPTED, ["--help", "--model", model], 0, stderr="")
    check("model help", out.startswith("family=test_echo\nvariant=tiny\n")
          and "  Model request options:\n    echo_gain <float>  Scale the echoed audio\n" in out, out)
    out, _ = expect("inspect ignores mode", SCRIPTED, ["--inspect", "--model", model, "--mode", "sideways"], 0,
                    stderr="")
    check("inspect", out.startswith("family=test_echo\nvariant=tiny\nmodel_root=" + model + "\n"), out)

    # Failures: exact message, exit 1, nothing loaded where the check comes first.
    base = ["--model", model]
    failing = [
        ("no task", base, "missing required --task argument"),
        ("unknown task", base + ["--task", "sing"], None),
        ("unknown mode", base + ["--task", "asr", "--mode", "sideways"], None),
        ("threads 0", base + ["--task", "asr", "--threads", "0"], "--threads must be positive"),
        ("malformed pair", base + ["--task", "asr", "--session-option", "k"],
         "expected --session-option key=value, got: k"),
        ("workflow input pair", base + ["--task", "asr", "--workflow-input", "=v"],
         "expected --workflow-input key=value, got: =v"),
        ("out format", base + ["--task", "asr", "--out-format", "wav"],
         "unsupported --out-format: wav (expected pcm16, pcm24, or float32)"),
        ("backend", base + ["--task", "asr", "--backend", "ROCM"], "unsupported backend: ROCM"),
        ("live stdin", base + ["--task", "asr", "--audio", "-"],
         "--audio - reads live PCM and requires --mode streaming"),
        ("metrics streaming", base + ["--task", "asr", "--mode", "streaming", "--metrics"],
         "--metrics currently supports offline mode only"),
        ("workflow", ["--pipeline", "w.json", "--help"], "JSON workflows are not available in this build"),
        ("workflow threads", ["--pipeline", "w.json", "--threads", "0"], "--threads must be positive"),
    ]
    for name, args, message in failing:
        before = load_count()
        _, err = expect(name, SCRIPTED, args, 1, stdout="")
        check(name + " one line", err.count("\n") == 1 and err.startswith("pemrik_cli failed: "), err)
        if message is not None:
            check(name + " message", err == f"pemrik_cli failed: {message}\n", err)
        check(name + " no load", load_count() == before, "model was loaded")

    before = load_count()
    expect("streaming refused", SCRIPTED, base + ["--task", "asr", "--mode", "streaming"], 1, stdout="",
           stderr="pemrik_cli failed: streaming runs are not available in this build\n")
    check("streaming loads once", load_count() == before + 1, "expected one load")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all subprocess checks passed")
