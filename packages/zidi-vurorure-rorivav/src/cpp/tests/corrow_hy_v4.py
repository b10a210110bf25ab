"""corrow serving the kit's hy_v4 row (indexer owners at layers 0 and 2,
top-k 4, two residual streams) over frames, driven by the shared
standard-library frame client: split at every boundary of its 4 layers over
two chained workers, the first handing its hop rows (the streams, then the
encoded selection: hc x n_embd + 2 x top_k floats) to the second, the
logits equal the whole model's in the same worker.

usage: corrow_hy_v4.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import os
import sys
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
N_LAYER, HC, N_EMBD, TOP_K = 4, 2, 64, 4
PROMPT, STEPS = [1, 5, 9, 13, 17, 21, 25], [3, 7, 11]


def model():
    path = os.path.join(TMP, "hy_v4.gguf")
    if not os.path.exists(path):
        kit.write_row(WRITER, path, "hy_v4")
    return path


class HyV4(unittest.TestCase):
    def start(self, **init):
        return kit.start(self, CORROW, model(), **init)

    def tokens(self, w, ids, pos):
        return kit.tokens(self, w, ids, positions=list(range(pos, pos + len(ids))))

    def test_chained_workers_equal_the_whole_model(self):
        whole, ready = self.start()
        kit.ok(self, whole, {"type": "begin"})
        want, pos = [], 0
        for call in [PROMPT] + [[t] for t in STEPS]:
            want += fc.floats(self.tokens(whole, call, pos)[1])
            pos += len(call)
        v = ready["vocabSize"]
        for k in range(1, N_LAYER):
            first, ready_a = self.start(layerStart=0, layerEnd=k, isLastStage=False)
            second, _ = self.start(layerStart=k, layerEnd=0, isFirstStage=False)
            self.assertEqual(ready_a["hiddenSize"], HC * N_EMBD + 2 * TOP_K, k)
            kit.ok(self, first, {"type": "begin"})
            kit.ok(self, second, {"type": "begin"})
            got, pos = [], 0
            for call in [PROMPT] + [[t] for t in STEPS]:
                hidden, data = self.tokens(first, call, pos)
                self.assertEqual((hidden["width"], hidden["rows"]), (HC * N_EMBD + 2 * TOP_K, len(call)), k)
                rows = fc.floats(data)
                # the tail: zeros before the owning layer 2, a selection else
                w = HC * N_EMBD + 2 * TOP_K
                tails = [rows[r * w + HC * N_EMBD:(r + 1) * w] for r in range(len(call))]
                if k == 2:
                    self.assertTrue(all(x == 0.0 for t in tails for x in t), k)
                out, logits = kit.ok(self, second, {"type": "run", "kind": "hidden", "nTokens": len(call),
                                                     "positions": list(range(pos, pos + len(call)))}, data)
                self.assertEqual(out["rows"], len(call))
                got += fc.floats(logits)
                pos += len(call)
            self.assertEqual(len(got), len(want))
            kit.expect_rows_near(self, got, want, v, 1e-4, "split at %d, " % k)


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
