"""corrow with an attention profile, over frames: the kit's GLM-4 row (4
layers, a GQA decoder whose heads rotate their first 8 of 16 dimensions;
ROdIV rotates whole heads, which leaves a profile no index subspace) with
layers 1 and 2 indexed.

- A window covering the whole context selects every earlier position: a
  96-token prompt and 16 single-token steps give the logits of the same
  model without a profile.
- A window of 16 with blocks of 16, 2 sinks and top-k 2 gives other logits,
  those of the numpy pass of tests/reference/lsa_ref.py, which clusters and
  selects from the profile's description alone.
- The profile checks: (document change, message) rows, each an init refused
  with its text, and the old stage kept where the keys are refused.
- The ready reply, the multimodal refusal, and the seat state: exported,
  imported into another seat and continued as if uninterrupted.
- "run_batch" on three seats: the items are single-seat evaluations, so a
  batch gives the rows of the same single "run"s on a second worker; an
  item that the index refuses while it is evaluated (a position past the
  seat's share of the context, which the seat's cells would still hold)
  empties the seats of that item and of the items before it, and leaves
  the later items' seats as they were.

Profiles and projection files come from tests/reference/lsa_profile.py.

usage: corrow_lsa.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import hashlib
import json
import os
import shutil
import struct
import sys
import unittest

import corrow_kit as kit  # beside this file
from corrow_batch import batch_req  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
MODEL = None
FP = None
PROMPT = [1 + (i * 7 + i * i) % 31 for i in range(96)]
STEPS = [1 + (i * 5) % 31 for i in range(16)]
SPARSE = {"windowSize": 16, "blockSize": 16, "bucketSize": 8, "poolSize": 4, "bucketCap": 16, "sinkSize": 2,
          "topK": 2, "topP": 4}


def model():
    global MODEL, FP
    if MODEL is None:
        MODEL = os.path.join(TMP, "glm4.gguf")
        FP = kit.write_profiled_row(WRITER, MODEL)
    return MODEL


def profile(name, **spec):
    model()
    return kit.attention_profile(os.path.join(TMP, name), FP, **spec)


def keys(path, pid):
    return kit.profile_keys(path, pid, FP)


class Base(unittest.TestCase):
    def start(self, path=None, pid=None, **init):
        if path:
            init.update(keys(path, pid))
        return kit.start(self, CORROW, model(), **init)

    def run_ids(self, w, ids, pos, seq=None):
        extra = {"positions": list(range(pos, pos + len(ids)))}
        if seq is not None:
            extra["seq"] = seq
        return fc.floats(kit.tokens(self, w, ids, **extra)[1])

    def conversation(self, w, seq=None):
        # the prompt at once, then single steps
        kit.ok(self, w, {"type": "begin", "seq": seq or 0})
        rows = self.run_ids(w, PROMPT, 0, seq)
        for i, t in enumerate(STEPS):
            rows += self.run_ids(w, [t], len(PROMPT) + i, seq)
        return rows

    def refused(self, w, req, payload=b""):
        reply, _ = w.request(req, payload)
        self.assertEqual(reply["type"], "error", reply)
        return reply["message"]


class Attention(Base):
    def test_a_full_window_equals_full_attention(self):
        path, pid = profile("full")
        w, ready = self.start(path, pid)
        got = self.conversation(w)
        w.close()
        w, _ = self.start()
        want = self.conversation(w)
        v = ready["vocabSize"]
        self.assertEqual(len(got), (len(PROMPT) + len(STEPS)) * v)
        kit.expect_rows_near(self, got, want, v, 1e-3, "full window ")

    def test_a_bounded_selection_equals_the_reference(self):
        path, pid = profile("sparse", parameters=SPARSE)
        w, ready = self.start(path, pid)
        got = self.conversation(w)
        w.close()
        w, _ = self.start()
        full = self.conversation(w)
        v = ready["vocabSize"]
        want = kit.reference(TMP, {"model": MODEL, "kv_f16": True, "calls": [PROMPT + STEPS],
                                   "lsa": {"profile": path}}, script="lsa_ref.py", name="lsa_ref")
        kit.expect_rows_near(self, got, want, v, 1e-3, "selected attention ")
        # the late rows, whose windows leave positions out, differ from full
        # attention by far more than the tolerance
        late = slice(64 * v, len(got))
        worst = max(abs(a - b) for a, b in zip(got[late], full[late]))
        self.assertGreater(worst, 1e-2)

    def test_ready_and_multimodal(self):
        path, pid = profile("ready")
        w, ready = self.start(path, pid)
        self.assertEqual(ready["attentionProfileId"], pid)
        self.assertEqual(ready["attentionMemory"]["selector"], "cpu")
        self.assertEqual(ready["attentionMemory"]["mapBytes"], 2 * 2 * 16 * 8 * 4)
        self.assertIs(ready["supportsMultimodalPrefill"], False)
        kit.ok(self, w, {"type": "begin"})
        reply, _ = w.request({"type": "run", "kind": "multimodal", "nTokens": 2, "positions": [0, 1]},
                             fc.pack_i32([1, 2]))
        self.assertEqual(reply["type"], "error", reply)
        self.assertIn("attention_profile does not support multimodal position layouts", reply["message"])
        # out of order positions are refused before anything is evaluated
        self.run_ids(w, [1, 2, 3], 0)
        reply, _ = w.request({"type": "run", "kind": "tokens", "nTokens": 1, "positions": [5]}, fc.pack_i32([4]))
        self.assertIn("attention_profile requires contiguous append positions", reply.get("message", ""))


class Checks(Base):
    def spoilt(self, text_edit):
        path, pid = profile("spoilt")
        with open(path, "rb") as f:
            data = f.read()
        data = text_edit(data)
        with open(path, "wb") as f:
            f.write(data)
        return path, "sha256:" + hashlib.sha256(data).hexdigest()

    def test_refusals(self):
        def member(name, value):
            def edit(doc):
                doc[name] = value
            return edit

        def rename(old, new):
            def edit(doc):
                items = list(doc.items())
                doc.clear()
                doc.update((new if k == old else k, v) for k, v in items)
            return edit

        def geometry(**g):
            def edit(doc):
                doc["geometry"].update(g)
            return edit

        rows = [
            ("a fourteenth member", {"edit": member("extra", 1)}, "missing or unknown profile fields"),
            ("a missing member", {"edit": lambda d: d.pop("numerics")}, "missing or unknown profile fields"),
            ("source misspelt", {"edit": rename("source", "sourse")}, "missing profile field source"),
            ("maxContext 4096.0", {"edit": member("maxContext", 4096.0)}, "profile integer required"),
            ("maxContext below the context", {"max_context": 128}, "requested context exceeds the profile"),
            ("none with a rotation", {"edit": geometry(rotaryLayout="none")}, "rotary layout or GQA grouping mismatch"),
            ("prefix without one", {"edit": geometry(rotaryDim=0)}, "rotary layout or GQA grouping mismatch"),
            ("suffix", {"edit": geometry(rotaryLayout="suffix")}, "the pinned model graphs require prefix rotary layout"),
            ("metadata in a projection", {"projection": {"extra": {"__metadata__": {"a": "b"}}}},
             "projection artifact must contain exactly one query/key pair: layer1.safetensors"),
            ("a header past the file", {"projection": {"header_len": 1 << 40}},
             "safetensors header exceeds the bound: layer1.safetensors"),
            ("an F16 projection", {"projection": {"dtype": "F16"}},
             "projection tensor shape, type or offset mismatch: layer1.safetensors"),
            ("a missing projection file", {"no_file": [2]}, "cannot open profile artifact: layer2.safetensors"),
        ]
        for name, spec, message in rows:
            with self.subTest(name):
                path, pid = profile("check", **spec)
                w = fc.Worker([CORROW])
                req = {"type": "init", "modelPath": MODEL, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
                req.update(keys(path, pid))
                msg = self.refused(w, req)
                w.close()
                self.assertEqual(msg, "dudavo_create failed: stage_feature_unsupported:attention_profile: "
                                      "attention_profile: " + message)

        # one byte changed, so that the document is not JSON any more: the
        # digest is compared before anything is parsed
        path, pid = profile("byte")
        with open(path, "r+b") as f:
            f.write(b"x")
        w = fc.Worker([CORROW])
        req = {"type": "init", "modelPath": MODEL, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
        req.update(keys(path, pid))
        self.assertEqual(self.refused(w, req), "dudavo_create failed: stage_feature_unsupported:attention_profile: "
                                               "attention_profile: profile checksum mismatch")
        w.close()

    def test_a_refused_profile_keeps_the_old_stage(self):
        w, _ = self.start()
        kit.ok(self, w, {"type": "begin"})
        before = self.run_ids(w, PROMPT[:4], 0)
        path, pid = profile("keep")
        req = {"type": "init", "modelPath": MODEL, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
        req.update(keys(path, pid))
        req["attentionModelFingerprint"] = "sha256:short"
        self.assertIn("complete pinned LSA artifacts are required", self.refused(w, req))
        kit.ok(self, w, {"type": "begin"})
        self.assertEqual(self.run_ids(w, PROMPT[:4], 0), before)


class State(Base):
    def test_export_import_and_continue(self):
        path, pid = profile("state", parameters=SPARSE)
        w, ready = self.start(path, pid, nSeqMax=2, nCtx=512)
        v = ready["vocabSize"]
        want = self.conversation(w, 0)[len(PROMPT) * v:]
        # seat 1 takes the prompt and 3 steps, moves to seat 0, continues
        kit.ok(self, w, {"type": "begin", "seq": 1})
        self.run_ids(w, PROMPT + STEPS[:3], 0, 1)
        _, image = kit.ok(self, w, {"type": "state_export", "seq": 1})
        kit.ok(self, w, {"type": "begin", "seq": 0})
        kit.ok(self, w, {"type": "state_import", "seq": 0}, image)
        got = []
        for i, t in enumerate(STEPS[3:]):
            got += self.run_ids(w, [t], len(PROMPT) + 3 + i, 0)
        kit.expect_rows_near(self, got, want[3 * v:], v, 1e-3, "imported ")
        # the section's header: 131 bytes at the end of the image's core part
        # carry the magic, and a changed position count is refused by it
        at = image.find(b"ZRVLSA01")
        self.assertGreater(at, 0)
        self.assertEqual(struct.unpack_from("<I", image, at + 20)[0], len(PROMPT) + 3)
        spoilt = bytearray(image)
        spoilt[at + 20] ^= 1
        kit.ok(self, w, {"type": "begin", "seq": 0})
        reply, _ = w.request({"type": "state_import", "seq": 0}, bytes(spoilt))
        self.assertEqual(reply["type"], "error", reply)
        self.assertIn("index state identity, layer range or position mismatch", reply["message"])
        spoilt = bytearray(image)
        spoilt[-4] ^= 0x40  # a float of the last layer's keys
        kit.ok(self, w, {"type": "begin", "seq": 0})
        reply, _ = w.request({"type": "state_import", "seq": 0}, bytes(spoilt))
        self.assertIn("index state checksum mismatch", reply.get("message", ""))


class Batch(Base):
    def test_a_failing_item_empties_its_seat_and_the_earlier_ones(self):
        # three seats of 40 positions each: a seat's cells are rounded up to
        # 256, so position 40 passes every check before the evaluation and
        # only the index, which holds 40 rows a seat, refuses it
        path, pid = profile("batch", parameters=SPARSE)
        init = {"nSeqMax": 3, "nCtx": 120}
        wb, ready = self.start(path, pid, **init)
        ws, _ = self.start(path, pid, **init)
        v = ready["vocabSize"]
        for w in (wb, ws):
            for seq in range(3):
                kit.ok(self, w, {"type": "begin", "seq": seq})
        lengths, keeps = [20, 40, 20], [-1, -1, 1]
        prompts = [[1 + (i * 7 + s * 3) % 31 for i in range(n)] for s, n in enumerate(lengths)]
        reply, data = kit.ok(self, wb, batch_req([0, 1, 2], lengths, keeps, [p for n in lengths for p in range(n)]),
                             fc.pack_i32(sum(prompts, [])))
        self.assertEqual(reply["rows"], [20, 40, 1])
        filled = fc.floats(data)
        single = []
        for seq, ids in enumerate(prompts):
            extra = {"logitsToKeep": 1} if keeps[seq] == 1 else {}
            single += fc.floats(kit.tokens(self, ws, ids, seq=seq, positions=list(range(len(ids))), **extra)[1])
        kit.expect_rows_near(self, filled, single, v, 1e-5, "batch against single runs ")

        msg = self.refused(wb, batch_req([0, 1, 2], [1, 1, 1], [1, 1, 1], [20, 40, 20]), fc.pack_i32([5, 6, 7]))
        self.assertTrue(msg.startswith("run_batch: "), msg)
        self.assertEqual(json.loads(msg[len("run_batch: "):]),
                         {"status": 6, "error": "attention_profile: evaluation invalidated the affected seat; "
                                                "replay required: eval_batch item 1: LSA append exceeds max "
                                                "context (items 0 to 1 emptied)"})
        # seats 0 and 1 have no generation any more; begun again, their
        # prompts give the rows of a fresh seat, those of the first batch
        rows = [filled[:20 * v], filled[20 * v:60 * v]]
        for seq in (0, 1):
            step = {"type": "run", "kind": "tokens", "nTokens": 1, "seq": seq, "positions": [lengths[seq]]}
            self.assertIn("no active session", self.refused(wb, step, fc.pack_i32([5])))
            kit.ok(self, wb, {"type": "begin", "seq": seq})
            kit.expect_rows_near(self, self.run_ids(wb, prompts[seq], 0, seq), rows[seq], v, 1e-5,
                                 "seat %d begun again " % seq)
        # seat 2 continues from its 20 positions as the single runs' seat does
        kit.expect_rows_near(self, self.run_ids(wb, [7], 20, 2), self.run_ids(ws, [7], 20, 2), v, 1e-5,
                             "seat 2 after the failed batch ")


def main():
    global CORROW, WRITER, TMP
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    shutil.rmtree(TMP, ignore_errors=True)
    os.makedirs(TMP)
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
