"""Runs pemrik-host on hostile inputs and outputs: FIFOs, directories and
pipes named where a WAV file belongs, links, devices and FIFOs named as
outputs, a WAV header that declares 1 Hz and a MarbleNet configuration that
contradicts its weights. Each must end in one "pemrik-host failed: " line
naming the thing and the value, with exit status 1, never a hang or a
replaced file; a plain run still works after each case.

usage: test_hostile_vad_cli.py <pemrik-host> <vad-fixture>
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import wave

HOST, FIXTURE = sys.argv[1], sys.argv[2]
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def run(*args, input=None):
    try:
        done = subprocess.run([HOST, *args], capture_output=True, timeout=60, input=input,
                              stdin=None if input is not None else subprocess.DEVNULL)
        return done.returncode, done.stdout.decode(), done.stderr.decode()
    except subprocess.TimeoutExpired:
        return None, "", "(no answer within 60 s)"


class FifoRescuer:
    """Opens the FIFO for writing whenever a reader waits in its open, so a
    program that wrongly waits there reads an empty file instead of hanging."""

    def __init__(self, path):
        self.path, self.stop = path, threading.Event()
        self.thread = threading.Thread(target=self.loop)

    def loop(self):
        while not self.stop.wait(0.005):
            try:
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass

    def __enter__(self):
        self.thread.start()

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def device_node(scratch, name, major, minor):
    """A character device to name as an output: a node of the device in the
    scratch directory where one may be made (root), so that a writer that
    wrongly replaces it replaces only the copy; a link to the system's node
    for root without that right; else the system's node, which such a
    writer cannot replace."""
    own = os.path.join(scratch, name)
    try:
        os.mknod(own, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        return own
    except OSError:
        if os.geteuid() == 0:
            os.symlink("/dev/" + name, own)
            return own
        return "/dev/" + name


with tempfile.TemporaryDirectory() as scratch:
    j = lambda *p: os.path.join(scratch, *p)
    for args in (["marblenet", j("m")], ["burst-wav", j("x.wav"), "16000", "1", "0.2", "0.3", "0.2"]):
        done = subprocess.run([FIXTURE, *args], capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise SystemExit(f"vad-fixture {args}: {done.stderr}")
    vad = ["--task", "vad", "--model", j("m")]

    def expect_failure(name, args, message, input=None):
        rc, _, err = run(*args, input=input)
        check(name, rc == 1 and err == f"pemrik-host failed: {message}\n", f"exit {rc}, stderr {err!r}")
        # The program still answers a plain run afterwards.
        rc, out, err = run(*vad, "--audio", j("x.wav"))
        check(name + ", then a plain run", rc == 0 and "family=marblenet_vad" in out.splitlines(), err)

    # Inputs that are not regular files, named where a WAV file belongs.
    os.mkfifo(j("in.wav"))
    os.mkdir(j("folder.wav"))
    with FifoRescuer(j("in.wav")):
        expect_failure("audio FIFO", vad + ["--audio", j("in.wav")],
                       "WAV input is not a regular file: " + j("in.wav"))
        expect_failure("voice reference FIFO", vad + ["--audio", j("x.wav"), "--voice-ref", j("in.wav")],
                       "WAV input is not a regular file: " + j("in.wav"))
    expect_failure("audio directory", vad + ["--audio", j("folder.wav")],
                   "WAV input is not a regular file: " + j("folder.wav"))
    # Standard input is read only as live PCM ("-", streaming runs); a pipe
    # named by path is refused like any other.
    wav_bytes = open(j("x.wav"), "rb").read()
    expect_failure("audio from a pipe by name", vad + ["--audio", "/dev/stdin"],
                   "WAV input is not a regular file: /dev/stdin", input=wav_bytes)
    expect_failure("audio -", vad + ["--audio", "-"], "--audio - reads live PCM and requires --mode streaming",
                   input=b"")

    # A 64 KB WAV whose header declares 1 Hz: resampled to 16 kHz it would
    # grow past 2 GB. The reader refuses the rate, naming the file.
    with wave.open(j("one-hertz.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(1)
        w.writeframes(b"\x10\x00" * 32768)
    expect_failure("1 Hz header", vad + ["--audio", j("one-hertz.wav")],
                   j("one-hertz.wav") + ": sample rate 1 Hz is outside the rates this program reads (4000 to 768000 Hz)")

    # A configuration whose kernel the weights contradict.
    shutil.copytree(j("m"), j("wide"))
    config_path = j("wide", "marblenet_vad_config.json")
    config = json.load(open(config_path))
    config["jasper"][0]["kernel"] = 1048576
    json.dump(config, open(config_path, "w"))
    expect_failure("kernel against weights", ["--task", "vad", "--model", j("wide"), "--audio", j("x.wav")],
                   "MarbleNet config jasper[0].kernel = 1048576 does not match weight "
                   "encoder.encoder.0.mconv.0.conv.weight of shape [8, 8, 3]")

    # Outputs. A device is written in place and stays a device; its write
    # error fails the run, for each writer.
    full = device_node(scratch, "full", 1, 7)
    for option, words in (("--segments-out", "segments output"), ("--vad-chunks-out", "VAD chunks output")):
        expect_failure(option + " full device", vad + ["--audio", j("x.wav"), option, full],
                       f"failed to write {words}: {full}: No space left on device")
        check(option + " device kept", stat.S_ISCHR(os.stat(full).st_mode), "the device node was replaced")

    # The bytes a plain file gets.
    rc, _, err = run(*vad, "--audio", j("x.wav"), "--segments-out", j("plain.json"))
    check("plain segments", rc == 0, err)
    plain = open(j("plain.json"), "rb").read()

    # A link to a file: the file is replaced, the link stays a link.
    os.mkdir(j("real"))
    open(j("real", "s.json"), "w").write("old")
    os.symlink(os.path.join("real", "s.json"), j("link.json"))
    rc, _, err = run(*vad, "--audio", j("x.wav"), "--segments-out", j("link.json"))
    check("segments through a link", rc == 0 and os.path.islink(j("link.json"))
          and open(j("real", "s.json"), "rb").read() == plain and os.listdir(j("real")) == ["s.json"],
          f"exit {rc}, {err!r}, link kept: {os.path.islink(j('link.json'))}")

    # A FIFO that no process reads is refused at once; one with a reader
    # gets the bytes; both stay FIFOs.
    os.mkfifo(j("out.fifo"))
    expect_failure("segments FIFO without a reader", vad + ["--audio", j("x.wav"), "--segments-out", j("out.fifo")],
                   "failed to open segments output: " + j("out.fifo") + ": no process is reading the FIFO")
    reader = os.open(j("out.fifo"), os.O_RDONLY | os.O_NONBLOCK)
    rc, _, err = run(*vad, "--audio", j("x.wav"), "--segments-out", j("out.fifo"))
    received = b""
    try:
        while chunk := os.read(reader, 65536):
            received += chunk
    except BlockingIOError:
        pass
    os.close(reader)
    check("segments FIFO with a reader", rc == 0 and received == plain, f"exit {rc}, {err!r}, got {received[:60]!r}")
    check("FIFO kept", stat.S_ISFIFO(os.stat(j("out.fifo")).st_mode), "the FIFO was replaced")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all hostile command-line checks passed")
