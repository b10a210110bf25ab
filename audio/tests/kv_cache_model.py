# Independent numpy model of the key/value caches, replaying the operation
# script in argv[1] and printing every export. Values are multiples of 0.5
# in [-50, 50], exact in f32, f16 and bf16, and are printed doubled as
# integers.
#
# Script lines: "single ring pinned cache_steps step_elems layers" or
# "batched cache_steps batch row_elems layers" first, then
#   append n seed | retain n | import V end seed | bimport_uniform C end seed
#   | bimport_compact seed n_0 .. n_{B-1} | reimport | export
import sys
import numpy as np


def gen(seed, p, e, layer, kv):
    return ((seed * 131 + p * 17 + e * 7 + layer * 29 + kv * 53) % 200) / 2.0 - 50.0


def row(seed, p, width, layer, kv):
    return np.array([gen(seed, p, e, layer, kv) for e in range(width)], dtype=np.float32)


def fmt(a):
    return " ".join(str(int(v * 2)) for v in np.asarray(a).ravel())


lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
head = lines[0]
out = []

if head[0] == "single":
    ring, pinned, cs, se, nl = (int(x) for x in head[1:])
    kv = [[np.zeros((cs, se), np.float32) for _ in range(nl)] for _ in range(2)]
    valid = end = 0

    def slot(p):
        return p if (not ring or p < pinned) else pinned + (p - pinned) % (cs - pinned)

    def pos(j, v, e):
        return j if (not ring or j < pinned) else j + e - v

    for op in lines[1:]:
        if op[0] == "append":
            n, seed = int(op[1]), int(op[2])
            start = end if ring else valid
            for k in range(n):
                for l in range(nl):
                    for t in range(2):
                        kv[t][l][slot(start + k)] = row(seed, start + k, se, l, t)
            valid = min(valid + n, cs)
            end += n
        elif op[0] == "retain":
            valid = end = int(op[1])
        elif op[0] == "import":
            v, e, seed = int(op[1]), int(op[2]), int(op[3])
            for l in range(nl):
                for t in range(2):
                    kv[t][l][:] = 0
                    for j in range(v):
                        kv[t][l][slot(pos(j, v, e))] = row(seed, j, se, l, t)
            valid, end = v, e
        elif op[0] == "export":
            out.append("E %d %d" % (valid, end))
            for l in range(nl):
                for t in range(2):
                    rows = [kv[t][l][slot(pos(j, valid, end))] for j in range(valid)]
                    out.append("%s %d %s" % ("KV"[t], l, fmt(np.array(rows).reshape(-1))))
else:
    cs, bs, re_, nl = (int(x) for x in head[1:])
    kv = [[np.zeros((bs, cs, re_), np.float32) for _ in range(nl)] for _ in range(2)]
    valid = end = 0
    vbb, ebb = [], []
    last = None
    for op in lines[1:]:
        if op[0] == "append":
            n, seed = int(op[1]), int(op[2])
            for b in range(bs):
                for k in range(n):
                    for l in range(nl):
                        for t in range(2):
                            kv[t][l][b, valid + k] = row(seed, b * 1000 + valid + k, re_, l, t)
            valid += n
            end += n
            vbb = [v + n for v in vbb]
            ebb = [v + n for v in ebb]
        elif op[0] in ("bimport_uniform", "bimport_compact", "reimport"):
            if op[0] == "bimport_uniform":
                c, e, seed = int(op[1]), int(op[2]), int(op[3])
                counts, ends = [], []
                data = [[np.array([[row(seed, b * 1000 + j, re_, l, t) for j in range(c)] for b in range(bs)]).reshape(-1)
                         for l in range(nl)] for t in range(2)]
            elif op[0] == "bimport_compact":
                seed = int(op[1])
                counts = [int(x) for x in op[2:]]
                ends = [x + 2 for x in counts]
                e = 0
                data = [[np.concatenate([np.array([row(seed, b * 1000 + j, re_, l, t) for j in range(counts[b])]).reshape(-1)
                                         for b in range(bs)]) for l in range(nl)] for t in range(2)]
            else:
                counts, ends, e, data, c = last
            c = max(counts) if counts else c
            end = max(ends) if ends else e
            for t in range(2):
                for l in range(nl):
                    kv[t][l][:] = 0
                    flat = data[t][l]
                    uniform = not counts or flat.size == bs * c * re_
                    off = 0
                    for b in range(bs):
                        n = counts[b] if counts else c
                        src = b * c * re_ if uniform else off
                        kv[t][l][b, :n] = flat[src:src + n * re_].reshape(n, re_)
                        off += n * re_
            valid, vbb, ebb = c, list(counts), list(ends)
        elif op[0] == "export":
            out.append("E %d %d %s | %s" % (valid, end, " ".join(map(str, vbb)), " ".join(map(str, ebb))))
            data = [[kv[t][l][:, :valid].reshape(-1).copy() for l in range(nl)] for t in range(2)]
            for l in range(nl):
                for t in range(2):
                    out.append("%s %d %s" % ("KV"[t], l, fmt(data[t][l])))
            last = (list(vbb), list(ebb), end, data, valid)
print("\n".join(out))
