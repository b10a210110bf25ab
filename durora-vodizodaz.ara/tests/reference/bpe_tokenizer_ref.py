#!/usr/bin/env python3
"""Independent reference of the byte-level BPE tokenizers (standard library
only: re, unicodedata, json).

    bpe_tokenizer_ref.py merge CASES
        CASES: blocks of "case SUFFIX_HEX", "rule LEFT_HEX RIGHT_HEX" lines
        (rank = order) and "word WORD_HEX" lines. Prints, per word,
        "symbols HEX HEX ..." (UTF-8 of each symbol in hex).
    bpe_tokenizer_ref.py encode qwen2|gemma DATA_DIR PROMPTS
        PROMPTS: one JSON string per line. Prints "ids N N ..." per prompt.

The merge loop is the plain one: every round takes the lowest-ranked
adjacent pair and merges all its non-overlapping occurrences left to right,
until no adjacent pair has a rank. The letter, digit and white-space classes
of the pre-split pattern are built from unicodedata and the Unicode
White_Space list, not from a regular-expression library's tables.
"""

import functools
import json
import re
import sys
import unicodedata


def bytes_to_unicode():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table = {b: chr(b) for b in printable}
    n = 0
    for b in range(256):
        if b not in table:
            table[b] = chr(256 + n)
            n += 1
    return table


def bpe(word, ranks, suffix):
    symbols = list(word[:-1]) + [word[-1] + suffix]
    while len(symbols) > 1:
        best = None
        for i in range(1, len(symbols)):
            r = ranks.get((symbols[i - 1], symbols[i]))
            if r is not None and (best is None or r < best[0]):
                best = (r, symbols[i - 1], symbols[i])
        if best is None:
            break
        _, left, right = best
        out = []
        i = 0
        while i < len(symbols):
            if i + 1 < len(symbols) and symbols[i] == left and symbols[i + 1] == right:
                out.append(left + right)
                i += 2
            else:
                out.append(symbols[i])
                i += 1
        symbols = out
    return symbols


def hexs(s):
    return s.encode("utf-8").hex() or "-"


def unhex(h):
    return "" if h == "-" else bytes.fromhex(h).decode("utf-8")


def run_merge(path):
    ranks, suffix, position = {}, "", 0
    for line in open(path, encoding="utf-8"):
        w = line.split()
        if not w:
            continue
        if w[0] == "case":
            ranks, suffix, position = {}, unhex(w[1]), 0
        elif w[0] == "rule":
            # a repeated rule keeps its last position
            ranks[(unhex(w[1]), unhex(w[2]))] = position
            position += 1
        elif w[0] == "word":
            print("symbols " + " ".join(hexs(s) for s in bpe(unhex(w[1]), ranks, suffix)))


# ------------------------------------------------------------------ classes

WHITE_SPACE = [(0x09, 0x0D), (0x20, 0x20), (0x85, 0x85), (0xA0, 0xA0), (0x1680, 0x1680), (0x2000, 0x200A),
               (0x2028, 0x2029), (0x202F, 0x202F), (0x205F, 0x205F), (0x3000, 0x3000)]


def major_classes():
    """The first letter of every code point's general category, in one
    pass over the code points (each class's ranges are then read from it),
    as a string indexed by code point."""
    return "".join([c[0] for c in map(unicodedata.category, map(chr, range(0x110000)))])


def class_ranges(major, letter):
    """The ranges (first, last) of consecutive code points whose class is
    letter: the runs of that letter in major."""
    return [(m.start(), m.end() - 1) for m in re.finditer(re.escape(letter) + "+", major)]


def class_text(ranges):
    return "".join("\\U%08x" % a if a == b else "\\U%08x-\\U%08x" % (a, b) for a, b in ranges)


def qwen2_pattern():
    major = major_classes()
    letters = class_text(class_ranges(major, "L"))
    digits = class_text(class_ranges(major, "N"))
    space = class_text(WHITE_SPACE)
    L, N, S = "[%s]" % letters, "[%s]" % digits, "[%s]" % space
    return re.compile(
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)"
        "|[^\\r\\n%s%s]?%s+" % (letters, digits, L)
        + "|%s" % N
        + "| ?[^%s%s%s]+[\\r\\n]*" % (space, letters, digits)
        + "|%s*[\\r\\n]+" % S
        + "|%s+(?![^%s])" % (S, space)
        + "|%s+" % S)


# ------------------------------------------------------------------ tokenizers

def split_specials(text, specials):
    out, cursor = [], 0
    while cursor < len(text):
        best, best_len = len(text), 0
        for t in specials:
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


def rules_of(text):
    # (a later rule of the same pair keeps its rank, as assignments in order)
    return {(left, right) if sep else (left, left): i
            for i, (left, sep, right) in enumerate(line.partition(" ") for line in text.split("\n")[:-1])}


