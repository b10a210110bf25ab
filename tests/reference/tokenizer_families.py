#!/usr/bin/env python3
"""Independent ports of the WordPiece, Unigram, RWKV and PLaMo-2/PLaMo-3
tokenizers in Python's standard library, checked against the C++ ones.

    tokenizer_families.py ROWS_PROGRAM

ROWS_PROGRAM (dezer.are/tests/vocab_family_rows.cpp) writes the fixture
vocabularies as GGUF files into a folder and prints the ids of the texts it
is given. This script reads the same files with gguf_reader (beside it),
tokenizes 5,000 seeded random strings per family with its own ports and
compares the ids. The ports follow the algorithms as stated, in their own
form: WordPiece words and the longest token at each position; the Unigram
character map read as an XOR-compressed double array, then a Viterbi pass
over byte positions; RWKV unescaping and the longest raw-byte match;
PLaMo-2 as a plain dynamic programme over code points (every piece that
matches at a position, longest first, then the byte fallback) instead of
the C++ suffix table, and PLaMo-3's segment cuts.
"""

import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gguf_reader  # noqa: E402

SPACE_MARK = "\u2581"
WHITESPACE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) +
                 [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
ATTR_UNKNOWN, ATTR_UNUSED, ATTR_NORMAL, ATTR_CONTROL, ATTR_USER_DEFINED, ATTR_BYTE = 1, 2, 4, 8, 16, 32
TYPE_ATTR = {1: ATTR_NORMAL, 2: ATTR_UNKNOWN, 3: ATTR_CONTROL, 4: ATTR_USER_DEFINED, 5: ATTR_UNUSED, 6: ATTR_BYTE}
N_STRINGS = 5000


class Vocab:
    def __init__(self, path):
        pairs, _, _, _ = gguf_reader.read_file(path)
        kv = {k: v for k, _, v in pairs}
        self.kv = kv
        self.tokens = kv["tokenizer.dade.tokens"][1]
        n = len(self.tokens)
        self.scores = kv["tokenizer.dade.scores"][1] if "tokenizer.dade.scores" in kv else [0.0] * n
        types = kv["tokenizer.dade.token_type"][1] if "tokenizer.dade.token_type" in kv else [1] * n
        self.attrs = [TYPE_ATTR.get(t, 0) for t in types]
        self.model = kv["tokenizer.dade.model"]
        # the unknown id of the model's row when the file names none
        self.unk = kv.get("tokenizer.dade.unknown_token_id", {"t5": 2, "plamo2": 0, "plamo3": 0}.get(self.model, -1))

    def flag(self, key, default):
        return self.kv.get("tokenizer.dade." + key, default)


def utf8_len(b):
    return (1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4)[b >> 4]


def decode_cpts(data):
    """Code points of bytes: an undecodable sequence is U+FFFD for one byte."""
    out, p = [], 0
    while p < len(data):
        n = min(utf8_len(data[p]), len(data) - p)
        try:
            s = data[p:p + n].decode("utf-8")
            if len(s) != 1:
                raise ValueError
            out.append(ord(s))
            p += n
        except ValueError:
            out.append(0xFFFD)
            p += 1
    return out


# ---------------------------------------------------------------------------
# WordPiece
# ---------------------------------------------------------------------------

def is_chinese(c):
    return (0x4E00 <= c <= 0x9FFF or 0x3400 <= c <= 0x4DBF or 0x20000 <= c <= 0x2A6DF or 0x2A700 <= c <= 0x2B81F
            or 0x2B920 <= c <= 0x2CEAF or 0xF900 <= c <= 0xFAFF or 0x2F800 <= c <= 0x2FA1F)


def wpm_words(data, lower, strip):
    cpts = decode_cpts(data)
    if strip:
        cpts = [ord(unicodedata.normalize("NFD", chr(c))[0]) for c in cpts]
    words, cur = [], ""
    for c in cpts:
        cat = unicodedata.category(chr(c))
        if c in WHITESPACE:
            if cur:
                words.append(cur)
                cur = ""
            continue
        if c == 0 or c == 0xFFFD or cat in ("Cc", "Cf", "Cs", "Co"):
            continue
        if strip and cat.startswith("M"):
            continue
        s = chr(c)
        if lower:
            low = s.lower()
            s = low if len(low) == 1 else s
        if cat.startswith("P") or (c < 0x7F and cat.startswith("S")) or is_chinese(c):
            if cur:
                words.append(cur)
                cur = ""
            words.append(s)
        else:
            cur += s
    if cur:
        words.append(cur)
    return words


def wpm_tokenize(v, data):
    ids = {t.encode("utf-8"): i for i, t in enumerate(v.tokens)}
    maxlen = max(len(t.encode("utf-8")) for t in v.tokens)
    lower = v.flag("normalizer.lowercase", True)
    strip = v.flag("normalizer.strip_accents", lower)
    out = []
    for w in wpm_words(data, lower, strip):
        word = (SPACE_MARK + w).encode("utf-8")
        start, i = len(out), 0
        while i < len(word):
            for j in range(min(len(word), i + maxlen + 1), i, -1):
                if word[i:j] in ids:
                    out.append(ids[word[i:j]])
                    i = j
                    break
            else:
                del out[start:]
                break
        if len(out) == start:
            out.append(v.unk)
    return out


# ---------------------------------------------------------------------------
# Unigram
# ---------------------------------------------------------------------------

class Charsmap:
    def __init__(self, blob):
        self.nodes, self.area = [], b""
        if blob:
            size = struct.unpack_from("<I", blob, 0)[0]
            self.nodes = [struct.unpack_from("<I", blob, 4 + 4 * i)[0] for i in range(size // 4)]
            self.area = blob[4 + size:]

    @staticmethod
    def base(u):
        return (u >> 10) << ((u & (1 << 9)) >> 6)

    def longest(self, data, p):
        """(length of the longest key at p, its replacement) or (0, None)."""
        if not self.nodes:
            return 0, None
        best, best_value = 0, None
        idx = self.base(self.nodes[0])
        q = p
        while q < len(data) and data[q] != 0:
            c = data[q]
            idx ^= c
            if idx >= len(self.nodes):
                raise RuntimeError("Index out of array bounds in XCDA array!")
            unit = self.nodes[idx]
            if unit & 0x800000FF != c:
                break
            leaf = (unit >> 8) & 1
            idx ^= self.base(unit)
            if leaf:
                if idx >= len(self.nodes):
                    raise RuntimeError("Index out of array bounds in XCDA array!")
                best, best_value = q - p + 1, self.nodes[idx] & 0x7FFFFFFF
            q += 1
        if best == 0:
            return 0, None
        if best_value >= len(self.area):
            raise RuntimeError("Index out of array bounds in precompiled charsmap!")
        end = self.area.find(b"\0", best_value)
        if end < 0:
            raise RuntimeError("Unterminated string in precompiled charsmap!")
        return best, self.area[best_value:end]


def prefixes_of(texts):
    out = set()
    for t in texts:
        for k in range(1, len(t) + 1):
            out.add(t[:k])
    return out


def partition(v, data):
    """The text cut at the user-defined tokens (the special tokens a call
    without special parsing splits out), longest text first: a list of byte
    strings and ids."""
    parts = [data]
    user = sorted((i for i in range(len(v.tokens)) if v.attrs[i] & ATTR_USER_DEFINED),
                  key=lambda i: -len(v.tokens[i].encode("utf-8")))
    for i in user:
        t = v.tokens[i].encode("utf-8")
        cut = []
        for p in parts:
            while isinstance(p, bytes) and t in p:
                at = p.index(t)
                if at:
                    cut.append(p[:at])
                cut.append(i)
                p = p[at + len(t):]
            if not isinstance(p, bytes) or p:
                cut.append(p)
        parts = cut
    return parts


def ugm_tokenize(v, data):
    out = []
    for part in partition(v, data):
        out += [part] if isinstance(part, int) else ugm_stretch(v, part)
    return out


def ugm_stretch(v, data):
    cmap = Charsmap(bytes(b & 0xFF for b in v.kv["tokenizer.dade.precompiled_charsmap"][1])
                    if "tokenizer.dade.precompiled_charsmap" in v.kv else b"")
    texts = [t.encode("utf-8") for t in v.tokens]
    user = [texts[i] for i in range(len(texts)) if v.attrs[i] & ATTR_USER_DEFINED]
    user_prefixes = prefixes_of(user)
    space = SPACE_MARK.encode("utf-8") if v.flag("escape_whitespaces", True) else b" "
    add_prefix = v.flag("add_space_prefix", False)
    merge = v.flag("remove_extra_whitespaces", False)
    prepend, append = add_prefix, False  # the suffix form is never read from a file

    # normalise
    out, p, prepended, in_run = bytearray(), 0, False, False
    while p < len(data):
        d = 0
        while p + d < len(data) and data[p:p + d + 1] in user_prefixes:
            d += 1
        if d:
            rep, used = data[p:p + d], d
        else:
            used, rep = cmap.longest(data, p)
            if not used:
                n = min(utf8_len(data[p]), len(data) - p)
                try:
                    if len(data[p:p + n].decode("utf-8")) != 1:
                        raise ValueError
                    rep, used = data[p:p + n], n
                except ValueError:
                    rep, used = "\ufffd".encode("utf-8"), 1
        for b in rep:
            if b == 0x20:
                if not merge:
                    out += space
                in_run = False
            else:
                if not in_run:
                    in_run = True
                    if (prepend and not prepended) or merge:
                        out += space
                        prepended = True
                out.append(b)
        p += used
    if append:
        out += space
    text = bytes(out)
    if not text:
        return []

    # best path
    matcher = {}
    for i, t in enumerate(texts):
        if v.attrs[i] & (ATTR_NORMAL | ATTR_USER_DEFINED | ATTR_UNUSED):
            matcher[t] = i
    match_prefixes = prefixes_of(matcher.keys())
    normal = [v.scores[i] for i in range(len(texts)) if v.attrs[i] & ATTR_NORMAL]
    min_score = min(normal) if normal else 3.4028234663852886e38
    unk_score = struct.unpack("<f", struct.pack("<f", min_score - 10.0))[0] if normal else min_score
    n = len(text)
    best = [(v.unk, 0, -sys.float_info.max) for _ in range(n + 1)]
    best[0] = (v.unk, 0, 0.0)
    o = 0
    while o < n:
        k = min(utf8_len(text[o]), n - o)
        single = False
        q = o + 1
        while q <= n and text[o:q] in match_prefixes:
            t = matcher.get(text[o:q])
            if t is not None:
                if q == o + k:
                    single = True
                score = 0.0 if v.attrs[t] & ATTR_USER_DEFINED else v.scores[t]
                cand = best[o][2] + score
                if cand > best[q][2]:
                    best[q] = (t, o, cand)
            q += 1
        if not single:
            cand = best[o][2] + unk_score
            if cand > best[o + k][2]:
                best[o + k] = (v.unk, o, cand)
        o += k
    ids, prev_unk, at = [], False, n
    while True:
        t, off, _ = best[at]
        is_unk = t == v.unk
        if not (prev_unk and is_unk):
            ids.append(t)
        if off == 0:
            break
        prev_unk = is_unk
        at = off
    return ids[::-1]


# ---------------------------------------------------------------------------
# RWKV
# ---------------------------------------------------------------------------

def rwkv_unescape(text):
    out, esc, hex_left, acc = bytearray(), False, 0, 0
    for c in text.encode("utf-8"):
        if hex_left:
            val = c - ord("a") + 10 if 0x61 <= c <= 0x7F else c - ord("0")
            acc = (acc * 16 + val) & 0xFF
            hex_left -= 1
            if hex_left == 0:
                out.append(acc)
                acc = 0
        elif esc:
            out += {ord("t"): b"\t", ord("n"): b"\n", ord("r"): b"\r"}.get(c, b"" if c == ord("x") else bytes([c]))
            if c == ord("x"):
                hex_left = 2
            esc = False
        elif c == ord("\\"):
            esc = True
        else:
            out.append(c)
    return bytes(out)


def rwkv_tokenize(v, data):
    ids = {}
    for i, t in enumerate(v.tokens):
        ids[rwkv_unescape(t)] = i
    pre = prefixes_of(ids.keys())
    out, p = [], 0
    while p < len(data):
        best, end, q = None, p + 1, p + 1
        while q <= len(data) and data[p:q] in pre:
            if data[p:q] in ids:
                best, end = ids[data[p:q]], q
            q += 1
        if best is None:
            out.append(v.unk)
            p += 1
        else:
            out.append(best)
            p = end
    return out


# ---------------------------------------------------------------------------
# PLaMo-2 and PLaMo-3
# ---------------------------------------------------------------------------

def scaled(score):
    if not math.isfinite(score):
        return -20000000
    x = score * 10000.0
    ax = abs(x)
    r = math.floor(ax)
    if ax - r >= 0.5:  # halves away from zero
        r += 1
    return int(-r if x < 0 else r)


class Plamo:
    def __init__(self, v):
        self.bytes = [0] * 256
        self.pieces = {}
        for i, t in enumerate(v.tokens):
            if v.attrs[i] & ATTR_BYTE:
                if len(t) == 6 and t.startswith("<0x") and t.endswith(">"):
                    try:
                        self.bytes[int(t[3:5], 16)] = i
                    except ValueError:
                        pass
                continue
            self.pieces[tuple(decode_cpts(t.encode("utf-8")))] = (i, scaled(v.scores[i]))
        self.maxlen = max(len(k) for k in self.pieces)
        self.mode3 = v.model == "plamo3"

    def walk(self, cpts):
        n = len(cpts)
        cost = [1 << 60] * (n + 1)
        path = [None] * (n + 1)
        cost[n] = 0
        for i in range(n - 1, -1, -1):
            closed = False
            for length in range(min(self.maxlen, n - i), 0, -1):
                hit = self.pieces.get(tuple(cpts[i:i + length]))
                if hit is None:
                    continue
                tok, score = hit
                if score > -20000000 and cost[i + length] - score < cost[i]:
                    cost[i] = cost[i + length] - score
                    path[i] = (length, tok)
                if score == -10000000:
                    closed = True
                    break
            if not closed and cost[i + 1] + 10000000 < cost[i]:
                cost[i] = cost[i + 1] + 10000000
                path[i] = (1, -1)
        out, pos = [], 0
        while pos < n:
            length, tok = path[pos]
            if tok >= 0:
                out.append(tok)
            else:
                out += [self.bytes[b] for b in chr(cpts[pos]).encode("utf-8", "surrogatepass")]
            pos += length
        return out

    def encode(self, data):
        cpts = decode_cpts(data)
        if not self.mode3:
            if cpts and cpts[0] == 0xFEFF:
                cpts = cpts[1:]
            return self.walk(cpts)
        n = len(cpts)
        cut = [False] * (n + 1)
        opening = [ord(c) for c in "<|plamo:"]
        c = 0
        while n >= 8 and c + 8 <= n:
            if cpts[c:c + 8] == opening:
                i, steps = c + 8, 0
                while i < n and steps < 64:
                    x = cpts[i]
                    if 0x1C <= x <= 0x1F or x == 0x7C or x in WHITESPACE:
                        break
                    i += 1
                    steps += 1
                if i + 1 < n and cpts[i] == 0x7C and cpts[i + 1] == 0x3E:
                    cut[c] = cut[i + 2] = True
                    c = i + 2
                    continue
            c += 1
        i = 0
        while i < n:
            r = 1
            while i + r < n and not cut[i + r] and cpts[i + r] == cpts[i]:
                r += 1
            if (cpts[i] != 0x0A and r > 3) or (cpts[i] == 0x20 and r >= 2):
                cut[i] = cut[i + r] = True
            i += r
        out, start = [], 0
        for i in range(n + 1):
            sep = i < n and cpts[i] == 0xEE00
            if i == n or cut[i] or sep:
                if start < i:
                    out += self.walk(cpts[start:i])
                start = i + 1 if sep else i
        return out


# ---------------------------------------------------------------------------
# Seeded strings and the comparison
# ---------------------------------------------------------------------------

COMMON = list("abcdefghijklmnopqrstuvwxyzTHEQUICK0123456789") + [" ", " ", "  ", ",", ".", "!", "?", "'", "\"",
                                                                 "-", "$", "(", ")", "the", "ing", " the"]
OTHER = ["\u00e9", "\u00fc", "\u00c9", "\u00df", "\u043c\u0438\u0440", "\u041c", "\u4f60\u597d", "\u4e16", "\u3053",
         "\u2014", "\u20ac", "\u00e8", "\u0301"]
ALPHABETS = {
    "wpm": COMMON + OTHER + ["\t", "\n", "\x01", "\x00", "\u00a0", "\u3000", "\u0416", "\U0002B820", "\U0002B920"],
    "ugm": COMMON + OTHER + ["\uff21", "\uff22", "\ufb01", "\u2026", "\t", "\n", "e\u0301", "\u00ad", "\u3000",
                             "<sep>", "<se", "\u0436", "\U0001F642"],
    "ugm_plain": COMMON + OTHER + ["<sep>", "<se", "\u0436", "\U0001F642", "\n"],
    "plamo2": COMMON + OTHER + ["\ufeff", "\n", "\n\n\n\n", "cccc", "    ", "<|plamo:msg|>", "<|plamo:", "|>",
                                "\uee00", "\U0001F642", "\u0436"],
}
ALPHABETS["plamo3"] = ALPHABETS["plamo2"]
INVALID = [b"\xff", b"\x80", b"\xe4\xbd"]  # no UTF-8 under any reading


def strings(family, rng):
    out = []
    for _ in range(N_STRINGS):
        if family == "rwkv":
            pieces = [bytes([rng.randrange(256)]) for _ in range(rng.randrange(20))]
            pieces += [rng.choice([b"qu", b"Zh", b"the ", b"\x7f\x7f"]) for _ in range(rng.randrange(3))]
            rng.shuffle(pieces)
            out.append(b"".join(pieces))
            continue
        s = b"".join(rng.choice(ALPHABETS[family]).encode("utf-8") for _ in range(rng.randrange(25)))
        if family.startswith("ugm") or family == "wpm":
            if rng.random() < 0.1:
                at = rng.randrange(len(s) + 1)
                s = s[:at] + rng.choice(INVALID) + s[at:]
        out.append(s)
    return out


def main(argv):
    rows = argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        families = ["wpm", "ugm", "ugm_plain", "rwkv", "plamo2", "plamo3"]
        rng = random.Random(226)
        texts = {f: strings(f, rng) for f in families}
        lines = "".join("%s %s\n" % (f, t.hex()) for f in families for t in texts[f])
        got = subprocess.run([rows, folder], input=lines.encode(), stdout=subprocess.PIPE, check=True).stdout
        got = got.decode().split("\n")
        at = 0
        for f in families:
            v = Vocab(os.path.join(folder, f + ".gguf"))
            port = {"wpm": lambda d: wpm_tokenize(v, d), "ugm": lambda d: ugm_tokenize(v, d),
                    "ugm_plain": lambda d: ugm_tokenize(v, d), "rwkv": lambda d: rwkv_tokenize(v, d)}.get(f)
            if port is None:
                plamo = Plamo(v)
                port = plamo.encode
            bad = 0
            for t in texts[f]:
                want = " ".join(str(i) for i in port(t))
                if got[at] != want:
                    bad += 1
                    if bad <= 3:
                        print("%s: %r\n  C++:    %s\n  Python: %s" % (f, t, got[at], want))
                at += 1
            print("%s: %d of %d strings agree" % (f, len(texts[f]) - bad, len(texts[f])))
            failures += bad
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
