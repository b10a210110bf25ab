#!/usr/bin/env python3
"""A published model's byte-level BPE tokenizer read from its
tokenizer.json, in the standard library: the ids a text gets and the text
ids give back, as the reference of the runtime's vocabulary on real files.

The pre-tokenizers it knows are those of the converted models: an optional
Digits step (every numeric character a piece of its own) followed by the
ByteLevel step over the GPT-2 expression
    's|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+
Python's re has no \\p{..} classes, so the expression is walked by hand
(split_gpt2): letters and numbers are the L* and N* general categories of
unicodedata, white space the Unicode White_Space list. The added tokens
are cut out of the text first, the leftmost and then the longest match;
each word then goes through the byte-level alphabet and the plain merge
loop (bpe_tokenizer_ref.bpe, the image worker's reference of the merge
rounds). WordPiece reads a BERT-family tokenizer.json alike.

    hf_tokenizer.py TOKENIZER_JSON LINES OUT
        LINES: one JSON string per line; OUT: one JSON list of ids per line.
"""

import json
import os
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "durora-vodizodaz.ara",
                                "tests", "reference"))
import bpe_tokenizer_ref  # noqa: E402  (the merge loop and the byte-level alphabet)

WHITE_SPACE = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}
WHITE_SPACE |= set(range(0x2000, 0x200B))
CONTRACTIONS = ("'s", "'t", "'re", "'ve", "'m", "'ll", "'d")


def is_space(c):
    return ord(c) in WHITE_SPACE


def is_letter(c):
    return unicodedata.category(c)[0] == "L"


def is_number(c):
    return unicodedata.category(c)[0] == "N"


def is_other(c):
    return not (is_space(c) or is_letter(c) or is_number(c))


def split_gpt2(text):
    """The pieces the GPT-2 expression cuts from text, alternatives tried in
    order at each place, as a backtracking matcher tries them."""
    out, i, n = [], 0, len(text)
    while i < n:
        end = None
        for c in CONTRACTIONS:
            if text.startswith(c, i):
                end = i + len(c)
                break
        if end is None:
            # ' ?X+' for letters, numbers, then the others
            j = i + 1 if text[i] == " " and i + 1 < n else i
            for cls in (is_letter, is_number, is_other):
                k = j
                while k < n and cls(text[k]):
                    k += 1
                if k > j:
                    end = k
                    break
        if end is None:
            # a run of white space: all of it before the end or another run's
            # start, else all but its last character (which then leads the
            # next piece); a single space before a word stands alone
            k = i
            while k < n and is_space(text[k]):
                k += 1
            end = k if k == n or k - i == 1 else k - 1
        out.append(text[i:end])
        i = end
    return out


def split_digits(text):
    """Every numeric character a piece of its own, the stretches between
    them pieces too."""
    out, start = [], 0
    for i, c in enumerate(text):
        if is_number(c):
            if i > start:
                out.append(text[start:i])
            out.append(c)
            start = i + 1
    if start < len(text):
        out.append(text[start:])
    return out


class Tokenizer:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            tok = json.load(f)
        model = tok["model"]
        # a model section with merges and no "type" (GPT-2's) is BPE
        if model.get("type", "BPE" if "merges" in model else None) != "BPE":
            raise ValueError("%s: a %s model, not BPE" % (path, model.get("type")))
        pt = tok.get("pre_tokenizer") or {}
        steps = pt.get("pretokenizers", []) if pt.get("type") == "Sequence" else [pt]
        kinds = [s.get("type") for s in steps]
        if kinds not in (["ByteLevel"], ["Digits", "ByteLevel"]) or any(
                s.get("type") == "Digits" and not s.get("individual_digits") for s in steps) or any(
                s.get("type") == "ByteLevel" and (s.get("add_prefix_space") or not s.get("use_regex", True))
                for s in steps):
            raise ValueError("%s: pre-tokenizer %s is not one this reference walks" % (path, json.dumps(pt)[:160]))
        self.digits = kinds[0] == "Digits"
        self.vocab = dict(model["vocab"])
        self.ranks = {}
        for r, m in enumerate(model["merges"]):
            left, right = m.split(" ", 1) if isinstance(m, str) else m
            self.ranks.setdefault((left, right), r)
        self.added = {}
        for a in tok.get("added_tokens", []):
            self.vocab[a["content"]] = a["id"]
            self.added[a["content"]] = a["id"]
        self.text_of = {i: t for t, i in self.vocab.items()}
        table = bpe_tokenizer_ref.bytes_to_unicode()
        self.byte_char = [table[b] for b in range(256)]
        self.char_byte = {c: b for b, c in enumerate(self.byte_char)}
        self.words = {}

    def cut_added(self, text):
        """(stretch, is an added token) in order: the leftmost match first,
        the longest of those starting there."""
        out, cursor = [], 0
        while cursor < len(text):
            best, best_len = len(text), 0
            for t in self.added:
                at = text.find(t, cursor)
                if at >= 0 and (at < best or (at == best and len(t) > best_len)):
                    best, best_len = at, len(t)
            if best > cursor:
                out.append((text[cursor:best], False))
            if best_len == 0:
                break
            out.append((text[best:best + best_len], True))
            cursor = best + best_len
        return out

    def word_ids(self, word):
        ids = self.words.get(word)
        if ids is None:
            chars = "".join(self.byte_char[b] for b in word.encode("utf-8"))
            ids = self.words[word] = [self.vocab[s] for s in bpe_tokenizer_ref.bpe(chars, self.ranks, "")]
        return ids

    def encode(self, text):
        ids = []
        for stretch, added in self.cut_added(text):
            if added:
                ids.append(self.added[stretch])
                continue
            pieces = split_digits(stretch) if self.digits else [stretch]
            for piece in pieces:
                for word in split_gpt2(piece):
                    ids += self.word_ids(word)
        return ids

    def decode(self, ids):
        raw = bytearray()
        for i in ids:
            t = self.text_of[i]
            if t in self.added:
                raw += t.encode("utf-8")
            else:
                raw += bytes(self.char_byte[c] for c in t)
        return raw.decode("utf-8", "replace")


