"""halden's "run_stage" over frames, with the test worker's fake families.

Every refusal of a step in the order the worker checks them, each text
exact, as one table of (fake capabilities, stage, request, inputs, text);
then the replies: "velocity" or "hop" with the fake's stated formula
(x·w + timestep, hop + w) checked with numpy, the members in their order,
the opening progress frame, named extra outputs decoded by the shared frame
client, binary16 inputs against numpy's float16 → float32, the payload
freed before the model runs, and a failed graph.

usage: halden_run_stage.py HALDEN_TEST
"""

import json
import re
import struct
import sys
import tempfile
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import halden_stages  # noqa: E402
from halden_stages import FakeWorkerCase, Files, error, load, ordered

HALDEN_TEST = None
W = np.array([1.5, -2.0, 0.5, 3.0], np.float32)  # the fake's w: the stage file's one tensor
HIDDEN = 2
# flux2-klein: 16 hop extra rows; a 2x2 latent with hidden size 2
HOP_FLOATS = (2 * 2 + 16) * HIDDEN
GEOMETRY = {"latentW": 2, "latentH": 2, "nTxt": 3}
EMBED = ["embedders", "final_layer"]
BLOCK = ["double"]
FINAL = ["final_layer"]
UINT64_MAX = (1 << 64) - 1


def packed(inputs):
    """inputs: (name, array, dtype text or None) -> (descriptors, payload);
    each tensor's bytes follow the last, its extents innermost first."""
    descs, payload = [], b""
    for name, a, dtype in inputs:
        a = np.asarray(a)
        d = {"name": name, "shape": list(reversed(a.shape)) or [1], "byteOffset": len(payload)}
        if dtype is not None:
            d["dtype"] = dtype
        payload += a.astype("<f2" if dtype == "f16" else "<f4").tobytes()
        descs.append(d)
    return descs, payload


def f32(n, start=0.0):
    return np.arange(start, start + n, dtype=np.float32)


def step(sid="s", inputs=(), **keys):
    descs, payload = packed(inputs)
    req = {"type": "run_stage", "stageId": sid}
    req.update(GEOMETRY)
    req.update(keys)
    if descs:
        req["inputs"] = descs
    return req, payload


HOP = ("hop", f32(HOP_FLOATS), None)
X = ("x", f32(4), None)
CTX = ("context", f32(6), None)


def as_text(req_payload, old, new):
    """The request as JSON text with one value's text replaced (values JSON
    cannot carry from Python)."""
    req, payload = req_payload
    return json.dumps(req, separators=(",", ":")).replace(old, new), payload


