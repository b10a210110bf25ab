"""corrow over frames on a published sentence encoder,
sentence-transformers/all-MiniLM-L6-v2, converted by
tests/reference/checkpoint_convert.py ("bert"), and its WordPiece
vocabulary against google-bert/bert-base-uncased's tokenizer files.

Embeddings: eight sentences (accents, CJK, punctuation among them), each
tokenized by the worker with its [CLS] and [SEP], run as one batch on a
stage without head, the hidden rows mean-pooled over the attention mask
(every row of a lone sentence) and normalised, as the model's pooling and
normalisation modules say; the reference is tests/reference/
checkpoint_forward.py over the checkpoint's own safetensors in float64
(the error-function GELU, exact attention), reading ids from the standard-
library WordPiece of tests/reference/hf_tokenizer.py. The worker runs the
f32 conversion with f32 keys and values and no flash attention, so what is
left is single-precision arithmetic; a wrong norm, position row or GELU
moves the embeddings by far more than the 1e-4 allowed.

Tokenizer: 3,000 generated lines (cased and upper-case text, accents and
combining marks, CJK and other scripts, punctuation runs, long words cut
into pieces, words up to the 100-character limit, characters the
vocabulary lacks, control and zero-width characters, odd white space, the
special tokens inside text) give the ids of bert-base-uncased's
tokenizer.json as the standard-library reading computes them. The rules
part on a few characters (DIFFERENT), which the corpus leaves out and the
last test shows. MiniLM's
vocabulary and normalizer are bert-base-uncased's; the test checks that
first.

usage: corrow_hub_bert.py CORROW TMPDIR
Skips (code 77) when the hub does not serve the models.
"""

import json
import os
import random
import sys
import unittest

import numpy as np

import checkpoint_forward
import corrow_kit as kit  # beside this file
import hf_tokenizer
import hub_models

CORROW = TMP = None
REPO = "sentence-transformers/all-MiniLM-L6-v2"
VOCAB_REPO = "google-bert/bert-base-uncased"
SENTENCE_FILES = hub_models.CHECKPOINT_FILES + ["modules.json", "1_Pooling/config.json"]
TOKENIZER_FILES = ["tokenizer.json", "tokenizer_config.json"]
LINES = 3000

SENTENCES = [
    "A man is playing a guitar.",
    "Someone plays an instrument.",
    "The stock market fell today.",
    "A woman is slicing an onion in the kitchen.",
    "Das Wetter ist heute schön, aber der Café-Besuch war günstig!",
    "THE QUICK BROWN FOX jumps over the lazy dog... (twice?)",
    "Transformers encode sentences into vectors; cosine similarity compares them.",
    "東京は日本の首都です。",
]

WORDS = ["the", "The", "THE", "playing", "PLAYING", "unbelievable", "Unaffable", "tokenization",
         "antidisestablishmentarianism", "pneumonoultramicroscopicsilicovolcanoconiosis",
         "café", "CAFÉ", "naïve", "résumé", "Ångström", "e\u0301te\u0301", "straße", "Œuvre", "İstanbul",
         "привет", "Мир", "中文字", "東京", "こんにちは", "カタカナ", "مرحبا", "שלום", "γειά", "ไทย", "𠀀𪚲", "한국어", "서울",
         "12345", "3.14", "1,000,000", "٠١٢٣", "½", "²", "$100", "€5", "(x)", "a+b=c", "--", "...", "!!!",
         "?!", "#tag", "@user", "http://example.org/a?b=c", "C++", "snake_case", "«guillemets»", "—", "…",
         "😀", "👍🏽", "🇫🇷", "⟨angle⟩", "\u00ad", "\u200b", "\u2063", "x\u0007y", "\ufffd", "a\u0000b", "ﬁne",
         "☃", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "\ue000", "ǅ", "[CLS]", "[SEP]", "[MASK]", "[UNK]", "[unused7]"]
GAPS = [" ", " ", " ", " ", "  ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2009", "\u2028", ", ", ". ", " - "]
# Where the worker's WordPiece rules and the tokenizer library's part: the
# line tabulation, form feed and next-line controls (white space to the
# worker, removed as controls by the library, which joins the words around
# them), spacing and enclosing marks
# (the worker drops every mark under accent stripping, the library the
# nonspacing ones), ideographs from U+2B820 to U+2B91F (not Chinese to the
# worker) and words over 100 characters (one unknown token to the library).
# The main corpus leaves them out; the last test shows them.
DIFFERENT = ["a\u000bb", "a\u000cb", "a\u0085b", "हिन्दी", "ः", "a\u20ddb", "x\u0488y", "\U0002B825",
             "a" * 101]


def corpus(rng):
    # the same 3,000 lines on every run
    letters = "abcdefghijklmnopqrstuvwxyz"
    out = []
    for n in range(LINES):
        parts = []
        for _ in range(rng.randint(1, 12)):
            kind = rng.randrange(10)
            if kind == 0:
                # a long made-up word, up to the 100-character limit
                word = "".join(rng.choice(letters) for _ in range(rng.choice([12, 30, 60, 99, 100])))
                parts.append(word.upper() if rng.random() < 0.3 else word)
            else:
                parts.append(rng.choice(WORDS))
            parts.append(rng.choice(GAPS))
        line = "".join(parts)
        if n % 3 == 0:
            line = line.capitalize()
        out.append(line)
    return out


