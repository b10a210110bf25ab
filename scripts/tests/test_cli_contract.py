#!/usr/bin/env python3
"""What every script under scripts/ and every program promises a user who
has only its page: --help and -h print the usage on standard output with
status 0, read nothing from standard input and start no work; an unknown
option is refused in one line that names it, status 2; a demo refuses an
output folder it cannot write before any work, in one line naming the
folder, never with a traceback; a program asked to load a model file that
is not there names the path and the reason in its reply.

"No work" is checked by pointing BUILD_DIR at a folder that does not exist
(a build step would make it) and running in an empty folder that must stay
empty; "reads nothing" by holding standard input open and unwritten, so
that a read would hang past the time allowed.

Every executable file under scripts/ must have a row here, so that a new
script cannot skip the promise.

usage: test_cli_contract.py SOURCE_DIR BUILD_DIR
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE = BUILD = None

CORROW = "packages/zidi-vurorure-rorivav/src/cpp/corrow"
HALDEN = "packages/zizor-runtime/src/cpp/halden"
PEMRIK = "audio/pemrik-host"
GLIMMET = "desktop-helper/glimmet"

# (name, where: "scripts" or "build", usage words that must appear,
#  a mistyped option and the option it should suggest or None,
#  how to give the demo an output folder or None)
ROWS = [
    ("corrow-demo", "scripts", ["scripts/corrow-demo", "--arch"], "--hlep", "--help", ["--out", "{}"]),
    ("corrow-chat", "scripts", ["scripts/corrow-chat", "--threads"], "--treads", "--threads", None),
    ("corrow-embed", "scripts", ["scripts/corrow-embed", "SENTENCE"], "--modle", "--model", None),
    ("halden-demo", "scripts", ["scripts/halden-demo"], "--hlep", "--help", ["--out", "{}", "a lighthouse"]),
    ("halden-video-demo", "scripts", ["scripts/halden-video-demo", "SET_DIR"], "--hlep", "--help",
     ["--out", "{}", ".", "a fox"]),
    ("flux2-stage-demo", "scripts", ["scripts/flux2-stage-demo"], "--hlep", "--help", ["--out", "{}", "a fox"]),
    ("ltx-stage-demo", "scripts", ["scripts/ltx-stage-demo"], "--hlep", "--help", ["--out", "{}"]),
    ("varozi3-stage-demo", "scripts", ["scripts/varozi3-stage-demo"], "--hlep", "--help", ["--out", "{}"]),
    ("minimax-h3-stage-demo", "scripts", ["scripts/minimax-h3-stage-demo"], "--hlep", "--help",
     ["a fox", "{}"]),
    ("idol-stage-demo", "scripts", ["scripts/idol-stage-demo", "PICTURE.png"], "--hlep", "--help",
     ["--out", "{}", "picture.png"]),
    ("vad-demo", "scripts", ["scripts/vad-demo"], "--hlep", "--help", ["--out", "{}"]),
    ("song-demo", "scripts", ["scripts/song-demo"], "--hlep", "--help", ["--out", "{}"]),
    ("stream-demo", "scripts", ["scripts/stream-demo"], "--hlep", "--help", ["--out", "{}"]),
    ("workflow-demo", "scripts", ["scripts/workflow-demo"], "--hlep", "--help", ["--out", "{}"]),
    ("enhance-demo", "scripts", ["scripts/enhance-demo"], "--hlep", "--help", ["--out", "{}"]),
    ("pemrik-pack", "scripts", ["scripts/pemrik-pack", "MODEL_DIR"], "--hlep", "--help", ["model", "{}/model.gguf"]),
    ("build-times", "scripts", ["scripts/build-times"], "--hlep", "--help", None),
    ("fit-preview-tables", "scripts", ["scripts/fit-preview-tables", "--fixtures"], "--hlep", "--help", None),
    ("sanitize", "scripts", ["scripts/sanitize"], "--hlep", "--help", None),
    ("setup", "scripts", ["scripts/setup"], "--hlep", "--help", None),
    ("test", "scripts", ["scripts/test", "--ci"], "--cii", "--ci", None),
    (CORROW, "build", ["corrow", "init", "modelPath"], "--probe-devise", "--probe-device", None),
    (HALDEN, "build", ["halden", "load", "requireGpu"], "--helo", "--hello", None),
    (PEMRIK, "build", ["pemrik-host", "--task"], "--tsk", "--task", None),
    (GLIMMET, "build", ["glimmet", "inspect"], "--hlep", "--help", None),
    # the image worker's test-tree tools its page tells users to run
    ("durora-vodizodaz.ara/sd1_generate", "build", ["sd1_generate", "CHECKPOINT", "--lora"], "--contrl", "--control",
     None),
    ("durora-vodizodaz.ara/fixture_writer", "build", ["fixture_writer NAME DIR", "--list"], "--lsit", "--list", None),
    ("durora-vodizodaz.ara/dv_video_tool", "build", ["dv_video_tool SET_DIR PROMPT OUT_DIR"], "--frmaes", "--frames",
     None),
    ("durora-vodizodaz.ara/text_encoder_dump", "build", ["text_encoder_dump t5 CHECKPOINT PROMPTS"], "--hlep",
     "--help", None),
    ("durora-vodizodaz.ara/diffusers_component", "build", ["diffusers_component unet MODEL"], "--hlep", "--help",
     None),
    ("durora-vodizodaz.ara/dit_step", "build", ["dit_step MODEL OUT"], "--guidence", "--guidance", None),
    # the audio engine's test-tree tools its page tells users to run
    ("audio/vad-fixture", "build", ["vad-fixture", "marblenet DIR"], "--hlep", "--help", None),
    ("audio/song-fixture", "build", ["song-fixture", "vae PATH"], "--hlep", "--help", None),
    ("audio/enhance-fixture", "build", ["enhance-fixture", "noisy-wav PATH"], "--hlep", "--help", None),
    ("audio/pemrik_pack", "build", ["pemrik_pack", "MODEL_DIR"], "--hlep", "--help", None),
    # the language-model tools the pages tell users to run
    ("tests/tiny_model_writer", "build", ["tiny_model_writer PATH", "--arch", "--list"], "--lsit", "--list", None),
    ("tests/gguf_quantize", "build", ["gguf_quantize IN OUT TYPE", "q4_0"], "--hlep", "--help", None),
    # the chat script's template tool and the references its page names
    ("tests/chat-template", "build", ["chat-template ROLE CONTENT", "--list"], "--lsit", None, None),
    ("checkpoint_convert.py", "reference", ["checkpoint_convert.py FOLDER OUT", "--type"], "--tpye", None, None),
    ("gguf_reader.py", "reference", ["gguf_reader.py", "kv FILE"], "--typse", None, None),
    ("frame_client.py", "reference", ["frame_client.py PROGRAM"], "--hlep", None, None),
]

# The scripts' Python halves run through their wrappers, never alone.
NOT_ENTRIES = {"corrow_chat.py", "corrow_embed.py", "corrow_demo.py", "halden_demo.py", "flux2_stage_demo.py",
               "ltx_stage_demo.py", "varozi3_stage_demo.py", "halden_video_demo.py",
               "idol_stage_demo.py", "minimax_h3_stage_demo.py"}


def command(row):
    name, where = row[0], row[1]
    if where == "scripts":
        return [os.path.join(SOURCE, "scripts", name)]
    if where == "reference":
        return [sys.executable, os.path.join(SOURCE, "tests", "reference", name)]
    return [os.path.join(BUILD, name)]


def run(argv, cwd, timeout=30):
    """Runs argv with standard input held open and unwritten; (status,
    stdout, stderr), or None when it did not end within `timeout`."""
    env = dict(os.environ, BUILD_DIR=os.path.join(cwd, "..", "no-build-" + os.path.basename(cwd)))
    env.pop("DEMO_SKIP_BUILD", None)
    r, w = os.pipe()
    try:
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            return None
    finally:
        os.close(r)
        os.close(w)
    return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


class Contract(unittest.TestCase):
    def fresh(self):
        base = tempfile.mkdtemp(prefix="cli-contract-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", base]))
        work = os.path.join(base, "work")
        os.mkdir(work)
        return base, work

    def assert_no_work(self, base, work, what):
        self.assertEqual(os.listdir(work), [], f"{what}: wrote into the current folder")
        builds = [d for d in os.listdir(base) if d.startswith("no-build-")]
        self.assertEqual(builds, [], f"{what}: started a build")

    def test_every_script_has_a_row(self):
        names = {r[0] for r in ROWS if r[1] == "scripts"}
        folder = os.path.join(SOURCE, "scripts")
        for entry in sorted(os.listdir(folder)):
            path = os.path.join(folder, entry)
            if os.path.isfile(path) and os.access(path, os.X_OK) and entry not in NOT_ENTRIES:
                self.assertIn(entry, names, f"scripts/{entry} has no row in the table")

    def test_help(self):
        for row in ROWS:
            for flag in ("--help", "-h"):
                with self.subTest(row[0], flag=flag):
                    base, work = self.fresh()
                    got = run(command(row) + [flag], work)
                    self.assertIsNotNone(got, f"{row[0]} {flag} read standard input or did not end")
                    status, out, err = got
                    self.assertEqual(status, 0, err)
                    self.assertIn("usage", out.lower())
                    for word in row[2]:
                        self.assertIn(word, out)
                    self.assertNotIn("Traceback", out + err)
                    self.assert_no_work(base, work, f"{row[0]} {flag}")

    def test_unknown_option(self):
        for row in ROWS:
            with self.subTest(row[0]):
                base, work = self.fresh()
                got = run(command(row) + [row[3]], work)
                self.assertIsNotNone(got, f"{row[0]} {row[3]} did not end")
                status, out, err = got
                self.assertEqual(status, 2, out + err)
                self.assertIn(row[3], err)
                if row[4]:
                    self.assertIn(f"did you mean '{row[4]}'", err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assert_no_work(base, work, f"{row[0]} {row[3]}")

    def test_unwritable_output_folder(self):
        for row in ROWS:
            if row[5] is None:
                continue
            with self.subTest(row[0]):
                base, work = self.fresh()
                # root writes into any folder whatever its bits: a path below a
                # regular file is one nobody can make
                blocker = os.path.join(base, "a-file")
                open(blocker, "w").close()
                folder = os.path.join(blocker, "out")
                got = run(command(row) + [a.replace("{}", folder) for a in row[5]], work, timeout=60)
                self.assertIsNotNone(got, f"{row[0]} did not end")
                status, out, err = got
                self.assertEqual(status, 2, out + err)
                self.assertIn(folder, err)
                self.assertNotIn("Traceback", err)
                self.assert_no_work(base, work, row[0])


def frames(*requests):
    data = b""
    for r in requests:
        text = json.dumps(r).encode()
        data += struct.pack("<IQ", len(text), 0) + text
    return data


def replies(data):
    out, i = [], 0
    while i + 12 <= len(data):
        jl, pl = struct.unpack_from("<IQ", data, i)
        out.append(json.loads(data[i + 12:i + 12 + jl]))
        i += 12 + jl + pl
    return out


class MissingModel(unittest.TestCase):
    """A model path that names nothing: the reply itself says which path and
    why, for every program that loads models."""

    MISSING = "/nonexistent-folder/model.gguf"

    def worker_error(self, program, request):
        p = subprocess.run([os.path.join(BUILD, program)], input=frames(request, {"type": "dispose"}),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        errors = [r for r in replies(p.stdout) if r.get("type") == "error"]
        self.assertEqual(len(errors), 1, p.stderr.decode("utf-8", "replace"))
        return errors[0]["message"]

    def test_frame_workers(self):
        table = [
            (CORROW, {"type": "init", "modelPath": self.MISSING, "requireGpu": False}),
            (HALDEN, {"type": "load", "diffusionModelPath": self.MISSING, "requireGpu": False}),
        ]
        for program, request in table:
            with self.subTest(program):
                message = self.worker_error(program, request)
                self.assertIn(self.MISSING, message)
                self.assertIn("No such file or directory", message)

    def test_pemrik_host(self):
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "in.wav")
            with open(wav, "wb") as f:
                # 0.1 s of silence at 16 kHz, mono, 16-bit
                n = 1600
                f.write(b"RIFF" + struct.pack("<I", 36 + 2 * n) + b"WAVEfmt " +
                        struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" +
                        struct.pack("<I", 2 * n) + b"\0" * (2 * n))
            missing = os.path.dirname(self.MISSING)
            p = subprocess.run([os.path.join(BUILD, PEMRIK), "--task", "vad", "--model", missing, "--audio", wav],
                               cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=60)
            err = p.stderr.decode("utf-8", "replace")
            self.assertNotEqual(p.returncode, 0)
            self.assertIn(missing, err)
            self.assertIn("No such file or directory", err)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__.split("usage: ")[1])
        sys.exit(2)
    SOURCE, BUILD = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]])
