"""halden's "encode_prompt", "encode_stages" and "run_stages" over frames,
with the test worker's fake families and the mock "MTL" device.

"encode_prompt": the stage lookup by role, every input rule (hidden and
contextHead replaced by later ones, named inputs once each, refImage turned
into four planes, refImageGrid into sizes) with its refusal text, the
adapter's refusals, the reply member by member with "contextSlice",
"tokenTags" or "imageSlots", and an empty result. The chains: the edge
cases of both verbs, each text exact, a chain's output against numpy
applying the fakes' stated formulas link by link (conditioner and
denoiser: src + w, the denoiser x·w + timestep from x), the hop left on
the device between two steps, and "evalMs" as the sum over the links.

usage: halden_encode.py HALDEN_TEST
"""

import json
import re
import sys
import unittest

import numpy as np

import frame_client as fc  # on PYTHONPATH: tests/reference
import halden_stages
from halden_run_stage import HIDDEN, HOP_FLOATS, W, f32, packed
from halden_stages import FakeWorkerCase, error, load, ordered

TE_FILE = [("text_encoders.llm.a", W)]
DIT_FILE = [("model.diffusion_model.a", W)]
GEOMETRY = {"latentW": 2, "latentH": 2, "nTxt": 3}


def plus_w(a, times=1):
    """src + w applied `times` times in float32, as the fakes add it."""
    out = np.asarray(a, np.float32).ravel().copy()
    w = np.resize(W, out.size)
    for _ in range(times):
        out = out + w
    return out


def prompt_bytes(text):
    return np.frombuffer(text.encode(), np.uint8).astype(np.float32)


class Case(FakeWorkerCase):
    def setUp(self):
        super().setUp()
        self.te = self.files.gguf("te", TE_FILE)
        self.dit = self.files.gguf("dit", DIT_FILE)

    def text(self, req, payload=b""):
        return self.w.request(req, payload)[0]["_text"]

    def stage(self, sid, role="te", caps=None, version="flux2-klein", **extra):
        """Loads one stage with its own fake capabilities."""
        caps = dict({"hiddenSize": HIDDEN}, **(caps or {}))
        self.assertEqual(self.text({"type": "test_fake", "caps": caps}), '{"type":"test_fake"}')
        path = self.te if role != "dit" else self.dit
        ready = self.text(load(sid, role, path, version, **extra))
        self.assertTrue(ready.startswith('{"type":"stage_ready"'), ready)

    def call(self, req, payload=b""):
        """(progress frames, reply dict, reply payload)."""
        return self.w.call(req, payload)

    def calls(self, prefix):
        calls = json.loads(self.text({"type": "test_fake_calls"}))["calls"]
        return [c for c in calls if c.startswith(prefix)]


def encode(sid="s", inputs=(), **keys):
    descs, payload = packed(inputs)
    req = {"type": "encode_prompt", "stageId": sid}
    req.update(keys)
    if descs:
        req["inputs"] = descs
    return req, payload


def chain(verb, links, **keys):
    """links: (stage id, inputs); every link's tensors in one payload."""
    req = {"type": verb, "stages": []}
    req.update(keys)
    payload = b""
    for sid, inputs in links:
        descs, data = packed(inputs)
        for d in descs:
            d["byteOffset"] += len(payload)
        payload += data
        entry = {"stageId": sid}
        if descs:
            entry["inputs"] = descs
        req["stages"].append(entry)
    return req, payload


HOP = ("hop", f32(HOP_FLOATS), None)
HIDDEN_IN = ("hidden", f32(6, 1.0), None)