class SentenceEncoder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = hub_models.fetch(REPO, SENTENCE_FILES)
        cls.tok = hf_tokenizer.WordPiece(os.path.join(cls.folder, "tokenizer.json"))

    def start(self):
        return kit.start(self, CORROW, hub_models.converted(REPO, "f32"), isLastStage=False, nCtx=512,
                         nThreads=4, flashAttnType=0, typeK=0, typeV=0)

    def test_pooled_embeddings_equal_numpy_over_the_checkpoint(self):
        with open(os.path.join(self.folder, "1_Pooling", "config.json")) as f:
            self.assertTrue(json.load(f)["pooling_mode_mean_tokens"])
        w, ready = self.start()
        width = ready["hiddenSize"]
        ref_model = checkpoint_forward.Bert(self.folder)
        got, ref, ref_tanh = [], [], []
        for s in SENTENCES:
            ids = kit.ok(self, w, {"type": "tokenize", "text": s, "addSpecial": True})[0]["ids"]
            self.assertEqual(ids, self.tok.encode(s), s)
            kit.ok(self, w, {"type": "begin"})
            reply, data = kit.tokens(self, w, ids)
            self.assertEqual((reply["width"], reply["rows"]), (width, len(ids)))
            rows = np.frombuffer(data, dtype="<f4").astype(np.float64).reshape(len(ids), width)
            got.append(checkpoint_forward.sentence_embedding(rows))
            ref.append(checkpoint_forward.sentence_embedding(ref_model.rows(ids)))
            ref_tanh.append(checkpoint_forward.sentence_embedding(ref_model.rows(ids, checkpoint_forward.gelu_tanh)))
        got, ref, ref_tanh = np.array(got), np.array(ref), np.array(ref_tanh)
        # The encoder's feed-forward GELU is the tanh form, the checkpoint's
        # the error-function form: that alone leaves some 2.4e-4 (a wrong
        # norm, position row or head layout leaves tenths). With the tanh
        # form in the reference as well, what is left is the worker's single
        # precision.
        worst, worst_tanh = np.abs(got - ref).max(), np.abs(got - ref_tanh).max()
        print("8 sentences: largest difference of a normalised embedding's value %.2e (%.2e against the tanh "
              "form of GELU)" % (worst, worst_tanh))
        self.assertLess(worst, 5e-4)
        self.assertLess(worst_tanh, 1e-4)
        sim = got @ got.T
        print("cosine: guitar ~ instrument %.4f, guitar ~ stock market %.4f" % (sim[0, 1], sim[0, 2]))
        self.assertGreater(sim[0, 1], sim[0, 2])
        self.assertGreater(sim[0, 1] - sim[0, 2], 0.2)

    def test_wordpiece_ids_of_3000_lines_equal_the_tokenizer_files(self):
        vocab_folder = hub_models.fetch(VOCAB_REPO, TOKENIZER_FILES)
        with open(os.path.join(vocab_folder, "tokenizer.json"), encoding="utf-8") as f:
            theirs = json.load(f)
        with open(os.path.join(self.folder, "tokenizer.json"), encoding="utf-8") as f:
            ours = json.load(f)
        # the vocabulary the worker serves is bert-base-uncased's
        self.assertEqual(ours["model"]["vocab"], theirs["model"]["vocab"])
        self.assertEqual(ours["normalizer"], theirs["normalizer"])
        self.assertNotIn("type", theirs["model"])  # read as WordPiece all the same
        ref = hf_tokenizer.WordPiece(os.path.join(vocab_folder, "tokenizer.json"))
        lines = corpus(random.Random(235))
        pieces = {i for t, i in ref.vocab.items() if t.startswith(ref.prefix)}  # the continuing pieces
        w, _ = self.start()
        wrong, n_ids, n_unk, n_pieces = [], 0, 0, 0
        for line in lines:
            want = ref.encode(line)
            got = kit.ok(self, w, {"type": "tokenize", "text": line, "addSpecial": True})[0]["ids"]
            n_ids += len(got)
            n_unk += want.count(ref.unk)
            n_pieces += sum(1 for i in want if i in pieces)
            if got != want:
                wrong.append((line, got, want))
        print("%d lines, %d ids (%d unknown, %d continuing pieces); %d lines differ"
              % (len(lines), n_ids, n_unk, n_pieces, len(wrong)))
        for line, got, want in wrong[:5]:
            print("  %r\n    corrow    %s\n    reference %s" % (line, got, want))
        self.assertGreater(n_unk, 100)
        self.assertGreater(n_pieces, 1000)
        self.assertEqual(wrong, [])

    @unittest.expectedFailure
    def test_where_the_rules_part(self):
        # each of these lines differs today (an unexpected success, once the
        # rules agree, fails the suite so that the corpus takes them in)
        ref = hf_tokenizer.WordPiece(os.path.join(hub_models.fetch(VOCAB_REPO, TOKENIZER_FILES), "tokenizer.json"))
        w, _ = self.start()
        differ = []
        for x in DIFFERENT:
            line = "one " + x + "two three"
            got = kit.ok(self, w, {"type": "tokenize", "text": line, "addSpecial": True})[0]["ids"]
            if got != ref.encode(line):
                differ.append(x)
        print("the rules part on %d of %d lines" % (len(differ), len(DIFFERENT)))
        self.assertEqual(differ, [])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    CORROW, TMP = sys.argv[1:3]
    os.makedirs(TMP, exist_ok=True)
    hub_models.fetch(REPO, SENTENCE_FILES)  # skips the whole file when refused
    unittest.main(argv=[sys.argv[0]], verbosity=2)
