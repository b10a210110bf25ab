#!/usr/bin/env python3
"""What pemrik-host and the audio test-tree tools that the pages tell users
to run (vad-fixture, song-fixture, enhance-fixture, pemrik_pack behind
scripts/pemrik-pack) answer a user who gets the command line wrong, one
table of cases: --help and -h print the usage on standard output, status
0, nothing on standard error; a mistyped option, a mistyped command word,
a missing value or a stray argument, and a bad number are one line on
standard error naming it (and what was meant, or the range), status 2; a
missing input names its path and the reason, and an output that cannot be
written names its path and the reason, status 1, in one line of the
program's own (no library log line, no traceback). Every case runs in an
empty folder that must stay empty.

usage: test_audio_cli_contract.py PEMRIK_HOST VAD_FIXTURE SONG_FIXTURE ENHANCE_FIXTURE PEMRIK_PACK
"""

import os
import subprocess
import sys
import tempfile
import unittest

PROGRAMS = {}

# (name, program, arguments, status, what standard error must hold: the
# exact text, or None where only the status and the one line are checked).
# "{blocker}" is a regular file, so that a path below it can be made by
# nobody, root included; "{model}" a MarbleNet folder, "{wav}" a WAV file,
# "{workflow}" a workflow of no steps.
CASES = [
    # pemrik-host
    ("host mistyped option", "pemrik-host", ["--tsk", "vad"], 2,
     "pemrik-host: unknown option '--tsk' (did you mean '--task'?)\n"),
    ("host task without a value", "pemrik-host", ["--model", "{model}", "--task"], 2,
     "pemrik-host: --task needs a value; see --help\n"),
    ("host stray word", "pemrik-host", ["--task", "vad", "--model", "{model}", "{wav}"], 2,
     "pemrik-host: unexpected argument '{wav}': every input is given through an option; see --help\n"),
    ("host no model", "pemrik-host", ["--task", "vad"], 2,
     "pemrik-host: missing required --model argument; see --help\n"),
    ("host threads abc", "pemrik-host", ["--task", "vad", "--model", "{model}", "--threads", "abc"], 2,
     "pemrik-host: --threads 'abc' is not an integer (expected 1 to 1024)\n"),
    ("host rate 1e9", "pemrik-host", ["--task", "vad", "--model", "{model}", "--audio", "-", "--mode", "streaming",
                                      "--input-rate", "1e9"], 2,
     "pemrik-host: --input-rate '1e9' is not an integer (expected 4000 to 768000)\n"),
    ("host missing input", "pemrik-host", ["--task", "vad", "--model", "{model}", "--audio", "{work}/none.wav"], 1,
     "pemrik-host failed: could not open WAV input: {work}/none.wav: No such file or directory\n"),
    ("host input that is no WAV", "pemrik-host", ["--task", "vad", "--model", "{model}", "--audio", "{blocker}"], 1,
     "pemrik-host failed: {blocker}: invalid WAV RIFF header\n"),
    ("host missing model", "pemrik-host", ["--task", "vad", "--model", "{work}/none", "--audio", "{wav}"], 1,
     "pemrik-host failed: model path does not exist: {work}/none (No such file or directory)\n"),
    ("host unwritable output", "pemrik-host", ["--task", "vad", "--model", "{model}", "--audio", "{wav}",
                                               "--segments-out", "{blocker}/s.json"], 1,
     "pemrik-host failed: failed to write segments output: {blocker}/s.json: cannot make the folder {blocker}: "
     "Not a directory\n"),
    ("host unwritable workflow folder", "pemrik-host", ["--pipeline", "{workflow}", "--out-dir", "{blocker}/w"], 1,
     "pemrik-host failed: failed to write workflow outputs: {blocker}/w: cannot make the folder {blocker}/w: "
     "Not a directory\n"),
    # vad-fixture
    ("vad mistyped option", "vad-fixture", ["--hlep"], 2,
     "vad-fixture: unknown option '--hlep' (did you mean '--help'?); see --help\n"),
    ("vad mistyped command", "vad-fixture", ["marblnet", "{work}/m"], 2,
     "vad-fixture: unknown command 'marblnet' (did you mean 'marblenet'?); see --help\n"),
    ("vad mistyped word", "vad-fixture", ["silero", "{work}/s", "enrgy"], 2,
     "vad-fixture: silero weights 'enrgy' is none of seeded or energy (did you mean 'energy'?); see --help\n"),
    ("vad no command", "vad-fixture", [], 2, "vad-fixture: expected a command; see --help\n"),
    ("vad arguments missing", "vad-fixture", ["burst-wav", "{work}/x.wav"], 2,
     "vad-fixture: burst-wav takes PATH RATE CHANNELS BEFORE_S BURST_S AFTER_S (1 argument given); see --help\n"),
    ("vad stray argument", "vad-fixture", ["marblenet", "{work}/m", "extra"], 2,
     "vad-fixture: marblenet takes DIR (2 arguments given); see --help\n"),
    ("vad rate letters", "vad-fixture", ["burst-wav", "{work}/x.wav", "16k", "1", "1", "1", "1"], 2,
     "vad-fixture: RATE '16k' is not an integer (expected 4000 to 768000); see --help\n"),
    ("vad seconds out of range", "vad-fixture", ["signal-wav", "{work}/x.wav", "16000", "1e9"], 2,
     "vad-fixture: SECONDS 1e9 is outside 0 to 3600; see --help\n"),
    ("vad too many samples", "vad-fixture", ["burst-wav", "{work}/x.wav", "768000", "16", "3600", "0", "0"], 2,
     "vad-fixture: the WAV would hold 44236800000 samples, more than 134217728; see --help\n"),
    ("vad unwritable wav", "vad-fixture", ["burst-wav", "{blocker}/x.wav", "16000", "1", "1", "1", "1"], 1,
     "vad-fixture: cannot write {blocker}/x.wav: {blocker} is not a folder\n"),
    ("vad unwritable folder", "vad-fixture", ["marblenet", "{blocker}/m"], 1,
     "vad-fixture: cannot make {blocker}/m: Not a directory\n"),
    # song-fixture
    ("song mistyped option", "song-fixture", ["vae", "--tiny"], 2,
     "song-fixture: unknown option '--tiny' (the only option is --help); see --help\n"),
    ("song mistyped word", "song-fixture", ["vae", "{work}/v.gguf", "tny", "plain", "f32"], 2,
     "song-fixture: vae size 'tny' is none of tiny or full (did you mean 'tiny'?); see --help\n"),
    ("song unwritable package", "song-fixture", ["vae", "{blocker}/v.gguf", "tiny", "plain", "f32"], 1,
     "song-fixture: cannot write {blocker}/v.gguf: {blocker} is not a folder\n"),
    ("song missing folder", "song-fixture", ["flow", "{work}/none/f.gguf"], 1,
     "song-fixture: cannot write {work}/none/f.gguf: no folder {work}/none\n"),
    ("song missing input", "song-fixture", ["doz2", "{work}/d", "{work}/merges.txt"], 1,
     "song-fixture: cannot read {work}/merges.txt: No such file or directory\n"),
    # enhance-fixture
    ("enhance mistyped command", "enhance-fixture", ["noisy-wave", "{work}/n.wav"], 2,
     "enhance-fixture: unknown command 'noisy-wave' (did you mean 'noisy-wav'?); see --help\n"),
    ("enhance unwritable wav", "enhance-fixture", ["noisy-wav", "{blocker}/n.wav"], 1,
     "enhance-fixture: cannot write {blocker}/n.wav: {blocker} is not a folder\n"),
    ("enhance missing input", "enhance-fixture", ["denoise", "{work}/in.wav", "{work}/out.wav", "gtcrn", "{work}"], 1,
     "enhance-fixture: cannot read {work}/in.wav: No such file or directory\n"),
    # pemrik_pack
    ("pack mistyped option", "pemrik_pack", ["--overwirte", "{model}", "{work}/p.gguf"], 2,
     "pemrik_pack: unknown option '--overwirte' (did you mean '--overwrite'?); see --help\n"),
    ("pack option without a value", "pemrik_pack", ["{model}", "{work}/p.gguf", "--weight-type"], 2,
     "pemrik_pack: --weight-type needs a value; see --help\n"),
    ("pack missing output folder", "pemrik_pack", ["{model}", "{work}/none/p.gguf"], 2,
     "pemrik_pack: no output folder '{work}/none' for '{work}/none/p.gguf'; see --help\n"),
]


