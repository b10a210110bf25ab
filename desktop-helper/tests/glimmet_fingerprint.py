"""Checks glimmet's inspection fingerprints against hashlib.

The expected fingerprint is computed here from the fake desktop's file alone:
a depth-first walk of the window written in Python (shared children once,
cycles ended, the secret pattern searched with `re`), the observation
{"elements", "identity", "window"} written by json.dumps with sorted keys and
compact separators, and hashlib.sha256 over its UTF-8 bytes. Variants of the
file show what changes the fingerprint (one character of a visible value, a
one-point move, a relaunch) and what does not (typing into a secret field).

Usage: glimmet_fingerprint.py <glimmet_fake> <desktop.json>
"""
import copy
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

FAKE, DESKTOP = sys.argv[1], sys.argv[2]
SECRET = re.compile(r"password|passcode|secret|api.?key|access.?token|auth.?token|credential|one.?time|security.?code",
                    re.IGNORECASE)


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def identity(app):
    return f"{app.get('bundle', 'unknown')}:{float(app.get('launch', 0))!r}"


def reference(doc, pid, limit=300, depth=10):
    app = next(a for a in doc["apps"] if a["pid"] == pid)
    nodes = doc["nodes"]

    def attr(node_id, name):
        return nodes.get(node_id, {}).get("attrs", {}).get(name)

    def text(node_id, name):
        v = attr(node_id, name)
        if not isinstance(v, str):
            return ""
        assert len(v) < 240, "the reference does not cut texts"
        return v

    def bounds(node_id):
        p = attr(node_id, "AXPosition") or {}
        s = attr(node_id, "AXSize") or {}
        x, y = p.get("point", [0, 0])
        w, h = s.get("size", [0, 0])
        return {"x": float(x), "y": float(y), "width": float(w), "height": float(h)}

    maps, seen = [], []

    def visit(node_id, level):
        if len(maps) >= limit or node_id in seen:
            return
        seen.append(node_id)
        node = nodes.get(node_id, {})
        label = text(node_id, "AXTitle") or text(node_id, "AXDescription") or text(node_id, "AXHelp")
        secret = text(node_id, "AXSubrole") == "AXSecureTextField" or SECRET.search(label) is not None
        actions = []
        if "AXPress" in node.get("actions", []):
            actions.append("press")
        if "AXValue" in node.get("settable", []):
            actions.append("fill")
        enabled = attr(node_id, "AXEnabled")
        maps.append({
            "role": text(node_id, "AXRole"),
            "label": label,
            "value": "" if secret else text(node_id, "AXValue"),
            "secret": secret,
            "enabled": enabled if isinstance(enabled, bool) else True,
            "bounds": bounds(node_id),
            "actions": actions,
        })
        kids = (attr(node_id, "AXChildren") or {}).get("elements", [])[:300]
        if level < depth:
            for kid in kids:
                visit(kid, level + 1)
                if len(maps) >= limit:
                    break

    window = app["windows"][0]
    visit(window, 0)
    observed = {
        "elements": maps,
        "identity": identity(app),
        "window": {"title": text(window, "AXTitle"), "bounds": bounds(window)},
    }
    return hashlib.sha256(canonical(observed).encode("utf-8")).hexdigest()


def inspect(doc, pid, **extra):
    app = next(a for a in doc["apps"] if a["pid"] == pid)
    request = {"op": "inspect", "pid": pid, "identity": identity(app), **extra}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "desktop.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
        run = subprocess.run([FAKE, path], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    if run.returncode != 0:
        sys.exit(f"exit status {run.returncode}")
    text = run.stdout.decode("utf-8")
    reply = json.loads(text)
    if text != canonical(reply):
        sys.exit(f"reply is not in canonical form: {text}")
    if not reply.get("ok"):
        sys.exit(f"inspection failed: {text}")
    return reply["fingerprint"]


failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


with open(DESKTOP, encoding="utf-8") as f:
    base = json.load(f)

fp = inspect(base, 101)
expect(fp == reference(base, 101), "fixture fingerprint differs from hashlib's")
expect(inspect(base, 101) == fp, "fingerprint not stable over two runs")
for extra in ({"limit": 5}, {"depth": 1}, {"limit": 3, "depth": 1}):
    expect(inspect(base, 101, **extra) == reference(base, 101, **extra), f"fingerprint with {extra}")
expect(inspect(base, 108) == reference(base, 108), "fingerprint of app 108")


def variant(change):
    doc = copy.deepcopy(base)
    change(doc)
    return doc


changing = {
    "one character of a visible value": lambda d: d["nodes"]["name"]["attrs"].update(AXValue="my password is hunter3"),
    "window moved by one point": lambda d: d["nodes"]["w1"]["attrs"].update(AXPosition={"point": [101, 200]}),
    "a child resized by one point": lambda d: d["nodes"]["save"]["attrs"].update(AXSize={"size": [60, 25]}),
    "relaunch": lambda d: d["apps"][0].update(launch=1712349999.5),
    "window title": lambda d: d["nodes"]["w1"]["attrs"].update(AXTitle="Notes — Draft 2"),
}
for what, change in changing.items():
    doc = variant(change)
    got = inspect(doc, 101)
    expect(got != fp, f"{what}: fingerprint unchanged")
    expect(got == reference(doc, 101), f"{what}: fingerprint differs from hashlib's")

keeping = {
    "typing into a secure field": lambda d: d["nodes"]["pin"]["attrs"].update(AXValue="12345"),
    "typing into a field labelled secret": lambda d: d["nodes"]["pw"]["attrs"].update(AXValue="hunter22"),
}
for what, change in keeping.items():
    expect(inspect(variant(change), 101) == fp, f"{what}: fingerprint changed")

if failures:
    sys.exit("\n".join(failures))
print("fingerprints agree with hashlib")