def refusal_cases():
    """(caps, owns, request, payload, text), in the order of the checks."""
    kv = {"layerKv": True, "kvFirst": 0, "kvEnd": 8}
    ctxc = {"contextConstants": True, "clips": True}
    slots = {"readsImageSlots": True}
    raw = lambda req, payload=b"": (req, payload)  # noqa: E731
    bad_shape = {"name": "x", "shape": []}
    kv16 = [("kv.%d.%s" % (i, p), f32(2), None) for i in range(8) for p in "kv"]

    def geo(**keys):
        req = {"type": "run_stage", "stageId": "s"}
        req.update(keys)
        return req

    return [
        ({}, BLOCK, *raw({"type": "run_stage", "stageId": "nope"}), "stage 'nope' is not loaded"),
        # the size comes before any input is read
        ({}, BLOCK, *raw(geo(latentW=64, latentH=64, inputs=[bad_shape])),
         "run_stage: latentW, latentH and nTxt are required"),
        ({}, BLOCK, *raw(geo(latentW=2, latentH=2, nTxt=0)), "run_stage: latentW, latentH and nTxt are required"),
        ({}, BLOCK, *step(refHw=[{"w": 2, "h": 2}, {"w": 3}]), "run_stage: refHw entries need w and h"),
        ({}, BLOCK, *step(latentT=0), "run_stage: latentT, condFrames, nSound or fps is out of range"),
        ({}, BLOCK, *step(condFrames=-1), "run_stage: latentT, condFrames, nSound or fps is out of range"),
        ({}, BLOCK, *step(nSound=-1), "run_stage: latentT, condFrames, nSound or fps is out of range"),
        ({}, BLOCK, *step(fps=0), "run_stage: latentT, condFrames, nSound or fps is out of range"),
        ({}, BLOCK, *step(fps=-24.0), "run_stage: latentT, condFrames, nSound or fps is out of range"),
        ({}, BLOCK, *step(keyframeFrames=-1), "run_stage: keyframeFrames and keyframeIndex must not be negative"),
        ({}, BLOCK, *step(latentT=2),
         "run_stage: the 'flux2-klein' family denoises one image; this step declares frames or sound"),
        ({}, BLOCK, *step(nSound=4),
         "run_stage: the 'flux2-klein' family denoises one image; this step declares frames or sound"),
        ({}, BLOCK, *step(condFrames=1),
         "run_stage: the 'flux2-klein' family denoises one image; this step declares frames or sound"),
        ({}, BLOCK, *step(keyframeIndex=1),
         "run_stage: the 'flux2-klein' family has no keyframes, and this step carries some"),
        ({"refuseGeometry": "a 2x2 latent is too small"}, BLOCK, *step(), "run_stage: a 2x2 latent is too small"),
        # descriptors
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [1], "dtype": "F32"}]), bytes(4)),
         "run_stage: input 'x' has dtype 'F32'; f32 and f16 are accepted"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [1], "dtype": "bf16"}]), bytes(4)),
         "run_stage: input 'x' has dtype 'bf16'; f32 and f16 are accepted"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [1], "dtype": ""}]), bytes(4)),
         "run_stage: input 'x' has dtype ''; f32 and f16 are accepted"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"shape": [1], "dtype": "bf16"}]), bytes(4)),
         "run_stage: input '' has dtype 'bf16'; f32 and f16 are accepted"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"shape": [1]}]), bytes(4)), "run_stage: input descriptor needs a name"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[bad_shape]), bytes(4)),
         "run_stage: input 'x' needs a shape of 1..4 dimensions"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [1, 1, 1, 1, 1]}]), bytes(4)),
         "run_stage: input 'x' needs a shape of 1..4 dimensions"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [3, 0]}]), bytes(12)),
         "run_stage: input 'x' has a non-positive dimension"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [4], "byteOffset": 1}]), bytes(16)),
         "run_stage: input 'x' declares 16 bytes at offset 1 but the payload is 16 bytes"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [4], "byteOffset": -1}]), bytes(16)),
         "run_stage: input 'x' declares 16 bytes at offset %d but the payload is 16 bytes" % UINT64_MAX),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [2, 3], "dtype": "f16"}]), bytes(11)),
         "run_stage: input 'x' declares 12 bytes at offset 0 but the payload is 11 bytes"),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [4]}])),
         "run_stage: input 'x' declares 16 bytes at offset 0 but the payload is 0 bytes"),
        # a size beyond 64 bits is refused, not wrapped to a small copy
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [1 << 32, 1 << 32]}]), bytes(16)),
         "run_stage: input 'x' declares %d bytes at offset 0 but the payload is 16 bytes" % UINT64_MAX),
        ({}, BLOCK, *raw(geo(**GEOMETRY, inputs=[{"name": "x", "shape": [1 << 32, 1 << 31], "dtype": "f16"}]),
                         bytes(16)),
         "run_stage: input 'x' declares %d bytes at offset 0 but the payload is 16 bytes" % UINT64_MAX),
        # names
        ({}, BLOCK, *step(inputs=[("y", f32(1), None)]), "run_stage: unknown input 'y'"),
        (ctxc, BLOCK, *step(inputs=[CTX, CTX]), "run_stage: 'context' is sent twice"),
        (ctxc, BLOCK, *step(inputs=[CTX, ("audioContext", f32(2), None), ("audioContext", f32(2), None)]),
         "run_stage: 'audioContext' is sent twice"),
        (kv, BLOCK, *step(inputs=[("kv.3", f32(2), None)]), "run_stage: stage 's' takes no input 'kv.3'"),
        (kv, BLOCK, *step(inputs=[("kv.3.q", f32(2), None)]), "run_stage: stage 's' takes no input 'kv.3.q'"),
        (kv, BLOCK, *step(inputs=[("kv.3.k.x", f32(2), None)]), "run_stage: stage 's' takes no input 'kv.3.k.x'"),
        (kv, BLOCK, *step(inputs=[("kv.8.k", f32(2), None)]), "run_stage: stage 's' takes no input 'kv.8.k'"),
        (kv, BLOCK, *step(inputs=[("kv.-1.k", f32(2), None)]), "run_stage: stage 's' takes no input 'kv.-1.k'"),
        # beyond 64 bits: no wrap into the layer range
        (kv, BLOCK, *step(inputs=[("kv.18446744073709551617.k", f32(2), None)]),
         "run_stage: stage 's' takes no input 'kv.18446744073709551617.k'"),
        ({}, BLOCK, *step(inputs=[("kv.1.k", f32(2), None)]), "run_stage: stage 's' takes no input 'kv.1.k'"),
        (kv, BLOCK, *step(inputs=[("kv.1.k", f32(2), None), ("kv.1.k", f32(2), None)]),
         "run_stage: 'kv.1.k' is sent twice"),
        # constants
        (kv, BLOCK, *step(inputs=[HOP]), "run_stage: a layer-K/V stage needs kvKey"),
        (ctxc, BLOCK, *step(inputs=[HOP]), "run_stage: a context-constant stage needs kvKey"),
        (kv, BLOCK, *step(inputs=[HOP] + kv16[:15], kvKey="a"),
         "run_stage: 15 K/V constants for 8 layers; send all of them or none"),
        (kv, BLOCK, *step(inputs=[HOP], kvKey="a"),
         "run_stage: kv constants for 'a' are not resident on stage 's'; send them with the step"),
        (ctxc, BLOCK, *step(inputs=[HOP, CTX, ("audioContext", f32(2), None)], kvKey="a"),
         "run_stage: this step has no sound, so an audioContext reaches nothing"),
        (ctxc, BLOCK, *step(inputs=[HOP, ("audioContext", f32(2), None)], kvKey="a", nSound=2),
         "run_stage: an audioContext was sent without its context"),
        (ctxc, BLOCK, *step(inputs=[HOP, CTX], kvKey="a", nSound=2),
         "run_stage: nSound is 2 and the context was sent without its audioContext"),
        ({}, BLOCK, *step(inputs=[HOP], kvKey="a"),
         "run_stage: stage 's' of the 'flux2-klein' family keeps no constants; this step names a kvKey"),
        # family keys
        ({}, BLOCK, *step(inputs=[HOP], videoShift=1.0),
         "run_stage: the 'flux2-klein' family reads no flow shifts, and this step carries some"),
        ({}, BLOCK, *step(inputs=[HOP], audioShift=1.0),
         "run_stage: the 'flux2-klein' family reads no flow shifts, and this step carries some"),
        ({}, BLOCK, *step(inputs=[HOP], referenceBlocks=[]),
         "run_stage: the 'flux2-klein' family has no condition layout, and this step carries one"),
        ({}, BLOCK, *step(inputs=[HOP, ("refAudio", f32(2), None)]),
         "run_stage: the 'flux2-klein' family has no condition layout, and this step carries one"),
        ({"refuse": "read_request", "reason": "needs its own key"}, BLOCK, *step(inputs=[HOP]),
         "run_stage: stage 's' needs its own key"),
        # the sequence
        ({}, EMBED, *step(inputs=[X]), "run_stage: stage 's' owns the embedders and needs x and context"),
        ({}, EMBED, *step(inputs=[CTX]), "run_stage: stage 's' owns the embedders and needs x and context"),
        ({"embeddersReadContext": False}, EMBED, *step(inputs=[CTX]),
         "run_stage: stage 's' owns the embedders and needs x"),
        ({"embeddersReadContext": False}, EMBED, *step(inputs=[X, CTX]),
         "run_stage: stage 's' is conditioned on layer K/V; a context reaches nothing"),
        ({"clips": True}, EMBED, *step(inputs=[X, CTX], nSound=2),
         "run_stage: nSound is 2 and no sound input was sent"),
        ({}, EMBED, *step(inputs=[X, CTX, ("sound", f32(2), None)]),
         "run_stage: nSound is 0 and a sound input was sent"),
        ({}, EMBED, *step(inputs=[X, CTX], refHw=[{"w": 2, "h": 2}]), "run_stage: 1 refHw entries but 0 ref inputs"),
        ({}, EMBED, *step(inputs=[X, CTX, HOP]),
         "run_stage: stage 's' owns the embedders and builds its own sequence; it cannot also take a hop"),
        ({}, BLOCK, *step(), "run_stage: stage 's' does not own the embedders and needs a hop"),
        ({}, BLOCK, *step(inputs=[("hop", f32(HOP_FLOATS - 1), None)]),
         "run_stage: hop is %d bytes but this geometry needs %d" % (4 * HOP_FLOATS - 4, 4 * HOP_FLOATS)),
        ({"epilogueSound": True, "clips": True}, FINAL, *step(inputs=[HOP], nSound=2),
         "run_stage: stage 's' owns the final layer, which needs the step's sound input; nSound is 2 and none was "
         "sent"),
        ({"epilogueSound": True}, FINAL, *step(inputs=[HOP, ("sound", f32(2), None)]),
         "run_stage: stage 's' owns the final layer, which needs the step's sound input; nSound is 0 and one was "
         "sent"),
        ({}, BLOCK, *step(inputs=[HOP, X]),
         "run_stage: stage 's' does not own the embedders, so x, context, sound and ref latents reach nothing \u2014 "
         "send only the hop"),
        ({}, FINAL, *step(inputs=[HOP, ("sound", f32(2), None)]),
         "run_stage: stage 's' does not own the embedders, so x, context, sound and ref latents reach nothing \u2014 "
         "send only the hop"),
        ({}, BLOCK, *step(inputs=[HOP, ("ref", f32(2), None)]),
         "run_stage: stage 's' does not own the embedders, so x, context, sound and ref latents reach nothing \u2014 "
         "send only the hop"),
        # scalars
        ({"targetTimestep": True}, BLOCK, *step(inputs=[HOP]),
         "run_stage: the 'flux2-klein' family is a flow map and this step has no targetTimestep; send the next sigma"),
        # beyond binary64: the reader's default would have read it as 0
        ({"targetTimestep": True}, BLOCK, *as_text(step(inputs=[HOP], targetTimestep=0.5), "0.5", "1e999"),
         "run_stage: targetTimestep is not a finite sigma"),
        ({"targetTimestep": True}, BLOCK, *step(inputs=[HOP], targetTimestep="0.5"),
         "run_stage: targetTimestep is not a finite sigma"),
        ({}, BLOCK, *step(inputs=[HOP], targetTimestep=0.5),
         "run_stage: the 'flux2-klein' family reads no target timestep, and this step carries one"),
        ({"readsGuidance": False}, BLOCK, *step(inputs=[HOP], guidance=3.5),
         "run_stage: the 'flux2-klein' family has no guidance input, and this step carries one"),
        ({}, BLOCK, *step(inputs=[HOP], skipLayers=[1, 1 << 32]),
         "run_stage: skipLayers holds 4294967296, which is not a 32-bit layer number"),
        ({}, BLOCK, *step(inputs=[HOP], skipLayers=[-(1 << 31) - 1]),
         "run_stage: skipLayers holds -2147483649, which is not a 32-bit layer number"),
        ({}, BLOCK, *step(inputs=[HOP], skipLayers=[1 << 70]),
         "run_stage: skipLayers holds a value beyond 64 bits, which is not a 32-bit layer number"),
        (slots, EMBED, *step(inputs=[X, CTX, ("ref", f32(4), None)], refHw=[{"w": 2, "h": 2}]),
         "run_stage: this step carries 1 reference latent(s) and no imageSlots; without them the references have no "
         "place in the sequence \u2014 send the slots the encoder returned"),
        ({}, BLOCK, *step(inputs=[HOP], imageSlots=[0, 0, 0]),
         "run_stage: the 'flux2-klein' family has no image slots, and this step carries some"),
        (slots, EMBED, *step(inputs=[X, CTX, ("ref", f32(4), None)], refHw=[{"w": 2, "h": 2}], imageSlots=[0, 2, 1]),
         "run_stage: imageSlots names reference image 2 and the step carries 1"),
        (slots, EMBED, *step(inputs=[X, CTX, ("ref", f32(4), None)], refHw=[{"w": 2, "h": 2}], imageSlots=[-1, 0, 0]),
         "run_stage: imageSlots names reference image -1 and the step carries 1"),
        (slots, EMBED, *step(inputs=[X, CTX, ("ref", f32(4), None)], refHw=[{"w": 2, "h": 2}], imageSlots=[0, 1]),
         "run_stage: 2 imageSlots for 3 text tokens; there is one per token"),
        # the model
        ({"refuse": "compute", "reason": "the fake graph broke"}, BLOCK, *step(inputs=[HOP]),
         # the logged line, without the place it was logged from (the log keeps that)
         "run_stage: the stage graph failed: the fake graph broke"),
        # a failure that logs nothing quotes nothing, not the line the step before logged
        ({"refuse": "compute", "reason": ""}, BLOCK, *step(inputs=[HOP]), "run_stage: the stage graph failed"),
    ]


