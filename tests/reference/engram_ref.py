#!/usr/bin/env python3
"""Independent numpy reference of the Engram tables of "hy_v4_flash".

    engram_ref.py hash CASES   the n-gram hash of every window of a case
                               file; one output line per "win" line:
                               rows (space separated) "|" weights
    engram_ref.py rows PART ROW...
                               the rows of a part file decoded from
                               f8_e4m3, one line per row: the float32
                               values as 8-digit hex bit patterns
    engram_ref.py parts PART:ROW,ROW,... ...
                               the same for several parts in one run, in
                               the order given
    engram_ref.py hash41 CASES the DeepSeek-V4.1 rows of every "tok" line
                               of a case file, space separated, one
                               output line per "tok" line

Case file lines (numbers in decimal):
    meta N C PAD               n-gram order, heads per order, pad token
    mult M0 M1 ...             the multipliers (unsigned 64-bit)
    off  O0 O1 ...             head offsets
    size S0 S1 ...             head sizes
    map  T0 T1 ...             token map
    win  MODULE ID0 ID1 ...    one window: the current token first, then
                               the tokens 1 .. N-1 positions back

DeepSeek-V4.1 case files use "meta N C PAD", "mult", "off", "size", "map"
as above and
    tok LAYER ID POS PREV1 .. PREV(N-1)
                               one token of Engram layer LAYER: its id (-1:
                               an embedding row, no id), its position and
                               its N - 1 previous ids, oldest first (-1:
                               unknown)
The DeepSeek-V4.1 hash maps each id through the token map; an id outside
the map, mapped to -1, unknown or before position 0 is missing, and a
missing id makes every farther one missing too; missing ids hash as the
pad token's id.

The hy_v4_flash hash follows the model's description: every token value is mapped
(unknown or unmapped ids become the pad id; the current token's weight is 0
when it is unmapped), sign-extended to 64 bits and multiplied with
wrap-around; the orders are folded in by XOR.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gguf_reader  # noqa: E402

MASK = (1 << 64) - 1


def e4m3_table():
    """float32 of every f8_e4m3 byte: 1 sign, 4 exponent (bias 7), 3
    mantissa bits; no infinities, S.1111.111 is NaN."""
    out = np.zeros(256, dtype=np.float32)
    for b in range(256):
        s = -1.0 if b & 0x80 else 1.0
        e = (b >> 3) & 0xF
        m = b & 0x7
        if e == 0xF and m == 0x7:
            out[b] = np.float32(np.nan)
        elif e == 0:
            out[b] = np.float32(s * (m / 8.0) * 2.0 ** -6)
        else:
            out[b] = np.float32(s * (1.0 + m / 8.0) * 2.0 ** (e - 7))
    return out


def hash_window(n, c, pad, mult, off, size, tmap, module, ids):
    mapping = lambda t: tmap[t] if 0 <= t < len(tmap) else -1  # noqa: E731
    pad_id = tmap[pad]
    cur = mapping(ids[0])
    weight = 0.0 if cur == -1 else 1.0
    toks = [pad_id if cur == -1 else cur]
    for k in range(1, n):
        t = mapping(ids[k])
        toks.append(pad_id if t == -1 else t)
    H = (n - 1) * c
    m = np.array([mult[module * n + k] for k in range(n)], dtype=np.uint64)
    t64 = np.array(toks, dtype=np.int64).astype(np.uint64)  # sign extension
    with np.errstate(over="ignore"):
        prods = m * t64  # wraps modulo 2^64
    h = np.uint64(prods[0])
    rows, weights = [0] * H, [weight] * H
    for k in range(1, n):
        h = np.uint64(prods[k]) ^ h
        for j in range(c):
            q = (k - 1) * c + j
            g = module * H + q
            rows[q] = int(h % np.uint64(size[g])) + off[g]
    return rows, weights


def hash41_token(n, c, pad, mult, off, size, tmap, layer, tok, pos, prev):
    """The DeepSeek-V4.1 rows of one token, in plain Python integers."""
    def canon(t):
        if t is None or t < 0 or t >= len(tmap) or tmap[t] == -1:
            return None
        return tmap[t]
    ids = [canon(tok)]
    for k in range(1, n):
        ids.append(canon(prev[n - 1 - k]) if pos >= k and ids[-1] is not None else None)
    pad_id = tmap[pad]
    heads = (n - 1) * c
    rows = []
    h = ((pad_id if ids[0] is None else ids[0]) * mult[layer * n]) & MASK
    for k in range(1, n):
        v = pad_id if ids[k] is None else ids[k]
        h ^= (v * mult[layer * n + k]) & MASK  # Python's & of a negative id is its two's complement
        for j in range(c):
            g = layer * heads + (k - 1) * c + j
            rows.append(off[g] + h % size[g])
    return rows


def run_hash41(path):
    meta = {}
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            tag, vals = parts[0], [int(v) for v in parts[1:]]
            if tag == "tok":
                n, c, pad = meta["meta"]
                tok = None if vals[1] < 0 else vals[1]
                rows = hash41_token(n, c, pad, meta["mult"], meta["off"], meta["size"], meta["map"], vals[0], tok,
                                    vals[2], vals[3:])
                out.append(" ".join(str(r) for r in rows))
            else:
                meta[tag] = vals
    print("\n".join(out))


def run_hash(path):
    meta = {}
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            tag, vals = parts[0], [int(v) for v in parts[1:]]
            if tag == "win":
                n, c, pad = meta["meta"]
                rows, weights = hash_window(n, c, pad, meta["mult"], meta["off"], meta["size"], meta["map"],
                                            vals[0], vals[1:])
                out.append(" ".join(str(r) for r in rows) + " | " + " ".join("%g" % w for w in weights))
            else:
                meta[tag] = vals
    print("\n".join(out))


def run_rows(path, rows):
    for line in part_rows(path, rows):
        print(line)


def part_rows(path, rows):
    _, tensors, data_offset, _ = gguf_reader.read_file(path)
    table = e4m3_table()
    with open(path, "rb") as f:
        data = f.read()
    for name, _, shape, offset in tensors:
        if name != "per_layer_token_embd.weight":
            continue
        width = shape[0]
        for r in rows:
            start = data_offset + offset + r * width
            vals = table[np.frombuffer(data[start:start + width], dtype=np.uint8)]
            yield " ".join("%08x" % v for v in vals.view(np.uint32))
        return
    raise SystemExit("%s: no per_layer_token_embd.weight" % path)


def main(argv):
    if len(argv) >= 2 and argv[0] == "hash":
        run_hash(argv[1])
    elif len(argv) >= 2 and argv[0] == "hash41":
        run_hash41(argv[1])
    elif len(argv) >= 2 and argv[0] == "rows":
        run_rows(argv[1], [int(v) for v in argv[2:]])
    elif argv and argv[0] == "parts":
        for group in argv[1:]:
            path, _, rows = group.rpartition(":")
            run_rows(path, [int(v) for v in rows.split(",") if v])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
