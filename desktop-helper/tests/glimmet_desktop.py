"""Drives the real glimmet program on a real, private Linux desktop: Xvfb on
a free display, a private session bus, the accessibility bus and a small
GTK 3 application (glimmet_desktop_app.py). Each check is one JSON request
per run, as the host application sends them; identities are computed here
from /proc, fingerprints with hashlib over Python's own compact JSON.

Every process the test starts, and every process the buses start on its
behalf, ends with the test: it makes itself the reaper of its descendants and
ends them all, also on failure or time-out. Skipped (exit 77) only where
Xvfb or the bus cannot start.

Usage: glimmet_desktop.py <glimmet> <glimmet_desktop_app.py>
"""
import ctypes
import hashlib
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

GLIMMET, APP = sys.argv[1:3]
SKIP = 77
DEADLINE = 90  # seconds for the whole test, whatever happens


class Skip(Exception):
    pass


class TimedOut(Exception):
    pass


failures = []
checked = [0]


def expect(cond, what):
    checked[0] += 1
    if not cond:
        failures.append(what)
    return cond


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------- processes

def descendants():
    """Pids of every live process below this one, from /proc."""
    parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        parent[int(entry)] = int(fields[1])
    below, frontier = set(), {os.getpid()}
    while frontier:
        frontier = {p for p, pp in parent.items() if pp in frontier and p not in below}
        below |= frontier
    return below


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_everything():
    """Ends every descendant: politely, then by force, and reaps them."""
    for sig, grace in ((signal.SIGTERM, 2.0), (signal.SIGKILL, 2.0)):
        for pid in descendants():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        until = time.monotonic() + grace
        while time.monotonic() < until:
            reap()
            if not descendants():
                return
            time.sleep(0.02)
    reap()


def read_line(fd, seconds, what):
    """One line from a pipe within a time limit, or Skip."""
    data = b""
    until = time.monotonic() + seconds
    while not data.endswith(b"\n"):
        left = until - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Skip(f"{what} did not start within {seconds} s")
        chunk = os.read(fd, 256)
        if not chunk:
            raise Skip(f"{what} exited before it was ready")
        data += chunk
    return data.decode().strip()


def find_program(name, dirs=()):
    found = shutil.which(name)
    if found:
        return found
    for d in dirs:
        path = os.path.join(d, name)
        if os.access(path, os.X_OK):
            return path
    return None


def dbus_send(env, *args, timeout=5):
    return subprocess.run(["dbus-send", "--session", "--print-reply", *args], env=env,
                          capture_output=True, timeout=timeout)


def wait_until(what, seconds, probe):
    """Polls probe() until it answers something true, at most seconds."""
    until = time.monotonic() + seconds
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > until:
            return None
        time.sleep(0.1)


