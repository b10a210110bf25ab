"""corrow over frames on a published GPT-2 (distilbert/distilgpt2 by
default; openai-community/gpt2 beside it), converted by
tests/reference/checkpoint_convert.py ("gpt2": the fused query/key/value
and the other Conv1D weights transposed, learned positions, the head tied
to the token rows; the tokenizer.json without "type" read as byte-level
BPE).

Logits: every row of a 32-token prompt on the f32 conversion, with f32
keys and values, against tests/reference/checkpoint_forward.py's numpy
pass over the checkpoint's own safetensors in float64, within 1e-3 of the
row's largest logit, the top token equal on every row (an untransposed
Conv1D weight, a lost position row or bias moves whole rows). A 24-token
greedy continuation equals numpy's. Tokenizer: the byte-level BPE ids of
3,000 lines (corrow_hub_tokenizer's corpus: white space runs, digits,
other scripts, emoji, with GPT-2's special text inside some lines) equal
tests/reference/hf_tokenizer.py's standard-library reading of the
checkpoint's tokenizer.json, whose byte-level decoding gives each line
back. (The worker's "detokenize" tidies the spaces before punctuation, as
GPT-2's tokenizer decodes by default, so it is no round trip here.)

The other weight types: the f16 conversion's logits within the same bound
and top tokens; the converter's q8_0 blocks equal, byte for byte, the
tensor library's quantiser's over the f32 conversion, and its logits stay
within 5e-2 of a row's largest logit (what q8_0 costs this model).

usage: corrow_hub_gpt2.py CORROW GGUF_QUANTIZE TMPDIR [REPO]
Skips (code 77) when the hub does not serve the model.
"""

import os
import random
import sys
import unittest

import numpy as np

import checkpoint_forward
import corrow_hub_lm  # beside this file: a file's tensors as bytes
import corrow_hub_tokenizer  # beside this file: the corpus of lines
import corrow_kit as kit  # beside this file
import hf_tokenizer
import hub_models
import lm_chat

CORROW = QUANTIZE = TMP = None
REPO = "distilbert/distilgpt2"
PROMPT = ("The old lighthouse keeper climbed the spiral stairs every evening at dusk, carrying a lamp, "
          "a notebook and a small flask of tea, and he wrote down the colour of the sea.")
SPECIAL = "<|endoftext|>"


class Gpt2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = hub_models.fetch(REPO, hub_models.CHECKPOINT_FILES)
        cls.path = hub_models.converted(REPO, "f32")
        cls.ref = checkpoint_forward.Gpt2(cls.folder)

    def start(self, path=None):
        return kit.start(self, CORROW, path or self.path, nCtx=512, nThreads=4, typeK=0, typeV=0)

    def prompt_logits(self, path=None, what="f32"):
        # the worker's and numpy's logits of the prompt's first 32 tokens,
        # and each row's difference over its largest logit
        w, ready = self.start(path)
        ids = kit.ok(self, w, {"type": "tokenize", "text": PROMPT})[0]["ids"][:32]
        self.assertEqual(len(ids), 32)
        kit.ok(self, w, {"type": "begin"})
        vocab = ready["vocabSize"]
        got = np.frombuffer(kit.tokens(self, w, ids)[1], dtype="<f4").astype(np.float64).reshape(-1, vocab)
        ref = self.ref.logits(ids)
        self.assertEqual(got.shape, ref.shape)
        worst = np.max(np.abs(got - ref), axis=1) / np.max(np.abs(ref), axis=1)
        print("%s logits: largest difference over a row's largest logit %.2e (row %d); argmax agree %d/32"
              % (what, worst.max(), worst.argmax(), int((got.argmax(1) == ref.argmax(1)).sum())))
        return got, ref, worst

    def test_logits_of_a_32_token_prompt_equal_numpy_over_the_checkpoint(self):
        for ttype in ("f32", "f16"):
            path = self.path if ttype == "f32" else hub_models.converted(REPO, ttype)
            got, ref, worst = self.prompt_logits(path, ttype)
            self.assertLess(worst.max(), 1e-3, ttype)
            self.assertTrue((got.argmax(1) == ref.argmax(1)).all(), ttype)

    def test_q8_0_blocks_equal_the_library_quantiser(self):
        mine = hub_models.converted(REPO, "q8_0")
        lib = hub_models.requantized(self.path, "q8_0", QUANTIZE)
        _, a = corrow_hub_lm.tensor_bytes(mine)
        _, b = corrow_hub_lm.tensor_bytes(lib)
        self.assertEqual(sorted(a), sorted(b))
        self.assertGreater(sum(1 for n in a if a[n][0] == 8), 4 * self.ref.cfg["n_layer"])
        for name in a:
            self.assertEqual(a[name][:2], b[name][:2], name)
            self.assertTrue(a[name][2] == b[name][2], "%s: the converter's bytes differ from the library's" % name)
        _, _, worst = self.prompt_logits(mine, "q8_0")
        self.assertLess(worst.max(), 5e-2)

    def test_greedy_continuation_of_24_tokens_equals_numpy(self):
        w, _ = self.start()
        ids = kit.ok(self, w, {"type": "tokenize", "text": PROMPT})[0]["ids"][:32]
        got = lm_chat.greedy(w, ids, 24, set())
        want = self.ref.greedy(ids, 24)
        text = kit.ok(self, w, {"type": "detokenize", "ids": got})[0]["text"]
        print("continuation: %r" % text)
        self.assertEqual(got, want)

    def test_byte_level_bpe_ids_of_3000_lines_equal_the_tokenizer_file(self):
        ref = hf_tokenizer.Tokenizer(os.path.join(self.folder, "tokenizer.json"))
        with open(corrow_hub_tokenizer.TEXT, encoding="utf-8") as f:
            lines = corrow_hub_tokenizer.corpus(f.read())
        rng = random.Random(235)
        for n in range(0, len(lines), 7):
            at = rng.randrange(len(lines[n]) + 1)
            lines[n] = lines[n][:at] + SPECIAL + lines[n][at:]
        self.assertEqual(len(lines), 3000)
        w, _ = self.start()
        wrong, n_ids = [], 0
        for line in lines:
            want = ref.encode(line)
            self.assertEqual(ref.decode(want), line)
            got = kit.ok(self, w, {"type": "tokenize", "text": line})[0]["ids"]
            n_ids += len(got)
            if got != want:
                wrong.append((line, got, want))
        print("%d lines, %d ids; %d lines differ" % (len(lines), n_ids, len(wrong)))
        for line, got, want in wrong[:5]:
            print("  %r\n    corrow    %s\n    reference %s" % (line, got, want))
        self.assertEqual(wrong, [])

if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        sys.stderr.write(__doc__)
        sys.exit(2)
    CORROW, QUANTIZE, TMP = sys.argv[1:4]
    if len(sys.argv) == 5:
        REPO = sys.argv[4]
    os.makedirs(TMP, exist_ok=True)
    hub_models.fetch(REPO, hub_models.CHECKPOINT_FILES)  # skips the whole file when refused
    unittest.main(argv=[sys.argv[0]], verbosity=2)
