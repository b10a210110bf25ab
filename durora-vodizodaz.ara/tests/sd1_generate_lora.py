"""The library caller's --lora FILE[:MULT]: on the tiny SD 1.x set, a
seeded low-rank LoRA on every UNet attention query (written here from the
checkpoint's own header) changes the 64 x 64 picture in at least a tenth
of its samples at strength 1; strength 0 gives the LoRA-free bytes (so the
strength is read); a path holding a ":" is a path when no number follows
its last ":"; a missing file is refused naming the entry, with status 1.
scripts/halden-demo's library road (--hub sd15, over this tiny checkpoint
named as the user's own copy) passes its --lora options on: its picture is
the caller's with the same LoRA.

usage: sd1_generate_lora.py SD1_GENERATE SD1_DIR WORK_DIR
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

import numpy as np

import safetensors_ref  # on PYTHONPATH: tests/reference

GENERATE = SD1_DIR = WORK = None
ARGS = ["a red fox", "blurry", "7", "2", "5", "euler", "64", "64"]
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "halden-demo")


def write_lora(ckpt, path):
    with open(ckpt, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n))
    rng = np.random.default_rng(5)
    tensors = []
    for name, entry in sorted(header.items()):
        if not name.endswith("attn1.to_q.weight"):
            continue
        out, inp = entry["shape"]
        up = (rng.uniform(-1, 1, (out, 4)) / 2).astype("<f4")
        down = (rng.uniform(-1, 1, (4, inp)) / np.sqrt(inp)).astype("<f4")
        tensors.append(((name + ".lora_up").encode(), b"F32", [out, 4], up.tobytes()))
        tensors.append(((name + ".lora_down").encode(), b"F32", [4, inp], down.tobytes()))
    assert tensors
    safetensors_ref.write_file(path, tensors)


class Sd1GenerateLora(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ckpt = os.path.join(SD1_DIR, "sd1.safetensors")
        cls.lora = os.path.join(WORK, "sd1-generate-lora.safetensors")
        write_lora(cls.ckpt, cls.lora)
        cls.pictures = {}
        cls.plain = cls.run_tool([])

    @classmethod
    def run_tool(cls, options, status=0, args=ARGS):
        # a call the class made already gives the same bytes: its picture is
        # kept rather than generated again
        key = (tuple(options), tuple(args))
        if status == 0 and key in cls.pictures:
            return cls.pictures[key]
        out = os.path.join(WORK, "sd1-generate-lora.bin")
        if os.path.exists(out):
            os.remove(out)
        run = subprocess.run([GENERATE] + options + [cls.ckpt] + args + [out], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=120)
        assert run.returncode == status, (run.returncode, run.stderr)
        if status != 0:
            return run.stderr
        cls.pictures[key] = np.fromfile(out, dtype=np.uint8).astype(np.int32)
        return cls.pictures[key]

    def test_strength_one_changes_the_picture(self):
        got = self.run_tool(["--lora", self.lora])
        self.assertEqual(got.size, 64 * 64 * 3)
        self.assertGreaterEqual(np.count_nonzero(got != self.plain) * 10, got.size)
        self.assertTrue(np.array_equal(self.run_tool(["--lora", self.lora + ":1"]), got))

    def test_strength_zero_gives_the_lora_free_bytes(self):
        self.assertTrue(np.array_equal(self.run_tool(["--lora", self.lora + ":0"]), self.plain))

    def test_a_colon_without_a_number_is_part_of_the_path(self):
        odd = os.path.join(WORK, "lo:ra.safetensors")
        shutil.copyfile(self.lora, odd)
        got = self.run_tool(["--lora", odd])
        self.assertTrue(np.array_equal(got, self.run_tool(["--lora", self.lora])))

    def test_a_missing_file_is_refused_by_name(self):
        missing = os.path.join(WORK, "missing.safetensors")
        err = self.run_tool(["--lora", self.lora + ":0.5", "--lora", missing + ":2"], status=1)
        self.assertIn("LoRA 1: '%s' is not a regular file" % missing, err)

    def test_the_demo_passes_its_loras_to_the_library(self):
        out = os.path.join(WORK, "sd1-generate-lora-demo")
        os.makedirs(out, exist_ok=True)
        build = os.path.dirname(os.path.dirname(os.path.abspath(GENERATE)))
        env = dict(os.environ, HALDEN_DEMO_SKIP_BUILD="1", BUILD_DIR=build, HALDEN_SD15_CHECKPOINT=self.ckpt)
        r = subprocess.run([DEMO, "--hub", "sd15", "--lora", self.lora + ":0.5", "--size", "64", "64", "--steps", "2",
                            "--seed", "7", "--negative", "blurry", "a red fox", out], env=env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        demo = np.fromfile(os.path.join(out, "halden-demo.rgb"), dtype=np.uint8).astype(np.int32)
        # the demo's request: guidance 7.5, euler
        args = ["a red fox", "blurry", "7", "2", "7.5", "euler", "64", "64"]
        self.assertTrue(np.array_equal(demo, self.run_tool(["--lora", self.lora + ":0.5"], args=args)))
        self.assertFalse(np.array_equal(demo, self.run_tool([], args=args)))

    def test_a_call_without_its_positionals_is_malformed(self):
        run = subprocess.run([GENERATE, "--lora", self.lora], stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr, "sd1_generate: takes CHECKPOINT PROMPT NEGATIVE SEED STEPS CFG METHOD W H OUT, "
                                     "got 0 arguments; see --help\n")

    def test_mistakes_name_the_argument_and_the_rule(self):
        # each one line on standard error, before anything loads (status 2),
        # or, for an output that cannot be written, the file and the reason
        # after the picture (status 1)
        out = os.path.join(WORK, "sd1-generate-mistake.rgb")
        blocked = os.path.join(WORK, "no-such-folder", "fox.rgb")
        cases = [
            (["--lora"], 2, "sd1_generate: --lora needs a file; see --help"),
            (["--control", "x.rgb"], 2, "sd1_generate: --control needs an image and a strength; see --help"),
            (["--control", "x.rgb", "strong"] + [self.ckpt] + ARGS + [out], 2,
             "sd1_generate: --control: strength 'strong' is not a number"),
            ([self.ckpt, "p", "n", "7", "0", "5", "euler", "64", "64", out], 2,
             "sd1_generate: STEPS '0' is not a whole number from 1 to 10000"),
            ([self.ckpt, "p", "n", "seven", "2", "5", "euler", "64", "64", out], 2,
             "sd1_generate: SEED 'seven' is not a whole number"),
            ([self.ckpt, "p", "n", "7", "2", "5", "eulr", "64", "64", out], 2,
             "sd1_generate: METHOD 'eulr' is no sample method of the library"),
            ([self.ckpt, "p", "n", "7", "2", "high", "euler", "64", "64", out], 2,
             "sd1_generate: CFG 'high' is not a number"),
            (["clip_l=" + self.ckpt] + ARGS + [out], 2,
             "sd1_generate: CHECKPOINT 'clip_l=" + self.ckpt + "': every item is one of diffusion_model_path=, "
             "clip_l_path=, t5xxl_path=, vae_path="),
            ([self.ckpt, "p", "n", "7", "1", "5", "euler", "64", "64", blocked], 1,
             "sd1_generate: cannot write '" + blocked + "': No such file or directory"),
        ]
        for args, status, line in cases:
            with self.subTest(args=args[:3]):
                run = subprocess.run([GENERATE] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     timeout=120)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(run.stderr.splitlines()[-1], line)
                if status == 2:
                    self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    GENERATE, SD1_DIR, WORK = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=1)
