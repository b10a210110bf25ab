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

import os
import sys
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
ROWS = ("deepseek2", "deepseek2-ocr", "glm4", "glm4moe", "command-r", "cohere2", "cohere2moe", "deepseek32", "glm-dsa",
        "dots3note", "dots1")


class MoeRows(unittest.TestCase):
    def start(self, model):
        return kit.start(self, CORROW, model, env={"CORROW_TEST_COMMANDS": "1"})

    def run_tokens(self, w, ids, **extra):
        return fc.floats(kit.tokens(self, w, ids, **extra)[1])

    def test_logits_then_a_rewind(self):
        prompt, steps = [1, 5, 9, 13, 17, 21, 25], [3, 7, 11]
        for arch in ROWS:
            with self.subTest(arch=arch):
                model = kit.write_row(WRITER, os.path.join(TMP, arch + ".gguf"), arch)
                w, ready = self.start(model)
                vocab = ready["vocabSize"]
                self.assertEqual(w.request({"type": "begin"})[0]["type"], "began")
                got = self.run_tokens(w, prompt)
                for i, t in enumerate(steps):
                    got += self.run_tokens(w, [t], positions=[len(prompt) + i])

                ref = kit.reference(TMP, {"model": model, "calls": [prompt] + [[t] for t in steps], "kv_f16": True},
                                    name=arch)
                self.assertEqual(len(got), len(ref))
                kit.expect_rows_near(self, got, ref, vocab, 5e-4, arch + " ")

                # back to 5 kept cells, the prompt's last two tokens again
                reply, _ = w.request({"type": "rewind", "nKeep": 5})
                self.assertEqual(reply["type"], "rewound", reply)
                again = self.run_tokens(w, prompt[5:], positions=[5, 6])
                first = got[5 * vocab:7 * vocab]
                self.assertEqual(len(again), len(first))
                self.assertTrue(kit.close_all(again, first, 1e-5), arch)


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