def run(name, args, cwd):
    return subprocess.run([PROGRAMS[name], *args], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)


class AudioCliContract(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.TemporaryDirectory()
        root = cls.fixtures.name
        cls.model = os.path.join(root, "marblenet")
        cls.wav = os.path.join(root, "burst.wav")
        cls.blocker = os.path.join(root, "a-file")
        cls.workflow = os.path.join(root, "workflow.json")
        with open(cls.workflow, "w") as f:
            f.write('{"steps": []}')
        subprocess.run([PROGRAMS["vad-fixture"], "marblenet", cls.model], check=True)
        subprocess.run([PROGRAMS["vad-fixture"], "burst-wav", cls.wav, "16000", "1", "0.5", "0.5", "0.5"], check=True)
        open(cls.blocker, "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.fixtures.cleanup()

    def test_help_on_standard_output(self):
        for name in PROGRAMS:
            for flag in ("--help", "-h"):
                with self.subTest(program=name, flag=flag), tempfile.TemporaryDirectory() as work:
                    r = run(name, [flag], work)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, b"")
                    self.assertTrue(r.stdout.startswith(b"usage:"), r.stdout[:80])
                    self.assertEqual(os.listdir(work), [])

    def test_mistakes_are_named(self):
        for case, name, args, status, message in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as work:
                fill = dict(work=work, model=self.model, wav=self.wav, blocker=self.blocker, workflow=self.workflow)
                r = run(name, [a.format(**fill) for a in args], work)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, status, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertNotIn("Traceback", err)
                if message is not None:
                    self.assertEqual(err, message.format(**fill))
                if status == 2:  # (a run that fails later has reported what it did)
                    self.assertEqual(r.stdout, b"")
                self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    names = ["pemrik-host", "vad-fixture", "song-fixture", "enhance-fixture", "pemrik_pack"]
    if len(sys.argv) != len(names) + 1:
        sys.stderr.write(__doc__.split("usage: ")[1])
        sys.exit(2)
    PROGRAMS.update(zip(names, sys.argv[1:]))
    unittest.main(argv=[sys.argv[0]])
