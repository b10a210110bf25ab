#!/usr/bin/env python3
"""IDOL's road from a picture to 3-D Gaussians, end to end over frames.

scripts/idol-stage-demo runs twice, in two processes, on a generated 64 x 64
PNG: the two runs write the same matte.png and object.ply, byte for byte.
The same road then runs here on the same tiny set
(durora-vodizodaz.ara/tests/reference/idol_picture_set.py) through
frame_client.idol_picture_to_gaussians, and gives the demo's bytes; each of
its stages is held to numpy on the stage's own input: the matte (the
BiRefNet of idol_matte_reference, within 2 levels of matte.png and 1e-3 as
floats), the DINOv3 tokens of the picture composed over it (1e-4), the
encoder's latent (3e-3: its convolutions are half precision), and the
refiner, transformer, octree and Gaussian decoders on the joined features:
the same cells, and the PLY's Gaussians within 1e-4 relative.

    halden_idol_picture.py <halden> <build dir>
"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import idol_matte_reference as mat  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import idol_picture_set as ps
import idol_vision_reference as vis
import png_reader
import png_writer
from idol_reference import rel

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
BUILD = sys.argv[2] if len(sys.argv) > 2 else "build"
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "scripts",
                    "idol-stage-demo")


def picture():
    """A lit disc on a gradient, 64 x 64 RGB."""
    y, x = np.mgrid[0:64, 0:64]
    disc = ((x - 30) ** 2 + (y - 34) ** 2 < 15 ** 2)
    rgb = np.stack([x * 3, y * 3, 128 + 0 * x], axis=-1)
    rgb[disc] = [230, 90, 40]
    return rgb.astype(np.uint8)


def planes(rgb):
    return (rgb.astype(np.float32) / np.float32(255.0)).transpose(2, 0, 1)


def read_ply(data):
    head, body = data.split(b"end_header\n", 1)
    count = int([ln for ln in head.decode().splitlines() if ln.startswith("element vertex")][0].split()[2])
    return np.frombuffer(body, "<f4").reshape(count, 18)


class IdolPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.rgb = picture()
        cls.png = os.path.join(d, "picture.png")
        png_writer.write(cls.png, 64, 64, 3, cls.rgb.tobytes())
        env = dict(os.environ, DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD,
                   PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
        cls.runs = []
        for k in range(2):
            out = os.path.join(d, "run%d" % k)
            p = subprocess.run([DEMO, cls.png, out], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            assert p.returncode == 0, p.stderr.decode()
            files = {}
            for name in ("matte.png", "object.ply"):
                with open(os.path.join(out, name), "rb") as f:
                    files[name] = f.read()
            cls.runs.append(files)
        cls.set = os.path.join(d, "set")
        os.mkdir(cls.set)
        cls.t = ps.write(cls.set)
        w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        try:
            fc.load_stages(w, cls.set, "idol", ps.STAGES)
            cls.got = fc.idol_picture_to_gaussians(w, cls.png, "mat", ["vis0", "vis1"], "vae", "tr", ["dit0", "dit1"],
                                                   "oct", "gsd", ps.D.cin, 4, 4, ps.SEED, ps.SIGMAS, ps.LEVELS,
                                                   ps.SPLIT, os.path.join(d, "here.ply"))
        finally:
            w.close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_two_processes_write_the_same_bytes_as_the_road_here(self):
        self.assertEqual(self.runs[0], self.runs[1])
        self.assertEqual(self.runs[0]["object.ply"], self.got["ply"])

    def test_each_stage_equals_numpy(self):
        got = self.got
        want = mat.matte(self.t["mat"], ps.MATTE, planes(self.rgb))
        alpha = np.array(got["alpha"]).reshape(64, 64)
        self.assertLess(rel(alpha, want), 1e-3)
        self.assertGreater(float(want.std()), 0.02)
        w, h, c, grey = png_reader.decode(self.runs[0]["matte.png"])
        self.assertEqual((w, h, c), (64, 64, 1))
        levels = np.frombuffer(grey, np.uint8).reshape(64, 64).astype(np.int64)
        self.assertLessEqual(int(np.abs(levels - np.floor(want * 255.0 + 0.5)).max()), 2)

        composed = planes(np.frombuffer(got["composed"], np.uint8).reshape(64, 64, 3))
        tokens = np.array(got["tokens"]).reshape(-1, ps.DINO.C)
        self.assertLess(rel(tokens, vis.tokens(self.t["vis"], ps.DINO, image=composed)), 1e-4)
        mean, _ = vis.latent(self.t["vae"], composed, ps.EPS)
        self.assertLess(rel(got["latent"], mean), 3e-3)

        feats, n = got["features"]
        hidden = np.array(feats, np.float32).reshape(n, ps.D.cond + ps.D.cond2)
        np.testing.assert_array_equal(hidden[:, :ps.D.cond], tokens[-n:].astype(np.float32))
        centres, gaussians = ps.objects(self.t, hidden)
        self.assertGreater(len(centres), 8)  # at least two levels were split
        np.testing.assert_allclose(np.array(got["centres"]), np.array(centres), atol=1e-7)
        vertices = read_ply(got["ply"])
        self.assertEqual(vertices.shape, (len(centres) * ps.G, 18))
        self.assertLess(rel(vertices[:, 3:].reshape(len(centres), 15 * ps.G), gaussians), 1e-4)
        self.assertGreater(float(np.abs(gaussians).max()), 0.05)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
