#!/usr/bin/env python3
"""Python's json module as the reference for the engine's JSON values.

    json_reference.py gen SEED COUNT   COUNT random documents, each as two
                                       lines: the JSON text, then its canon
    json_reference.py canon FILE       the canon of each JSON line of FILE

The canon is a text both sides compute on their own, exact for every value:
n, t, f; d + the 16 hex digits of a number's IEEE bits; s + UTF-8 hex + ";";
[ items ]; { key hex ":" value ... } with keys sorted by their bytes.
"""

import json
import math
import random
import struct
import sys


def canon(v):
    if v is None:
        return "n"
    if v is True:
        return "t"
    if v is False:
        return "f"
    if isinstance(v, (int, float)):
        return "d" + struct.pack(">d", float(v)).hex()
    if isinstance(v, str):
        return "s" + v.encode("utf-8").hex() + ";"
    if isinstance(v, list):
        return "[" + "".join(canon(x) for x in v) + "]"
    items = sorted((k.encode("utf-8"), x) for k, x in v.items())
    return "{" + "".join(k.hex() + ":" + canon(x) for k, x in items) + "}"


def random_string(rng):
    # no NUL: a parsed string ends at its first NUL byte
    pool = ["a", "b", "Z", " ", "\"", "\\", "/", "\t", "\n", "\x01", "\x1f", "\x7f",
            "\u00e9", "\u20ac", "\u6f22", "\U0001f600", "\ufeff"]
    return "".join(rng.choice(pool) for _ in range(rng.randint(0, 8)))


def random_number(rng):
    kind = rng.randint(0, 4)
    if kind == 0:
        return rng.randint(-2**31, 2**31 - 1)
    if kind == 1:
        return rng.randint(-2**53, 2**53)
    if kind == 2:
        return rng.uniform(-1e6, 1e6)
    if kind == 3:
        return math.ldexp(rng.uniform(-1, 1), rng.randint(-1000, 1000))
    return rng.choice([0.0, -0.0, 0.1, 1e20, 5e-324, 1.7976931348623157e308])


def random_value(rng, depth):
    kind = rng.randint(0, 6 if depth < 4 else 3)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return random_number(rng)
    if kind in (2, 3):
        return random_string(rng)
    if kind == 4:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def main(argv):
    if len(argv) == 4 and argv[1] == "gen":
        rng = random.Random(int(argv[2]))
        for _ in range(int(argv[3])):
            doc = random_value(rng, 0)
            seps = rng.choice([(",", ":"), (", ", ": ")])
            text = json.dumps(doc, ensure_ascii=rng.random() < 0.5, separators=seps)
            sys.stdout.buffer.write(text.encode("utf-8") + b"\n" + canon(doc).encode() + b"\n")
    elif len(argv) == 3 and argv[1] == "canon":
        with open(argv[2], "rb") as f:
            for line in f.read().split(b"\n"):
                if line:
                    print(canon(json.loads(line.decode("utf-8"))))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