class EncodePrompt(Case):
    def test_lookup_by_role(self):
        self.stage("d", "dit")
        self.stage("r", "tr", version="minimax-h3")
        self.stage("v", "vis", version="minimax-h3")
        self.assertEqual(self.call(*encode(None))[1]["_text"], error("stage '' is not loaded"))
        self.assertEqual(self.call({"type": "encode_prompt"})[1]["_text"], error("stage '' is not loaded"))
        self.assertEqual(self.call(*encode("d"))[1]["_text"], error("stage 'd' has role dit, not te"))
        for sid in ("r", "v"):
            progress, obj, _ = self.call(*encode(sid, prompt="ab"))
            self.assertEqual(obj["type"], "stage_result", obj["_text"])
            self.assertEqual(progress[0]["stageId"], sid)

    def test_input_refusals_in_their_order(self):
        rgb_bad = ("refImage", np.zeros((2, 32, 64), np.float32), None)  # extents [64, 32, 2]
        rgb_1 = ("refImage", np.zeros((1, 3, 32, 64), np.float32), None)  # [64, 32, 3, 1]
        grid = lambda a: ("refImageGrid", np.asarray(a, np.float32), None)  # noqa: E731
        bad_bytes = {"type": "encode_prompt", "stageId": "s",
                     "inputs": [{"name": "x", "shape": [4], "byteOffset": 4}]}
        cases = [
            ({}, {"type": "encode_prompt", "stageId": "s", "inputs": [{"name": "x", "shape": []}]}, b"",
             "encode_prompt: input 'x' needs a shape of 1..4 dimensions"),
            # the bytes are checked before the name
            ({}, bad_bytes, bytes(16), "encode_prompt: input 'x' declares 16 bytes at offset 4 but the payload is 16 "
                                       "bytes"),
            ({}, *encode(inputs=[("x", f32(2), None)]), "encode_prompt: unknown input 'x'"),
            ({}, *encode(inputs=[("refImageX", f32(2), None)]), "encode_prompt: unknown input 'refImageX'"),
            ({}, *encode(inputs=[("image.a", f32(2), None), ("image.a", f32(3), None)]),
             "encode_prompt: input 'image.a' is sent twice"),
            ({"readsNamedInputs": True}, *encode(inputs=[("points", f32(2), None), ("points", f32(2), None)]),
             "encode_prompt: input 'points' is sent twice"),
            ({}, *encode(inputs=[rgb_bad]), "encode_prompt: refImage must be [width, height, 3 or 4]"),
            ({}, *encode(inputs=[rgb_1]), "encode_prompt: refImage must be [width, height, 3 or 4]"),
            ({}, *encode(inputs=[("refImage", f32(12), None)]),
             "encode_prompt: refImage must be [width, height, 3 or 4]"),
            ({}, *encode(inputs=[grid(np.zeros((1, 3)))]), "encode_prompt: refImageGrid must be [2, n]"),
            ({}, *encode(inputs=[grid([512, 512])]), "encode_prompt: refImageGrid must be [2, n]"),
            ({}, *encode(inputs=[grid([[512, 512], [0, 1024]])]),
             "encode_prompt: refImageGrid entry 1 is not a width and height in pixels"),
            ({}, *encode(inputs=[grid([[512, 512], [768, 0.5]])]),
             "encode_prompt: refImageGrid entry 1 is not a width and height in pixels"),
            ({}, *encode(inputs=[grid([[512, 512], [65537, 1024]])]),
             "encode_prompt: refImageGrid entry 1 is not a width and height in pixels"),
            ({}, *encode(inputs=[grid([[np.nan, 512]])]),
             "encode_prompt: refImageGrid entry 0 is not a width and height in pixels"),
            # named inputs to a stage that reads none: the first in name order
            ({}, *encode(inputs=[("grid.a", f32(2), None), ("embed.b", f32(2), None)]),
             "encode_prompt: stage 's' reads no named inputs, and this request names 'embed.b'"),
            ({"refuse": "accepts", "reason": "takes no hidden"}, *encode(inputs=[HIDDEN_IN]),
             "encode_prompt: stage 's' takes no hidden"),
            ({"refuse": "read_request", "reason": "reads no seed"}, *encode(), "encode_prompt: stage 's' reads no seed"),
        ]
        for caps, req, payload, want in cases:
            self.stage("s", caps=caps)
            progress, obj, got = self.call(req, payload)
            self.assertEqual(obj["_text"], error(want), req)
            self.assertEqual((progress, got), ([], b""), want)
            self.assertEqual(self.calls("conditioner.encode"), [], want)
            self.assertEqual(self.text({"type": "unload_stage"}), '{"type":"stage_unloaded","dropped":1}')

    def test_what_reaches_the_adapter(self):
        self.stage("s", caps={"readsNamedInputs": True})
        # two hidden: the second; two contextHead: the second; named inputs by name
        req, payload = encode(inputs=[("hidden", f32(3), None), HIDDEN_IN, ("contextHead", f32(2), None),
                                      ("contextHead", f32(5), None), ("points", f32(2), None),
                                      ("frame.0", f32(1), None), ("imageX", f32(1), None)],
                              prompt="a fox", width=512, height=384, clipSkip=2)
        _, obj, got = self.call(req, payload)
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), plus_w(f32(6, 1.0)))
        self.assertEqual(self.calls("conditioner.inputs"),
                         ["conditioner.inputs hidden=6 head=5 pixels= sizes= named=frame.0;imageX;points; params=- "
                          "prompt=a fox width=512 height=384 clip=2"])
        # the defaults
        self.call(*encode())
        self.assertEqual(self.calls("conditioner.inputs")[-1],
                         "conditioner.inputs hidden=0 head=0 pixels= sizes= named= params=- prompt= width=-1 "
                         "height=-1 clip=-1")

    def test_reference_pictures_and_sizes(self):
        self.stage("s")
        rng = np.random.default_rng(83)
        rgb = rng.standard_normal((3, 32, 64)).astype(np.float32)  # extents [64, 32, 3]
        rgba = rng.standard_normal((4, 32, 64)).astype(np.float32)
        _, obj, got = self.call(*encode(inputs=[("refImage", rgb, None)]))
        self.assertEqual(obj["shape"], [64, 32, 4, 1])
        planes = np.concatenate([rgb, np.ones((1, 32, 64), np.float32)])
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), plus_w(planes))
        _, obj, got = self.call(*encode(inputs=[("refImage", rgba, None), ("refImage", rgb, None)]))
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), plus_w(rgba))
        self.assertEqual(self.calls("conditioner.inputs")[-1],
                         "conditioner.inputs hidden=0 head=0 pixels=[64,32,4,1][64,32,4,1] sizes= named= "
                         "params=pixels prompt= width=-1 height=-1 clip=-1")
        grid = np.array([[512, 512], [768, 1024]], np.float32)
        self.call(*encode(inputs=[("refImageGrid", grid, None), ("refImageGrid", np.array([[1, 65536]], np.float32),
                                                                 None)]))
        self.assertEqual(self.calls("conditioner.inputs")[-1],
                         "conditioner.inputs hidden=0 head=0 pixels= sizes=512x512;768x1024;1x65536; named= "
                         "params=-,sizes prompt= width=-1 height=-1 clip=-1")

    def test_reply_member_by_member(self):
        rows = [
            # caps, version, name, first member
            ({"emitsContext": False, "contextSlice": True}, "flux2-klein", "hidden", ',"contextSlice":true'),
            ({"emitsContext": False}, "flux2-klein", "hidden", ',"contextSlice":false'),
            ({"emitsContext": False, "outputName": "tokens"}, "flux2-klein", "tokens", ""),
            ({}, "flux2-klein", "context", ""),
            ({"tokens": [0, 0, 2, 1]}, "flux2-klein", "context", ',"imageSlots":[0,0,2,1]'),
            ({"tokens": [0, 0]}, "flux2-klein", "context", ""),
            ({"tokens": [1, 1, 1]}, "minimax-h3", "context", ""),
            ({"tokens": [1, 0, 1]}, "minimax-h3", "context", ',"tokenTags":[1,0,1]'),
            # a hidden output reports the slice flag, never the tokens
            ({"emitsContext": False, "tokens": [0, 3]}, "flux2-klein", "hidden", ',"contextSlice":false'),
            ({"outputName": "embeds", "tokens": [0, 3]}, "flux2-klein", "embeds", ',"imageSlots":[0,3]'),
        ]
        for caps, version, name, first in rows:
            self.stage('q"1', caps=dict(caps, attentionPath="flash", resultJson=',"adapter":1'), version=version)
            progress, obj, got = self.call(*encode('q"1', step=2, steps=5, prompt="ab"))
            self.assertEqual([p["_text"] for p in progress],
                             ['{"type":"progress","phase":"text_encode","stageId":"q\\"1","step":2,"steps":5,'
                              '"stepMs":0.000}'])
            text = obj["_text"]
            head = ('{"type":"stage_result","stageId":"q\\"1","name":"%s","phase":"text_encode","dtype":"f32",'
                    '"shape":[2],"evalMs":' % name)
            self.assertTrue(text.startswith(head), text)
            rest = re.sub(r'^\d+\.\d{3}', "", text[len(head):])
            self.assertTrue(rest.startswith(first + ',"adapter":1,'), (caps, text))
            keys = [k for k in ordered(text) if k not in ("contextSlice", "tokenTags", "imageSlots")]
            self.assertEqual(keys[:8], ["type", "stageId", "name", "phase", "dtype", "shape", "evalMs", "adapter"])
            tail = ["peakVramMb", "peakVramSource", "activationMb", "attention", "cpuFallbackOps"]
            self.assertEqual(keys[8:], [k for k in tail if k in keys[8:]])
            self.assertIn("peakVramSource", keys)
            self.assertEqual(ordered(text)["attention"], "flash")
            np.testing.assert_array_equal(np.frombuffer(got, "<f4"), plus_w(prompt_bytes("ab")))
            self.text({"type": "unload_stage"})

    def test_phase_and_extras(self):
        self.stage("s", caps={"phase": "refine", "extraOutputs": [{"name": "mask", "shape": [3]}]})
        progress, obj, got = self.call(*encode(prompt="abcd"))
        self.assertEqual(progress[0]["phase"], "refine")
        self.assertEqual(obj["phase"], "refine")
        self.assertIn('"evalMs":', obj["_text"])
        self.assertIn('"extras":[{"name":"mask","dtype":"f32","shape":[3],"byteOffset":16}]', obj["_text"])
        tensors = fc.stage_result(obj, got)
        self.assertEqual(list(tensors), ["context", "mask"])
        np.testing.assert_array_equal(tensors["context"][2], plus_w(prompt_bytes("abcd")))
        np.testing.assert_array_equal(tensors["mask"][2], np.arange(3, dtype=np.float32) * 0.25 - 1)

    def test_an_empty_result(self):
        self.stage("s", caps={"refuse": "compute", "reason": "the fake encoder broke"})
        progress, obj, got = self.call(*encode())
        self.assertEqual(len(progress), 1)  # refused after the call began
        self.assertEqual(obj["type"], "error")
        # the logged line without the place it was logged from (the log keeps that)
        self.assertEqual(obj["message"], "encode_prompt: the text encoder returned nothing: the fake encoder broke")
        self.assertEqual(self.call(*encode())[1]["type"], "error")
        # a failure that logs nothing quotes nothing, not the line a call before logged
        self.stage("t", caps={"refuse": "compute", "reason": ""})
        self.assertEqual(self.call(*encode("t"))[1]["message"], "encode_prompt: the text encoder returned nothing")


