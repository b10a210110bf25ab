#!/usr/bin/env python3
"""generate_video on the fixture writer's "lingbot-video" set through
dv_video_tool: 5 frames of 32 x 32 in 2 steps print "frames 5 32 32 3 16"
and write frame-000.png to frame-004.png (read back by the standard-library
reader tests/reference/png_reader.py, written apart from the program), RGB
pictures that are not one flat colour; the same call gives the same bytes
and another seed other frames.

usage: dv_video_tool_lingbot.py DV_VIDEO_TOOL LINGBOT_SET_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

import png_reader

TOOL = SET = None


def generate(out, seed):
    r = subprocess.run([TOOL, SET, "a red ball rolls", out, "--frames", "5", "--size", "32", "32", "--steps", "2",
                        "--seed", str(seed)], capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
    return r


def frames(out):
    names = sorted(n for n in os.listdir(out) if n.endswith(".png"))
    return names, [open(os.path.join(out, n), "rb").read() for n in names]


class LingBotThroughTheTool(unittest.TestCase):
    def test_frames(self):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b, \
                tempfile.TemporaryDirectory() as c:
            r = generate(a, 42)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("frames 5 32 32 3 16", r.stdout)
            names, first = frames(a)
            self.assertEqual(names, ["frame-%03d.png" % i for i in range(5)])
            for name in names:
                width, height, channels, pixels = png_reader.read(os.path.join(a, name))
                self.assertEqual((width, height, channels), (32, 32, 3), name)
                self.assertGreater(len(set(pixels)), 1, name + " is one flat colour")
            self.assertEqual(generate(b, 42).returncode, 0)
            self.assertEqual(frames(b)[1], first)
            self.assertEqual(generate(c, 7).returncode, 0)
            self.assertNotEqual(frames(c)[1], first)


if __name__ == "__main__":
    TOOL, SET = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