QWEN2_SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|object_ref_start|>", "<|object_ref_end|>",
                  "<|box_start|>", "<|box_end|>", "<|quad_start|>", "<|quad_end|>", "<|vision_start|>",
                  "<|vision_end|>", "<|vision_pad|>", "<|image_pad|>", "<|video_pad|>", "<tool_call>", "</tool_call>",
                  "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|fim_pad|>", "<|repo_name|>",
                  "<|file_sep|>", "<tool_response>", "</tool_response>", "<think>", "</think>", "<|boi_token|>",
                  "<|bor_token|>", "<|eor_token|>", "<|bot_token|>", "<|tms_token|>"]


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# An encoder is built once per folder in a process: reading Qwen2's 151,000
# merge rules takes about half a second, Gemma's 515,000 over a second, and
# a test asks for the same encoder in several of its cases.
@functools.lru_cache(maxsize=None)
def qwen2_encoder(data_dir, specials=tuple(QWEN2_SPECIALS)):
    """The Qwen2 rules with the special tokens given (their ids follow the
    merge rules in order: SenseNova-U1 keeps the first 26 and adds its own)."""
    text = read_text(data_dir + "/qwen2_merges.txt")
    ranks = rules_of(text)
    byte_chars = bytes_to_unicode()
    vocab = {}
    entries = [byte_chars[b] for b in sorted(byte_chars, key=lambda b: (byte_chars[b] != chr(b), b))]
    for line in text.split("\n")[:-1]:
        left, sep, right = line.partition(" ")
        entries.append(left + right if sep else line + line)
    entries += list(specials)
    for i, e in enumerate(entries):
        vocab[e] = i
    pattern = qwen2_pattern()

    def encode(prompt):
        ids = []
        for seg, special in split_specials(prompt, specials):
            if special:
                ids.append(vocab.get(seg, 0))
                continue
            for m in pattern.finditer(seg):
                if not m.group(0):
                    continue
                word = "".join(byte_chars[b] for b in m.group(0).encode("utf-8"))
                ids += [vocab.get(s, 151643) for s in bpe(word, ranks, "")]
        return ids
    return encode


def gemma_specials():
    g = ["<pad>", "<eos>", "<bos>", "<unk>", "<mask>", "[multimodal]"] + ["<unused%d>" % i for i in range(99)]
    g += ["<start_of_turn>", "<end_of_turn>"] + ["\n" * n for n in range(1, 32)] + ["\u2581" * n for n in range(2, 32)]
    tags = [["table", "caption", "thead", "tbody", "tfoot", "tr", "th", "td"], ["h1", "h2", "h3", "h4", "h5", "h6",
            "blockquote"], ["strong", "em", "b", "i", "u", "s", "sub", "sup", "code"],
            ["a", "html", "body", "img", "span", "bbox", "ul", "li", "div", "iframe", "footer"]]
    for group in tags:
        g += ["<%s>" % t for t in group] + ["</%s>" % t for t in group]
    g += ["<0x%02X>" % b for b in range(256)] + ["\t" * n for n in range(1, 32)]
    g += ["<start_of_image>", "<end_of_image>"] + ["<unused%d>" % i for i in range(99, 6242)] + ["<image_soft_token>"]
    return g


@functools.lru_cache(maxsize=None)
def gemma_encoder(data_dir):
    ranks = rules_of(read_text(data_dir + "/gemma_merges.txt"))
    vocab = json.loads(read_text(data_dir + "/gemma_vocab.json"))
    specials = gemma_specials()

    def encode(prompt):
        ids = []
        for seg, special in split_specials(prompt, specials):
            if special:
                ids.append(vocab.get(seg, 0))
                continue
            for s in bpe(seg.replace(" ", "\u2581"), ranks, ""):
                if s in vocab:
                    ids.append(vocab[s])
                else:
                    ids += [vocab.get("<0x%02X>" % b, 3) for b in s.encode("utf-8")]
        return ids
    return encode


def category_text(cats):
    """The code points whose general category is one of cats, as class text."""
    full = [unicodedata.category(chr(c)) for c in range(0x110000)]
    ranges, start = [], None
    for c in range(0x110001):
        inside = c < 0x110000 and full[c] in cats
        if inside and start is None:
            start = c
        elif not inside and start is not None:
            ranges.append((start, c - 1))
            start = None
    return class_text(ranges)


def mistral_pattern():
    major = major_classes()
    letters = class_text(class_ranges(major, "L"))
    digits = class_text(class_ranges(major, "N"))
    space = class_text(WHITE_SPACE)
    upper = "[%s]" % category_text({"Lu", "Lt", "Lm", "Lo", "Mn", "Mc", "Me"})
    lower = "[%s]" % category_text({"Ll", "Lm", "Lo", "Mn", "Mc", "Me"})
    S = "[%s]" % space
    lead = "[^\\r\\n%s%s]?" % (letters, digits)
    return re.compile(
        lead + upper + "*" + lower + "+"
        + "|" + lead + upper + "+" + lower + "*"
        + "|[%s]" % digits
        + "| ?[^%s%s%s]+[\\r\\n/]*" % (space, letters, digits)
        + "|%s*[\\r\\n]+" % S
        + "|%s+(?![^%s])" % (S, space)
        + "|%s+" % S)


@functools.lru_cache(maxsize=None)
def mistral_encoder(data_dir):
    """The Mistral byte-level BPE: ids from the vocabulary file, "<s>" (1)
    first, no end id."""
    ranks = rules_of(read_text(data_dir + "/mistral_merges.txt"))
    vocab = json.loads(read_text(data_dir + "/mistral_vocab.json"))
    byte_chars = bytes_to_unicode()
    pattern = mistral_pattern()

    def encode(prompt):
        ids = [1]
        for m in pattern.finditer(prompt):
            if not m.group(0):
                continue
            word = "".join(byte_chars[b] for b in m.group(0).encode("utf-8"))
            ids += [vocab.get(s, 0) for s in bpe(word, ranks, "")]
        return ids
    return encode


def run_encode(which, data_dir, path):
    encode = qwen2_encoder(data_dir) if which == "qwen2" else gemma_encoder(data_dir)
    for line in open(path, encoding="utf-8"):
        if line.strip():
            print("ids " + " ".join(str(i) for i in encode(json.loads(line))))


if __name__ == "__main__":
    if sys.argv[1] == "merge":
        run_merge(sys.argv[2])
    else:
        run_encode(sys.argv[2], sys.argv[3], sys.argv[4])
