"""corrow serving the Qwen rows of the tiny-model kit over frames, driven by
the shared standard-library frame client.

Every Qwen decoder row (written at test time by tiny_model_writer --arch)
answers a 7-token prompt and 3 single-token steps with the logits of the
independent numpy pass (tests/reference/lm_forward.py, keys and values
rounded to f16 as the worker's cache stores them), then a rewind and re-run
gives its first rows again. The staged classes qwen2 and qwen3, split at
every boundary of their 4 layers over two chained workers, the first
handing its "hidden" rows to the second, give the whole model's logits.

usage: corrow_qwen.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import os
import sys
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
ROWS = ("qwen", "qwen2", "qwen2vl", "qwen3", "qwen2moe", "qwen3moe", "qwen3vl", "qwen3vlmoe", "qwen3tts")
STAGED = ("qwen2", "qwen3")
N_LAYER = 4  # of the staged rows
PROMPT, STEPS = [1, 5, 9, 13, 17, 21, 25], [3, 7, 11]


def model(arch):
    path = os.path.join(TMP, arch + ".gguf")
    if not os.path.exists(path):
        kit.write_row(WRITER, path, arch)
    return path


def reference(path, calls):
    return kit.reference(TMP, {"model": path, "calls": calls, "kv_f16": True})


class Qwen(unittest.TestCase):
    def start(self, path, **init):
        return kit.start(self, CORROW, path, **init)

    def ok(self, w, req, payload=b""):
        return kit.ok(self, w, req, payload)

    def tokens(self, w, ids, pos):
        return kit.tokens(self, w, ids, positions=list(range(pos, pos + len(ids))))

    def run_calls(self, w):
        self.ok(w, {"type": "begin"})
        got, pos = [], 0
        for call in [PROMPT] + [[t] for t in STEPS]:
            got += fc.floats(self.tokens(w, call, pos)[1])
            pos += len(call)
        return got

    def test_rows_equal_the_numpy_pass_then_rewind(self):
        # The worker attends with flash attention over f16 keys and values;
        # what the reference does not round alike stays within 5e-4 of a
        # row's largest logit, far below what a wrong weight, rotation,
        # norm or gate moves.
        for arch in ROWS:
            path = model(arch)
            w, ready = self.start(path)
            got = self.run_calls(w)
            want = reference(path, [PROMPT] + [[t] for t in STEPS])
            self.assertEqual(len(got), len(want), arch)
            kit.expect_rows_near(self, got, want, ready["vocabSize"], 5e-4, arch + " ")
            # rewind to 5 kept positions and run the rest of the prompt again
            self.assertEqual(self.ok(w, {"type": "rewind", "nKeep": 5})[0]["type"], "rewound", arch)
            _, again = self.tokens(w, PROMPT[5:], 5)
            v = ready["vocabSize"]
            kit.expect_rows_near(self, fc.floats(again), got[5 * v:7 * v], v, 1e-5, arch + " re-run ")

    def test_whole_model_classes_refuse_part_of_the_layers(self):
        # every class but the staged two runs all its layers in one stage
        for arch in ROWS:
            if arch in STAGED:
                continue
            w = fc.Worker([CORROW])
            self.addCleanup(w.close)
            reply, _ = w.request({"type": "init", "requireGpu": False, "modelPath": model(arch), "isFirstStage": True,
                                  "isLastStage": False, "layerStart": 0, "layerEnd": 1, "nCtx": 256})
            self.assertEqual(reply["type"], "error", (arch, reply))
            self.assertIn("the %s architecture runs every layer in one stage" % arch, reply["message"], arch)

    def test_chained_workers_equal_the_whole_model(self):
        for arch in STAGED:
            path = model(arch)
            whole, ready = self.start(path)
            want = self.run_calls(whole)
            v = ready["vocabSize"]
            for k in range(1, N_LAYER):
                first, ready_a = self.start(path, layerStart=0, layerEnd=k, isLastStage=False)
                second, ready_b = self.start(path, layerStart=k, layerEnd=0, isFirstStage=False)
                self.assertEqual((ready_a["layerCount"], ready_b["layerCount"]), (k, N_LAYER - k), arch)
                self.ok(first, {"type": "begin"})
                self.ok(second, {"type": "begin"})
                got, pos = [], 0
                for call in [PROMPT] + [[t] for t in STEPS]:
                    hidden, data = self.tokens(first, call, pos)
                    self.assertEqual((hidden["width"], hidden["rows"]), (ready_a["hiddenSize"], len(call)))
                    out, logits = self.ok(second, {"type": "run", "kind": "hidden", "nTokens": len(call),
                                                   "positions": list(range(pos, pos + len(call)))}, data)
                    self.assertEqual(out["rows"], len(call))
                    got += fc.floats(logits)
                    pos += len(call)
                self.assertEqual(len(got), len(want))
                kit.expect_rows_near(self, got, want, v, 1e-4, "%s split at %d, " % (arch, k))


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
