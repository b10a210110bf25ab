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

import json
import os
import subprocess
import sys
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
ROWS = ("qwen", "qwen2", "qwen2vl", "qwen3", "qwen2moe", "qwen3moe", "qwen3vl", "qwen3vlmoe", "qwen3tts")
STAGED = ("qwen2", "qwen3")
N_LAYER = 4  # of the staged rows
PROMPT, STEPS = [1, 5, 9, 13, 17, 21, 25], [3, 7, 11]


def model(arch):
    path = os.path.join(TMP, arch + ".gguf")
    if not os.path.exists(path):
        subprocess.run([WRITER, path, "--arch", arch, "--weight-scale", "0.3"], check=True, stdout=subprocess.DEVNULL)
    return path


def reference(path, calls):
    spec, out = os.path.join(TMP, "ref.json"), os.path.join(TMP, "ref.bin")
    with open(spec, "w") as f:
        json.dump({"model": path, "calls": calls, "kv_f16": True}, f)
    here = os.path.dirname(fc.__file__)
    subprocess.run([sys.executable, os.path.join(here, "lm_forward.py"), spec, out], check=True)
    with open(out, "rb") as f:
        return fc.floats(f.read())


def worst_by_row(got, want, width):
    # the largest difference of each row over the row's largest magnitude
    out = []
    for r in range(len(want) // width):
        a, b = got[r * width:(r + 1) * width], want[r * width:(r + 1) * width]
        scale = max(max(abs(v) for v in b), 1e-6)
        out.append(max(abs(x - y) for x, y in zip(a, b)) / scale)
    return out


class Qwen(unittest.TestCase):
    def start(self, path, **init):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        req = {"type": "init", "modelPath": path, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
        req.update(init)
        ready, _ = w.request(req)
        self.assertEqual(ready["type"], "ready", ready)
        return w, ready

    def ok(self, w, req, payload=b""):
        reply, data = w.request(req, payload)
        self.assertNotEqual(reply["type"], "error", (req, reply))
        return reply, data

    def tokens(self, w, ids, pos):
        return self.ok(w, {"type": "run", "kind": "tokens", "nTokens": len(ids),
                           "positions": list(range(pos, pos + len(ids)))}, fc.pack_i32(ids))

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
            for r, worst in enumerate(worst_by_row(got, want, ready["vocabSize"])):
                self.assertLess(worst, 5e-4, "%s row %d" % (arch, r))
            # rewind to 5 kept positions and run the rest of the prompt again
            self.assertEqual(self.ok(w, {"type": "rewind", "nKeep": 5})[0]["type"], "rewound", arch)
            _, again = self.tokens(w, PROMPT[5:], 5)
            v = ready["vocabSize"]
            for r, worst in enumerate(worst_by_row(fc.floats(again), got[5 * v:7 * v], v)):
                self.assertLess(worst, 1e-5, "%s re-run row %d" % (arch, r))

    def test_whole_model_classes_refuse_part_of_the_layers(self):
        # every class but the staged two runs all its layers in one stage
        for arch in ROWS:
            if arch in STAGED:
                continue
            w = fc.Worker([CORROW])
            self.addCleanup(w.close)
            reply, _ = w.request({"type": "init", "modelPath": model(arch), "isFirstStage": True,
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
                for r, worst in enumerate(worst_by_row(got, want, v)):
                    self.assertLess(worst, 1e-4, "%s split at %d, row %d" % (arch, k, r))


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
