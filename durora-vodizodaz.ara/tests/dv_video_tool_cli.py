#!/usr/bin/env python3
"""dv_video_tool's calls and refusals: --help prints the usage with status
0; an unknown option, a malformed number and a missing argument are one
line naming the option or the usage, status 2; an unreadable set folder
and a set whose model makes no video (the fixture writer's SD 1.x set,
refused by generate_video with the model's name) are status 1, with no
file written into the output folder.

usage: dv_video_tool_cli.py DV_VIDEO_TOOL SD1_SET_DIR (the folder holding sd1.safetensors)
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = SET = None


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


class VideoToolCli(unittest.TestCase):
    def test_help(self):
        for flag in ("--help", "-h"):
            r = run(flag)
            self.assertEqual(r.returncode, 0)
            self.assertIn("usage: dv_video_tool SET_DIR PROMPT OUT_DIR", r.stdout)

    def test_refusals(self):
        cases = [
            (["--frobs", "3"], "dv_video_tool: unknown option '--frobs'"),
            (["s", "p", "o", "--frames", "x"], "dv_video_tool: --frames: 'x' is not a whole number from 1 to 4096"),
            (["s", "p", "o", "--frames", "0"], "dv_video_tool: --frames: '0' is not a whole number from 1 to 4096"),
            (["s", "p", "o", "--size", "64"], "dv_video_tool: --size: missing value"),
            (["s", "p", "o", "--size", "64", "0"],
             "dv_video_tool: --size: '64 0' is not two whole numbers from 1 to 16384"),
            (["s", "p", "o", "--seed", "-4"], "dv_video_tool: --seed: '-4' is not a whole number from 0"),
            (["only-two", "args"], "usage: dv_video_tool"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)

    def test_failures_write_nothing(self):
        with tempfile.TemporaryDirectory() as out:
            r = run(os.path.join(out, "no-such-set"), "a fox", out)
            self.assertEqual(r.returncode, 1)
            self.assertIn("cannot read the set folder", r.stderr)
            # the single-file checkpoint alone, as a whole-checkpoint set
            with tempfile.TemporaryDirectory() as set_dir:
                os.symlink(os.path.join(SET, "sd1.safetensors"), os.path.join(set_dir, "sd1.safetensors"))
                r = run(set_dir, "a fox", out, "--frames", "2", "--size", "32", "32", "--steps", "1")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("generate_video: SD 1.x models do not generate video", r.stdout + r.stderr)
            self.assertIn("dv_video_tool: generate_video failed", r.stderr)
            self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    TOOL, SET = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
