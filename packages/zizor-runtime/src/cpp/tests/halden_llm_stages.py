"""A Flux.2 klein prompt through the real halden's text-encoder stages over
frames ("requireGpu": false), on the fixture writer's tiny flux2-klein text
encoder (28 layers, extraction layers 9, 18 and 27).

One whole-model te stage, and the chain of stages [0, 9), [9, 18) and
[18, 28) loaded from the layer-range files (the last owning "norm" and
"context"; the host carries the hidden states and sends the first stage's
output as "contextHead"), give the same context within 1e-5 of its scale,
and both equal the numpy chain: tests/reference/llm_decoder_ref.py run stage
by stage over each stage's own file, fed the ids of the independent Qwen2
tokenizer (bpe_tokenizer_ref.py) for the family's template, padded to 512
with an additive mask built here. The first two replies carry
"contextSlice":true; "encode_stages" over the first two stages answers the
second's output byte for byte as the separate calls did, and over all three
the context. A vision tower asked of a stage is refused by the adapter
(family, stage position), by the load (a file without the tower or with a
tower the file does not describe whole).

Qwen Image 2.1 with the fixture writer's tiny Qwen3-VL encoder and vision
tower (4 text layers, a 4-block tower of width 64): a whole-model te stage
with the tower given one picture ("refImage"), and the chain of a first
stage holding the tower and layers [0, 2) with a second stage [2, 4) given
the picture's size ("refImageGrid"), give the same context and image slots,
and both equal the numpy chain: tests/reference/llm_vision_ref.py's tower
on the picture composited and mapped to -1..1, its tokens spliced in at the
first pad of the Qwen2 ids of the family's working prompt, and the numpy
decoder with the picture's grid in its multimodal positions.

usage: halden_llm_stages.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR
       halden_llm_stages.py --klein-set FIXTURE_WRITER TOKENIZER_DATA_DIR FOLDER
(the second writes "llm-flux2-klein" and its numpy context into FOLDER, which
this test and halden_flux2_picture.py then read from KLEIN_TEXT_SET)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import bpe_tokenizer_ref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import frame_client as fc  # on PYTHONPATH: tests/reference
import llm_decoder_ref
import llm_vision_ref
import safetensors_ref

HALDEN = WRITER = DATA_DIR = None
PROMPT = "a red fox in fresh snow"
# the family's chat template around the prompt, each part tokenized alone
OPEN = "<|im_start|>user\n"
CLOSE = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"
PAD_ID, ROWS, WIDTH = 151643, 512, 64
LAYERS = [9, 18, 27]
MASK_PENALTY = np.float64(np.finfo(np.float32).max) / 4
STAGES = [  # id, file, range, owned parts
    ("a", "llm-flux2-klein-0-9", (0, 9), ["embed"]),
    ("b", "llm-flux2-klein-9-18", (9, 18), []),
    ("c", "llm-flux2-klein-18-28", (18, 28), ["norm", "context"]),
]


def close_to(test, got, want, tol, what):
    scale = float(np.max(np.abs(want)))
    err = float(np.max(np.abs(got.astype(np.float64) - want)))
    test.assertGreater(scale, 0.1, what)
    test.assertLessEqual(err, tol * scale, "%s: error %g at scale %g" % (what, err, scale))


def numpy_chain(directory):
    """The context [ROWS, 3 * WIDTH] of the prompt, stage by stage."""
    encode = bpe_tokenizer_ref.qwen2_encoder(DATA_DIR)
    ids = encode(OPEN) + encode(PROMPT) + encode(CLOSE)
    real = len(ids)
    ids = ids + [PAD_ID] * (ROWS - real)
    key_pad = np.arange(ROWS) >= real
    after = np.arange(ROWS)[None, :] > np.arange(ROWS)[:, None]
    mask = -MASK_PENALTY * key_pad[None, :] - MASK_PENALTY * after
    slices, hidden = [], None
    for _, name, (begin, end), owns in STAGES:
        path = os.path.join(directory, name + ".safetensors")
        with open(path + ".json") as f:
            fixture = json.load(f)
        cfg = llm_decoder_ref.qwen3_config(fixture, "text_encoders.llm", WIDTH, 28, begin, end,
                                           "embed" in owns, "norm" in owns)
        model = llm_decoder_ref.Model(cfg, llm_decoder_ref.read_safetensors(path))
        run = {"name": name, "ids": ids, "out_layers": LAYERS, "all": False, "mask": mask}
        if hidden is not None:
            run["hidden_in"] = {"shape": [WIDTH, ROWS], "values": hidden.ravel()}
        hidden = llm_decoder_ref.run(model, cfg, run)
        slices.append(hidden)
    return np.concatenate(slices, axis=1)


KLEIN_SET = "llm-flux2-klein"
KLEIN_CONTEXT = "context.npy"


def write_klein_set(writer, directory):
    """The fixture writer's KLEIN_SET into directory and its numpy_chain
    context beside it (KLEIN_CONTEXT, float64)."""
    subprocess.run([writer, KLEIN_SET, directory], check=True, stdout=subprocess.DEVNULL)
    np.save(os.path.join(directory, KLEIN_CONTEXT), numpy_chain(directory))


def klein_set(writer, own):
    """(the folder holding KLEIN_SET, its numpy context). Under CTest a
    fixture writes both once for the tests that read them and names the
    folder in KLEIN_TEXT_SET (the set's files and the 28-layer numpy chain
    were a few seconds of each such test); by hand they are written into
    own."""
    directory = os.environ.get("KLEIN_TEXT_SET") or own
    if directory == own:
        write_klein_set(writer, own)
    return directory, np.load(os.path.join(directory, KLEIN_CONTEXT))


class WorkerCase(unittest.TestCase):
    """A worker per test over a set the fixture writer made once."""
    SET = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        subprocess.run([WRITER, cls.SET, cls.dir], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.err = tempfile.TemporaryFile()
        self.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""}, stderr=self.err)

    def tearDown(self):
        self.assertEqual(self.w.close()[0], 0)
        self.err.close()

    def call(self, req, inputs=()):
        """(reply dict, the main tensor as a float32 array of the reply's
        shape, outermost first, and its raw bytes)."""
        descs, payload = [], b""
        for name, a in inputs:
            descs.append({"name": name, "shape": list(reversed(a.shape)), "byteOffset": len(payload)})
            payload += a.astype("<f4").tobytes()
        if descs:
            req = dict(req, inputs=descs)
        _, obj, got = self.w.call(req, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        return obj, np.frombuffer(got, "<f4").reshape(list(reversed(obj["shape"]))), got


class KleinStages(WorkerCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir, cls.context = klein_set(WRITER, cls.tmp.name)

    def load(self, sid, name, **shape):
        req = {"type": "load_stage", "stageId": sid, "role": "te", "version": "flux2-klein", "requireGpu": False,
               "modelPath": os.path.join(self.dir, name + ".safetensors")}
        req.update(shape)
        obj, _ = self.w.request(req)
        self.assertEqual(obj["type"], "stage_ready", obj["_text"])
        return obj

    def test_the_chain_equals_the_whole_model_and_numpy(self):
        self.load("whole", "llm-flux2-klein")
        for sid, name, (begin, end), owns in STAGES:
            ready = self.load(sid, name, ranges=[{"list": "layers", "begin": begin, "end": end, "total": 28}],
                              owns=owns)
            self.assertEqual(ready["stage"]["ranges"], [{"list": "layers", "begin": begin, "end": end, "total": 28}])
            self.assertEqual(ready["stage"]["owns"], owns)
        prompt = {"type": "encode_prompt", "prompt": PROMPT}

        whole, context, _ = self.call(dict(prompt, stageId="whole"))
        self.assertEqual((whole["name"], whole["shape"]), ("context", [3 * WIDTH, ROWS]))
        self.assertNotIn("contextSlice", whole)

        first, h9, h9_bytes = self.call(dict(prompt, stageId="a"))
        second, h18, h18_bytes = self.call(dict(prompt, stageId="b"), [("hidden", h9)])
        for obj in (first, second):
            self.assertEqual((obj["name"], obj["shape"], obj["contextSlice"]), ("hidden", [WIDTH, ROWS], True))
            self.assertIn('"evalMs":', obj["_text"])
        third, chained, _ = self.call(dict(prompt, stageId="c"), [("hidden", h18), ("contextHead", h9)])
        self.assertEqual((third["name"], third["shape"]), ("context", [3 * WIDTH, ROWS]))
        self.assertNotIn("contextSlice", third)
        close_to(self, chained, context.astype(np.float64), 1e-5, "chain against the whole model")
        # the slices the chain handed on are the context's own columns
        close_to(self, h9, context[:, :WIDTH].astype(np.float64), 1e-5, "layer 9")
        close_to(self, h18, context[:, WIDTH:2 * WIDTH].astype(np.float64), 1e-5, "layer 18")

        reference = self.context  # numpy_chain(self.dir): [ROWS, 3 * WIDTH]
        close_to(self, context, reference, 1e-5, "whole model against numpy")
        close_to(self, chained, reference, 1e-5, "chain against numpy")

        # one request for the first two stages: the second's output unchanged
        two, _, two_bytes = self.call({"type": "encode_stages", "prompt": PROMPT,
                                       "stages": [{"stageId": "a"}, {"stageId": "b"}]})
        self.assertEqual(two_bytes, h18_bytes)
        self.assertEqual((two["stageId"], two["name"], two["contextSlice"]), ("b", "hidden", True))
        self.assertEqual([(r["stageId"], r["name"], r["outBytes"]) for r in two["stageResults"]],
                         [("a", "hidden", WIDTH * ROWS * 4), ("b", "hidden", WIDTH * ROWS * 4)])
        # and all three, the first stage's slice sent to the last
        descs, payload = [{"name": "contextHead", "shape": [WIDTH, ROWS], "byteOffset": 0}], h9_bytes
        progress, obj, got = self.w.call({"type": "encode_stages", "prompt": PROMPT,
                                          "stages": [{"stageId": "a"}, {"stageId": "b"},
                                                     {"stageId": "c", "inputs": descs}]}, payload)
        self.assertEqual([f["type"] for f in progress + [obj]], ["progress"] * 3 + ["stage_result"])
        self.assertEqual(obj["name"], "context")
        np.testing.assert_array_equal(np.frombuffer(got, "<f4"), chained.ravel())

    def test_vision_tower_requests(self):
        def refusal(sid, version, path, **shape):
            obj, _ = self.w.request(dict(type="load_stage", stageId=sid, role="te", version=version, requireGpu=False,
                                         modelPath=path, visionTower=True, **shape))
            return obj["message"] if obj["type"] == "error" else obj["_text"]

        whole = os.path.join(self.dir, "llm-flux2-klein.safetensors")
        middle = os.path.join(self.dir, "llm-flux2-klein-9-18.safetensors")
        # a text model with a Qwen3-VL tower's projector of the model's width
        tower = os.path.join(self.tmp.name, "tower.safetensors")
        rng = np.random.default_rng(83)
        safetensors_ref.write_file(tower, [
            (name.encode(), b"F32", list(shape), rng.standard_normal(shape).astype("<f4").tobytes())
            for name, shape in [("text_encoders.llm.model.embed_tokens.weight", (16, WIDTH)),
                                ("text_encoders.llm.model.norm.weight", (WIDTH,)),
                                ("text_encoders.llm.visual.blocks.0.norm1.weight", (32,)),
                                ("text_encoders.llm.visual.merger.linear_fc2.weight", (WIDTH, 32))]])
        pre = "load_stage: stage 'v' (%s): visionTower "
        cases = [
            ("flux2-klein", whole, {}, pre % "flux2-klein" + "has no vision tower: only Qwen Image 2.1 and Fibo 2.0 "
                                                           "edit use Qwen3-VL"),
            ("qwen-image-2.1", middle, {"ranges": [{"list": "layers", "begin": 9, "end": 18, "total": 28}]},
             pre % "qwen-image-2.1" + "does not own embed_tokens, and the vision tower runs in front of the first "
                                      "layers: load it on the stage that embeds the prompt"),
            ("fibo2-edit", whole, {}, "load_stage: stage 'v' (fibo2-edit) was asked for a vision tower and '%s' "
                                      "holds none under 'text_encoders.llm.visual.'" % whole),
            # the tower builds from what detection saw, and the file lacks the rest of it
            ("qwen-image-2.1", tower, {}, "load_stage: loading weights for 'v' from '%s' failed: the stage declares "
                                          "'text_encoders.llm.visual.blocks.0.attn.proj.bias' and the file holds no "
                                          "such tensor" % tower),
        ]
        for version, path, shape, want in cases:
            self.assertEqual(refusal("v", version, path, **shape), want)
        self.assertEqual(self.w.request({"type": "unload_stage"})[0]["_text"], '{"type":"stage_unloaded","dropped":0}')


# Qwen Image 2.1's template: the system text, then the user turn with the
# pictures' labels before the prompt
Q21_SYSTEM = "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n"
Q21_USER = "<|im_start|>user\n"
Q21_CLOSE = "<|im_end|>\n<|im_start|>assistant\n"
Q21_FILE = "qwen-image-2.1-te-vision"
PICTURE_W, PICTURE_H = 96, 64  # patches of 16, merged by 2: 3 x 2 tokens


def q21_numpy(directory, picture):
    """The context [rows, WIDTH] and the first pad's position."""
    path = os.path.join(directory, Q21_FILE + ".safetensors")
    with open(path + ".json") as f:
        fixture = json.load(f)
    weights = llm_decoder_ref.read_safetensors(path)
    vision = dict(fixture["vision"], num_heads=16)  # the heads detection leaves the tower
    tower = llm_vision_ref.Tower(vision, weights)
    rgb = picture[:, :, :3].transpose(2, 0, 1).astype(np.float64) * 2.0 - 1.0  # [C, H, W]
    embeds = tower.run(np.stack([rgb, rgb]))[0]  # [6, WIDTH]
    encode = bpe_tokenizer_ref.qwen2_encoder(DATA_DIR)
    label = Q21_SYSTEM + Q21_USER + "<image1><|vision_start|>"
    n = embeds.shape[0]
    text = label + "<|image_pad|>" * n + "<|vision_end|>" + PROMPT + Q21_CLOSE
    ids = encode(text)
    q = len(encode(label))
    T = len(ids)
    text_fixture = fixture["text"]
    cfg = llm_decoder_ref.qwen3_config(text_fixture, "text_encoders.llm", WIDTH, 4, 0, 4, True, True)
    cfg.update(arch="qwen3vl", rope_thetas=[5000000.0])
    model = llm_decoder_ref.Model(cfg, weights)
    after = np.arange(T)[None, :] > np.arange(T)[:, None]
    run = {"name": "q21", "ids": ids, "out_layers": [4], "all": False, "mask": -MASK_PENALTY * after,
           "image_embeds": [[q, [WIDTH, n], embeds.ravel()]], "grids": [[q, n, PICTURE_H // 16, PICTURE_W // 16]]}
    hidden = llm_decoder_ref.run(model, cfg, run)
    return hidden[len(encode(Q21_SYSTEM)):], q, n


class QwenImage21VisionStages(WorkerCase):
    SET = Q21_FILE

    def load_q21(self, sid, vision, **shape):
        req = {"type": "load_stage", "stageId": sid, "role": "te", "version": "qwen-image-2.1", "requireGpu": False,
               "modelPath": os.path.join(self.dir, Q21_FILE + ".safetensors")}
        if vision:
            req["visionTower"] = True
        req.update(shape)
        obj, _ = self.w.request(req)
        self.assertEqual(obj["type"], "stage_ready", obj["_text"])
        return obj

    def test_the_chain_with_the_tower_equals_the_whole_model_and_numpy(self):
        x = np.arange(PICTURE_W)[None, :, None]
        y = np.arange(PICTURE_H)[:, None, None]
        c = np.arange(3)[None, None, :]
        picture = (0.5 + 0.5 * np.sin(0.07 * x + 0.05 * y * (c + 1) + c)).astype(np.float32)  # [H, W, 3]
        planes = np.ascontiguousarray(picture.transpose(2, 0, 1))  # [3, H, W]: [W, H, 3] innermost first
        self.load_q21("whole", True)
        self.load_q21("a", True, ranges=[{"list": "layers", "begin": 0, "end": 2, "total": 4}], owns=["embed"])
        self.load_q21("b", False, ranges=[{"list": "layers", "begin": 2, "end": 4, "total": 4}],
                      owns=["norm", "context"])
        prompt = {"type": "encode_prompt", "prompt": PROMPT}
        grid = np.array([[PICTURE_W, PICTURE_H]], dtype=np.float32)  # [n, 2] outermost first: [2, n] innermost
        whole, context, _ = self.call(dict(prompt, stageId="whole"), [("refImage", planes)])
        _, hidden, _ = self.call(dict(prompt, stageId="a"), [("refImage", planes)])
        last, chained, _ = self.call(dict(prompt, stageId="b"), [("hidden", hidden), ("refImageGrid", grid)])
        self.assertEqual(whole["name"], "context")
        close_to(self, chained, context.astype(np.float64), 1e-5, "chain against the whole model")
        reference, q, n = q21_numpy(self.dir, picture)
        self.assertEqual(context.shape, reference.shape)
        close_to(self, context, reference, 1e-4, "whole model against numpy")
        # the slots: image 1 on its pads, counted from the cut template
        slots = [0] * context.shape[0]
        first = q - len(bpe_tokenizer_ref.qwen2_encoder(DATA_DIR)(Q21_SYSTEM))
        slots[first:first + n] = [1] * n
        self.assertEqual(whole["imageSlots"], slots)
        self.assertEqual(last["imageSlots"], slots)


if __name__ == "__main__":
    if sys.argv[1] == "--klein-set":
        # the CTest fixture: KLEIN_SET and its context into a fresh folder
        WRITER, DATA_DIR, folder = sys.argv[2:5]
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        write_klein_set(WRITER, folder)
        sys.exit(0)
    HALDEN, WRITER, DATA_DIR = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
