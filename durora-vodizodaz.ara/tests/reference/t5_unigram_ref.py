#!/usr/bin/env python3
"""A unigram tokenizer over a tokenizer file (standard library only: json,
struct), for the T5 tokenizer's checks.

    t5_unigram_ref.py encode TOKENIZER_JSON PROMPTS

PROMPTS holds one prompt per line; prints "ids N N ..." per prompt.

Read from the file: the pieces and their scores ("model"."vocab", a piece's
id its position), the unknown id ("model"."unk_id") and the word steps of
its "pre_tokenizer": a Metaspace entry on its own or inside a Sequence
after a WhitespaceSplit. "<pad>", "</s>" and "<unk>" written in a prompt are
ids 0, 1 and the unknown id, and cut it into parts that start new words.
Each word (white-space split, or the text with runs of spaces collapsed)
gets the Metaspace mark in front and for every space, and is segmented by
the best path: over the word's characters, the pieces ending at each
position are scored in float32 as the tokenizer adds them, a character that
is no piece is the unknown id scored 10 below the lowest piece, and of two
equal totals the path whose last piece starts first is kept. The file's
"normalizer" (a compiled character map) is not modelled: the prompts the
checks use are ones it leaves as they are (no NFKC changes, single spaces,
no other white space).
"""

import json
import struct
import sys

SPECIALS = ["<pad>", "</s>", "<unk>"]
# Unicode's White_Space characters, which the white-space split cuts at
WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | \
    {chr(c) for c in range(0x2000, 0x200B)}


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class Unigram:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        model = doc["model"]
        self.unk = model.get("unk_id", 2)
        self.pieces = {}
        self.longest = 1
        for i, (text, score) in enumerate(model["vocab"]):
            if text not in self.pieces:
                self.pieces[text] = (i, f32(score))
                self.longest = max(self.longest, len(text))
        self.unknown = f32(min(s for _, s in self.pieces.values()) - 10.0)
        pre = doc["pre_tokenizer"]
        steps = pre["pretokenizers"] if pre.get("type") == "Sequence" else [pre]
        self.whitespace_split = any(s.get("type") == "WhitespaceSplit" for s in steps)
        meta = [s for s in steps if s.get("type", "Metaspace") == "Metaspace"][0]
        self.mark = meta["replacement"]
        self.prefix = meta["add_prefix_space"]

    def best_path(self, word):
        n = len(word)
        score = [0.0] + [None] * n
        back = [None] * (n + 1)  # (start, id)
        for s in range(n):
            if score[s] is None:
                continue
            single = False
            for e in range(s + 1, min(n, s + self.longest) + 1):
                hit = self.pieces.get(word[s:e])
                if hit is None:
                    continue
                single = single or e == s + 1
                total = f32(score[s] + hit[1])
                if score[e] is None or total > score[e]:
                    score[e], back[e] = total, (s, hit[0])
            if not single:
                total = f32(score[s] + self.unknown)
                if score[s + 1] is None or total > score[s + 1]:
                    score[s + 1], back[s + 1] = total, (s, self.unk)
        ids, e = [], n
        while e > 0:
            s, i = back[e]
            ids.append(i)
            e = s
        return ids[::-1]

    def words(self, part):
        if self.whitespace_split:
            chunks = "".join(" " if c in WHITE_SPACE else c for c in part).split(" ")
            chunks = [c for c in chunks if c]
        else:
            while "  " in part:
                part = part.replace("  ", " ")
            chunks = [part] if part else []
        out = []
        for c in chunks:
            w = c.replace(" ", self.mark)
            out.append(self.mark + w if self.prefix else w)
        return out

    def encode(self, text):
        ids = []
        for part, special in split_specials(text):
            if special:
                ids.append({"<pad>": 0, "</s>": 1, "<unk>": self.unk}[part])
                continue
            for w in self.words(part):
                ids += self.best_path(w)
        return ids


def split_specials(text):
    out, cursor = [], 0
    while cursor < len(text):
        hits = [(text.find(t, cursor), t) for t in SPECIALS]
        hits = [(at, t) for at, t in hits if at >= 0]
        if not hits:
            out.append((text[cursor:], False))
            break
        at, t = min(hits)
        if at > cursor:
            out.append((text[cursor:at], False))
        out.append((t, True))
        cursor = at + len(t)
    return out


def main():
    if sys.argv[1] != "encode":
        sys.exit("usage: t5_unigram_ref.py encode TOKENIZER_JSON PROMPTS")
    tok = Unigram(sys.argv[2])
    with open(sys.argv[3], encoding="utf-8") as f:
        for line in f.read().split("\n")[:-1]:
            print("ids " + " ".join(str(i) for i in tok.encode(line)))


if __name__ == "__main__":
    main()
