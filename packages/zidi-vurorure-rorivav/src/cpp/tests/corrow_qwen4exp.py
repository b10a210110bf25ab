"""corrow serving the kit's qwen4exp row with its PLE table mounted from
part files, driven by the shared standard-library frame client.

The reference is the same row written with the table inside the model file
and served whole. The model written without it, its table read from two
E4M3 part files ("plePaths"), gives the same logits served whole and split
at every block boundary over two chained workers (the first handing
n_hc x n_embd floats per token to the second, both given the parts); a
first stage reading parts reports its gather time. IQ4_NL parts serve
whole and split alike. Parts emptied under the open files after mounting
fail the next run, which leaves no advanced seat behind. Around it: a
first stage without parts refused, a mount that fails naming the part,
and a part of another row format refused.

usage: corrow_qwen4exp.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import os
import subprocess
import sys
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
N_LAYER, HC, N_EMBD = 8, 2, 128
PROMPT, STEPS = [1, 5, 9, 13, 2, 21, 25, 10, 7], [3, 7, 11, 30]


def write(name, *extra):
    # the model file and, with --ple-parts, its two part files
    path = os.path.join(TMP, name)
    out = subprocess.run([WRITER, path, "--arch", "qwen4exp", "--weight-scale", "0.3"] + list(extra),
                         check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    return out[0], out[1:]


WHOLE = PARTED = PARTS = PARTED_IQ = PARTS_IQ = None


class Qwen4exp(unittest.TestCase):
    def start(self, path, **init):
        return kit.start(self, CORROW, path, **init)

    def init_error(self, **init):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        req = {"type": "init", "requireGpu": False, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
        req.update(init)
        reply, _ = w.request(req)
        self.assertEqual(reply["type"], "error", reply)
        return reply["message"]

    def run_tokens(self, w, ids, pos):
        return kit.ok(self, w, {"type": "run", "kind": "tokens", "nTokens": len(ids),
                                "positions": list(range(pos, pos + len(ids)))}, fc.pack_i32(ids))

    def calls(self):
        return [PROMPT] + [[t] for t in STEPS]

    def reference(self):
        w, ready = self.start(WHOLE)
        kit.ok(self, w, {"type": "begin"})
        want, pos = [], 0
        for call in self.calls():
            reply, data = self.run_tokens(w, call, pos)
            self.assertEqual(reply["pleGatherMs"], 0.0)
            want += fc.floats(data)
            pos += len(call)
        return want, ready["vocabSize"]

    def serve_whole(self, path, parts):
        # the calls' logits from one worker serving the whole model, which
        # reports a gather time on every run
        w, _ = self.start(path, plePaths=parts)
        kit.ok(self, w, {"type": "begin"})
        got, pos = [], 0
        for call in self.calls():
            reply, data = self.run_tokens(w, call, pos)
            self.assertGreater(reply["pleGatherMs"], 0.0)
            got += fc.floats(data)
            pos += len(call)
        w.close()
        return got

    def serve_split(self, path, parts, k):
        # the same over two chained workers split at block k, both given
        # the parts; the first hands on n_hc x n_embd floats per token
        first, ready_a = self.start(path, plePaths=parts, layerStart=0, layerEnd=k, isLastStage=False)
        second, _ = self.start(path, plePaths=parts, layerStart=k, layerEnd=0, isFirstStage=False)
        self.assertEqual(ready_a["hiddenSize"], HC * N_EMBD, k)
        kit.ok(self, first, {"type": "begin"})
        kit.ok(self, second, {"type": "begin"})
        got, pos = [], 0
        for call in self.calls():
            hidden, data = self.run_tokens(first, call, pos)
            self.assertEqual((hidden["width"], hidden["rows"]), (HC * N_EMBD, len(call)), k)
            _, logits = kit.ok(self, second, {"type": "run", "kind": "hidden", "nTokens": len(call),
                                              "positions": list(range(pos, pos + len(call)))}, data)
            got += fc.floats(logits)
            pos += len(call)
        first.close()
        second.close()
        return got

    def test_parts_equal_the_in_model_table_whole_and_split(self):
        want, v = self.reference()
        kit.expect_rows_near(self, self.serve_whole(PARTED, PARTS), want, v, 1e-5, "whole, ")
        for k in range(1, N_LAYER):
            kit.expect_rows_near(self, self.serve_split(PARTED, PARTS, k), want, v, 1e-5, "split at %d, " % k)

    def test_iq4_nl_parts_whole_and_split(self):
        # IQ4_NL parts hold quantised rows: the logits leave the E4M3 rows'
        # (the parts are read), and a split at block 4 equals the whole
        # model serving them
        want, v = self.reference()
        whole = self.serve_whole(PARTED_IQ, PARTS_IQ)
        self.assertGreater(max(abs(a - b) for a, b in zip(whole, want)), 1e-2)
        kit.expect_rows_near(self, self.serve_split(PARTED_IQ, PARTS_IQ, 4), whole, v, 1e-5, "IQ4_NL split at 4, ")

    def test_unreadable_rows_take_the_run_back(self):
        # parts readable at mount, emptied under the open files before a
        # step: the run fails and leaves no advanced seat behind (its
        # recurrent state cannot drop a batch: the seat is emptied and the
        # host replays), and a replay once the parts are whole again gives
        # the reference's logits
        want, v = self.reference()
        copies = []
        for k, src in enumerate(PARTS):
            dst = os.path.join(TMP, "q4x-copy-%d.gguf" % k)
            with open(src, "rb") as f, open(dst, "wb") as g:
                g.write(f.read())
            copies.append(dst)
        w, _ = self.start(PARTED, plePaths=copies)
        kit.ok(self, w, {"type": "begin"})
        self.run_tokens(w, PROMPT, 0)
        saved = []
        for c in copies:
            with open(c, "rb") as f:
                saved.append(f.read())
            os.truncate(c, 0)
        reply, _ = w.request({"type": "run", "kind": "tokens", "nTokens": 1, "positions": [len(PROMPT)]},
                             fc.pack_i32(STEPS[:1]))
        self.assertEqual(reply["type"], "error", reply)
        self.assertIn("rodiv_decode failed rc=-1 (the seat emptied: replay required)", reply["message"])
        for c, data in zip(copies, saved):
            with open(c, "r+b") as f:
                f.write(data)
        reply, _ = w.request({"type": "run", "kind": "tokens", "nTokens": 1, "positions": [len(PROMPT) + 1]},
                             fc.pack_i32(STEPS[1:2]))
        self.assertEqual(reply["type"], "error", reply)
        kit.ok(self, w, {"type": "begin"})
        got, pos = [], 0
        for call in self.calls():
            _, data = self.run_tokens(w, call, pos)
            got += fc.floats(data)
            pos += len(call)
        kit.expect_rows_near(self, got, want, v, 1e-5, "replayed, ")

    def test_refusals(self):
        msg = self.init_error(modelPath=PARTED, layerStart=0, layerEnd=2, isLastStage=False)
        self.assertEqual(msg, "dudavo_create failed: dudavo_create: this qwen4exp stage applies a PLE block but has "
                              "neither the model's own table nor mounted PLE parts (plePaths)")
        msg = self.init_error(modelPath=PARTED, plePaths=PARTS[:1])
        self.assertEqual(msg, "dudavo_create failed: dudavo_create: PLE parts hold %d rows of width 32; this "
                              "model's 4 heads need %d rows of width 32" % (ROWS // 2, ROWS))
        # the whole model's own table is f32, not a part's row format
        msg = self.init_error(modelPath=PARTED, plePaths=[PARTS[0], WHOLE])
        self.assertEqual(msg, "dudavo_create failed: dudavo_create: PLE part is neither IQ4_NL nor E4M3 (I8): "
                         + WHOLE)


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    WHOLE, _ = write("q4x-whole.gguf")
    PARTED, PARTS = write("q4x-parts.gguf", "--ple-parts", "e4m3", "--engram-table", "0")
    assert len(PARTS) == 2, PARTS
    PARTED_IQ, PARTS_IQ = write("q4x-iq4.gguf", "--ple-parts", "iq4_nl", "--engram-table", "0")
    assert len(PARTS_IQ) == 2, PARTS_IQ
    # the kit's four heads of 19, 26, 33 and 21 rows
    ROWS = 19 + 26 + 33 + 21
    unittest.main(argv=[sys.argv[0]], verbosity=2)
