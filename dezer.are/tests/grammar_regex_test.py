"""Checks the grammar engine against python3-regex, a regular-expression
package that shares nothing with it. Each of 40 regular GBNF grammars is
paired with an equivalent pattern; over 2,000 seeded strings per pair,
drawn from the grammar's alphabet (half of them grown a character at a time
while the pattern still takes them, so that long viable strings are common),

- "the stacks survive the string" (fed code point by code point, and the
  string taken whole as one candidate by the masking walk) must equal
  regex.fullmatch(pattern, s, partial=True), and
- "some stack is complete" must equal regex.fullmatch(pattern, s).

Then masking on the 40-token grammar vocabulary (written by the tiny-model
writer) after a few viable prefixes per pair must keep exactly the tokens t
for which prefix + piece(t) is viable (a piece ending inside a UTF-8
sequence: for some character that completes it) and end of generation
exactly when the prefix is complete.

Usage: grammar_regex_test.py PATH_TO_grammar_regex_rows PATH_TO_tiny_model_writer
"""
import os
import random
import subprocess
import sys
import tempfile
import time

import regex

# (name, GBNF grammar, equivalent pattern, alphabet of the random strings)
PAIRS = [
    ("literal", 'root ::= "hello"', r"hello", "helo x"),
    ("literal_alternatives", 'root ::= "cat" | "car" | "dog"', r"cat|car|dog", "catrdog"),
    ("class_range", "root ::= [a-c]", r"[a-c]", "abcd"),
    ("class_star", "root ::= [a-c]*", r"[a-c]*", "abcd"),
    ("class_plus", "root ::= [0-9]+", r"[0-9]+", "0159a"),
    ("negated_class", "root ::= [^abc]*", r"[^abc]*", "abcxyz\n"),
    ("negated_ranges", 'root ::= "x" [^a-f0-9] "y"', r"x[^a-f0-9]y", "xyafg09"),
    ("optional", 'root ::= "a" "b"? "c"', r"ab?c", "abc"),
    ("bounded", "root ::= [ab]{2,4}", r"[ab]{2,4}", "abc"),
    ("exact_group", 'root ::= "ab"{3}', r"(?:ab){3}", "abx"),
    ("at_least", 'root ::= "x"{2,} "y"', r"x{2,}y", "xy"),
    ("up_to", 'root ::= [a-z]{0,3} "!"', r"[a-z]{0,3}!", "ab!"),
    ("nested_groups", 'root ::= ("a" ("b" | "c")*)+', r"(?:a(?:b|c)*)+", "abcd"),
    ("overlapping_choices", 'root ::= ("ab" | "a") ("c" | "bc")?', r"(?:ab|a)(?:c|bc)?", "abc"),
    ("list_rule", 'root ::= item ("," item)*\nitem ::= [0-9]+', r"[0-9]+(?:,[0-9]+)*", "01,x"),
    ("spaced_list",
     'root ::= "[" ws ( [a-z] ws ( "," ws [a-z] ws )* )? "]"\nws ::= [ \\t\\n]*',
     r"\[[ \t\n]*(?:[a-z][ \t\n]*(?:,[ \t\n]*[a-z][ \t\n]*)*)?\]", "[ab, \n]"),
    ("escapes", r'root ::= "\x41" "\t" "\\" "\""', r'A\t\\"', 'A\t\\"x'),
    ("escaped_brackets", r"root ::= [\]\[-]+", r"[\]\[\-]+", "[]-a"),
    ("dash_edges", "root ::= [-a]+ [a-]", r"[-a]+[a\-]", "-ab"),
    ("any_char", 'root ::= "<" . . ">"', r"<[\s\S][\s\S]>", "<>a\n"),
    ("any_star", 'root ::= "a" .* "z"', r"a[\s\S]*z", "abz\n"),
    ("two_byte_range", "root ::= [à-ÿ]+", r"[à-ÿ]+", "àéÿaß"),
    ("escaped_range", r'root ::= [\u00e0-\u00ff] "x"', r"[\u00e0-\u00ff]x", "éxaÀ"),
    ("negated_two_byte", r"root ::= [^\u00e0-\u00e5]*", r"[^\u00e0-\u00e5]*", "àåæaÀ"),
    ("three_byte_range", "root ::= [一-龥]{1,3}", r"[一-龥]{1,3}", "一中a"),
    ("four_byte_range", r'root ::= [\U0001F600-\U0001F64F]+ "!"', r"[\U0001F600-\U0001F64F]+!", "😀🙏!🚀"),
    ("mixed_lengths", 'root ::= ("a" | "é" | "中" | "😀")*', r"(?:a|é|中|😀)*", "aé中😀b"),
    ("quoted_line", r'root ::= "\"" [^"\n]* "\""', r'"[^"\n]*"', 'a"\n '),
    ("json_number",
     'root ::= "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [-+]? [0-9]+)?',
     r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?", "-0129.eE+"),
    ("json_string", r'root ::= "\"" ( [^"\\] | "\\" ["\\/bfnrt] )* "\""', r'"(?:[^"\\]|\\["\\/bfnrt])*"',
     'a"\\nb'),
    ("factored_keywords", 'root ::= "true" | "trap" | "tree" | "trie" | "false"', r"true|trap|tree|trie|false",
     "trueapf"),
    ("factored_rules", 'root ::= a | b | c | d\na ::= "xa"\nb ::= "xb"\nc ::= "xc"\nd ::= "xd"', r"x[abcd]", "xabe"),
    ("ambiguous", 'root ::= ("a" | "aa")* "b"', r"(?:a|aa)*b", "ab"),
    ("optional_in_bounded", 'root ::= (("ab")? "c"){2,3}', r"(?:(?:ab)?c){2,3}", "abc"),
    ("comments_and_lines", 'root ::= ( # a comment\n  "a"\n  | "b" ) "c" # tail', r"(?:a|b)c", "abc"),
    ("empty_alternative", 'root ::= "x" ( | "y" | "zz")', r"x(?:|y|zz)", "xyz"),
    ("negated_words", 'root ::= [^aeiou ]+ (" " [^aeiou ]+)*', r"[^aeiou ]+(?: [^aeiou ]+)*", "bcae d"),
    ("several_ranges", "root ::= [a-cx-z0-2_]{1,5}", r"[a-cx-z0-2_]{1,5}", "ax1_dw"),
    ("right_recursion", 'root ::= "a" root | "b"', r"a*b", "abc"),
    ("deep_nesting", 'root ::= ((("a" | "b") "c")+ "d")?', r"(?:(?:(?:a|b)c)+d)?", "abcd"),
]

N_STRINGS = 2000
N_PREFIXES = 3


def viable(p, s):
    return p.fullmatch(s, partial=True) is not None


def complete(p, s):
    return p.fullmatch(s) is not None


def strings_for(p, alphabet, rnd):
    """Half plain random strings, half grown while the pattern takes them."""
    out = [""]
    while len(out) < N_STRINGS:
        n = rnd.randint(1, 10)
        if len(out) % 2:
            out.append("".join(rnd.choice(alphabet) for _ in range(n)))
            continue
        s = ""
        for _ in range(n):
            for _ in range(3):
                t = s + rnd.choice(alphabet)
                if viable(p, t):
                    break
            s = t
            if not viable(p, s):
                break
        out.append(s)
    return out


def completions(tail):
    """The characters whose UTF-8 form starts with the bytes of tail."""
    n = {0xC: 2, 0xD: 2, 0xE: 3, 0xF: 4}.get(tail[0] >> 4)
    if n is None or n - len(tail) != 1:
        raise ValueError("unsupported tail %r" % tail)
    out = []
    for last in range(0x80, 0xC0):
        try:
            out.append((tail + bytes([last])).decode("utf-8"))
        except UnicodeDecodeError:
            pass
    return out


def expected_mask(p, prefix, pieces):
    kept = set()
    for tid, (eog, piece) in pieces.items():
        if eog:
            if complete(p, prefix):
                kept.add(tid)
            continue
        if not piece or piece[0] == 0:
            continue
        try:
            if viable(p, prefix + piece.decode("utf-8")):
                kept.add(tid)
            continue
        except UnicodeDecodeError as e:
            if e.reason != "unexpected end of data":
                continue
            head, tail = piece[:e.start].decode("utf-8"), piece[e.start:]
        if any(viable(p, prefix + head + c) for c in completions(tail)):
            kept.add(tid)
    return kept


def main():
    rows, writer = sys.argv[1], sys.argv[2]
    assert len(PAIRS) == 40
    t0 = time.time()
    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "grammar-vocab.gguf")
        subprocess.run([writer, model, "--vocab", "grammar", "--layers", "1", "--embd", "32", "--heads", "2",
                        "--heads-kv", "1", "--ff", "32"], check=True, stdout=subprocess.DEVNULL)

        commands = ["pieces"]
        plan = []  # per pair: its compiled pattern, strings and prefixes
        for k, (name, grammar, pattern, alphabet) in enumerate(PAIRS):
            p = regex.compile(pattern)
            rnd = random.Random(1000 + k)
            strings = strings_for(p, alphabet, rnd)
            prefixes = []
            for s in [""] + strings:
                if viable(p, s) and s not in prefixes:
                    prefixes.append(s)
                if len(prefixes) == N_PREFIXES:
                    break
            plan.append((name, p, strings, prefixes))
            commands.append("grammar " + grammar.encode("utf-8").hex())
            commands += ["check " + s.encode("utf-8").hex() for s in strings]
            commands += ["mask " + s.encode("utf-8").hex() for s in prefixes]
        r = subprocess.run([rows, model], input="\n".join(commands) + "\n", capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stderr)
            return 1
    out = r.stdout.splitlines()

    pieces = {}
    i = 0
    while out[i] != "end":
        _, tid, eog, hexed = (out[i].split(" ") + [""])[:4]
        pieces[int(tid)] = (eog == "1", bytes.fromhex(hexed))
        i += 1
    i += 1
    assert len(pieces) == 40, len(pieces)

    failures = 0
    for name, p, strings, prefixes in plan:
        if out[i] != "grammar ok":
            print("%s: the grammar was refused" % name)
            return 1
        i += 1
        for s in strings:
            got = out[i]
            i += 1
            want_viable, want_complete = viable(p, s), complete(p, s)
            want = "%d%d%d" % (want_viable, want_complete, want_viable)
            if got != want and failures < 20:
                print("%s: %r: engine %s (viable by accept, complete, viable by masking), regex %s" %
                      (name, s, got, want))
            failures += got != want
        for prefix in prefixes:
            got_line = out[i].split(" ")
            i += 1
            got = set(int(t) for t in got_line[1:])
            want = expected_mask(p, prefix, pieces)
            if got_line[:2] == ["mask", "error"] or got != want:
                failures += 1
                print("%s: after %r the mask keeps %s, regex %s (pieces %s)" %
                      (name, prefix, sorted(got), sorted(want),
                       {t: pieces[t][1] for t in sorted(got ^ want)}))
    print("%d pairs, %d strings each, %.2f s" % (len(plan), N_STRINGS, time.time() - t0))
    if failures:
        print("%d mismatches" % failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
