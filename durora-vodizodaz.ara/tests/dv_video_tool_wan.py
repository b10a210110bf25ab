#!/usr/bin/env python3
"""generate_video on the fixture writer's "wan-t2v" set (the miniature WAN
transformer, a tiny UMT5, the WAN autoencoder) through dv_video_tool, the
library's own road (new_dv_ctx gives a block count no published size has
the widths of the file's shapes): 5 frames of 64 x 64 in
4 steps at the request defaults (cfg 7 against the empty negative prompt,
16 fps) print "frames 5 64 64 3 16" and write frame-000.png to
frame-004.png (read back by the standard-library reader
tests/reference/png_reader.py), equal to the numpy chain of
tests/reference/wan_t2v_pipeline_reference.py within 2 levels per sample
and 0.25 on average; another prompt moves the frames by more than that, so
the comparison can fail.

usage: dv_video_tool_wan.py DV_VIDEO_TOOL WAN_T2V_SET_DIR DATA_DIR PYTHON
(DATA_DIR holds umt5_tokenizer.json)
"""
import os
import subprocess
import sys
import tempfile
import unittest

import png_reader

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = SET = DATA = PYTHON = None
W = H = 64
FRAMES, STEPS, SEED = 5, 4, 42


def generate(out, prompt):
    return subprocess.run([TOOL, SET, prompt, out, "--frames", str(FRAMES), "--size", str(W), str(H), "--steps",
                           str(STEPS), "--seed", str(SEED)], capture_output=True, text=True, timeout=600,
                          stdin=subprocess.DEVNULL)


def frames_of(out):
    names = sorted(n for n in os.listdir(out) if n.endswith(".png"))
    pictures = []
    for name in names:
        width, height, channels, pixels = png_reader.read(os.path.join(out, name))
        pictures.append(((width, height, channels), bytes(pixels)))
    return names, pictures


def numpy_frames(out_dir, prompt):
    out = os.path.join(out_dir, "numpy.bin")
    script = os.path.join(HERE, "reference", "wan_t2v_pipeline_reference.py")
    subprocess.run([PYTHON, script, SET, DATA, prompt, "", str(SEED), str(STEPS), "7", str(W), str(H), str(FRAMES),
                    out], check=True, timeout=900, stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def mean_change(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / max(1, len(a))


class WanThroughTheTool(unittest.TestCase):
    def test_frames_equal_the_numpy_chain(self):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            r = generate(a, "a red fox runs")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("frames %d %d %d 3 16" % (FRAMES, W, H), r.stdout)
            names, pictures = frames_of(a)
            self.assertEqual(names, ["frame-%03d.png" % i for i in range(FRAMES)])
            for name, (size, _) in zip(names, pictures):
                self.assertEqual(size, (W, H, 3), name)
            lib = b"".join(p for _, p in pictures)
            ref = numpy_frames(a, "a red fox runs")
            self.assertEqual(len(ref), len(lib))
            worst = max(abs(x - y) for x, y in zip(lib, ref))
            self.assertLessEqual(worst, 2, "largest difference %d levels" % worst)
            self.assertLessEqual(mean_change(lib, ref), 0.25)
            for k in range(1, FRAMES):
                frame = lib[k * W * H * 3:(k + 1) * W * H * 3]
                self.assertNotEqual(frame, lib[:W * H * 3], "frame %d repeats frame 0" % k)

            r = generate(b, "a blue boat sails")
            self.assertEqual(r.returncode, 0, r.stderr)
            other = b"".join(p for _, p in frames_of(b)[1])
            self.assertGreater(mean_change(other, lib), 0.5)


if __name__ == "__main__":
    TOOL, SET, DATA, PYTHON = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
