"""corrow serving a tiny mixture-of-experts model through an expert window,
driven by the shared standard-library frame client. The model (16 experts,
2 used per token, F32 and Q8_0) is written at test time by the tiny-model
writer.

The reference is the same file served whole by a second worker: a prompt
(which fills the prefill banks) and single-token runs (which go through
the expert slots) give its logits within 1e-6 of each row's largest
magnitude, also with the lookahead keys given (this architecture has no
early router, so nothing is predicted).

usage: corrow_experts.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import os
import subprocess
import sys
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None

PROMPT = [1, 5, 9, 13, 17, 21, 25]
STEPS = [3, 7, 11, 2, 30, 4, 19, 23, 8, 27]


def write_model(name, kind):
    path = os.path.join(TMP, name)
    subprocess.run([WRITER, path, "--vocab", "bpe", "--layers", "2", "--weight-scale", "0.3", "--experts", "16",
                    "--experts-used", "2", "--type", kind], check=True, stdout=subprocess.DEVNULL)
    return path


class Experts(unittest.TestCase):
    def start(self, model, **init):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        req = {"type": "init", "requireGpu": False,
               "modelPath": model, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
        req.update(init)
        ready, _ = w.request(req)
        self.assertEqual(ready["type"], "ready", ready)
        return w

    def rows(self, w, ids, start):
        req = {"type": "run", "kind": "tokens", "nTokens": len(ids), "positions": list(range(start, start + len(ids)))}
        reply, data = w.request(req, fc.pack_i32(ids))
        self.assertEqual(reply["type"], "result", reply)
        width = reply["width"]
        values = fc.floats(data)
        return [values[i * width:(i + 1) * width] for i in range(reply["rows"])]

    def run_all(self, w):
        began, _ = w.request({"type": "begin"})
        self.assertEqual(began["type"], "began", began)
        out = self.rows(w, PROMPT, 0)
        for i, t in enumerate(STEPS):
            out += self.rows(w, [t], len(PROMPT) + i)
        return out

    def test_second_context_on_a_windowed_model_is_refused(self):
        # the test-only probe: the slot runtime refuses a second context, and
        # the refusal is what the worker reports
        model = write_model("moe-probe.gguf", "f32")
        w = fc.Worker([CORROW], env=dict(os.environ, CORROW_TEST_COMMANDS="1"))
        self.addCleanup(w.close)
        ready, _ = w.request({"type": "init", "requireGpu": False, "modelPath": model, "isFirstStage": True,
                              "isLastStage": True, "nCtx": 256, "expertWindow": 4})
        self.assertEqual(ready["type"], "ready", ready)
        reply, _ = w.request({"type": "probe_second_context"})
        self.assertEqual(list(reply)[:-1], ["type", "refused", "message"])
        self.assertTrue(reply["refused"])
        self.assertIn("live slot runtime", reply["message"])
        # the stage still serves
        self.assertEqual(w.request({"type": "begin"})[0]["type"], "began")
        self.assertEqual(len(self.rows(w, [1, 2], 0)), 2)

    def test_windowed_stage_gives_the_whole_models_logits(self):
        for kind in ("f32", "q8_0"):
            model = write_model("moe-%s.gguf" % kind, kind)
            want = self.run_all(self.start(model))
            got = self.run_all(self.start(model, expertWindow=4))
            self.assertEqual(len(got), len(PROMPT) + len(STEPS))
            self.assertEqual(len(got), len(want))
            for r, (a, b) in enumerate(zip(got, want)):
                scale = max(abs(x) for x in b)
                self.assertGreater(scale, 0.0)
                worst = max(abs(x - y) for x, y in zip(a, b))
                self.assertLessEqual(worst, 1e-6 * scale, "%s row %d" % (kind, r))
            for mode in ("measure", "prefetch"):
                got = self.run_all(self.start(model, expertWindow=4, expertLookaheadMode=mode, expertLookaheadK=2))
                for r, (a, b) in enumerate(zip(got, want)):
                    worst = max(abs(x - y) for x, y in zip(a, b))
                    self.assertLessEqual(worst, 1e-6 * max(abs(x) for x in b), "%s %s row %d" % (kind, mode, r))


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
