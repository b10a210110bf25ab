"""The Fibo2 transformer as real stages over frames, on the test worker's
miniature ("test_fibo2_mini": the fibo2-edit row's adapter over the
fixture writer's miniature configuration, hidden 256 as two heads of 128,
1 refiner block, 2 perceiver layers, 2 layers that both cross-attend) and
the "fibo2-mini" stage file.

The host loop: one "run_stage" per sigma through three stages (perceiver
[0, 1) with the embedders; the refiner with perceiver [1, 2); the layers
with the final layer), the hop handed on by the host, an Euler step on the
packed latent after each velocity, with and without a reference. Each
velocity equals one stage holding the whole model within 1e-5 and the
numpy Fibo2 (durora-vodizodaz.ara/tests/reference/fibo2_reference.py)
within 1e-4, relative to its largest value; a chain that cuts the layers
after layer 0 agrees too (layer 1 reads context bundle 2, the bundle after
the one cross layer below it).

The real worker serves the production shape only: the miniature's file is
refused by the weight check, and the step refusals of the geometry reach
the host as the adapter words them.

usage: halden_fibo2_stages.py HALDEN HALDEN_TEST FIXTURE_WRITER
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import fibo2_reference as ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import frame_client as fc  # on PYTHONPATH: tests/reference

HALDEN = HALDEN_TEST = WRITER = None
FILE = "fibo2-mini-dit.safetensors"
W, H, N_TXT = 3, 2, 6
REF = (2, 2)
SIGMAS = [1.0, 0.6, 0.3, 0.0]


def shape(refiner, perceiver, layers, owns, totals=(1, 2, 2)):
    names = ("refiner", "perceiver", "layers")
    return {"ranges": [{"list": n, "begin": r[0], "end": r[1], "total": t}
                       for n, r, t in zip(names, (refiner, perceiver, layers), totals)], "owns": owns}


THREE = [("s0", shape((0, 0), (0, 1), (0, 0), ["embedders"])),
         ("s1", shape((0, 1), (1, 2), (0, 0), [])),
         ("s2", shape((0, 0), (0, 0), (0, 2), ["final_layer"]))]
SPLIT = THREE[:2] + [("l0", shape((0, 0), (0, 0), (0, 1), [])),
                     ("l1", shape((0, 0), (0, 0), (1, 2), ["final_layer"]))]
WHOLE = ("all", shape((0, 1), (0, 2), (0, 2), ["embedders", "final_layer"]))


class Fibo2Stages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        subprocess.run([WRITER, "fibo2-mini", cls.dir], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(cls.dir, FILE + ".json")) as f:
            cls.config, cls.weights = ref.load(os.path.join(cls.dir, FILE), json.load(f))
        cls.w = fc.Worker([HALDEN_TEST], env={"ZORV_HALDEN_NO_GPU": ""})
        obj, _ = cls.w.request({"type": "test_fibo2_mini"})
        assert obj["type"] == "test_fibo2_mini", obj["_text"]
        stages = [(sid, "dit", FILE, extra) for sid, extra in THREE + SPLIT[2:] + [WHOLE]]
        cls.ready = fc.load_stages(cls.w, cls.dir, "fibo2-edit", stages)
        rng = np.random.default_rng(239)
        c = cls.config
        cls.context = rng.standard_normal((c.bundles, N_TXT, c.context)).astype(np.float32)
        cls.start = rng.standard_normal((128, H, W)).astype(np.float32)
        cls.ref = rng.standard_normal((128, REF[1], REF[0])).astype(np.float32)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def run_stage(self, sid, step, inputs):
        descs, payload = fc.stage_inputs(inputs)
        obj, data = fc.stage_call(self.w, dict(step, type="run_stage", stageId=sid, inputs=descs), payload)
        return obj, np.frombuffer(data, "<f4")

    def chain(self, sids, step, x, refs):
        obj, hop = self.run_stage(sids[0], step, [("x", x), ("context", self.context)] + [("ref", r) for r in refs])
        rows = hop.reshape(-1, self.config.hidden)
        for sid in sids[1:]:
            self.assertEqual(obj["name"], "hop")
            obj, out = self.run_stage(sid, step, [("hop", rows)])
            if obj["name"] == "hop":
                rows = out.reshape(-1, self.config.hidden)
        self.assertEqual(obj["name"], "velocity")
        return out.reshape(128, H, W), rows

    def test_the_stages_report_the_family_numbers(self):
        self.assertEqual([(r["stageId"], r["hopExtraRows"], r["hiddenSize"]) for r in self.ready],
                         [(s, 2, 256) for s in ("s0", "s1", "s2", "l0", "l1", "all")])

    def test_the_host_loop_equals_one_stage_and_numpy(self):
        c = self.config
        for refs in ([], [self.ref]):
            with self.subTest(references=len(refs)):
                step = {"latentW": W, "latentH": H, "nTxt": N_TXT}
                if refs:
                    step["refHw"] = [{"w": REF[0], "h": REF[1]}]
                x = self.start.copy()
                for k in range(len(SIGMAS) - 1):
                    step["timestep"] = SIGMAS[k]
                    v, hop = self.chain(["s0", "s1", "s2"], step, x, refs)
                    # the hop the last stage read: main tokens, 2 timestep rows, the context rows
                    L = ref.latent_count(c, N_TXT)
                    main = L + W * H + (REF[0] * REF[1] if refs else 0)
                    self.assertEqual(hop.shape, (main + 2 + c.bundles * c.rows_per_token * N_TXT, c.hidden))
                    _, whole = self.run_stage("all", step, [("x", x), ("context", self.context)] +
                                              [("ref", r) for r in refs])
                    whole = whole.reshape(128, H, W).astype(np.float64)
                    want = ref.forward(c, self.weights, x, self.context, refs, SIGMAS[k])
                    scale = float(np.abs(want).max())
                    self.assertGreater(scale, 0.1)
                    self.assertLess(float(np.abs(v - whole).max()), 1e-5 * scale)
                    self.assertLess(float(np.abs(v - want).max()), 1e-4 * scale)
                    x = (x + (SIGMAS[k + 1] - SIGMAS[k]) * v).astype(np.float32)

    def test_a_stage_after_a_cross_layer_reads_the_next_bundle(self):
        step = {"latentW": W, "latentH": H, "nTxt": N_TXT, "timestep": 0.7}
        v, _ = self.chain([s for s, _ in SPLIT], step, self.start, [])
        want = ref.forward(self.config, self.weights, self.start, self.context, [], 0.7)
        self.assertLess(float(np.abs(v - want).max()), 1e-4 * float(np.abs(want).max()))
        # the same chain with bundle 2 replaced: only layer 1 reads it
        other = self.context.copy()
        other[2] = -other[2]
        want2 = ref.forward(self.config, self.weights, self.start, other, [], 0.7)
        self.assertGreater(float(np.abs(want2 - want).max()), 1e-2 * float(np.abs(want).max()))

    def test_the_worker_refuses_geometries_the_model_cannot_take(self):
        base = {"latentW": W, "latentH": H, "nTxt": N_TXT, "timestep": 0.5}
        x = [("x", self.start), ("context", self.context)]
        cases = [
            (dict(base, guidance=3.5), x, None),
            (dict(base, latentW=513), x, "run_stage: fibo2-edit latent sides are at most 512 x 512 (the rotary "
             "table's columns and rows), and this step's latent is 513 x 2"),
            (dict(base, refHw=[{"w": 2, "h": 600}]), x + [("ref", self.ref)], "run_stage: fibo2-edit reference 0 is "
             "2 x 600; a reference's sides are 1 to 512 x 512"),
            (dict(base, refHw=[{"w": 2, "h": 2}] * 9), x + [("ref", self.ref)] * 9,
             "run_stage: fibo2-edit takes at most 8 reference images"),
            (dict(base, nTxt=200000), x, "run_stage: fibo2-edit hop of 1228824576 bytes is over the 1073741824-byte "
             "payload limit of a frame"),
            (dict(base, nTxt=1 << 40), x, "run_stage: fibo2-edit text of 1099511627776 tokens makes a hop over the "
             "1073741824-byte payload limit of a frame"),
        ]
        for step, inputs, want in cases:
            with self.subTest(step=step):
                descs, payload = fc.stage_inputs(inputs)
                obj, _ = self.w.request(dict(step, type="run_stage", stageId="s0", inputs=descs), payload)
                self.assertEqual(obj["type"], "error")
                if want is None:
                    self.assertIn("guidance", obj["message"])
                else:
                    self.assertEqual(obj["message"], want)

    def test_the_real_worker_holds_a_file_to_the_production_shape(self):
        w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        try:
            req = {"type": "load_stage", "stageId": "d", "role": "dit", "version": "fibo2-edit", "requireGpu": False,
                   "modelPath": os.path.join(self.dir, FILE)}
            obj, _ = w.request(dict(req, **shape((0, 2), (0, 2), (0, 44), ["embedders"], (2, 2, 44))))
            # (the declared names in order: layer 0's modulation bias comes first)
            self.assertEqual(obj["message"], "load_stage: stage 'd' (fibo2-edit): 'model.diffusion_model.layers.0."
                             "adaLN_modulation.0.bias' is [1024, 1, 1, 1] in the shard and this stage declares "
                             "[14336, 1, 1, 1]")
            obj, _ = w.request(dict(req, **shape((0, 1), (0, 2), (0, 2), ["embedders"])))
            self.assertEqual(obj["message"], "load_stage: stage 'd' (fibo2-edit): fibo2-edit is 2 refiner blocks, "
                             "2 perceiver blocks and 44 layers")
        finally:
            w.close()


if __name__ == "__main__":
    HALDEN, HALDEN_TEST, WRITER = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
