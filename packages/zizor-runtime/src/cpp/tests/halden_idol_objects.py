#!/usr/bin/env python3
"""The staged IDOL road from condition features to Gaussians over frames.

The previous stages' small model (durora-vodizodaz.ara/tests/reference/
idol_reference.py: width 48, 16 object tokens of 8 channels, condition widths
8 + 4) is loaded as "tr" and as a chain of two "dit" stages, and small
octree and Gaussian decoders (idol_decoder_reference.py, C 12, 2 heads,
condition width 8) as "oct" and "gsd". frame_client.idol_stage_objects runs
the host loop on seeded condition features: the refiner, two Euler steps,
up to three octree levels (at most 3 cells split a level) and the Gaussian
decoder, writing a PLY. A numpy chain of the same loop gives the same cells
and Gaussians within 1e-4 relative; the same seed gives the same bytes.

    halden_idol_objects.py <halden>
"""
import os
import struct
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import idol_decoder_reference as dec  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import idol_picture_set as ps
import idol_reference as ref
from idol_reference import rel

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
D = ref.Dims()
DEC = dec.Dec(cond=D.cin)
N_COND, G, SIGMAS, LEVELS, SPLIT, SEED = 5, 2, [1.0, 0.5, 0.0], 3, 3, 1613


def numpy_chain(t, tree, gs, hidden):
    return ps.objects({"model": t, "oct": tree, "gsd": gs}, hidden, D, DEC, SEED, SIGMAS, LEVELS, SPLIT)


def read_ply(data):
    head, body = data.split(b"end_header\n", 1)
    count = int([ln for ln in head.decode().splitlines() if ln.startswith("element vertex")][0].split()[2])
    return np.array(struct.unpack("<%df" % (18 * count), body), np.float32).reshape(count, 18)


class IdolObjects(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.t, cls.tree, cls.gs = ref.seeded(D, 160), dec.seeded(DEC, 161), dec.seeded_gaussian(DEC, G, 162)
        ref.write_model(os.path.join(d, "idol.gguf"), D, cls.t)
        dec.write_octree(os.path.join(d, "oct.gguf"), cls.tree)
        dec.write_gaussian(os.path.join(d, "gsd.gguf"), cls.gs)
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})

        def load(sid, role, name, ranges=None, owns=None):
            req = {"type": "load_stage", "stageId": sid, "role": role, "modelPath": os.path.join(d, name),
                   "version": "idol", "requireGpu": False, "flashAttn": False}
            if ranges:
                req["ranges"], req["owns"] = ranges, owns
            obj, _ = cls.w.request(req)
            assert obj["type"] == "stage_ready", obj["_text"]

        load("tr", "tr", "idol.gguf", [{"list": "refiner_blocks", "begin": 0, "end": 2, "total": 2}],
             ["condition_embed"])
        load("a", "dit", "idol.gguf", [{"list": "blocks", "begin": 0, "end": 1, "total": 3}], ["embedders"])
        load("b", "dit", "idol.gguf", [{"list": "blocks", "begin": 1, "end": 3, "total": 3}], ["final_layer"])
        load("oct", "oct", "oct.gguf")
        load("gsd", "gsd", "gsd.gguf", [{"list": "blocks", "begin": 0, "end": 2, "total": 2}],
             ["point_embed", "gaussian_head"])
        rng = np.random.default_rng(1614)
        cls.hidden = rng.uniform(-1, 1, (N_COND, D.cond + D.cond2)).astype(np.float32)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def run_loop(self, name):
        path = os.path.join(self.tmp.name, name)
        return fc.idol_stage_objects(self.w, "tr", ["a", "b"], "oct", "gsd",
                                     ([float(v) for v in self.hidden.reshape(-1)], N_COND), 4, 4, D.cin, SEED,
                                     SIGMAS, LEVELS, SPLIT, path)

    def test_gaussians_equal_the_numpy_loop_and_repeat_byte_for_byte(self):
        got = self.run_loop("one.ply")
        centres, want = numpy_chain(self.t, self.tree, self.gs, self.hidden)
        self.assertGreater(len(centres), 8)  # at least two levels were split
        self.assertEqual(len(got["centres"]), len(centres))
        np.testing.assert_allclose(np.array(got["centres"]), np.array(centres), atol=1e-7)
        vertices = read_ply(got["ply"])
        self.assertEqual(vertices.shape, (len(centres) * G, 18))
        np.testing.assert_array_equal(vertices[::G, :3], np.array(got["centres"], np.float32))
        self.assertLess(rel(vertices[:, 3:].reshape(len(centres), 15 * G), want), 1e-4)
        self.assertGreater(float(np.abs(want).max()), 0.05)
        np.testing.assert_array_equal(np.array(got["extras"]["points_offset_perturbation"], np.float32),
                                      self.gs["points_offset_perturbation"].reshape(-1))
        with open(os.path.join(self.tmp.name, "one.ply"), "rb") as f:
            self.assertEqual(f.read(), got["ply"])
        self.assertEqual(self.run_loop("two.ply")["ply"], got["ply"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
