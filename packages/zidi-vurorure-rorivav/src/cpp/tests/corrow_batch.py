"""corrow's "run_batch" over frames, driven by the shared standard-library
frame client. The reference is the worker itself taken another way: the
same steps sent as single "run" requests, seat by seat, to a second worker
over the same model, whose rows a batch must give in item order.

The ROdIV row (attention only) and the qwen35 row (recurrent and attention
layers) of the tiny-model kit each run 8 rounds of one batch over four
seats; then the request's refusals, the stage's refusals named by item (a
refused batch leaves every seat as it was), a first stage that hands on
hidden rows and a last stage that takes them.

usage: corrow_batch.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import json
import os
import random
import sys
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
SEATS = 4


def model(arch):
    path = os.path.join(TMP, arch + ".gguf")
    if not os.path.exists(path):
        kit.write_row(WRITER, path, arch)
    return path


def batch_req(seqs, n_tokens, keeps, positions, epochs=None, **extra):
    req = {"type": "run_batch", "kind": "tokens", "seqs": seqs, "epochs": epochs or [1] * len(seqs),
           "nTokens": n_tokens, "keeps": keeps, "positions": positions}
    req.update(extra)
    return req


class Batch(unittest.TestCase):
    def start(self, path, **init):
        init.setdefault("nSeqMax", SEATS)
        init.setdefault("nCtx", 1024)
        return kit.start(self, CORROW, path, **init)

    def ok(self, w, req, payload=b""):
        return kit.ok(self, w, req, payload)

    def err(self, w, req, payload=b""):
        reply, _ = w.request(req, payload)
        self.assertEqual(reply["type"], "error", (req, reply))
        return reply["message"]

    def begin_all(self, w, seats=SEATS):
        for seq in range(seats):
            self.ok(w, {"type": "begin", "seq": seq})

    def check_rounds(self, arch):
        path = model(arch)
        wb, ready = self.start(path)
        self.assertTrue(ready["runBatch"])
        ws, _ = self.start(path)
        vocab = ready["vocabSize"]
        self.begin_all(wb)
        self.begin_all(ws)
        rng = random.Random(137)
        held = [0] * SEATS
        keep_cycle = [1, -1]
        for rnd in range(8):
            seqs, n_tok, keeps, pos, ids = [0, 1, 2, 3], [], [], [], []
            for s in seqs:
                n = rng.randint(1, 5)
                n_tok.append(n)
                keeps.append(keep_cycle[(rnd + s) % 2])
                pos += list(range(held[s], held[s] + n))
                ids += [rng.randrange(1, vocab) for _ in range(n)]
            reply, data = self.ok(wb, batch_req(seqs, n_tok, keeps, pos), fc.pack_i32(ids))
            width = reply["width"]
            want_rows = [1 if k == 1 else n for k, n in zip(keeps, n_tok)]
            self.assertEqual(reply["rows"], want_rows, (arch, rnd))
            self.assertNotIn("batchId", reply)
            self.assertNotIn("seqs", reply)
            single, at = [], 0
            for s, n, k in zip(seqs, n_tok, keeps):
                req = {"type": "run", "kind": "tokens", "nTokens": n, "seq": s,
                       "positions": list(range(held[s], held[s] + n))}
                if k == 1:
                    req["logitsToKeep"] = 1
                single += fc.floats(self.ok(ws, req, fc.pack_i32(ids[at:at + n]))[1])
                at += n
                held[s] += n
            got = fc.floats(data)
            self.assertEqual(len(got), sum(want_rows) * width)
            # the batch's matrix products take more rows at once than a single
            # run's, so their sums may round apart: 1e-5 of each row's scale
            kit.expect_rows_near(self, got, single, width, 1e-5, "%s round %d " % (arch, rnd))

    def test_batch_equals_single_runs_rodiv(self):
        self.check_rounds("rodiv")

    def test_batch_equals_single_runs_qwen35(self):
        self.check_rounds("qwen35")

    def test_rows_and_correlation(self):
        w, _ = self.start(model("rodiv"))
        self.begin_all(w, 2)
        ids = [3, 9, 27, 1, 5, 6, 7, 8]
        reply, data = self.ok(w, batch_req([0, 1], [5, 3], [1, -1], [0, 1, 2, 3, 4, 0, 1, 2], epochs=[1, 1],
                                           batchId=2147483647), fc.pack_i32(ids))
        self.assertEqual(reply["rows"], [1, 3])
        self.assertEqual(len(fc.floats(data)), 4 * reply["width"])
        self.assertEqual(list(reply)[:7], ["type", "width", "rows", "evalMs", "batchId", "seqs", "epochs"])
        self.assertEqual((reply["batchId"], reply["seqs"], reply["epochs"]), (2147483647, [0, 1], [1, 1]))
        self.assertIn('"phases":{', reply["_text"])
        # a "batchId" of a nested object is no correlation number: the
        # member that holds it is not read, and is refused by its name
        self.assertEqual(self.err(w, batch_req([0], [1], [1], [5], note={"batchId": 1}), fc.pack_i32([4])),
                         "run_batch: unknown member 'note' (run_batch reads 'batchId', 'seqs', 'epochs', "
                         "'nTokens', 'keeps', 'positions', 'kind' and 'ngramIds')")

    def test_request_refusals(self):
        w, ready = self.start(model("rodiv"))
        hidden = ready["hiddenSize"]
        self.begin_all(w)
        base = batch_req([0, 1], [2, 1], [1, 1], [0, 1, 0])
        two = fc.pack_i32([1, 2, 3])

        def edit(**changes):
            req = dict(base)
            for k, v in changes.items():
                if v is None:
                    req.pop(k, None)
                else:
                    req[k] = v
            return req

        text = json.dumps(base)
        per_item = "run_batch: seqs, epochs, nTokens and keeps need one entry per item (1 to 64)"
        cases = [
            ("batchId twice", text[:-1] + ',"batchId":3,"batchId":4}', two,
             "run_batch: invalid JSON or duplicate batchId"),
            ("batchId twice, equal", text[:-1] + ',"batchId":3,"batchId":3}', two,
             "run_batch: invalid JSON or duplicate batchId"),
            ("batchId 0", edit(batchId=0), two, "run_batch: batchId must be a positive int32"),
            ("batchId -1", edit(batchId=-1), two, "run_batch: batchId must be a positive int32"),
            ("batchId 2^31", edit(batchId=2147483648), two, "run_batch: batchId must be a positive int32"),
            ("batchId 1.5", edit(batchId=1.5), two, "run_batch: batchId must be a positive int32"),
            ("seqs not int32", edit(seqs=[0, "a"]), two,
             "run_batch: seqs, epochs, nTokens, keeps and positions must contain int32 values"),
            ("65 items", edit(seqs=[0] * 65, epochs=[1] * 65, nTokens=[1] * 65, keeps=[1] * 65,
                              positions=[0] * 65), fc.pack_i32([1] * 65), per_item),
            # counted before they are read: no int32 message for the 65th
            ("65 items, one not int32", edit(seqs=[0] * 64 + ["x"]), two, per_item),
            ("keeps short", edit(keeps=[1]), two, per_item),
            ("no seqs", edit(seqs=[]), two, per_item),
            ("nTokens 8193", edit(nTokens=[8193, 1]), two, "run_batch: nTokens out of range"),
            ("no positions", edit(positions=None), two, "run_batch: positions must hold one entry per token"),
            ("no kind", edit(kind=None), two, "run_batch: kind must be tokens or hidden"),
            ("payload short", base, two[:-4], "run_batch: payload size mismatch, expected 12 bytes"),
            ("hidden short", edit(kind="hidden"), b"\0" * (4 * 3 * hidden - 4),
             "run_batch: payload size mismatch, expected %d bytes" % (4 * 3 * hidden)),
        ]
        for name, req, payload, want in cases:
            reply, _ = w.request(req, payload)
            self.assertEqual(reply.get("message"), want, name)

    def test_stage_refusals_name_the_item_and_change_no_seat(self):
        w, _ = self.start(model("rodiv"))
        self.begin_all(w)
        self.ok(w, {"type": "begin", "seq": 2, "epoch": 7})
        first = fc.floats(self.ok(w, batch_req([0, 1, 2], [2, 2, 2], [1, 1, 1], [0, 1] * 3, epochs=[1, 1, 7]),
                                  fc.pack_i32([4, 5, 6, 7, 8, 9]))[1])

        def status(msg):
            self.assertTrue(msg.startswith("run_batch: "), msg)
            return json.loads(msg[len("run_batch: "):])

        cases = [
            ("same seat twice", batch_req([1, 1], [1, 1], [1, 1], [2, 3]), [1, 2],
             {"status": 1, "error": "eval_batch item 1: seat 1 appears twice"}),
            ("wrong epoch in item 2", batch_req([0, 1, 2], [1, 1, 1], [1, 1, 1], [2, 2, 2]), [1, 2, 3],
             {"status": 4, "error": "eval_batch item 2: eval: session epoch mismatch"}),
            ("keep 0", batch_req([0], [1], [0], [2]), [1],
             {"status": 1, "error": "eval_batch item 0: n_tokens must be > 0 and keep -1 or >= 1"}),
            ("seat out of range", batch_req([0, 4], [1, 1], [1, 1], [2, 0]), [1, 2],
             {"status": 1, "error": "select_seq: seq 4 is outside [0, 4)"}),
            ("token out of range", batch_req([0, 1], [1, 1], [1, 1], [2, 2]), [1, 1 << 20],
             {"status": 1, "error": "eval_batch item 1: token id out of range"}),
            ("position past the seat", batch_req([3], [1], [1], [256]), [1],
             {"status": 5, "error": "eval_batch item 0: position 256 is past the seat's bound of 256"}),
        ]
        for name, req, ids, want in cases:
            self.assertEqual(status(self.err(w, req, fc.pack_i32(ids))), want, name)
        # nothing was evaluated: the seats hold their two tokens each, and
        # the same step from there answers as the first time
        for seq in (0, 1, 2):
            self.ok(w, {"type": "rewind", "nKeep": 0, "seq": seq, "epoch": 7 if seq == 2 else 1})
        again = fc.floats(self.ok(w, batch_req([0, 1, 2], [2, 2, 2], [1, 1, 1], [0, 1] * 3, epochs=[1, 1, 7]),
                                  fc.pack_i32([4, 5, 6, 7, 8, 9]))[1])
        self.assertTrue(kit.close_all(again, first, 1e-6))

    def test_token_total_past_n_batch(self):
        # one seat of 4,096 cells: the context's batch holds 2,048 tokens
        w, _ = self.start(model("rodiv"), nSeqMax=1, nCtx=4096)
        self.ok(w, {"type": "begin"})
        n = 2049
        msg = self.err(w, batch_req([0], [n], [1], list(range(n))), fc.pack_i32([1] * n))
        self.assertEqual(json.loads(msg[len("run_batch: "):]),
                         {"status": 1, "error": "eval_batch: 2049 tokens exceed n_batch 2048"})

    def test_first_and_last_stage_of_a_split(self):
        path = model("rodiv")
        first, ready = self.start(path, isLastStage=False, layerEnd=2)
        hidden = ready["hiddenSize"]
        last, _ = self.start(path, isFirstStage=False, layerStart=2)
        whole, _ = self.start(path)
        for w in (first, last, whole):
            self.begin_all(w, 2)
        ids, pos = [11, 12, 13, 4, 15], [0, 1, 2, 0, 1]
        # a stage that is not the last checks the keeps but every token is a row
        reply, rows = self.ok(first, batch_req([0, 1], [3, 2], [1, -1], pos), fc.pack_i32(ids))
        self.assertEqual((reply["rows"], reply["width"]), ([3, 2], hidden))
        msg = self.err(first, batch_req([0], [1], [0], [3]), fc.pack_i32([1]))
        self.assertIn("eval_batch item 0: n_tokens must be > 0 and keep -1 or >= 1", msg)
        reply, got = self.ok(last, batch_req([0, 1], [3, 2], [1, -1], pos, kind="hidden"), rows)
        self.assertEqual(reply["rows"], [1, 2])
        _, want = self.ok(whole, batch_req([0, 1], [3, 2], [1, -1], pos), fc.pack_i32(ids))
        self.assertTrue(kit.close_all(fc.floats(got), fc.floats(want), 1e-4))


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