def is_bert_punctuation(c):
    # ASCII punctuation and symbols, and every Unicode punctuation category
    o = ord(c)
    return (33 <= o <= 47 or 58 <= o <= 64 or 91 <= o <= 96 or 123 <= o <= 126
            or unicodedata.category(c).startswith("P"))


def is_cjk(c):
    o = ord(c)
    return (0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF or 0x20000 <= o <= 0x2A6DF or 0x2A700 <= o <= 0x2B73F
            or 0x2B740 <= o <= 0x2B81F or 0x2B820 <= o <= 0x2CEAF or 0xF900 <= o <= 0xFAFF
            or 0x2F800 <= o <= 0x2FA1F)


class WordPiece:
    """A BERT-family tokenizer.json: the BertNormalizer (clean-up of NUL,
    U+FFFD and the other-category characters but tab and line breaks,
    White_Space as a plain space, CJK ideographs spaced apart, accents
    stripped by NFD and dropping the nonspacing marks, lower-casing, in that
    order; accents follow lower-casing when the file leaves them open), the
    BertPreTokenizer (white space splits, each punctuation character a word
    of its own), WordPiece (the longest known piece from the left, later
    pieces behind the continuing prefix; a word longer than
    max_input_chars_per_word or with a stretch no piece covers is the unknown
    token) and the single-sequence template of the post-processor. Added
    tokens are cut out of the raw text first, as Tokenizer does. The model
    section may leave out its "type"."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            tok = json.load(f)
        model = tok["model"]
        if model.get("type", "WordPiece") != "WordPiece" or "merges" in model:
            raise ValueError("%s: a %s model, not WordPiece" % (path, model.get("type", "BPE")))
        norm = tok.get("normalizer") or {}
        if norm.get("type") != "BertNormalizer" or (tok.get("pre_tokenizer") or {}).get("type") != "BertPreTokenizer":
            raise ValueError("%s: not the BERT normalizer and pre-tokenizer" % path)
        self.vocab = dict(model["vocab"])
        self.prefix = model.get("continuing_subword_prefix", "##")
        self.unk = self.vocab[model.get("unk_token", "[UNK]")]
        self.max_chars = model.get("max_input_chars_per_word", 100)
        self.clean = norm.get("clean_text", True)
        self.chinese = norm.get("handle_chinese_chars", True)
        self.lower = norm.get("lowercase", True)
        strip = norm.get("strip_accents")
        self.strip = self.lower if strip is None else strip
        self.added = {a["content"]: a["id"] for a in tok.get("added_tokens", [])}
        post = tok.get("post_processor") or {}
        self.template = []
        for step in post.get("single", [{"Sequence": {"id": "A"}}]):
            if "SpecialToken" in step:
                self.template.append(post["special_tokens"][step["SpecialToken"]["id"]]["ids"])
            else:
                self.template.append(None)

    cut_added = Tokenizer.cut_added

    def normalize(self, text):
        out = []
        for c in text:
            if self.clean:
                if c in "\0\ufffd" or (unicodedata.category(c).startswith("C") and c not in "\t\n\r"):
                    continue
                if is_space(c):
                    c = " "
            if self.chinese and is_cjk(c):
                c = " " + c + " "
            out.append(c)
        text = "".join(out)
        if self.strip:
            text = "".join(c for c in unicodedata.normalize("NFD", text) if unicodedata.category(c) != "Mn")
        return text.lower() if self.lower else text

    def words(self, text):
        word = []
        for c in text:
            if is_space(c):
                if word:
                    yield "".join(word)
                word = []
            elif is_bert_punctuation(c):
                if word:
                    yield "".join(word)
                word = []
                yield c
            else:
                word.append(c)
        if word:
            yield "".join(word)

    def word_ids(self, word):
        if len(word) > self.max_chars:
            return [self.unk]
        ids, start = [], 0
        while start < len(word):
            end = len(word)
            while end > start:
                piece = word[start:end] if start == 0 else self.prefix + word[start:end]
                if piece in self.vocab:
                    break
                end -= 1
            if end == start:
                return [self.unk]
            ids.append(self.vocab[piece])
            start = end
        return ids

    def encode(self, text, add_special=True):
        ids = []
        for stretch, added in self.cut_added(text):
            if added:
                ids.append(self.added[stretch])
                continue
            for word in self.words(self.normalize(stretch)):
                ids += self.word_ids(word)
        if not add_special:
            return ids
        out = []
        for part in self.template:
            out += ids if part is None else part
        return out


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    tok = Tokenizer(argv[1])
    with open(argv[2], encoding="utf-8") as f, open(argv[3], "w") as out:
        for line in f:
            out.write(json.dumps(tok.encode(json.loads(line))) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
