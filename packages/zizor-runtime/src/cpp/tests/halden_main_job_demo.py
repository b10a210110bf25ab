"""The README's main job: scripts/halden-demo "<prompt>" OUT_DIR (the
programs already built, as the test command leaves them) writes the tiny
Z-Image set with the fixture writer into a folder of its own, drives the
real halden through the frame client (load, generate with prompt, seed and
size, progress frames, the image reply) and writes a PNG, with the reply's
payload beside it, into the output folder it names last. The
separate standard-library PNG reader reads the PNG back into exactly the
payload's bytes, and they equal the numpy pipeline's picture
(z_image_pipeline_reference.py, over this run's copy of the same set)
within 2 levels per sample and 0.25 on average. A host that cannot load
the set ends with the worker's message, status 1 and no PNG; the hub road
(--hub sd15) without the hub says so, with status 3 and no PNG. A run
without a folder makes a new one each time; a mistake (an unknown option,
a value out of its range, a folder that cannot be made) is one line and
status 2 before any build or file; --help shows the options a user may
pass and none of the wrapper's.

usage: halden_main_job_demo.py DEMO BUILD_DIR HALDEN SET_DIR TOKENIZER_DATA_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import png_reader  # on PYTHONPATH: tests/reference

DEMO = BUILD_DIR = HALDEN = SET_DIR = DATA_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..", "..", "..")
PIPELINE = os.path.join(ROOT, "durora-vodizodaz.ara", "tests", "reference", "z_image_pipeline_reference.py")
PROMPT, SEED = "a lighthouse at dusk", 7


def environment(**extra):
    return dict(os.environ, HALDEN_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR, **extra)


class MainJobDemo(unittest.TestCase):
    def test_the_demo_writes_the_picture_of_the_numpy_pipeline(self):
        with tempfile.TemporaryDirectory() as out:
            r = subprocess.run([DEMO, PROMPT, out, "--seed", str(SEED)], env=environment(), capture_output=True,
                               text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            png = os.path.join(out, "halden-demo.png")
            lines = r.stdout.split("\n")
            self.assertEqual(lines[:7], ["sample %d/4" % i for i in range(5)] + ["vae_decode 0/1", "vae_decode 1/1"])
            self.assertEqual(lines[7:], ["%s %d" % (png, os.path.getsize(png)), "outputs in " + out, ""])
            # the set was written into a folder of its own: the outputs alone stay
            self.assertEqual(sorted(os.listdir(out)), ["halden-demo.png", "halden-demo.rgb"])
            self.assertEqual(r.stderr, "halden-demo: writing the tiny z-image set\n"
                                       "halden-demo: loading the model files\nhalden-demo: generating\n")
            w, h, c, pixels = png_reader.read(png)
            self.assertEqual((w, h, c), (64, 64, 3))
            with open(os.path.join(out, "halden-demo.rgb"), "rb") as f:
                payload = f.read()
            self.assertEqual(pixels, payload)

            ref_path = os.path.join(out, "reference.bin")
            subprocess.run([sys.executable, PIPELINE, SET_DIR, DATA_DIR, PROMPT, "", str(SEED), "4", "4", "64", "64",
                            ref_path], check=True, timeout=120)
            ref = np.fromfile(ref_path, dtype=np.uint8).astype(np.int64)
            self.assertGreaterEqual(len(np.unique(ref)), 64)
            self.assertLess(float(np.mean((ref == 0) | (ref == 255))), 0.05)
            diff = np.abs(np.frombuffer(pixels, dtype=np.uint8).astype(np.int64) - ref)
            self.assertLessEqual(int(diff.max()), 2)
            self.assertLessEqual(float(diff.mean()), 0.25)

    def test_each_run_without_a_folder_gets_a_new_one(self):
        with tempfile.TemporaryDirectory() as cwd:
            for want in ("halden-demo-out", "halden-demo-out-2"):
                r = subprocess.run([DEMO, "--size", "16", "16", "--steps", "1"], cwd=cwd, env=environment(),
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines()[-2:], ["%s/halden-demo.png %d" % (
                    want, os.path.getsize(os.path.join(cwd, want, "halden-demo.png"))), "outputs in " + want])
            self.assertEqual(sorted(os.listdir(cwd)), ["halden-demo-out", "halden-demo-out-2"])

    def test_a_set_that_cannot_load_ends_the_host_with_the_message(self):
        host = os.path.join(ROOT, "scripts", "halden_demo.py")
        with tempfile.TemporaryDirectory() as empty:
            r = subprocess.run([sys.executable, host, "--halden", HALDEN, "--set-dir", empty, "--into", empty, PROMPT],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 1)
            # the worker's reply names the file and the reason
            self.assertEqual(r.stderr.splitlines()[-1], "halden-demo: load: cannot open model file '%s': No such file "
                             "or directory" % os.path.join(empty, "z-image-diffusion-model.safetensors"))
            self.assertEqual(os.listdir(empty), [])

    def test_mistakes_are_refused_before_any_work(self):
        # no build may start (BUILD_DIR names a folder that does not exist and
        # no skip is set) and nothing is written into the current folder
        cases = [
            (["--hlep"], "unknown option '--hlep' (did you mean '--help'?); see --help"),
            (["--sed", "3"], "unknown option '--sed' (did you mean '--seed'?); see --help"),
            (["--steps", "x"], "--steps: 'x' is not a whole number"),
            (["--steps", "0"], "--steps: '0' is not between 1 and 200"),
            (["--size", "64", "5000"], "--size: '5000' is not between 1 and 4096"),
            (["--hub", "sdxl", PROMPT], "--hub knows the model sd15, not 'sdxl'"),
            (["--lora", "x.safetensors", PROMPT],
             '--lora needs the library road (--hub sd15): over frames "generate" has no LoRA member'),
            ([PROMPT, "a", "--out", "b"], "the output is given twice: 'a' and --out 'b'"),
            ([PROMPT, "a", "b"], "unexpected argument 'b'; see --help"),
            (["--out", "{file}/out"], "cannot make the output folder '{file}/out': Not a directory"),
            ([PROMPT, "{file}/out"], "cannot make the output folder '{file}/out': Not a directory"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            cwd, blocker, build = os.path.join(tmp, "cwd"), os.path.join(tmp, "file"), os.path.join(tmp, "build")
            os.mkdir(cwd)
            open(blocker, "w").close()
            env = dict(os.environ, BUILD_DIR=build)
            for k in ("DEMO_SKIP_BUILD", "HALDEN_DEMO_SKIP_BUILD"):
                env.pop(k, None)
            for args, says in cases:
                with self.subTest(args=args):
                    r = subprocess.run([DEMO] + [a.format(file=blocker) for a in args], cwd=cwd, env=env,
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                    self.assertEqual((r.returncode, r.stdout), (2, ""))
                    self.assertEqual(r.stderr, "halden-demo: " + says.format(file=blocker) + "\n")
                    self.assertEqual(os.listdir(cwd), [])
                    self.assertFalse(os.path.exists(build), "a build started")

    def test_help_shows_what_a_user_may_pass(self):
        for flag in ("--help", "-h"):
            r = subprocess.run([DEMO, flag], env=dict(os.environ, BUILD_DIR="/nonexistent"), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=30)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertTrue(r.stdout.startswith("usage: scripts/halden-demo "), r.stdout)
            for shown in ("--out DIR", "--seed N", "--size W H", "--steps N", "--cfg X", "--negative TEXT",
                          "--hub MODEL", "--lora FILE[:MULT]", "example:", "HALDEN_DEMO_SKIP_BUILD"):
                self.assertIn(shown, r.stdout)
            # the wrapper's own arguments stay out of sight
            for hidden in ("--halden", "--set-dir", "--into", "--build", "--check", "--sd1-generate"):
                self.assertNotIn(hidden, r.stdout)

    def test_the_hub_road_says_when_the_hub_does_not_serve_the_checkpoint(self):
        with tempfile.TemporaryDirectory() as out:
            env = environment(RUNTIME_NO_HUB="1")
            env.pop("HALDEN_SD15_CHECKPOINT", None)
            r = subprocess.run([DEMO, "--hub", "sd15", PROMPT, out], env=env, capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertEqual(r.stderr, "halden-demo: the model hub does not serve stable-diffusion-v1-5/"
                             "stable-diffusion-v1-5/v1-5-pruned-emaonly.safetensors here: RUNTIME_NO_HUB=1\n")
            self.assertFalse(os.path.exists(os.path.join(out, "halden-demo.png")))
            # the folder was there before the run: it stays; one the run made goes again
            self.assertTrue(os.path.isdir(out))
            made = os.path.join(out, "made-by-the-run")
            r = subprocess.run([DEMO, "--hub", "sd15", PROMPT, "--out", made], env=env, capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertFalse(os.path.exists(made))


if __name__ == "__main__":
    DEMO, BUILD_DIR, HALDEN, SET_DIR, DATA_DIR = sys.argv[1:6]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
