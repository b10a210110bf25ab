#!/usr/bin/env python3
"""The flux2-klein transformer as real halden stages over frames.

The fixture writer's staged-road transformer ("flux2-klein-dit": hidden
256, 2 + 2 blocks, a context of three tiny text-encoder hidden states) is
loaded as three stages on the CPU: the embedders, the modulation and both
double blocks; single block 0; single block 1 with the final layer. The
host (this test) carries the hop from one "run_stage" reply to the next
request. The velocity equals the runner's classic compute of the whole
model on the same file (the flux_classic program, 1e-5) and the numpy Flux
(tests/reference/flux_reference.py, 1e-4), with and without one reference
latent; so does one "run_stages" request over the three stages. Every
reply says "hopExtraRows":16, and a hop short of a row or of one value is
refused by the registry's hop check. The same transformer saved by
diffusers loads as the same three stages and gives the same velocity bit
for bit.

    halden_flux_stages.py <halden> <fixture_writer> <flux_classic>
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import flux_reference as fref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import frame_client as fc  # on PYTHONPATH: tests/reference

HALDEN = sys.argv[1] if len(sys.argv) > 1 else "halden"
FIXTURE_WRITER = sys.argv[2] if len(sys.argv) > 2 else "fixture_writer"
FLUX_CLASSIC = sys.argv[3] if len(sys.argv) > 3 else "flux_classic"

HIDDEN, CONTEXT, CHANNELS = 256, 192, 128
# Flux.2 klein at the fixture's sizes, as the reference reads a configuration
WORDS = ("hidden=256 heads=2 ctx=192 in=128 out=128 vec=0 ratio=3 depth=2 single=2 db=0 de=2 sb=0 se=2 emb=1 "
         "mod=1 head=1 chroma=0 radiance=0 dual=0 shared=1 qkv_bias=0 bias=0 yak=0 silu=1 txt_norm=0 guidance=0 "
         "pulid=0 patch=1 fake_x2=0 x0=0 theta=2000 ref_scale=10 axes=32,32,32,32 txt_axes=3 ref_mode=1").split()
# (stage id, double blocks, single blocks, owned groups)
STAGES = [("s0", (0, 2), (0, 0), ["embedders", "modulation"]),
          ("s1", (0, 0), (0, 1), []),
          ("s2", (0, 0), (1, 2), ["final_layer"])]


def load_request(sid, path, double, single, owns):
    return {"type": "load_stage", "stageId": sid, "role": "dit", "modelPath": path, "version": "flux2-klein",
            "requireGpu": False,
            "ranges": [{"list": "double", "begin": double[0], "end": double[1], "total": 2},
                       {"list": "single", "begin": single[0], "end": single[1], "total": 2}],
            "owns": owns,
            "dims": [{"name": "hidden_size", "value": HIDDEN}, {"name": "context_in_dim", "value": CONTEXT}]}


def close(got, want, tol):
    """Every element within tol * max(1, |want|); the worst such ratio."""
    err = np.abs(got.astype(np.float64) - want) / np.maximum(1.0, np.abs(want))
    return float(err.max())


class Case:
    """One step's inputs: a latent [w, h, 128], a context [192, n_txt], the
    timestep and the reference latents, numpy arrays outermost first."""

    def __init__(self, w, h, n_txt, refs, seed):
        rng = np.random.default_rng(seed)
        self.w, self.h, self.n_txt = w, h, n_txt
        self.x = rng.uniform(-1, 1, (CHANNELS, h, w)).astype(np.float32)
        self.context = rng.uniform(-1, 1, (n_txt, CONTEXT)).astype(np.float32)
        self.t = 0.65
        self.refs = [rng.uniform(-1, 1, (CHANNELS, rh, rw)).astype(np.float32) for rw, rh in refs]

    def geometry(self):
        g = {"latentW": self.w, "latentH": self.h, "nTxt": self.n_txt}
        if self.refs:
            g["refHw"] = [{"w": r.shape[2], "h": r.shape[1]} for r in self.refs]
        return g

    def hop_rows(self):
        return self.n_txt + self.w * self.h + sum(r.shape[1] * r.shape[2] for r in self.refs) + 16


class FluxStages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([FIXTURE_WRITER, "flux2-klein-dit", cls.tmp.name], check=True, stdout=subprocess.DEVNULL)
        cls.path = os.path.join(cls.tmp.name, "flux2-klein-dit.safetensors")
        cls.weights = fref.Weights(fref.load_tensors(cls.path), fref.PREFIX + ".")
        cls.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        cls.ready = {}
        for sid, double, single, owns in STAGES:
            obj, _ = cls.w.request(load_request(sid, cls.path, double, single, owns))
            cls.ready[sid] = obj

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.tmp.cleanup()

    def diffusers_chain(self, case):
        """The velocity of the same three stages loaded from the transformer
        as diffusers saves it (separate query, key and value, the final
        modulation's halves exchanged), the host carrying the hop."""
        if not hasattr(self.__class__, "diffusers_ready"):
            subprocess.run([FIXTURE_WRITER, "flux2-klein-dit-diffusers", self.tmp.name], check=True,
                           stdout=subprocess.DEVNULL)
            path = os.path.join(self.tmp.name, "flux2-klein-dit-diffusers.safetensors")
            self.__class__.diffusers_ready = [self.w.request(load_request("d" + sid, path, double, single, owns))[0]
                                              for sid, double, single, owns in STAGES]
        for obj in self.diffusers_ready:
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
        first = [("x", case.x), ("context", case.context)] + [("ref", r) for r in case.refs]
        obj, hop = self.step("ds0", case, first)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        obj, hop = self.step("ds1", case, [("hop", hop.reshape(-1, HIDDEN))])
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        obj, out = self.step("ds2", case, [("hop", hop.reshape(-1, HIDDEN))])
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        return out

    def test_the_diffusers_layout_loads_as_the_same_stages(self):
        case = Case(4, 3, 5, [(3, 2)], 87)
        np.testing.assert_array_equal(self.diffusers_chain(case), self.chain(case))

    def step(self, sid, case, inputs):
        """(reply, payload as float32) of one run_stage; progress frames
        before the reply are skipped."""
        descs, payload = fc.stage_inputs(inputs)
        req = {"type": "run_stage", "stageId": sid, "timestep": case.t, "inputs": descs}
        req.update(case.geometry())
        _, obj, got = self.w.call(req, payload)
        return obj, np.frombuffer(got, "<f4")

    def chain(self, case):
        """The velocity of the three stages, the host carrying the hop."""
        first = [("x", case.x), ("context", case.context)] + [("ref", r) for r in case.refs]
        obj, hop = self.step("s0", case, first)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual((obj["name"], obj["shape"], obj["hopExtraRows"]), ("hop", [HIDDEN, case.hop_rows(), 1], 16))
        obj, hop = self.step("s1", case, [("hop", hop.reshape(-1, HIDDEN))])
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual((obj["name"], obj["shape"], obj["hopExtraRows"]), ("hop", [HIDDEN, case.hop_rows(), 1], 16))
        obj, out = self.step("s2", case, [("hop", hop.reshape(-1, HIDDEN))])
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual((obj["name"], obj["shape"], obj["hopExtraRows"]), ("velocity", [case.w, case.h, CHANNELS, 1],
                                                                            16))
        return out

    def classic(self, case):
        files = []
        for i, a in enumerate([case.x, case.context] + case.refs):
            files.append(os.path.join(self.tmp.name, "in%d.f32" % i))
            a.astype("<f4").tofile(files[-1])
        out = os.path.join(self.tmp.name, "classic.f32")
        argv = [FLUX_CLASSIC, self.path, out, "Flux.2 klein", files[0], str(case.w), str(case.h), str(CHANNELS),
                files[1], str(CONTEXT), str(case.n_txt), repr(case.t)]
        for f, r in zip(files[2:], case.refs):
            argv += [f, str(r.shape[2]), str(r.shape[1])]
        shape = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout.split()
        self.assertEqual([int(s) for s in shape], [case.w, case.h, CHANNELS, 1])
        return np.fromfile(out, "<f4")

    def numpy_flux(self, case):
        inp = {"x": case.x[None].astype(np.float64), "context": case.context[None].astype(np.float64),
               "timesteps": np.array([case.t], np.float32).astype(np.float64)}
        for i, r in enumerate(case.refs):
            inp["ref.%d" % i] = r[None].astype(np.float64)
        c = fref.Config(WORDS + ["n_txt=%d" % case.n_txt])
        return fref.model(c, self.weights, inp).reshape(-1)

    def test_stages_are_ready(self):
        for sid, _, _, _ in STAGES:
            obj = self.ready[sid]
            self.assertEqual(obj["type"], "stage_ready", obj["_text"])
            self.assertEqual((obj["hopExtraRows"], obj["patchSize"], obj["hiddenSize"]), (16, 1, HIDDEN))

    def test_three_stages_equal_classic_and_numpy(self):
        for name, case in (("no reference", Case(5, 4, 6, [], 85)), ("one reference", Case(4, 3, 5, [(3, 2)], 86))):
            with self.subTest(name):
                got = self.chain(case)
                self.assertLess(close(got, self.classic(case), 1e-5), 1e-5)
                self.assertLess(close(got, self.numpy_flux(case), 1e-4), 1e-4)
                # the numbers moved: a chain of zeros would match nothing
                self.assertGreater(float(np.abs(got).max()), 0.1)

    def run_stages(self, case):
        """The velocity of one "run_stages" over the three stages, the first
        link's inputs in the payload."""
        descs, payload = fc.stage_inputs([("x", case.x), ("context", case.context)] + [("ref", r) for r in case.refs])
        req = {"type": "run_stages", "timestep": case.t,
               "stages": [{"stageId": "s0", "inputs": descs}, {"stageId": "s1"}, {"stageId": "s2"}]}
        req.update(case.geometry())
        _, obj, got = self.w.call(req, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        self.assertEqual((obj["name"], obj["shape"], obj["hopExtraRows"]), ("velocity", [case.w, case.h, CHANNELS, 1],
                                                                            16))
        self.assertEqual([r["stageId"] for r in obj["stageResults"]], ["s0", "s1", "s2"])
        return np.frombuffer(got, "<f4")

    def test_run_stages_equals_the_host_carried_chain(self):
        for name, case in (("no reference", Case(5, 4, 6, [], 88)), ("one reference", Case(4, 3, 5, [(3, 2)], 89))):
            with self.subTest(name):
                got = self.run_stages(case)
                self.assertLess(close(got, self.chain(case), 1e-5), 1e-5)
                self.assertLess(close(got, self.classic(case), 1e-5), 1e-5)
                self.assertLess(close(got, self.numpy_flux(case), 1e-4), 1e-4)

    def test_misfit_inputs_fail_the_step_and_keep_the_worker(self):
        """Inputs the registry passes but the stage cannot use: an error
        reply naming the runner's reason, never an abort."""
        case = Case(5, 4, 6, [], 90)
        rows = case.hop_rows()
        short_context = case.context[:5]
        wrong_latent = case.x[:, :3, :]
        cases = [
            ("s0", [("x", case.x), ("context", short_context)],
             "context->ne[1] == geometry.n_txt failed: the context holds 5 tokens, the geometry 6"),
            ("s0", [("x", wrong_latent), ("context", case.context)], "latent [5, 3, 128] is not the geometry's"),
            ("s1", [("hop", np.zeros((2 * rows, HIDDEN // 2), np.float32))],
             "hop [128, %d] is not [256, %d, 1]" % (2 * rows, rows)),
            ("s1", [("hop", np.zeros((2, rows, HIDDEN // 2), np.float32))], "is not [256, %d, 1]" % rows),
        ]
        for sid, inputs, says in cases:
            with self.subTest(says):
                obj, got = self.step(sid, case, inputs)
                self.assertEqual(obj["type"], "error", obj["_text"])
                self.assertTrue(obj["message"].startswith("run_stage: the stage graph failed: flux: "), obj["message"])
                self.assertIn(says, obj["message"])
                self.assertEqual(len(got), 0)
        self.assertGreater(len(self.chain(case)), 0)

    def test_a_hop_of_the_wrong_size_is_refused(self):
        case = Case(5, 4, 6, [], 87)
        rows = case.hop_rows()
        for short in (HIDDEN, 1):
            with self.subTest(short=short):
                hop = np.zeros(rows * HIDDEN - short, np.float32)
                obj, got = self.step("s1", case, [("hop", hop)])
                self.assertEqual(obj["_text"], '{"type":"error","message":%s}' % json.dumps(
                    "run_stage: hop is %d bytes but this geometry needs %d" % (4 * hop.size, 4 * rows * HIDDEN)))
                self.assertEqual(len(got), 0)
        # the stage stays usable
        self.assertGreater(len(self.chain(case)), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