class EncodeStages(Case):
    HID = {"emitsContext": False}

    def test_refusals(self):
        self.stage("a", caps=self.HID)
        self.stage("b", caps=self.HID)
        self.stage("c")  # answers "context"
        self.stage("x", caps=dict(self.HID, extraOutputs=[{"name": "e", "shape": [1]}]))
        self.stage("q", caps=self.HID, version="qwen-image-2.1")
        cases = [
            ({"type": "encode_stages"}, b"", "encode_stages: stages lists no stage", 0),
            (*chain("encode_stages", []), "encode_stages: stages lists no stage", 0),
            (*chain("encode_stages", [("a", [])] * 65), "encode_stages: 65 stages in one chain; at most 64", 0),
            (*chain("encode_stages", [("a", []), ("nope", [])]), "stage 'nope' is not loaded", 1),
            (*chain("encode_stages", [("c", []), ("a", [])]),
             "encode_stages: 'c' answers 'context', so 'a' has nothing to continue from", 1),
            (*chain("encode_stages", [("x", []), ("x", [])]),
             "encode_stages: 'x' answers the extra output 'e', which a link before it answered already", 2),
            (*chain("encode_stages", [("a", []), ("b", [HIDDEN_IN])]),
             "encode_stages: stage 'b' continues from the stage before it in the chain; a hidden input reaches "
             "nothing", 1),
            (*chain("encode_stages", [("a", []), ("b", [("x", f32(1), None)])]), "encode_prompt: unknown input 'x'",
             1),
            # the second family's link runs, then the chain is refused
            (*chain("encode_stages", [("a", []), ("q", [])]),
             "encode_stages: 'a' and 'q' were loaded as different families", 2),
        ]
        for req, payload, want, runs in cases:
            progress, obj, got = self.call(req, payload)
            self.assertEqual(obj["_text"], error(want), req)
            self.assertEqual((len(progress), got), (runs, b""), want)
        # an earlier link's extra outputs reach the reply, behind the last
        # link's output
        _, obj, got = self.call(*chain("encode_stages", [("x", []), ("a", [])]))
        self.assertEqual([(e["name"], e["shape"]) for e in obj["extras"]], [("e", [1])], obj["_text"])
        self.assertEqual(len(fc.stage_result(obj, got)), 2)
        # the first link may take a hidden from the payload
        _, obj, got = self.call(*chain("encode_stages", [("b", [HIDDEN_IN]), ("a", [])]))
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), plus_w(f32(6, 1.0), 2))

    def test_64_links_and_the_reply(self):
        self.stage("a", caps=dict(self.HID, contextSlice=True, attentionPath="flash"))
        self.stage("z", caps={"tokens": [0, 2], "resultJson": ',"own":"z"'})
        links = [("a", [])] * 63 + [("z", [])]
        progress, obj, got = self.call(*chain("encode_stages", links, prompt="abc"))
        self.assertEqual(len(progress), 64)
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), plus_w(prompt_bytes("abc"), 64))
        text = obj["_text"]
        got_obj = ordered(text)
        self.assertEqual(list(got_obj)[:10], ["type", "stageId", "name", "phase", "dtype", "shape", "evalMs",
                                              "imageSlots", "own", "peakVramSource"])
        self.assertEqual((got_obj["stageId"], got_obj["name"], got_obj["imageSlots"]), ("z", "context", [0, 2]))
        keys = list(got_obj)
        self.assertLess(keys.index("stageResults"), keys.index("cpuFallbackOps") if "cpuFallbackOps" in keys
                        else len(keys))
        reports = got_obj["stageResults"]
        self.assertEqual(len(reports), 64)
        self.assertEqual(list(reports[0]), ["stageId", "name", "evalMs", "outBytes", "peakVramSource", "attention"])
        self.assertEqual([(r["stageId"], r["name"], r["outBytes"]) for r in reports],
                         [("a", "hidden", 12)] * 63 + [("z", "context", 12)])
        self.assertEqual(reports[0]["attention"], "flash")
        # the sum of the links' times, each report rounded on its own
        total = sum(r["evalMs"] for r in reports)
        self.assertLessEqual(abs(got_obj["evalMs"] - total), 0.0005 * 65)
        self.assertRegex(text, r'"evalMs":\d+\.\d{3},"imageSlots"')
        # the first link read no hidden, every later one its predecessor's
        seen = self.calls("conditioner.inputs")
        self.assertEqual([s.split(" head")[0] for s in seen],
                         ["conditioner.inputs hidden=0"] + ["conditioner.inputs hidden=3"] * 63)

    def test_one_link_answers_like_encode_prompt(self):
        self.stage("a", caps=dict(self.HID, contextSlice=True, extraOutputs=[{"name": "e", "shape": [2]}]))
        _, single, single_payload = self.call(*encode("a", prompt="ab"))
        _, one, one_payload = self.call(*chain("encode_stages", [("a", [])], prompt="ab"))
        self.assertEqual(one_payload, single_payload)
        strip = lambda t: re.sub(r'"evalMs":\d+\.\d{3}', '"evalMs":0', t)  # noqa: E731
        a, b = strip(single["_text"]), strip(one["_text"])
        report = re.search(r',"stageResults":\[\{[^]]*\}\]', b)
        self.assertIsNotNone(report, b)
        self.assertEqual(b[:report.start()] + b[report.end():], a)
        self.assertEqual(json.loads("{" + report.group(0)[1:] + "}")["stageResults"][0]["name"], "hidden")


