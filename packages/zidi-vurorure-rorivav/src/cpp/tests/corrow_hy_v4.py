"""corrow serving the kit's hy_v4 row (indexer owners at layers 0 and 2,
top-k 4, two residual streams) over frames, driven by the shared
standard-library frame client: split at every boundary of its 4 layers over
two chained workers, the first handing its hop rows (the streams, then the
encoded selection: hc x n_embd + 2 x top_k floats) to the second, the
logits equal the whole model's in the same worker.

usage: corrow_hy_v4.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import os
import subprocess
import sys
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
N_LAYER, HC, N_EMBD, TOP_K = 4, 2, 64, 4
PROMPT, STEPS = [1, 5, 9, 13, 17, 21, 25], [3, 7, 11]


def model():
    path = os.path.join(TMP, "hy_v4.gguf")
    if not os.path.exists(path):
        subprocess.run([WRITER, path, "--arch", "hy_v4", "--weight-scale", "0.3"], check=True,
                       stdout=subprocess.DEVNULL)
    return path


def worst_by_row(got, want, width):
    out = []
    for r in range(len(want) // width):
        a, b = got[r * width:(r + 1) * width], want[r * width:(r + 1) * width]
        scale = max(max(abs(v) for v in b), 1e-6)
        out.append(max(abs(x - y) for x, y in zip(a, b)) / scale)
    return out


class HyV4(unittest.TestCase):
    def start(self, **init):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        req = {"type": "init", "modelPath": model(), "isFirstStage": True, "isLastStage": True, "nCtx": 256}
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

    def test_chained_workers_equal_the_whole_model(self):
        whole, ready = self.start()
        self.ok(whole, {"type": "begin"})
        want, pos = [], 0
        for call in [PROMPT] + [[t] for t in STEPS]:
            want += fc.floats(self.tokens(whole, call, pos)[1])
            pos += len(call)
        v = ready["vocabSize"]
        for k in range(1, N_LAYER):
            first, ready_a = self.start(layerStart=0, layerEnd=k, isLastStage=False)
            second, _ = self.start(layerStart=k, layerEnd=0, isFirstStage=False)
            self.assertEqual(ready_a["hiddenSize"], HC * N_EMBD + 2 * TOP_K, k)
            self.ok(first, {"type": "begin"})
            self.ok(second, {"type": "begin"})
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
                out, logits = self.ok(second, {"type": "run", "kind": "hidden", "nTokens": len(call),
                                               "positions": list(range(pos, pos + len(call)))}, data)
                self.assertEqual(out["rows"], len(call))
                got += fc.floats(logits)
                pos += len(call)
            self.assertEqual(len(got), len(want))
            for r, worst in enumerate(worst_by_row(got, want, v)):
                self.assertLess(worst, 1e-4, "split at %d, row %d" % (k, r))


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
