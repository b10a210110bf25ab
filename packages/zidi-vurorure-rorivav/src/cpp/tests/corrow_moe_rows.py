"""corrow serving the kit's latent-attention, expert and parallel-block
rows (deepseek2, deepseek2-ocr, glm4, glm4moe, command-r, cohere2,
cohere2moe, and the sparse deepseek32, glm-dsa, dots3note and dots1) over
frames, driven by the shared standard-library frame
client: a prompt and single-token steps give the logits of the independent
numpy pass (tests/reference/lm_forward.py, keys and values rounded to f16
as in the worker's default cache), and a rewound seat re-run gives its
first rows again.

usage: corrow_moe_rows.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import json
import os
import subprocess
import sys
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference
import gguf_reader  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
ROWS = ("deepseek2", "deepseek2-ocr", "glm4", "glm4moe", "command-r", "cohere2", "cohere2moe", "deepseek32", "glm-dsa",
        "dots3note", "dots1")


class MoeRows(unittest.TestCase):
    def start(self, model):
        w = fc.Worker([CORROW], env={"CORROW_TEST_COMMANDS": "1"})
        self.addCleanup(w.close)
        ready, _ = w.request({"type": "init", "modelPath": model, "isFirstStage": True, "isLastStage": True,
                              "nCtx": 256})
        self.assertEqual(ready["type"], "ready", ready)
        return w, ready

    def run_tokens(self, w, ids, **extra):
        req = {"type": "run", "kind": "tokens", "nTokens": len(ids)}
        req.update(extra)
        reply, data = w.request(req, fc.pack_i32(ids))
        self.assertNotEqual(reply["type"], "error", (req, reply))
        return fc.floats(data)

    def test_logits_then_a_rewind(self):
        prompt, steps = [1, 5, 9, 13, 17, 21, 25], [3, 7, 11]
        for arch in ROWS:
            with self.subTest(arch=arch):
                model = os.path.join(TMP, arch + ".gguf")
                subprocess.run([WRITER, model, "--arch", arch, "--weight-scale", "0.3"], check=True,
                               stdout=subprocess.DEVNULL)
                w, ready = self.start(model)
                vocab = ready["vocabSize"]
                self.assertEqual(w.request({"type": "begin"})[0]["type"], "began")
                got = self.run_tokens(w, prompt)
                for i, t in enumerate(steps):
                    got += self.run_tokens(w, [t], positions=[len(prompt) + i])

                spec, out = os.path.join(TMP, arch + ".json"), os.path.join(TMP, arch + ".f32")
                with open(spec, "w") as f:
                    json.dump({"model": model, "calls": [prompt] + [[t] for t in steps], "kv_f16": True}, f)
                subprocess.run([sys.executable, os.path.join(os.path.dirname(gguf_reader.__file__), "lm_forward.py"),
                                spec, out], check=True)
                with open(out, "rb") as f:
                    ref = fc.floats(f.read())
                self.assertEqual(len(got), len(ref))
                for r in range(len(ref) // vocab):
                    row_ref, row_got = ref[r * vocab:(r + 1) * vocab], got[r * vocab:(r + 1) * vocab]
                    scale = max(abs(v) for v in row_ref)
                    worst = max(abs(a - b) for a, b in zip(row_got, row_ref))
                    self.assertLess(worst, 5e-4 * scale, "%s row %d" % (arch, r))

                # back to 5 kept cells, the prompt's last two tokens again
                reply, _ = w.request({"type": "rewind", "nKeep": 5})
                self.assertEqual(reply["type"], "rewound", reply)
                again = self.run_tokens(w, prompt[5:], positions=[5, 6])
                first = got[5 * vocab:7 * vocab]
                self.assertEqual(len(again), len(first))
                self.assertTrue(all(abs(a - b) <= 1e-5 * max(1.0, abs(b)) for a, b in zip(again, first)), arch)


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
