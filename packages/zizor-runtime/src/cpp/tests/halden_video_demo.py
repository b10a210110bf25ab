"""scripts/halden-video-demo on the programs already built: with the prompt
alone it writes the fixture writer's tiny LingBot Video set into a folder of
its own, makes a clip of PNG frames in the output folder it names last and
removes the set (--family wan-t2v: the tiny Wan 2.x set, whose transformer
the library builds at the widths of its own shapes); given a set folder
first it makes the clip from that folder; a family without a tiny set the
library's road loads, --family
beside a set folder of one's own, and a set folder that is not there are
one line each, status 2, before any file.

usage: halden_video_demo.py DEMO BUILD_DIR FIXTURE_WRITER
"""
import os
import subprocess
import sys
import tempfile
import unittest

import png_reader  # on PYTHONPATH: tests/reference

DEMO = BUILD_DIR = WRITER = None


def run(args, scratch):
    env = dict(os.environ, HALDEN_VIDEO_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR, TMPDIR=scratch)
    return subprocess.run([DEMO] + args, env=env, capture_output=True, text=True, timeout=120, cwd=scratch,
                          stdin=subprocess.DEVNULL)


class VideoDemo(unittest.TestCase):
    def frames(self, out):
        names = sorted(os.listdir(out))
        self.assertEqual(names, ["frame-%03d.png" % i for i in range(5)])
        for name in names:
            w, h, _, _ = png_reader.read(os.path.join(out, name))
            self.assertEqual((w, h), (32, 32))

    def test_the_prompt_alone_makes_a_clip_on_the_tiny_set(self):
        with tempfile.TemporaryDirectory() as scratch:
            r = run(["a red fox in the snow", "--out", "clip", "--frames", "5", "--size", "32", "32",
                     "--steps", "1"], scratch)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines()[-2:], ["frames 5 32 32 3 16", "outputs in clip"])
            self.assertIn("halden-video-demo: writing the tiny lingbot-video set", r.stderr)
            self.frames(os.path.join(scratch, "clip"))
            # the set's temporary folder went with the run
            self.assertEqual(sorted(os.listdir(scratch)), ["clip"])

    def test_the_tiny_wan_set_through_the_librarys_own_road(self):
        with tempfile.TemporaryDirectory() as scratch:
            r = run(["a red fox", "--family", "wan-t2v", "--out", "clip", "--frames", "5", "--size", "32", "32",
                     "--steps", "1"], scratch)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines()[-2:], ["frames 5 32 32 3 16", "outputs in clip"])
            self.frames(os.path.join(scratch, "clip"))
            self.assertEqual(sorted(os.listdir(scratch)), ["clip"])

    def test_a_set_folder_of_ones_own(self):
        with tempfile.TemporaryDirectory() as scratch:
            set_dir = os.path.join(scratch, "my-set")
            subprocess.run([WRITER, "lingbot-video", set_dir], check=True, stdout=subprocess.DEVNULL)
            r = run([set_dir, "a red fox", "--out", "clip", "--frames", "5", "--size", "32", "32", "--steps", "1"],
                    scratch)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("writing the tiny", r.stderr)
            self.frames(os.path.join(scratch, "clip"))

    def test_mistakes_are_one_line_before_any_file(self):
        cases = [
            (["a fox", "--family", "sd1-animatediff"],
             "halden-video-demo: --family: no tiny set of 'sd1-animatediff'; the families: lingbot-video, wan-t2v; "
             "a set folder of your own is the first argument"),
            (["a fox", "--family", "lingbot"],
             "halden-video-demo: --family: no tiny set of 'lingbot' (did you mean 'lingbot-video'?); the families: "
             "lingbot-video, wan-t2v; a set folder of your own is the first argument"),
            ([".", "a fox", "--family", "lingbot-video"],
             "halden-video-demo: --family names the tiny set to write; with a SET_DIR of your own there is none to "
             "write"),
            (["no-such-set", "a fox"], "halden-video-demo: the set folder 'no-such-set' does not exist"),
        ]
        for args, line in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as scratch:
                r = run(args, scratch)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.splitlines(), [line])
                self.assertEqual(os.listdir(scratch), [])


if __name__ == "__main__":
    DEMO, BUILD_DIR, WRITER = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
