"""corrow over frames on a published language model (SmolLM2-135M-Instruct
by default; Qwen3-0.6B when the hub serves it), converted by
tests/reference/checkpoint_convert.py.

The reference of the logits is the independent numpy pass
(tests/reference/lm_forward.py) reading the same converted f16 file, with
its cached keys and values rounded to f16 as the worker's cache rounds
them; a wrong rotation order, head layout, norm or vocabulary entry moves
the rows by far more than the tolerance. The greedy chat answer shows the
whole road a user takes: the file's chat template, tokenizing with special
tokens, decoding and detokenizing. The converter's q8_0 bytes are compared
with the tensor library's quantiser's on the same weights.

usage: corrow_hub_lm.py CORROW GGUF_QUANTIZE TMPDIR [REPO ARCH]
Skips (code 77) when the hub does not serve the model.
"""

import os
import sys
import unittest

import numpy as np

import corrow_kit as kit  # beside this file
import gguf_reader
import hub_models
import lm_chat

CORROW = QUANTIZE = TMP = None
REPO, ARCH = "HuggingFaceTB/SmolLM2-135M-Instruct", "rodiv"
PROMPT = ("The old lighthouse keeper climbed the spiral stairs every evening at dusk, carrying a lamp, "
          "a notebook and a small flask of tea, and he wrote down the colour of the sea.")


def tensor_bytes(path):
    pairs, tensors, data_offset, _ = gguf_reader.read_file(path)
    with open(path, "rb") as f:
        raw = f.read()
    out = {}
    for name, ttype, shape, offset in tensors:
        start = data_offset + offset
        out[name] = (ttype, shape, raw[start:start + gguf_reader.tensor_nbytes(ttype, shape)])
    return {k: v for k, _, v in pairs}, out


class PublishedModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.f16 = hub_models.converted(REPO, "f16")

    def start(self, path=None, n_ctx=512):
        w, ready = kit.start(self, CORROW, path or self.f16, nCtx=n_ctx)
        return w, ready

    def test_logits_of_a_32_token_prompt_equal_the_numpy_pass(self):
        # The worker computes in f32 with f16 weights and an f16 cache; the
        # reference in f64 over the same f16 weights with the same f16
        # rounding of keys and values. Over SmolLM2's 30 layers the f32 sums
        # and the keys that straddle an f16 rounding boundary leave about
        # 3e-4 of a row's largest logit; rows rotated in the checkpoint's
        # own order leave tens of percent.
        w, ready = self.start()
        ids = kit.ok(self, w, {"type": "tokenize", "text": PROMPT})[0]["ids"]
        self.assertGreaterEqual(len(ids), 32)
        ids = ids[:32]
        kit.ok(self, w, {"type": "begin"})
        got = np.frombuffer(kit.tokens(self, w, ids)[1], dtype="<f4").astype(np.float64)
        # (kept in the model cache by the file's bytes and the reference's
        # sources: hub_models.reference_pass)
        out = hub_models.reference_pass("lm-forward", "lm_forward.py",
                                        {"model": self.f16, "calls": [ids], "kv_f16": True}, [self.f16], TMP,
                                        ("lm_forward_families",))
        ref = np.fromfile(out, dtype="<f4").astype(np.float64)
        vocab = ready["vocabSize"]
        got, ref = got.reshape(-1, vocab), ref.reshape(-1, vocab)
        self.assertEqual(got.shape, (32, vocab))
        worst = np.max(np.abs(got - ref), axis=1) / np.max(np.abs(ref), axis=1)
        print("logits: largest difference over a row's largest logit %.2e (row %d), mean %.2e; argmax agree %d/32"
              % (worst.max(), worst.argmax(), worst.mean(), int((got.argmax(1) == ref.argmax(1)).sum())))
        self.assertLess(worst.max(), 1e-3)
        self.assertTrue((got.argmax(1) == ref.argmax(1)).all())

    def test_logits_equal_a_numpy_pass_over_the_checkpoint_itself(self):
        # The pass above reads the converted file, so a conversion fault
        # (rows in the wrong rotation order, a weight under another name)
        # would pass it. This reference reads the checkpoint's own
        # safetensors in its own row order, each head rotating its halves
        # (tests/reference/lm_score.py, in single precision): corrow on the
        # f32 conversion must agree with it, through the reordered query and
        # key rows of "rodiv".
        path = hub_models.converted(REPO, "f32")
        w, ready = self.start(path)
        ids = kit.ok(self, w, {"type": "tokenize", "text": PROMPT})[0]["ids"][:32]
        kit.ok(self, w, {"type": "begin"})
        vocab = ready["vocabSize"]
        got = np.frombuffer(kit.tokens(self, w, ids)[1], dtype="<f4").astype(np.float64).reshape(-1, vocab)
        folder = hub_models.fetch(REPO, hub_models.CHECKPOINT_FILES)
        out = hub_models.reference_pass("lm-score-checkpoint", "lm_score.py",
                                        {"checkpoint": folder, "tokens": ids, "logits": True},
                                        [os.path.join(folder, n) for n in ("config.json", "model.safetensors")], TMP,
                                        ("lm_score",))
        ref = np.fromfile(out, dtype="<f4").astype(np.float64).reshape(-1, vocab)
        worst = np.max(np.abs(got - ref), axis=1) / np.max(np.abs(ref), axis=1)
        print("checkpoint logits: largest difference over a row's largest logit %.2e" % worst.max())
        self.assertLess(worst.max(), 1e-3)

    def test_greedy_chat_answer_names_paris(self):
        kv = gguf_reader_kv(self.f16)
        prompt = lm_chat.chat_prompt(kv.get("tokenizer.chat_template"), "What is the capital of France?")
        w, _ = self.start()
        ids = kit.ok(self, w, {"type": "tokenize", "text": prompt})[0]["ids"]
        # the turn markers are the vocabulary's special tokens, not text
        self.assertEqual(ids.count(kv["tokenizer.dade.bos_token_id"]), prompt.count(lm_chat.TURN_OPEN))
        out = lm_chat.greedy(w, ids, 24, {kv["tokenizer.dade.eos_token_id"]})
        text = kit.ok(self, w, {"type": "detokenize", "ids": out})[0]["text"]
        print("answer: %r" % text)
        self.assertIn("Paris", text)

    def test_q8_0_bytes_equal_the_library_quantiser(self):
        # the converter's own q8_0 blocks against the library's quantiser on
        # the f32 conversion of the same checkpoint
        if ARCH != "rodiv":
            self.skipTest("one checkpoint shows it")
        mine = hub_models.converted(REPO, "q8_0")
        lib = hub_models.requantized(hub_models.converted(REPO, "f32"), "q8_0", QUANTIZE)
        kv_a, a = tensor_bytes(mine)
        kv_b, b = tensor_bytes(lib)
        self.assertEqual(sorted(a), sorted(b))
        q8 = [n for n in a if a[n][0] == 8]
        self.assertGreater(len(q8), 200)
        for name in a:
            self.assertEqual(a[name][:2], b[name][:2], name)
            self.assertTrue(a[name][2] == b[name][2], "%s: the converter's bytes differ from the library's" % name)
        self.assertEqual(kv_a, kv_b)


def gguf_reader_kv(path):
    pairs, _, _, _ = gguf_reader.read_file(path)
    return {k: (v[1] if isinstance(v, tuple) else v) for k, _, v in pairs}


if __name__ == "__main__":
    if len(sys.argv) not in (4, 6):
        sys.stderr.write(__doc__)
        sys.exit(2)
    CORROW, QUANTIZE, TMP = sys.argv[1:4]
    if len(sys.argv) == 6:
        REPO, ARCH = sys.argv[4:6]
    os.makedirs(TMP, exist_ok=True)
    hub_models.fetch(REPO, hub_models.CHECKPOINT_FILES)  # skips the whole file when refused
    unittest.main(argv=[sys.argv[0]], verbosity=2)
