"""Runs glimmet as the host application does and reads every reply with
json.loads: one compact object with sorted keys, no newline, exit status 0.

Covers the request entry table, the size limit, an input that never ends, an
unwritable standard output, the permission prompt, the "apps" listing with
identities equal to Python's repr of the launch time, and the shipped Linux
program without a desktop session, which has no accessibility access.

Usage: glimmet_replies.py <glimmet> <glimmet_fake> <desktop.json>
"""
import json
import os
import subprocess
import sys
import tempfile
import threading

GLIMMET, FAKE, DESKTOP = sys.argv[1:4]
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


# The shipped program runs as on a machine without a desktop session, so
# that it finds no accessibility bus whatever desktop the tests run on.
BARE = {k: v for k, v in os.environ.items()
        if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR")}


def run(program, data, desktop=DESKTOP, log=None):
    args = [program] if program == GLIMMET else [program, desktop] + ([log] if log else [])
    done = subprocess.run(args, input=data, capture_output=True, timeout=30, env=BARE if program == GLIMMET else None)
    return done.returncode, done.stdout, done.stderr


def reply(program, data, **kw):
    """The reply object, after checking the run and the reply's form."""
    status, out, err = run(program, data, **kw)
    text = out.decode("utf-8")
    expect(status == 0, f"{data[:40]!r}: exit status {status}")
    expect(err == b"", f"{data[:40]!r}: wrote to standard error: {err!r}")
    expect(not text.endswith("\n"), f"{data[:40]!r}: reply ends with a newline")
    obj = json.loads(text)
    expect(isinstance(obj, dict), f"{data[:40]!r}: reply is not an object")
    expect(text == canonical(obj), f"{data[:40]!r}: reply not compact with sorted keys: {text}")
    return obj


def failure(code):
    return {"ok": False, "error": code}


STATUS = {"ok": True, "platform": "darwin", "accessibility": True, "screenCapture": False}
table = [
    (b"", failure("native_failure")),
    (b"42", failure("native_failure")),
    (b'"status"', failure("native_failure")),
    (b"{}", failure("invalid_request")),
    (b"[]", failure("invalid_request")),
    (b"[1]", failure("invalid_request")),
    (b'{"op":"Status"}', failure("invalid_request")),
    (b'{"op":7}', failure("invalid_request")),
    (b'{"op":""}', failure("invalid_request")),
    (b'{"pid":101}', failure("invalid_request")),
    (b'{"op":"status","further":[1,2]}', STATUS),
    (b'{"op":"permissions"}', {"ok": True, "platform": "darwin", "accessibility": True}),
    (b'{"op":"inspect","pid":101}', failure("app_gone")),
    (b'{"op":"action","pid":101,"identity":"com.example.Notes:1712345678.25"}', failure("stale_observation")),
]
for data, want in table:
    got = reply(FAKE, data)
    expect(got == want, f"{data!r}: got {got}, want {want}")

# The size limit: 65,536 bytes answered, 65,537 refused.
request = b'{"op":"status"}'
exact = request + b" " * (65536 - len(request))
expect(reply(FAKE, exact) == STATUS, "65,536 bytes not answered")
expect(reply(FAKE, exact + b" ") == failure("invalid_request"), "65,537 bytes not refused")

# A sender that writes more than the limit and never closes its end is
# answered anyway.
proc = subprocess.Popen([FAKE, DESKTOP], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
writer = threading.Thread(target=lambda: proc.stdin.write(exact + b" "), daemon=True)
writer.start()
timer = threading.Timer(20, proc.kill)
timer.start()
out = proc.stdout.read()
status = proc.wait()
timer.cancel()
expect(status == 0 and json.loads(out) == failure("invalid_request"),
       f"open-ended input: status {status}, reply {out[:80]!r}")
proc.stdin.close()

# A reply that cannot be written ends with a non-zero status.
with open("/dev/full", "wb") as full:
    status = subprocess.run([FAKE, DESKTOP], input=b'{"op":"status"}', stdout=full, timeout=30).returncode
expect(status != 0, "unwritable reply exited 0")

# Only "permissions" asks the user; on an untrusted desktop it answers false.
with open(DESKTOP, encoding="utf-8") as f:
    desktop = json.load(f)
with tempfile.TemporaryDirectory() as tmp:
    untrusted = os.path.join(tmp, "untrusted.json")
    with open(untrusted, "w", encoding="utf-8") as f:
        json.dump(dict(desktop, trusted=False), f, ensure_ascii=False)
    log = os.path.join(tmp, "log")
    for path, trusted in ((DESKTOP, True), (untrusted, False)):
        got = reply(FAKE, b'{"op":"status"}', desktop=path, log=log)
        expect(got == dict(STATUS, accessibility=trusted), f"status trusted={trusted}: {got}")
        expect(open(log).read() == "", f"status trusted={trusted} asked the user")
        got = reply(FAKE, b'{"op":"permissions"}', desktop=path, log=log)
        expect(got == {"ok": True, "platform": "darwin", "accessibility": trusted}, f"permissions trusted={trusted}")
        expect(open(log).read() == "prompt\n", f"permissions trusted={trusted} did not ask")
    got = reply(FAKE, b'{"op":"inspect"}', desktop=untrusted)
    expect(got == failure("accessibility_required"), f"untrusted inspect: {got}")

# "apps": regular, running applications in order, identities from repr.
want = [{"pid": a["pid"], "name": a.get("name", "Application"),
         "identity": f"{a.get('bundle', 'unknown')}:{float(a.get('launch', 0))!r}"}
        for a in desktop["apps"] if a.get("policy", 0) == 0 and not a.get("terminated", False)]
got = reply(FAKE, b'{"op":"apps"}')
expect(got == {"ok": True, "apps": want}, f"apps: {got}")

# The shipped program on Linux without a desktop session.
linux = [
    (b'{"op":"status"}', {"ok": True, "platform": "linux", "accessibility": False, "screenCapture": False}),
    (b'{"op":"permissions"}', {"ok": True, "platform": "linux", "accessibility": False}),
    (b'{"op":"apps"}', {"ok": True, "apps": []}),
    (b'{"op":"inspect","pid":1,"identity":"unknown:0.0"}', failure("accessibility_required")),
    (b'{"op":"action","action":"key","key":"Enter"}', failure("accessibility_required")),
    (b"", failure("native_failure")),
    (exact + b" ", failure("invalid_request")),
]
for data, want in linux:
    got = reply(GLIMMET, data)
    expect(got == want, f"linux {data[:40]!r}: got {got}")

if failures:
    sys.exit("\n".join(failures))
print("every reply read by json.loads")
