"""corrow serving the state-space rows of the tiny-model kit over frames,
driven by the shared standard-library frame client.

The Mamba, PLaMo, MiniMax, Zezir16, RWKV, ZAYA1 and Zonos3 classes (and qwen3next, which also
loads every layer whatever the range) run the whole model in one stage: a
stage over part of the layers, or one that is not first, is refused at
creation naming the architecture, and the whole range without the head
hands on the normed
rows of the independent numpy pass (tests/reference/lm_forward.py). The
rows' logits, plain rewinds and checkpoint rewinds over frames are checked
with every other decoder row in corrow_serving.py. The staged Nemotron-H
rows split at every boundary of their six layers, and over three chained
workers, the earlier ones handing on a "hidden" row for every token, give
the whole model's logits.

usage: corrow_ssm.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import os
import sys
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
WHOLE = ("mamba", "mamba2", "plamo", "plamo2", "qwen3next", "minimax-01", "minimax-m2", "minimax-m3", "zezir16",
         "rwkv6", "rwkv6qwen2", "rwkv7", "arwkv7", "zaya1", "zonos3")
PROMPT = [1, 5, 9, 13, 17, 21, 25]
STEPS = [3, 7, 11]
STAGED = ("nemotron_h", "nemotron_h_moe")
N_LAYER = 6  # of the staged rows


def model(arch):
    path = os.path.join(TMP, arch + ".gguf")
    if not os.path.exists(path):
        kit.write_row(WRITER, path, arch)
    return path


class Ssm(unittest.TestCase):
    def test_whole_model_classes_refuse_part_of_the_layers(self):
        for arch in WHOLE:
            for init, part in (({"layerStart": 0, "layerEnd": 1, "isLastStage": False}, "[0, 1)"),
                               ({"layerStart": 1, "layerEnd": 0, "isFirstStage": False}, "that is not the first stage")):
                w = fc.Worker([CORROW])
                self.addCleanup(w.close)
                req = {"type": "init", "requireGpu": False,
                       "modelPath": model(arch), "isFirstStage": True, "isLastStage": True,
                       "nCtx": 256}
                req.update(init)
                reply, _ = w.request(req)
                self.assertEqual(reply["type"], "error", (arch, reply))
                self.assertIn("the %s architecture runs every layer in one stage" % arch, reply["message"], arch)
                self.assertIn(part, reply["message"], arch)

    def test_whole_range_without_the_head(self):
        for arch in ("mamba", "mamba2", "plamo2", "minimax-01", "zezir16", "rwkv6", "rwkv6qwen2", "rwkv7",
                     "arwkv7", "zaya1", "zonos3"):
            path = model(arch)
            w, ready = kit.start(self, CORROW, path, isLastStage=False)
            kit.ok(self, w, {"type": "begin"})
            reply, data = kit.tokens(self, w, PROMPT, positions=list(range(len(PROMPT))))
            self.assertEqual((reply["width"], reply["rows"]), (ready["hiddenSize"], len(PROMPT)), arch)
            # the worker's f16 keys and values, rounded alike by the reference;
            # its flash attention's own f16 arithmetic stays within 5e-4
            want = kit.reference(TMP, {"model": path, "calls": [PROMPT], "head": "norm", "kv_f16": True}, name=arch)
            kit.expect_rows_near(self, fc.floats(data), want, reply["width"], 5e-4, arch + " ")

    def run_chain(self, workers, calls):
        # each call through the chained workers; the logits of the last
        got, pos = [], 0
        for call in calls:
            reply, data = kit.tokens(self, workers[0], call, positions=list(range(pos, pos + len(call))))
            for w in workers[1:]:
                self.assertEqual(reply["rows"], len(call))
                reply, data = kit.ok(self, w, {"type": "run", "kind": "hidden", "nTokens": len(call),
                                               "positions": list(range(pos, pos + len(call)))}, data)
            self.assertEqual(reply["rows"], len(call))
            got += fc.floats(data)
            pos += len(call)
        return got

    def test_chained_workers_equal_the_whole_model(self):
        calls = [PROMPT] + [[t] for t in STEPS]
        for arch in STAGED:
            path = model(arch)
            whole, ready = kit.start(self, CORROW, path)
            kit.ok(self, whole, {"type": "begin"})
            want = self.run_chain([whole], calls)
            v = ready["vocabSize"]
            for cut in [[k] for k in range(1, N_LAYER)] + [[2, 4]]:
                bounds = [0] + cut + [0]
                workers = []
                for s in range(len(bounds) - 1):
                    w, _ = kit.start(self, CORROW, path, layerStart=bounds[s], layerEnd=bounds[s + 1],
                                     isFirstStage=s == 0, isLastStage=s == len(bounds) - 2)
                    kit.ok(self, w, {"type": "begin"})
                    workers.append(w)
                got = self.run_chain(workers, calls)
                self.assertEqual(len(got), len(want))
                kit.expect_rows_near(self, got, want, v, 1e-4, "%s split at %s, " % (arch, cut))


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