class RunStages(Case):
    BLOCK = ["double"]
    FINAL = ["final_layer"]

    def transformer(self, sid, owns, caps=None, version="flux2-klein"):
        self.stage(sid, "dit", caps=caps, version=version, owns=owns)

    def test_refusals(self):
        self.transformer("b", self.BLOCK)
        self.transformer("f", self.FINAL)
        # 10 hop rows beyond the image's where flux2-klein has 16: on a 2x1
        # latent, 18 rows of 2 and 12 rows of 3 make hops of one size
        self.transformer("q", self.BLOCK, caps={"hiddenSize": 3}, version="qwen-image-2.1")
        small = dict(GEOMETRY, latentH=1)
        small_hop = ("hop", f32(36), None)
        cases = [
            ({"type": "run_stages"}, b"", "run_stages: stages lists no stage", 0),
            (*chain("run_stages", [], **GEOMETRY), "run_stages: stages lists no stage", 0),
            (*chain("run_stages", [("b", [HOP])] * 65, **GEOMETRY), "run_stages: 65 stages in one chain; at most 64",
             0),
            (*chain("run_stages", [("f", [HOP]), ("b", [])], **GEOMETRY),
             "run_stages: 'f' owns the final layer, so 'b' has nothing to continue from", 1),
            (*chain("run_stages", [("b", [HOP]), ("b", [HOP])], **GEOMETRY),
             "run_stages: stage 'b' continues from the stage before it in the chain; a hop input reaches nothing", 1),
            (*chain("run_stages", [("b", [small_hop]), ("q", [])], **small),
             "run_stages: 'b' and 'q' were loaded as different families", 2),
            (*chain("run_stages", [("b", [HOP]), ("nope", [])], **GEOMETRY), "stage 'nope' is not loaded", 1),
            (*chain("run_stages", [("b", [HOP])]), "run_stage: latentW, latentH and nTxt are required", 0),
        ]
        for req, payload, want, runs in cases:
            progress, obj, got = self.call(req, payload)
            self.assertEqual(obj["_text"], error(want), req)
            self.assertEqual((len(progress), got), (runs, b""), want)

    def test_64_steps_on_the_host(self):
        self.transformer("b", self.BLOCK, caps={"extraOutputs": [{"name": "e", "shape": [2]}]})
        self.transformer("f", self.FINAL)
        hop = np.random.default_rng(7).standard_normal(HOP_FLOATS).astype(np.float32)
        links = [("b", [("hop", hop, None)])] + [("b", [])] * 62 + [("f", [])]
        progress, obj, got = self.call(*chain("run_stages", links, **GEOMETRY))
        self.assertEqual(len(progress), 64)
        self.assertEqual({p["phase"] for p in progress}, {"sample"})
        got_obj = ordered(obj["_text"])
        # the last step's output, and none of the extras the earlier ones made
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), plus_w(hop, 64))
        self.assertEqual(list(got_obj)[:9], ["type", "stageId", "name", "phase", "dtype", "shape", "evalMs",
                                             "hopExtraRows", "stageResults"])
        self.assertEqual((got_obj["stageId"], got_obj["name"], got_obj["phase"], got_obj["hopExtraRows"]),
                         ("f", "velocity", "sample", 16))
        self.assertNotIn("extras", got_obj)
        reports = got_obj["stageResults"]
        self.assertEqual([r["name"] for r in reports], ["hop"] * 63 + ["velocity"])
        self.assertTrue(all("hopOnDevice" not in r for r in reports))
        self.assertLessEqual(abs(got_obj["evalMs"] - sum(r["evalMs"] for r in reports)), 0.0005 * 65)
        # every step after the first read its predecessor's hop from the host
        seen = self.calls("denoiser.inputs")
        self.assertEqual(len(seen), 64)
        self.assertTrue(all(" hop=%d device=0" % HOP_FLOATS in s for s in seen), seen[:2])

    def test_one_step_members(self):
        self.transformer("f", self.FINAL, caps={"attentionPath": "flash", "extraOutputs": [{"name": "e", "shape": [2]}]})
        _, obj, got = self.call(*chain("run_stages", [("f", [HOP])], **GEOMETRY))
        got_obj = ordered(obj["_text"])
        keys = list(got_obj)
        self.assertEqual(keys[:10], ["type", "stageId", "name", "phase", "dtype", "shape", "evalMs", "extras",
                                     "hopExtraRows", "stageResults"])
        self.assertEqual(keys[10:], ["cpuFallbackOps"] if "cpuFallbackOps" in keys else [])
        report = got_obj["stageResults"][0]
        self.assertEqual(list(report)[:4], ["stageId", "name", "evalMs", "outBytes"])
        self.assertIn("peakVramSource", report)
        self.assertEqual(report["attention"], "flash")
        tensors = fc.stage_result(obj, got)
        np.testing.assert_array_equal(tensors["velocity"][2], plus_w(f32(HOP_FLOATS)))
        np.testing.assert_array_equal(tensors["e"][2], np.array([-1.0, -0.75], np.float32))

    def test_two_steps_hand_the_hop_on_the_device(self):
        self.transformer("e", ["embedders", "modulation"], caps={"handsHop": True})
        self.transformer("f", self.FINAL, caps={"handsHop": True})
        x = np.linspace(-1, 1, HOP_FLOATS, dtype=np.float32)
        ctx = f32(6)
        progress, obj, got = self.call(*chain("run_stages", [("e", [("x", x, None), ("context", ctx, None)]),
                                                             ("f", [])], timestep=0.5, **GEOMETRY))
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        reports = ordered(obj["_text"])["stageResults"]
        self.assertEqual(reports[0]["hopOnDevice"], True)
        self.assertEqual(reports[0]["outBytes"], HOP_FLOATS * 4)
        self.assertNotIn("hopOnDevice", reports[1])
        seen = self.calls("denoiser.inputs")
        self.assertEqual([s.split(" k=")[0] for s in seen],
                         ["denoiser.inputs x=%d hop=0 device=0" % HOP_FLOATS, "denoiser.inputs x=0 hop=0 device=1"])
        self.assertIn("denoiser.compute_into threads=", " ".join(self.calls("denoiser.compute")))
        want = plus_w(x * np.resize(W, HOP_FLOATS) + np.float32(0.5))
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), want)


if __name__ == "__main__":
    halden_stages.HALDEN_TEST = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