def start_desktop(tmp):
    xvfb = find_program("Xvfb")
    if not xvfb:
        raise Skip("Xvfb is not installed")
    daemon = find_program("dbus-daemon")
    launcher = find_program("at-spi-bus-launcher", ("/usr/libexec", "/usr/lib/at-spi2-core"))
    if not daemon or not find_program("dbus-send") or not launcher:
        raise Skip("the bus cannot start: dbus-daemon, dbus-send or at-spi-bus-launcher is not installed")

    log = open(os.path.join(tmp, "desktop.log"), "wb")
    r, w = os.pipe()
    subprocess.Popen([xvfb, "-displayfd", str(w), "-noreset", "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                     pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    os.close(w)
    display = ":" + read_line(r, 10, "Xvfb")
    os.close(r)

    r, w = os.pipe()
    subprocess.Popen([daemon, "--session", "--nofork", f"--print-address={w}"],
                     pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    os.close(w)
    address = read_line(r, 10, "the session bus")
    os.close(r)

    env = {k: v for k, v in os.environ.items()
           if k not in ("NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY", "GTK_MODULES")}
    runtime = os.path.join(tmp, "runtime")
    os.mkdir(runtime, 0o700)
    env.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=runtime,
               XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_CACHE_HOME=os.path.join(tmp, "cache"),
               GSETTINGS_BACKEND="memory", GDK_BACKEND="x11")

    # A session bus without the accessibility bus: no access, and the
    # program does not start a launcher of its own.
    expect(glimmet(env, {"op": "status"}) == {"ok": True, "platform": "linux", "accessibility": False,
                                              "screenCapture": True}, "status without the accessibility bus")
    expect(b"boolean false" in dbus_send(
        env, "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
        "string:org.a11y.Bus").stdout, "glimmet started a bus launcher")

    subprocess.Popen([launcher, "--launch-immediately"], env=env,
                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    # Asked of the session bus itself, so no second launcher is activated.
    owned = wait_until("bus launcher", 10, lambda: b"boolean true" in dbus_send(
        env, "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
        "string:org.a11y.Bus").stdout)
    if not owned:
        raise Skip("the accessibility bus did not start within 10 s")
    dbus_send(env, "--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
              "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true")
    ready = wait_until("bus address", 10, lambda: dbus_send(
        env, "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress").returncode == 0)
    if not ready:
        raise Skip("the accessibility bus does not answer")
    return env, log


# ------------------------------------------------------------------ glimmet

def glimmet(env, request):
    data = request if isinstance(request, bytes) else json.dumps(request).encode()
    done = subprocess.run([GLIMMET], input=data, capture_output=True, timeout=20, env=env)
    text = done.stdout.decode("utf-8")
    expect(done.returncode == 0, f"{data[:60]!r}: exit status {done.returncode}")
    expect(done.stderr == b"", f"{data[:60]!r}: wrote to standard error: {done.stderr[:200]!r}")
    obj = json.loads(text)
    expect(text == canonical(obj), f"{data[:60]!r}: reply not compact with sorted keys")
    return obj


def launch_identity(pid):
    exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    start = int(stat[stat.rfind(")") + 2:].split()[19])
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    return f"{exe}:{float(boot) + start / os.sysconf('SC_CLK_TCK')!r}"


def find(reading, role, label):
    for i, e in enumerate(reading["elements"]):
        if e["role"] == role and e["label"] == label:
            return i, e
    return None, None


def centre(reading, element):
    w, b = reading["window"]["bounds"], element["bounds"]
    return b["x"] + b["width"] / 2 - w["x"], b["y"] + b["height"] / 2 - w["y"]


def main(tmp):
    env, log = start_desktop(tmp)

    # Without a desktop the program answers as a machine without one.
    bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    bare["XDG_RUNTIME_DIR"] = tmp
    expect(glimmet(bare, {"op": "status"}) == {"ok": True, "platform": "linux", "accessibility": False,
                                               "screenCapture": False}, "status without a desktop")
    expect(glimmet(bare, {"op": "apps"}) == {"ok": True, "apps": []}, "apps without a desktop")

    expect(glimmet(env, {"op": "status"}) == {"ok": True, "platform": "linux", "accessibility": True,
                                              "screenCapture": True}, "status on the desktop")
    headless = {k: v for k, v in env.items() if k != "DISPLAY"}
    expect(glimmet(headless, {"op": "status"}) == {"ok": True, "platform": "linux", "accessibility": True,
                                                   "screenCapture": False}, "status without a display")
    expect(glimmet(env, {"op": "permissions"}) == {"ok": True, "platform": "linux", "accessibility": True},
           "permissions on the desktop")

    # Debian's own interpreter, beside which python3-gi is installed.
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    app = subprocess.Popen([python, APP], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    pid = app.pid

    def listed():
        if app.poll() is not None:
            return "exited"
        return next((a for a in glimmet(env, {"op": "apps"})["apps"] if a["pid"] == pid), None)

    entry = wait_until("test application", 20, listed)
    if entry in (None, "exited"):
        log.flush()
        with open(log.name, "rb") as f:
            tail = f.read()[-2000:].decode(errors="replace")
        failures.append(f"the test application was not listed by \"apps\" ({entry}); desktop log:\n{tail}")
        return
    identity = launch_identity(pid)
    expect(entry == {"pid": pid, "identity": identity, "name": "glimmet-desktop-app"}, f"apps entry {entry}")
    target = {"pid": pid, "identity": identity}

    # The target by process id and identity, and refusals of either alone.
    for request, want in (({"op": "inspect", "pid": pid}, "app_gone"),
                          ({"op": "inspect", "identity": identity}, "app_gone"),
                          ({"op": "inspect", "pid": pid, "identity": identity + "1"}, "app_gone")):
        expect(glimmet(env, request) == {"ok": False, "error": want}, f"{request}: not {want}")

    def inspect(**extra):
        return glimmet(env, dict(op="inspect", **target, **extra))

    # The window's first inspection: may need a moment for the window to map.
    reading = wait_until("window", 10, lambda: (lambda r: r if r.get("ok") and
                                                find(r, "AXButton", "Count")[0] else None)(inspect()))
    if not expect(reading is not None, "the window's elements never appeared"):
        return
    elements = reading["elements"]
    expect(elements[0]["role"] == "AXWindow" and elements[0]["label"] == "Glimmet Desktop", f"window {elements[0]}")
    expect(reading["window"]["title"] == "Glimmet Desktop", f"window title {reading['window']}")
    observed = {"identity": identity, "window": reading["window"], "elements": elements}
    expect(reading["fingerprint"] == hashlib.sha256(canonical(observed).encode()).hexdigest(),
           "fingerprint differs from SHA-256 over the compact sorted JSON")
    expect(inspect()["fingerprint"] == reading["fingerprint"], "an unchanged window changed its fingerprint")
    expect(reading["truncated"] is False, "full inspection truncated")

    _, button = find(reading, "AXButton", "Count")
    expect(button["actions"] == ["press"] and button["enabled"] and not button["secret"], f"button {button}")
    win = reading["window"]["bounds"]
    b = button["bounds"]
    expect(b["width"] > 0 and b["height"] > 0 and win["x"] <= b["x"] and b["x"] + b["width"] <= win["x"] + win["width"]
           and win["y"] <= b["y"] and b["y"] + b["height"] <= win["y"] + win["height"], f"button frame {b} in {win}")
    expect(find(reading, "AXStaticText", "Presses: 0")[1] is not None, "count label missing")
    _, name = find(reading, "AXTextField", "Name")
    expect(name is not None and "fill" in name["actions"] and not name["secret"], f"text field {name}")
    _, pin = find(reading, "AXTextField", "PIN")
    expect(pin is not None and pin["secret"] is True and pin["value"] == "", f"password field {pin}")
    rows = [e["label"] for e in elements if e["label"].startswith("Row ")]
    expect(rows[:5] == [f"Row {i}" for i in range(5)], f"list rows out of order: {rows[:5]}")
    # Depth first: the list's rows come after the window's earlier widgets.
    expect(find(reading, "AXButton", "Spare")[0] < elements.index(next(e for e in elements if e["label"] == "Row 0")),
           "walk is not depth-first")

    shallow = inspect(depth=1)
    expect(shallow["truncated"] is True and all(e["role"] != "AXStaticText" for e in shallow["elements"][1:2]),
           "depth 1 not truncated")
    expect(len(inspect(limit=1)["elements"]) == 1, "limit 1 listed more than the window")

    def act(reading, **request):
        return glimmet(env, dict(op="action", **target, fingerprint=reading["fingerprint"], **request))

    def settle(probe, what, seconds=10):
        got = wait_until(what, seconds, lambda: (lambda r: r if probe(r) else None)(inspect()))
        expect(got is not None, f"{what}: not seen within {seconds} s")
        return got or inspect()

    ok = {"ok": True, "result": "input_sent"}

    # Press raises the count.
    index, _ = find(reading, "AXButton", "Count")
    expect(act(reading, action="press", element=index) == ok, "press not sent")
    reading = settle(lambda r: find(r, "AXStaticText", "Presses: 1")[0], "press counted")

    # Fill sets the text field.
    index, _ = find(reading, "AXTextField", "Name")
    expect(act(reading, action="fill", element=index, text="hello") == ok, "fill not sent")
    reading = settle(lambda r: find(r, "AXTextField", "Name")[1]["value"] == "hello", "fill set the text")

    # The password field: refused, then filled once the secret is resolved;
    # its value stays withheld and the fingerprint does not move.
    index, _ = find(reading, "AXTextField", "PIN")
    for resolved in ({}, {"secretResolved": False}, {"secretResolved": "true"}):
        expect(act(reading, action="fill", element=index, text="2468", **resolved) ==
               {"ok": False, "error": "secret_requires_user"}, f"secret fill {resolved} not refused")
    expect(act(reading, action="fill", element=index, text="2468", secretResolved=True) == ok, "secret fill refused")
    reading = settle(lambda r: find(r, "AXStaticText", "PIN length: 4")[0], "secret fill reached the field")
    expect(find(reading, "AXTextField", "PIN")[1]["value"] == "", "secret value reported")

    # Input goes to the front application: wait until the window is active.
    reading = settle(lambda r: find(r, "AXStaticText", "Active: yes")[0], "the window became active")

    # Click at the button's centre presses it.
    x, y = centre(reading, find(reading, "AXButton", "Count")[1])
    expect(act(reading, action="click", x=x, y=y) == ok, "click not sent")
    reading = settle(lambda r: find(r, "AXStaticText", "Presses: 2")[0], "click pressed the button")

    # Keys edit the focused field: a click focuses it, End and Backspace
    # take the last letter off, SelectAll and Backspace empty it.
    x, y = centre(reading, find(reading, "AXTextField", "Name")[1])
    expect(act(reading, action="click", x=x, y=y) == ok, "click on the field not sent")
    for key in ("End", "Backspace"):
        expect(act(inspect(), action="key", key=key) == ok, f"key {key} not sent")
    reading = settle(lambda r: find(r, "AXTextField", "Name")[1]["value"] == "hell", "Backspace edited the field")
    for key in ("SelectAll", "Backspace"):
        expect(act(inspect(), action="key", key=key) == ok, f"key {key} not sent")
    reading = settle(lambda r: find(r, "AXTextField", "Name")[1]["value"] == "", "SelectAll and Backspace")
    expect(act(reading, action="key", key="enter") == {"ok": False, "error": "unsupported_action"}, "key enter")

    # Scroll moves the list: its first row goes up.
    first = lambda r: next(e for e in r["elements"] if e["label"] == "Row 0")["bounds"]["y"]
    before = first(reading)
    scroll_area = next(e for e in reading["elements"] if e["role"] == "AXScrollArea")
    x, y = centre(reading, scroll_area)
    expect(act(reading, action="scroll", x=x, y=y, amount=-3) == ok, "scroll not sent")
    reading = settle(lambda r: first(r) < before, "scroll moved the list")
    expect(act(reading, action="scroll", x=x, y=y, amount=11) == {"ok": False, "error": "invalid_request"},
           "scroll 11 accepted")
    expect(act(reading, action="click", x=reading["window"]["bounds"]["width"], y=0) ==
           {"ok": False, "error": "invalid_request"}, "click outside the window accepted")

    # An element that no longer exists: the old fingerprint is stale.
    old = inspect()
    spare, _ = find(old, "AXButton", "Spare")
    drop, _ = find(old, "AXButton", "Drop")
    expect(act(old, action="press", element=drop) == ok, "press Drop not sent")
    settle(lambda r: find(r, "AXButton", "Spare")[0] is None, "Drop removed Spare")
    expect(act(old, action="press", element=spare) == {"ok": False, "error": "stale_observation"},
           "press on a removed element not stale")
    fresh = inspect()
    expect(act(fresh, action="press", element=len(fresh["elements"])) ==
           {"ok": False, "error": "element_not_actionable"}, "element past the end")

    # An application that has quit is gone, and so is its inspection.
    app.terminate()
    app.wait(timeout=10)
    expect(glimmet(env, dict(op="inspect", **target)) == {"ok": False, "error": "app_gone"}, "quit app not gone")
    expect(act(fresh, action="press", element=0) == {"ok": False, "error": "app_gone"}, "action on a quit app")
    expect(all(a["pid"] != pid for a in glimmet(env, {"op": "apps"})["apps"]), "quit app still listed")


def run():
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(TimedOut()))
    signal.alarm(DEADLINE)
    # Orphans of the buses (the registry daemon) come back to this process.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    tmp = tempfile.mkdtemp(prefix="glimmet-desktop-")
    status = 0
    try:
        main(tmp)
    except Skip as s:
        print(f"skipped: {s}")
        status = SKIP
    except TimedOut:
        failures.append(f"the test did not finish within {DEADLINE} s")
    finally:
        signal.alarm(0)
        end_everything()
        left = descendants()
        if left:
            failures.append(f"processes left running: {sorted(left)}")
        if failures:
            log = os.path.join(tmp, "desktop.log")
            if os.path.exists(log):
                with open(log, "rb") as f:
                    sys.stderr.write(f.read()[-3000:].decode(errors="replace"))
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        sys.exit("\n".join(failures))
    if status == 0:
        print(f"glimmet drove the desktop: {checked[0]} checks")
    sys.exit(status)


run()
