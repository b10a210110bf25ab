"""The perplexity corrow gives a fixed English text (the Declaration of
Independence and the Gettysburg Address, public domain, 2,049 tokens:
tests/support/text/) on SmolLM2-135M-Instruct, each file against the numpy
reference (tests/reference/lm_score.py) over the same file: f16, the
converter's own q8_0, and q4_0 made by the tensor library's quantiser from
the converted f16 file (the gguf_quantize tool), served on the plain road
(extraBufts false) and on the repacked one.

Real weights carry outliers that tiny random ones do not: a quantised
product or accumulation fault shows here as a perplexity away from the
reference's. What the formats themselves cost this small model is large,
and the reference pays it too: q8_0 +1.5% over f16, q4_0 about twice f16's
perplexity (every matrix, the tied head among them, in q4_0 blocks); the
bounds against f16 below only catch a gross loss. The reference's scores of
a file are computed once per content of the file, the tokens and the
reference's sources, and kept in the model cache (hub_models.reference_pass).

usage: corrow_hub_perplexity.py CORROW GGUF_QUANTIZE TMPDIR
"""

import math
import os
import sys
import time
import unittest

import numpy as np

import corrow_kit as kit  # beside this file
import hub_models

CORROW = QUANTIZE = TMP = None
REPO = "HuggingFaceTB/SmolLM2-135M-Instruct"
TEXT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "tests", "support",
                    "text", "declaration_gettysburg.txt")
CHUNK = 512  # tokens per run


def perplexity(logprobs):
    return math.exp(-float(np.mean(logprobs)))


class Perplexity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.f16 = hub_models.converted(REPO, "f16")
        with open(TEXT, encoding="utf-8") as f:
            cls.text = f.read()
        cls.ppl = {}

    def corrow_logprobs(self, path, **init):
        w, ready = kit.start(self, CORROW, path, nCtx=2304, **init)
        ids = kit.ok(self, w, {"type": "tokenize", "text": self.text})[0]["ids"]
        type(self).ids = ids
        vocab = ready["vocabSize"]
        kit.ok(self, w, {"type": "begin"})
        # a chunk's exponentials in an array kept for every run, and its
        # reply read into a buffer kept alike: a fresh array of 200 MB per
        # chunk costs more in page faults than the arithmetic does. The
        # logits are read where the reply holds them: the float32 values
        # widen exactly inside the subtraction, so the float64 sums are those
        # of a widened copy, without writing one.
        if getattr(type(self), "exps", np.empty((0, 0))).shape != (CHUNK, vocab):
            type(self).exps = np.empty((CHUNK, vocab))
            type(self).replies = bytearray(CHUNK * vocab * 4)
        out = []
        for p0 in range(0, len(ids) - 1, CHUNK):
            run = ids[p0:min(len(ids) - 1, p0 + CHUNK)]
            _, data = kit.tokens(self, w, run, self.replies, positions=list(range(p0, p0 + len(run))))
            logits, exps = np.frombuffer(data, dtype="<f4").reshape(len(run), vocab), self.exps[:len(run)]
            top = logits.max(axis=1, keepdims=True).astype(np.float64)
            np.subtract(logits, top, out=exps)
            lse = top[:, 0] + np.log(np.exp(exps, out=exps).sum(axis=1))
            nxt = np.asarray(ids[p0 + 1:p0 + 1 + len(run)])
            out.append(logits[np.arange(len(run)), nxt].astype(np.float64) - lse)
            del logits, data
        return np.concatenate(out)

    def path(self, what):
        if what == "f16":
            return self.f16
        if what == "q8_0":
            return hub_models.converted(REPO, "q8_0")
        return hub_models.requantized(self.f16, "q4_0", QUANTIZE)

    def of(self, what):
        if what not in self.ppl:
            init = {"extraBufts": what == "q4_0 repacked"} if what.startswith("q4_0") else {}
            path = self.path(what)
            t0 = time.perf_counter()
            self.ppl[what] = perplexity(self.corrow_logprobs(path, **init))
            print("perplexity %s: %.4f (%+.2f%% over f16), %.1f s" % (
                what, self.ppl[what], 100 * (self.ppl[what] / self.of("f16") - 1), time.perf_counter() - t0))
        return self.ppl[what]

    def numpy_ppl(self, what):
        key = "numpy " + what
        if key not in self.ppl:
            # The reference's scores of a file are kept beside the converted
            # models (hub_models.reference_pass): a later run on the machine
            # compares corrow with the numbers numpy gave for exactly these
            # bytes and tokens without computing them again.
            model = self.path(what)
            t0 = time.perf_counter()
            out = hub_models.reference_pass("lm-score", "lm_score.py", {"model": model, "tokens": self.ids}, [model],
                                            TMP, ("lm_score",))
            self.ppl[key] = perplexity(np.fromfile(out, dtype="<f4").astype(np.float64))
            self.assertEqual(np.fromfile(out, dtype="<f4").size, len(self.ids) - 1)
            print("perplexity numpy %s: %.4f, %.1f s" % (what, self.ppl[key], time.perf_counter() - t0))
        return self.ppl[key]

    def test_a_f16_equals_the_numpy_reference(self):
        got = self.of("f16")
        self.assertGreater(len(self.ids), 1900)
        self.assertLess(abs(got / self.numpy_ppl("f16") - 1), 0.002)

    def test_b_q8_0_equals_the_numpy_reference(self):
        # the reference's q8_0 rounds the rows entering a product half away
        # from zero, the runtime's vector form ties to even; and a row's
        # single-precision sums in another order (the reference's BLAS on
        # another thread count) put a few codes on the other side of a
        # rounding step: together they move the perplexity by up to 0.15%
        got = self.of("q8_0")
        self.assertLess(abs(got / self.numpy_ppl("q8_0") - 1), 0.005)
        self.assertLess(got / self.of("f16") - 1, 0.02)

    def test_c_q4_0_equals_the_numpy_reference_plain_and_repacked(self):
        # one activation code a tie apart moves a q4_0 product more than a
        # q8_0 one: the roads agree with the reference within 1%
        want = self.numpy_ppl("q4_0")
        for road in ("q4_0 plain", "q4_0 repacked"):
            self.assertLess(abs(self.of(road) / want - 1), 0.01, road)
            self.assertLess(self.of(road) / self.of("f16"), 2.5, road)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    CORROW, QUANTIZE, TMP = sys.argv[1:4]
    os.makedirs(TMP, exist_ok=True)
    hub_models.fetch(REPO, hub_models.CHECKPOINT_FILES)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
