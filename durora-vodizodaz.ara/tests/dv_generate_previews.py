#!/usr/bin/env python3
"""dv_generate's previews as a user sees them: on the tiny Z-Image set, 4
steps with --preview proj --preview-interval 2 write the picture and the
previews of steps 2 and 4 as PNG files (read back by the standard-library
reader tests/reference/png_reader.py, written apart from the program), each
8 x 8 RGB, in the order the steps ran; --preview vae gives 64 x 64 ones;
without --preview no preview is written; an unknown kind or an interval
of 0 is refused in one line naming the value, status 2, before any work;
0 or -1 steps are refused by the library (status 1, its line on standard
error) with no step run.

usage: dv_generate_previews.py DV_GENERATE Z_IMAGE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

import png_reader

TOOL = SET = None


def run(options, out, steps="4"):
    args = [TOOL] + options + [os.path.join(SET, "z-image-diffusion-model.safetensors"),
                               os.path.join(SET, "z-image-llm.safetensors"),
                               os.path.join(SET, "z-image-vae.safetensors"),
                               "a red fox", "blurry", "7", steps, "4", "64", "64", out]
    return subprocess.run(args, capture_output=True, text=True, timeout=240)


class Previews(unittest.TestCase):
    def folder(self):
        d = tempfile.mkdtemp(prefix="dv-generate-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d]))
        return d

    def test_projection_previews_every_second_step(self):
        out = self.folder()
        r = run(["--preview", "proj", "--preview-interval", "2"], out)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual([l for l in lines if l.startswith("preview")],
                         ["preview 2 1 8 8 3", "preview 4 1 8 8 3"])
        self.assertEqual(lines[-1], "image 64 64 3")
        self.assertEqual(sorted(os.listdir(out)), ["image.png", "preview-2.png", "preview-4.png"])
        for name, size in (("preview-2.png", 8), ("preview-4.png", 8), ("image.png", 64)):
            width, height, channels, pixels = png_reader.read(os.path.join(out, name))
            self.assertEqual((width, height, channels), (size, size, 3), name)
            self.assertEqual(len(pixels), size * size * 3)
        # the picture forms: the two previews differ
        self.assertNotEqual(png_reader.read(os.path.join(out, "preview-2.png"))[3],
                            png_reader.read(os.path.join(out, "preview-4.png"))[3])

    def test_decoded_previews_have_the_pictures_size(self):
        out = self.folder()
        r = run(["--preview", "vae", "--preview-interval", "4"], out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["image.png", "preview-4.png"])
        self.assertEqual(png_reader.read(os.path.join(out, "preview-4.png"))[:3], (64, 64, 3))

    def test_no_previews_without_the_option(self):
        out = self.folder()
        r = run([], out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(out), ["image.png"])
        self.assertNotIn("preview", r.stdout)

    def test_no_step_or_fewer_is_refused_by_the_library(self):
        # these once ended in a segmentation fault in the sampler
        for steps in ("0", "-1"):
            with self.subTest(steps=steps):
                out = self.folder()
                r = run(["--preview", "proj"], out, steps)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("generation request: sample_steps must be between 1 and 10000, got %s" % steps,
                              r.stderr)
                self.assertTrue(r.stderr.endswith("dv_generate: generate_image failed\n"), r.stderr)
                self.assertNotIn("progress", r.stdout)
                self.assertEqual(os.listdir(out), [])

    def test_refusals_name_the_value(self):
        cases = [
            (["--preview", "jpeg"], "--preview: unknown preview kind 'jpeg' (proj, tae or vae)"),
            (["--preview", "proj", "--preview-interval", "0"],
             "--preview-interval: '0' is not a whole number of steps from 1 up"),
            (["--preview-interval", "2x"], "--preview-interval: '2x' is not a whole number of steps from 1 up"),
            (["--preview"], "--preview needs a value"),
            (["--previews", "proj"], "unknown option '--previews'"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                out = self.folder()
                r = subprocess.run([TOOL] + options, capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr, "dv_generate: " + message + "\n")
                self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    TOOL, SET = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
