"""corrow's "tokenize" and "detokenize" with SmolLM2-135M-Instruct's
vocabulary (49,152 entries, 48,900 merges, special tokens) as the converter
writes it, against tests/reference/hf_tokenizer.py reading the checkpoint's
own tokenizer.json, over a corpus of 3,000 lines: the perplexity text's
sentences, prose with contractions in both cases, numbers of every length
and script, other scripts and combining marks, emoji, runs of spaces, tabs,
line breaks and other white space, punctuation clusters and the special
tokens inside words. Each line is its own request; "detokenize" of the ids
gives the line back.

usage: corrow_hub_tokenizer.py CORROW TMPDIR
"""

import json
import os
import random
import sys
import unittest

import corrow_kit as kit  # beside this file
import hf_tokenizer
import hub_models

CORROW = TMP = None
REPO = "HuggingFaceTB/SmolLM2-135M-Instruct"
TEXT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "tests", "support",
                    "text", "declaration_gettysburg.txt")
LINES = 3000

WORDS = ["the", "The", "THE", "don't", "DON'T", "we're", "They've", "I'll", "I'LL", "she'd", "it's", "IT'S",
         "o'clock", "rock'n'roll", "café", "naïve", "straße", "über", "Ångström", "e\u0301te\u0301",
         "привет", "Мир", "中文字", "こんにちは", "カタカナ", "مرحبا", "שלום", "γειά", "한국어", "ไทย", "हिन्दी",
         "12345", "2024", "3.14", "1,000,000", "٠١٢٣", "१२३", "½", "Ⅻ", "²", "$100", "€5", "£3.50",
         "(x)", "a+b=c", "--", "...", "!!!", "?!", "#tag", "@user", "http://example.org/a?b=c", "C++",
         "snake_case", "camelCase", "<b>bold</b>", "\"quoted\"", "'single'", "`code`", "😀", "👍🏽", "🇫🇷",
         "⟨angle⟩", "—", "–", "…", "\u00ad", "\u200b", "tab\tbed", "ﬁne"]
GAPS = [" ", " ", " ", " ", "  ", "   ", "\t", " \t ", ", ", ". ", "; ", ": ", "\u00a0", "\u3000", "\u2009",
        " - ", "\r\n", "\n", "\n\n"]
SPECIALS = ["<|im_start|>", "<|im_end|>", "<|endoftext|>", "<file_sep>"]


def corpus(text):
    # the same 3,000 lines on every run
    rng = random.Random(133)
    sentences = [s.strip() + "." for s in text.replace("\n", " ").split(".") if s.strip()]
    out = []
    for n in range(LINES):
        kind = n % 4
        if kind == 0:
            line = sentences[n // 4 % len(sentences)]
        else:
            parts = []
            for _ in range(rng.randint(1, 14)):
                parts.append(rng.choice(WORDS))
                parts.append(rng.choice(GAPS))
            if kind == 3:
                parts.insert(rng.randrange(len(parts) + 1), rng.choice(SPECIALS))
            line = "".join(parts)
            if kind == 2:
                line = rng.choice(["", " ", "  ", "\t"]) + line + rng.choice(["", " ", "   ", "\n"])
        out.append(line)
    return out


class Tokenizer(unittest.TestCase):
    def test_ids_equal_the_tokenizer_json_reading_and_text_comes_back(self):
        folder = hub_models.fetch(REPO, hub_models.CHECKPOINT_FILES)
        ref = hf_tokenizer.Tokenizer(os.path.join(folder, "tokenizer.json"))
        with open(TEXT, encoding="utf-8") as f:
            lines = corpus(f.read())
        self.assertEqual(len(lines), LINES)
        w, ready = kit.start(self, CORROW, hub_models.converted(REPO, "f16"))
        self.assertEqual(ready["vocabSize"], 49152)
        wrong, back_wrong, n_ids = [], [], 0
        for line in lines:
            want = ref.encode(line)
            got = kit.ok(self, w, {"type": "tokenize", "text": line})[0]["ids"]
            n_ids += len(got)
            if got != want:
                wrong.append((line, got, want))
            text = kit.ok(self, w, {"type": "detokenize", "ids": got})[0]["text"]
            if text != line:
                back_wrong.append((line, text))
            self.assertEqual(ref.decode(want), line)
        print("%d lines, %d ids; %d lines differ, %d come back otherwise" % (len(lines), n_ids, len(wrong),
                                                                            len(back_wrong)))
        for line, got, want in wrong[:5]:
            print("  %r\n    corrow    %s\n    reference %s" % (line, got, want))
        for line, text in back_wrong[:5]:
            print("  %r came back as %r" % (line, text))
        self.assertEqual(wrong, [])
        self.assertEqual(back_wrong, [])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    CORROW, TMP = sys.argv[1:3]
    os.makedirs(TMP, exist_ok=True)
    hub_models.fetch(REPO, hub_models.CHECKPOINT_FILES)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