class RunStage(FakeWorkerCase):
    def setUp(self):
        super().setUp()
        self.path = self.files.gguf("w", [("model.diffusion_model.a", W)])

    def text(self, req, payload=b""):
        obj, got = self.w.request(req, payload)
        return obj["_text"], got

    def stage(self, caps, owns, sid="s", version="flux2-klein"):
        self.assertEqual(self.text({"type": "test_fake", "caps": dict(caps, hiddenSize=HIDDEN)})[0],
                         '{"type":"test_fake"}')
        ready = self.text(load(sid, "dit", self.path, version, owns=owns))[0]
        self.assertTrue(ready.startswith('{"type":"stage_ready"'), ready)

    def run_step(self, req, payload=b""):
        """(progress frame or None, reply dict, reply payload)."""
        self.w.send(req, payload)
        first = self.w.read()
        if first[0]["type"] != "progress":
            return None, first[0], first[1]
        obj, got = self.w.read()
        return first[0], obj, got

    def calls(self):
        return json.loads(self.text({"type": "test_fake_calls"})[0])["calls"]

    def test_refusals_in_their_order(self):
        for caps, owns, req, payload, want in refusal_cases():
            self.stage(caps, owns)
            progress, obj, got = self.run_step(req, payload)
            if isinstance(want, re.Pattern):
                self.assertEqual(obj["type"], "error")
                self.assertRegex(obj["message"], want)
            else:
                self.assertEqual(obj["_text"], error(want), (caps, req))
            self.assertEqual(got, b"")
            # only the model's own failure comes after the opening progress frame
            self.assertEqual(progress is not None, caps.get("refuse") == "compute", want)
            # the stage stays loaded
            self.assertEqual(self.text({"type": "unload_stage"})[0], '{"type":"stage_unloaded","dropped":1}')

    def test_accepted_edges(self):
        """What the refusals' neighbours accept."""
        cases = [
            ({}, EMBED, step(inputs=[("x", f32(1), None), CTX])),  # [1] read as one f32
            ({}, EMBED, (dict(type="run_stage", stageId="s", **GEOMETRY,
                              inputs=[{"name": "x", "shape": [1, 1, 1, 1]}, {"name": "context", "shape": [1],
                                                                            "byteOffset": 4, "dtype": "f32"}]),
                         bytes(8))),
            # an input ending exactly at the payload's end
            ({}, BLOCK, (dict(type="run_stage", stageId="s", **GEOMETRY,
                              inputs=[{"name": "hop", "shape": [HOP_FLOATS], "byteOffset": 4}]),
                         bytes(4 + 4 * HOP_FLOATS))),
            ({"clips": True}, EMBED, step(inputs=[X, CTX], latentT=1)),
            ({}, BLOCK, step(inputs=[HOP], fps=0.5, latentT=1, condFrames=0, nSound=0)),
            ({}, BLOCK, step(inputs=[("hop", f32(3), None), HOP])),  # a later hop replaces the first
            ({}, EMBED, step(inputs=[("x", f32(2), None), X, CTX, CTX])),  # likewise x and context
            ({}, EMBED, step(inputs=[X, ("x", f32(2), None), CTX])),
            ({"targetTimestep": True}, BLOCK, step(inputs=[HOP], targetTimestep=-0.25)),
            ({}, BLOCK, step(inputs=[HOP], guidance=4.0, skipLayers=[2147483647, -2147483648])),
            ({"readsImageSlots": True}, EMBED, step(inputs=[X, CTX, ("ref", f32(4), None), ("ref", f32(4), None)],
                                                    refHw=[{"w": 2, "h": 2}, {"w": 1, "h": 1}],
                                                    imageSlots=[2, 0, 1])),
            ({"epilogueSound": True, "clips": True}, FINAL, step(inputs=[HOP, ("sound", f32(2), None)], nSound=2)),
            ({"layerKv": True, "kvFirst": 4, "kvEnd": 6}, BLOCK,
             step(inputs=[HOP] + [("kv.%d.%s" % (i, p), f32(2), None) for i in (4, 5) for p in "vk"], kvKey="k")),
        ]
        for caps, owns, (req, payload) in cases:
            self.stage(caps, owns)
            _, obj, _ = self.run_step(req, payload)
            self.assertEqual(obj["type"], "stage_result", (req, obj["_text"]))
            # the output has the shape of the last x, or of the last hop
            last = [d for d in req["inputs"] if d["name"] in ("x", "hop")][-1]
            self.assertEqual(obj["shape"], last["shape"], req)
            self.text({"type": "unload_stage"})

    def test_velocity_reply_member_by_member(self):
        self.stage({"attentionPath": "flash-chunked"}, EMBED, sid='q"1')
        x = np.linspace(-3, 3, 12, dtype=np.float32).reshape(3, 4)  # extents [4, 3]
        progress, obj, payload = self.run_step(*step('q"1', [("x", x, None), CTX], timestep=0.75, step=3, steps=8))
        self.assertEqual(progress["_text"], '{"type":"progress","phase":"sample","stageId":"q\\"1","step":3,'
                                            '"steps":8,"stepMs":0.000}')
        text = obj["_text"]
        self.assertTrue(text.startswith('{"type":"stage_result","stageId":"q\\"1","name":"velocity","phase":"sample",'
                                        '"dtype":"f32","shape":[4,3],"evalMs":'), text)
        got = ordered(text)
        keys = list(got)
        self.assertEqual(keys[:8], ["type", "stageId", "name", "phase", "dtype", "shape", "evalMs", "hopExtraRows"])
        self.assertEqual(got["hopExtraRows"], 16)
        tail = [k for k in keys[8:]]
        order = ["peakVramMb", "peakVramSource", "activationMb", "attention", "cpuFallbackOps"]
        self.assertEqual(tail, [k for k in order if k in tail])
        self.assertIn("peakVramSource", tail)
        self.assertEqual(got["attention"], "flash-chunked")
        self.assertRegex(text, r'"evalMs":\d+\.\d{3},')
        want = x.ravel() * np.resize(W, 12) + np.float32(0.75)
        np.testing.assert_array_equal(np.frombuffer(payload, "<f4"), want)

    def test_hop_reply_and_the_payload_freed_before_the_model(self):
        self.stage({}, BLOCK)
        hop = np.random.default_rng(79).standard_normal(HOP_FLOATS).astype(np.float32)
        # the payload carries more than the descriptors use
        req, payload = step(inputs=[("hop", hop, None)])
        _, obj, got = self.run_step(req, payload + bytes(1 << 20))
        self.assertEqual(obj["name"], "hop")
        self.assertEqual(obj["shape"], [HOP_FLOATS])
        self.assertNotIn("extras", obj)
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), hop + np.resize(W, HOP_FLOATS))
        seen = [c for c in self.calls() if c.startswith("denoiser.inputs")]
        self.assertEqual(seen, ["denoiser.inputs x=0 hop=%d device=0 k=0 v=0 contexts=0 slots=0 skip=0 payload=0"
                                % HOP_FLOATS])

    def test_extras_after_the_main_tensor(self):
        self.stage({"extraOutputs": [{"name": 'e"h', "shape": [5], "f16": True}, {"name": "g", "shape": [3, 1]}]},
                   EMBED)
        _, obj, payload = self.run_step(*step(inputs=[("x", f32(8), None), CTX]))
        self.assertEqual(len(payload), 54)
        self.assertIn('"extras":[{"name":"e\\"h","dtype":"f16","shape":[5],"byteOffset":32},'
                      '{"name":"g","dtype":"f32","shape":[3,1],"byteOffset":42}],"hopExtraRows":16', obj["_text"])
        tensors = fc.stage_result(obj, payload)
        self.assertEqual(list(tensors), ["velocity", 'e"h', "g"])
        np.testing.assert_array_equal(tensors["velocity"][2], f32(8) * np.resize(W, 8))
        np.testing.assert_array_equal(tensors['e"h'][2], np.arange(5, dtype=np.float32) * 0.25 - 1)
        np.testing.assert_array_equal(tensors["g"][2], np.arange(3, dtype=np.float32) * 0.25 - 1)
        self.assertEqual(payload[32:42], (np.arange(5) * 0.25 - 1).astype("<f2").tobytes())

    def test_binary16_input_reads_as_numpy_widens_it(self):
        self.stage({}, EMBED)
        halves = np.array([[1.0, -0.0, 65504.0], [6e-8, -2.5e-5, np.inf]], np.float16)  # extents [3, 2]
        req, payload = step(inputs=[("x", halves, "f16"), CTX])
        self.assertEqual(req["inputs"][0]["shape"], [3, 2])
        self.assertEqual(len(payload), 12 + 24)
        _, obj, got = self.run_step(req, payload)
        self.assertEqual(obj["shape"], [3, 2])
        widened = halves.astype(np.float32).ravel()
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), widened * np.resize(W, 6))

    def test_constants_reach_the_adapter_and_a_refused_step_keeps_the_cache(self):
        self.stage({"layerKv": True, "kvFirst": 0, "kvEnd": 2}, BLOCK)
        kv = [("kv.%d.%s" % (i, p), f32(2, i), None) for i in range(2) for p in "kv"]
        _, obj, _ = self.run_step(*step(inputs=[HOP] + kv, kvKey="a"))
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        # refused after the constants were read: they must not replace "a"
        _, obj, _ = self.run_step(*step(inputs=[HOP] + kv, kvKey="b", videoShift=1))
        self.assertEqual(obj["type"], "error")
        _, obj, _ = self.run_step(*step(inputs=[HOP], kvKey="b"))
        self.assertEqual(obj["_text"], error("run_stage: kv constants for 'b' are not resident on stage 's'; send "
                                             "them with the step"))
        _, obj, _ = self.run_step(*step(inputs=[HOP], kvKey="a"))
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        seen = [c for c in self.calls() if c.startswith("denoiser.inputs")]
        self.assertEqual([c.split(" payload")[0] for c in seen],
                         ["denoiser.inputs x=0 hop=%d device=0 k=2 v=2 contexts=0 slots=0 skip=0" % HOP_FLOATS] * 2)


if __name__ == "__main__":
    HALDEN_TEST = halden_stages.HALDEN_TEST = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
