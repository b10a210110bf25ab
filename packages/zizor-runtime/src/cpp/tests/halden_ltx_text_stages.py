"""An LTX-2.5 prompt through the real halden's text stages over frames
("requireGpu": false), on the fixture writer's "ltx-2.5-text" (Gemma 4 of
width 64 with its 48 layers, a projection of 49 states to 64 + 32, and two
connectors of 8 blocks of widths 64 and 32 with 2 heads each).

"a red fox" is encoded by one Gemma stage [0, 48) owning "embed", "norm"
and "proj_bias", and by the chain [0, 16), [16, 32), [32, 48) that hands
"hidden" and "contextHead" on, through the host and in one "encode_stages"; the video and audio
connector stages, whole and split [0, 4) + [4, 8), then turn the context
into the two contexts. The two roads agree within 1e-5, and both equal a
numpy chain within 1e-4: the Gemma decoder of
tests/reference/llm_decoder_ref.py over each stage's own file, fed the ids
of the independent Gemma tokenizer (bpe_tokenizer_ref.py), the state
normalisation in double, one matrix product plus bias over the whole
projection, and the connectors with the attention and feed-forward of
ltxv_reference.py. Load and call refusals answer their exact texts, and the
worker keeps serving.

usage: halden_ltx_text_stages.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import flux_reference as fref  # on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import frame_client as fc  # on PYTHONPATH: tests/reference
import llm_decoder_ref
import ltx_chain  # on PYTHONPATH: tests/reference

HALDEN = WRITER = DATA_DIR = None
PROMPT = "a red fox"
ROWS, WIDTH, VIDEO, AUDIO, HEADS = 1024, 64, 64, 32, 2
F32 = np.float32
CHAIN = [("g0", (0, 16), ["embed"]), ("g1", (16, 32), []), ("g2", (32, 48), ["norm", "proj_bias"])]


def gemma_range(begin, end):
    return [{"list": "gemma_layers", "begin": begin, "end": end, "total": 48}]


def connector_range(kind, begin, end):
    return [{"list": kind, "begin": begin, "end": end, "total": 8}]


def close_to(test, got, want, tol, what):
    scale = float(np.max(np.abs(want)))
    err = float(np.max(np.abs(got.astype(np.float64) - want)))
    test.assertGreater(scale, 0.1, what)
    test.assertLessEqual(err, tol * scale, "%s: error %g at scale %g" % (what, err, scale))


def prompt_ids():
    return ltx_chain.prompt_ids(DATA_DIR, PROMPT)


def numpy_context(directory):
    """The context [valid, VIDEO + AUDIO] from the stage files' Gemma layers
    and the whole projection (the [0, 48) file's slice of all 49 states)."""
    ids, valid = prompt_ids()
    ranges = [(b, e, os.path.join(directory, "ltx-2.5-text-gemma-%d-%d.safetensors" % (b, e))) for _, (b, e), _ in CHAIN]
    states = ltx_chain.gemma_states(ranges, ids, valid, WIDTH)
    x = ltx_chain.normalised(np.concatenate(states, axis=1), valid, WIDTH)
    x = x.transpose(0, 2, 1).reshape(valid, -1)
    W = llm_decoder_ref.read_safetensors(os.path.join(directory, "ltx-2.5-text-gemma-0-48.safetensors"))
    P = "text_embedding_projection."
    out = []
    for part, width in (("video", VIDEO), ("audio", AUDIO)):
        scale = np.float64(np.sqrt(F32(width) / F32(WIDTH)))
        out.append((x * scale) @ W[P + part + "_aggregate_embed.weight"].T + W[P + part + "_aggregate_embed.bias"])
    return np.concatenate(out, axis=1)


class LtxTextStages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        subprocess.run([WRITER, "ltx-2.5-text", cls.dir], check=True)
        cls.connectors = os.path.join(cls.dir, "ltx-2.5-text-connectors.safetensors")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.err = tempfile.TemporaryFile()
        self.w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""}, stderr=self.err)

    def tearDown(self):
        self.assertEqual(self.w.close()[0], 0)
        self.err.close()

    def gemma_file(self, begin, end):
        return os.path.join(self.dir, "ltx-2.5-text-gemma-%d-%d.safetensors" % (begin, end))

    def load_request(self, sid, role, path, ranges, owns):
        return {"type": "load_stage", "stageId": sid, "role": role, "version": "ltx-2.5", "requireGpu": False,
                "modelPath": path, "ranges": ranges, "owns": owns}

    def load(self, *args):
        obj, _ = self.w.request(self.load_request(*args))
        self.assertEqual(obj["type"], "stage_ready", obj["_text"])
        return obj

    def call(self, req, inputs=()):
        """(reply, the main tensor outermost first, the extra outputs by name)."""
        descs, payload = [], b""
        for name, a in inputs:
            descs.append({"name": name, "shape": list(reversed(a.shape)), "byteOffset": len(payload)})
            payload += a.astype("<f4").tobytes()
        if descs:
            req = dict(req, inputs=descs)
        _, obj, got = self.w.call(req, payload)
        self.assertEqual(obj["type"], "stage_result", obj["_text"])
        main = np.frombuffer(got, "<f4")
        extras = {}
        for e in obj.get("extras", []):
            begin = e["byteOffset"]
            count = int(np.prod(e["shape"]))
            extras[e["name"]] = main[begin // 4:begin // 4 + count].reshape(list(reversed(e["shape"])))
        size = int(np.prod(obj["shape"]))
        return obj, main[:size].reshape(list(reversed(obj["shape"]))), extras

    def connect(self, context, split):
        """(video, audio) contexts of [valid, VIDEO + AUDIO], whole and, with
        split, in two stages each."""
        out = []
        for kind, role, rows in (("video_connector", "tcv", slice(0, VIDEO)),
                                 ("audio_connector", "tca", slice(VIDEO, VIDEO + AUDIO))):
            part = np.ascontiguousarray(context[:, rows])
            request = {"type": "encode_prompt", "prompt": PROMPT}
            whole, got, _ = self.call(dict(request, stageId=kind), [("hidden", part)])
            self.assertEqual((whole["name"], whole["shape"]), ("context", [part.shape[1], ROWS]))
            self.assertEqual(whole.get("attention"), "chunked", whole["_text"])
            out.append(got)
            if not split:
                continue
            first, hop, _ = self.call(dict(request, stageId=kind + "-a"), [("hidden", part)])
            self.assertEqual(first["name"], "hidden")
            _, halves, _ = self.call(dict(request, stageId=kind + "-b"), [("hidden", hop)])
            close_to(self, halves, got.astype(np.float64), 1e-5, kind + " in two stages")
        return out

    def test_one_stage_and_the_chain_equal_numpy(self):
        self.load("whole", "te", self.gemma_file(0, 48), gemma_range(0, 48), ["embed", "norm", "proj_bias"])
        for sid, (begin, end), owns in CHAIN:
            ready = self.load(sid, "te", self.gemma_file(begin, end), gemma_range(begin, end), owns)
            self.assertEqual(ready["stage"]["ranges"], gemma_range(begin, end))
            self.assertEqual(ready["stage"]["owns"], owns)
        for kind, role in (("video_connector", "tcv"), ("audio_connector", "tca")):
            self.load(kind, role, self.connectors, connector_range(kind, 0, 8), ["registers"])
            self.load(kind + "-a", role, self.connectors, connector_range(kind, 0, 4), ["registers"])
            self.load(kind + "-b", role, self.connectors, connector_range(kind, 4, 8), [])
        request = {"type": "encode_prompt", "prompt": PROMPT}
        whole, context, _ = self.call(dict(request, stageId="whole"))
        self.assertNotIn("attention", whole)  # a Gemma stage reports no attention path
        _, valid = prompt_ids()
        self.assertEqual((whole["name"], whole["shape"]), ("context", [VIDEO + AUDIO, valid]))

        first, hidden, extras = self.call(dict(request, stageId="g0"))
        self.assertEqual((first["name"], first["shape"]), ("hidden", [WIDTH, ROWS]))
        second, hidden, extras = self.call(dict(request, stageId="g1"),
                                           [("hidden", hidden), ("contextHead", extras["contextHead"])])
        self.assertEqual(extras["contextHead"].shape, (valid, VIDEO + AUDIO))
        _, chained, _ = self.call(dict(request, stageId="g2"),
                                  [("hidden", hidden), ("contextHead", extras["contextHead"])])
        close_to(self, chained, context.astype(np.float64), 1e-5, "the chain against one stage")
        # one request for the chain: each link's running sum goes on to the
        # next as its contextHead, the last answers the context unchanged
        obj, chain_request, _ = self.call({"type": "encode_stages", "prompt": PROMPT,
                                           "stages": [{"stageId": sid} for sid, _, _ in CHAIN]})
        self.assertEqual((obj["stageId"], obj["name"]), ("g2", "context"))
        self.assertNotIn("extras", obj)
        np.testing.assert_array_equal(chain_request, chained)
        reference = numpy_context(self.dir)
        close_to(self, context, reference, 1e-4, "one stage against numpy")

        video, audio = self.connect(context, True)
        video_chain, audio_chain = self.connect(chained, False)
        close_to(self, video_chain, video.astype(np.float64), 1e-5, "video context of the two roads")
        close_to(self, audio_chain, audio.astype(np.float64), 1e-5, "audio context of the two roads")
        weights = fref.load_tensors(self.connectors)
        close_to(self, video, ltx_chain.connector(weights, "video_embeddings_connector", reference[:, :VIDEO]), 1e-4,
                 "video context against numpy")
        close_to(self, audio, ltx_chain.connector(weights, "audio_embeddings_connector", reference[:, VIDEO:]), 1e-4,
                 "audio context against numpy")

    def test_flash_attention_over_a_padded_prompt_stays_finite(self):
        # 1020 padding tokens: their queries see no key, and a mask converted
        # to half precision would make -infinity of every one of them
        self.load("g0", "te", self.gemma_file(0, 16), gemma_range(0, 16), ["embed"])
        req = self.load_request("whole", "te", self.gemma_file(0, 48), gemma_range(0, 48), ["embed", "norm", "proj_bias"])
        obj, _ = self.w.request(dict(req, flashAttn=True))
        self.assertEqual(obj["type"], "stage_ready", obj["_text"])
        req = self.load_request("v", "tcv", self.connectors, connector_range("video_connector", 0, 8), ["registers"])
        obj, _ = self.w.request(dict(req, flashAttn=True))
        self.assertEqual(obj["type"], "stage_ready", obj["_text"])
        _, valid = prompt_ids()
        self.assertGreaterEqual(ROWS - valid, 1000)
        _, hidden, extras = self.call({"type": "encode_prompt", "prompt": PROMPT, "stageId": "g0"})
        self.assertTrue(np.all(np.isfinite(hidden)) and np.all(np.isfinite(extras["contextHead"])))
        _, context, _ = self.call({"type": "encode_prompt", "prompt": PROMPT, "stageId": "whole"})
        self.assertTrue(np.all(np.isfinite(context)))
        reply, video, _ = self.call({"type": "encode_prompt", "prompt": PROMPT, "stageId": "v"},
                                    [("hidden", np.ascontiguousarray(context[:, :VIDEO]))])
        self.assertTrue(np.all(np.isfinite(video)))
        self.assertEqual(reply.get("attention"), "flash", reply["_text"])

    def test_refusals_with_their_texts(self):
        middle = self.gemma_file(16, 32)
        pre = "load_stage: stage 's' (ltx-2.5): "
        loads = [
            ("te", middle, gemma_range(16, 32) + connector_range("video_connector", 0, 8), [],
             "an ltx-2.5 text stage declares exactly one of gemma_layers, video_connector or audio_connector"),
            ("te", middle, [], [],
             "an ltx-2.5 text stage declares exactly one of gemma_layers, video_connector or audio_connector"),
            ("te", self.gemma_file(0, 16), gemma_range(0, 24), ["embed", "norm"],
             "the last text stage normalises the last layer and adds the projection biases, so it and no other owns "
             "'norm' and 'proj_bias'"),
            ("te", self.gemma_file(32, 48), gemma_range(24, 48), ["embed", "norm", "proj_bias"],
             "the first text stage embeds the prompt, so it and no other owns 'embed'"),
            ("te", middle, gemma_range(16, 16), ["embed"], "this text stage runs no layers"),
            ("te", middle, [{"list": "gemma_layers", "begin": 16, "end": 32, "total": 47}], [],
             "gemma_layers declares 47 layers; Gemma 4 12B has 48"),
            ("te", middle, gemma_range(16, 31), [],
             "the text projection slice must be [15 x width, video] and [15 x width, audio] for the 15 states of "
             "layers [16, 31)"),
            ("tcv", self.connectors, connector_range("video_connector", 4, 8), ["registers"],
             "the first connector stage appends the learnable registers, so it and no other owns 'registers'"),
            ("tcv", self.connectors, [{"list": "video_connector", "begin": 0, "end": 6, "total": 6}], ["registers"],
             "video_connector declares 6 layers; LTX-2.5's connectors have 8"),
            ("tca", self.connectors, connector_range("audio_connector", 3, 3), [], "this connector stage runs no layers"),
        ]
        for role, path, ranges, owns, says in loads:
            obj, _ = self.w.request(self.load_request("s", role, path, ranges, owns))
            self.assertEqual(obj["type"], "error", obj["_text"])
            self.assertEqual(obj["message"], pre + says)

        self.load("g1", "te", middle, gemma_range(16, 32), [])
        self.load("a0", "tca", self.connectors, connector_range("audio_connector", 0, 8), ["registers"])
        self.load("v4", "tcv", self.connectors, connector_range("video_connector", 4, 8), [])
        twelve = "one two three four five six seven eight nine ten eleven"
        h = np.zeros((ROWS, WIDTH), np.float32)
        calls = [
            ("g1", PROMPT, [("hidden", np.zeros((ROWS + 1, WIDTH), np.float32))],
             "encode_prompt: stage 'g1' needs hidden [64, 1024]: the residual stream the text stage before it "
             "answered"),
            ("g1", PROMPT, [("hidden", h), ("contextHead", np.zeros((37, 64), np.float32))],
             "encode_prompt: stage 'g1' needs contextHead [96, n]: the projection's sum over the states before it"),
            ("g1", twelve, [("hidden", h), ("contextHead", np.zeros((37, 96), np.float32))],
             "encode_prompt: the text encoder returned nothing: ltx-2.5 text stage: the contextHead covers 37 tokens "
             "and this prompt has 12"),
            ("g1", " ".join(["fox"] * 1100), [("hidden", h), ("contextHead", np.zeros((37, 96), np.float32))],
             "encode_prompt: the text encoder returned nothing: ltx-2.5 text stage: the prompt did not tokenize to "
             "1024 tokens: the prompt is 1101 tokens with its BOS, and a prompt takes at most 1024"),
            ("a0", PROMPT, [("hidden", np.zeros((ROWS, AUDIO), np.float32))],
             "encode_prompt: stage 'a0' was sent 1024 text tokens; LTX-2.5's connectors take fewer than 1024"),
            ("a0", PROMPT, [("hidden", np.zeros((5, VIDEO), np.float32))],
             "encode_prompt: stage 'a0' needs hidden [32, n]: the text chain's slice of the projection"),
            ("a0", PROMPT, [("hidden", np.zeros((5, AUDIO), np.float32)), ("contextHead", np.zeros((5, 96), np.float32))],
             "encode_prompt: stage 'a0' is an ltx-2.5 connector stage; contextHead reaches nothing"),
            ("v4", PROMPT, [("hidden", np.zeros((1000, VIDEO), np.float32))],
             "encode_prompt: stage 'v4' was sent a 1000-token hop; the connector runs on whole register blocks of "
             "1024 or more"),
            ("v4", PROMPT, [("hidden", np.zeros((1100, VIDEO), np.float32))],
             "encode_prompt: stage 'v4' was sent a 1100-token hop; the connector runs on whole register blocks of "
             "1024 or more"),
            ("v4", PROMPT, [("hidden", np.zeros((5, AUDIO), np.float32))],
             "encode_prompt: stage 'v4' needs hidden [64, n]: the connector's hop"),
        ]
        for sid, prompt, inputs, says in calls:
            descs, payload = [], b""
            for name, a in inputs:
                descs.append({"name": name, "shape": list(reversed(a.shape)), "byteOffset": len(payload)})
                payload += a.astype("<f4").tobytes()
            _, obj, _ = self.w.call({"type": "encode_prompt", "stageId": sid, "prompt": prompt, "inputs": descs},
                                    payload)
            self.assertEqual(obj["type"], "error", obj["_text"])
            # a quoted log line ends with where it was logged
            self.assertEqual(obj["message"].split(" --- ")[0], says)
        # a later connector stage runs whole register blocks of 1024 and more
        for tokens in (1024, 1152):
            _, got, _ = self.call({"type": "encode_prompt", "prompt": PROMPT, "stageId": "v4"},
                                  [("hidden", np.ones((tokens, VIDEO), np.float32))])
            self.assertEqual(got.shape, (tokens, VIDEO))


if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
