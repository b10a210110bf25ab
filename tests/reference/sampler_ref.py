"""Plain numpy forms of the token samplers, and the check that the C++
samplers agree with them.

Each sampler is written here from its description alone, in single
precision where the samplers work in single precision (sums in array order
through float32 cumsum, which adds in order), in double where they use
double. The seeded samplers draw from MT19937 through numpy's legacy
seeding (RandomState(seed) seeds it from one integer the standard way; its
bit generator hands out the raw 32-bit stream). DRY is checked against a
quadratic brute force of the longest repeat each candidate would continue.

Usage: sampler_ref.py PATH_TO_sampler_rows
"""
import math
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

f32 = np.float32
LOWEST = f32(-np.finfo(np.float32).max)


class Stream:
    def __init__(self, seed):
        self.bg = np.random.RandomState(seed)._bit_generator

    def raw(self):
        return int(self.bg.random_raw())

    def canonical(self):
        a = float(self.raw())
        b = float(self.raw())
        return (a + b * 4294967296.0) * 2.0 ** -64


class Row:
    """Candidates: ids, logits, probabilities, sorted flag, selected."""

    def __init__(self, ids, logits, sorted_=False):
        self.ids = np.asarray(ids, dtype=np.int32).copy()
        self.l = np.asarray(logits, dtype=np.float32).copy()
        self.p = np.zeros(len(self.l), dtype=np.float32)
        self.sorted = sorted_
        self.selected = -1

    def take(self, idx):
        self.ids, self.l, self.p = self.ids[idx], self.l[idx], self.p[idx]


def seq_sum(x):
    """Single-precision sum in array order."""
    return np.cumsum(np.asarray(x, dtype=np.float32), dtype=np.float32)[-1] if len(x) else f32(0)


def sort_desc(r):
    r.take(np.argsort(-r.l.astype(np.float64), kind="stable"))
    r.sorted = True


def softmax(r, do_sort):
    if do_sort and not r.sorted:
        sort_desc(r)
    mx = r.l[0] if r.sorted else r.l.max()
    with np.errstate(invalid="ignore", over="ignore"):
        e = np.exp((r.l - mx).astype(np.float32))
        r.p = (e / seq_sum(e)).astype(np.float32)


def sample_dist(r, rng):
    w = r.p.astype(np.float64)
    u = rng.canonical()
    if len(w) >= 2:
        total = 0.0
        for v in w:
            total += v
        cum = 0.0
        for j in range(len(w) - 1):
            cum += w[j] / total
            if u < cum:
                return j
    return len(w) - 1


# ---------------------------------------------------------------------------
# The samplers; each takes the row and its state and changes the row.
# ---------------------------------------------------------------------------

def top_k(r, st, k):
    if not r.sorted:
        sort_desc(r)
    r.take(slice(0, min(k, len(r.l))))


def top_p(r, st, p, min_keep):
    p = f32(p)
    if p >= 1:
        return
    softmax(r, False)
    if not r.sorted:
        sort_desc(r)
    cum = np.cumsum(r.p, dtype=np.float32)
    keep = len(r.l)
    for i in np.nonzero(cum >= p)[0]:
        if i + 1 >= min_keep:
            keep = i + 1
            break
    r.take(slice(0, keep))


def min_p(r, st, p, min_keep):
    p = f32(p)
    if p <= 0 or len(r.l) == 0:
        return
    if not r.sorted:
        mx = max(LOWEST, r.l.max())
        thr = f32(np.log(p)) + mx
        keep = np.nonzero(r.l >= thr)[0]
        if len(keep) > 0 and len(keep) >= min_keep:
            r.take(keep)
            return
        sort_desc(r)
    thr = f32(np.log(p)) + r.l[0]
    n = len(r.l)
    for i in range(1, len(r.l)):
        if r.l[i] < thr and i >= min_keep:
            n = i
            break
    r.take(slice(0, n))


def typical(r, st, p, min_keep):
    p = f32(p)
    if p >= 1:
        return
    softmax(r, True)
    with np.errstate(divide="ignore", invalid="ignore"):
        logp = np.log(r.p)
        terms = np.where(r.p > 0, -r.p * logp, f32(0)).astype(np.float32)
        ent = seq_sum(terms)
        score = np.abs(-logp - ent).astype(np.float32)
    order = np.argsort(score, kind="stable")  # NaN last
    cum = np.cumsum(r.p[order], dtype=np.float32)
    keep = len(r.l)
    for k in range(len(order)):
        if cum[k] > p and (min_keep == 0 or k >= min_keep - 1):
            keep = k + 1
            break
    # scores that tie in single precision (a likely and an unlikely
    # candidate on either side of the entropy) come out in no set order, so
    # a cut between two such candidates may fall one earlier or later
    r.slack = bool(0 < keep < len(order) and
                   abs(float(score[order[keep - 1]]) - float(score[order[keep]])) <= 1e-6 * float(score[order[keep]]))
    r.take(order[:keep])
    r.sorted = False


def temp_step(r, t):
    if len(r.l) == 0:
        return
    if t <= 0:
        best = int(np.argmax(r.l))  # the first of equal maxima
        keep = r.l[best]
        r.l[:] = -np.inf
        r.l[best] = keep
        return
    r.l = (r.l / f32(t)).astype(np.float32)


def temp(r, st, t):
    temp_step(r, f32(t))


def temp_ext(r, st, t, delta, exponent):
    t, delta, exponent = f32(t), f32(delta), f32(exponent)
    if delta <= 0:
        temp_step(r, t)
        return
    if len(r.l) <= 1:
        return
    max_ent = -f32(np.log(f32(1) / f32(len(r.l))))
    softmax(r, True)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(r.p > 0, -(r.p * np.log(r.p)), f32(0)).astype(np.float32)
    ent = seq_sum(terms)
    norm = f32(ent / max_ent)
    lo = max(f32(0), f32(t - delta))
    hi = f32(t + delta)
    dyn = f32(lo + f32(f32(hi - lo) * f32(np.power(norm, exponent))))
    temp_step(r, dyn)
    m = float(r.l[0])
    with np.errstate(invalid="ignore"):
        e = np.exp(r.l.astype(np.float64) - m)
    total = 0.0
    for v in e:
        total += v
    r.p = (e.astype(np.float32).astype(np.float64) / total).astype(np.float32)


def xtc(r, st, prob, thr, min_keep, seed):
    prob, thr = f32(prob), f32(thr)
    if "rng" not in st:
        st["rng"] = Stream(seed)
    if prob <= 0 or thr > 0.5 or len(r.l) < 2:
        return
    chance = f32(f32(st["rng"].raw()) * f32(2.0 ** -32))
    if chance > prob:
        return
    softmax(r, True)
    last = 0
    for i in range(len(r.p)):
        if r.p[i] >= thr:
            last = i
        else:
            break
    if last > 0 and len(r.l) - last >= min_keep:
        r.take(slice(last, None))


def top_n_sigma(r, st, n):
    n = f32(n)
    if n <= 0 or len(r.l) <= 1:
        return
    live = r.l[r.l != -np.inf]
    count = len(live)
    mx = r.l[0]
    if count:
        mx = max(mx, live.max())
    with np.errstate(invalid="ignore"):
        mean = f32(seq_sum(live) / f32(count)) if count else f32(0)
        d = (live - mean).astype(np.float32).astype(np.float64)
    acc = f32(0)
    for v in d:
        acc = f32(float(acc) + v * v)
    with np.errstate(invalid="ignore"):
        sd = f32(np.sqrt(f32(acc / f32(count)))) if count else f32(0)
        cut = f32(mx - f32(n * sd))
        r.l[r.l < cut] = -np.inf


def mirostat(r, st, n_vocab, seed, tau, eta, m):
    tau, eta = f32(tau), f32(eta)
    if "rng" not in st:
        st["rng"], st["mu"] = Stream(seed), f32(2 * tau)
    softmax(r, True)
    s_tb, s_tt = f32(0), f32(0)
    lim = (m - 1) % 2 ** 64
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        i = 0
        while i < lim and i < len(r.p) - 1:
            ti = f32(np.log(f32(f32(i + 2) / f32(i + 1))))
            bi = f32(np.log(f32(r.p[i] / r.p[i + 1])))
            s_tb = f32(s_tb + f32(ti * bi))
            s_tt = f32(s_tt + f32(ti * ti))
            i += 1
        s_hat = f32(s_tb / s_tt)
        eps = f32(s_hat - f32(1))
        num = f32(eps * f32(np.power(f32(2), st["mu"])))
        den = f32(f32(1) - f32(np.power(f32(n_vocab), -eps)))
        k = f32(np.power(f32(num / den), f32(f32(1) / s_hat)))
    keep = 1 if math.isnan(k) else int(min(max(float(k), 1.0), float(len(r.p))))
    r.take(slice(0, keep))
    softmax(r, True)
    idx = sample_dist(r, st["rng"])
    r.selected = idx
    with np.errstate(divide="ignore"):
        st["mu"] = f32(st["mu"] - f32(eta * f32(-f32(np.log2(r.p[idx])) - tau)))


def mirostat_v2(r, st, seed, tau, eta):
    tau, eta = f32(tau), f32(eta)
    if "rng" not in st:
        st["rng"], st["mu"] = Stream(seed), f32(2 * tau)
    softmax(r, True)
    with np.errstate(divide="ignore"):
        surprise = -np.log2(r.p)
    over = np.nonzero(surprise > st["mu"])[0]
    keep = int(over[0]) if len(over) else len(r.p)
    r.take(slice(0, max(keep, 1)))
    softmax(r, True)
    idx = sample_dist(r, st["rng"])
    r.selected = idx
    with np.errstate(divide="ignore"):
        st["mu"] = f32(st["mu"] - f32(eta * f32(-f32(np.log2(r.p[idx])) - tau)))


def adaptive_p(r, st, target, decay, seed):
    target = f32(target)
    decay = f32(min(max(f32(decay), f32(0)), f32(0.99)))
    if "rng" not in st:
        st["rng"] = Stream(seed)
        st["ws"] = f32(target / f32(f32(1) - decay))
        st["tw"] = f32(f32(1) / f32(f32(1) - decay))
    softmax(r, False)
    if target < 0:
        r.selected = sample_dist(r, st["rng"])
        return
    saved = r.p.copy()
    t = min(max(target, f32(0)), f32(1))
    if st["tw"] != 0:
        t = f32(f32(2) * t - f32(st["ws"] / st["tw"]))
    t = min(max(t, f32(0)), f32(1))
    w = f32(1.0 / 0.3)
    live = r.l != -np.inf
    d = np.abs((r.p - t) * w).astype(np.float32)
    newl = (((d * f32(-10)) * d) / (d + f32(1)) + f32(5)).astype(np.float32)
    r.l = np.where(live, newl, r.l).astype(np.float32)
    softmax(r, False)
    idx = sample_dist(r, st["rng"])
    r.selected = idx
    # the pick is accepted after the row
    st["ws"] = f32(saved[idx] + f32(decay * st["ws"]))
    st["tw"] = f32(f32(1) + f32(decay * st["tw"]))


def penalties(r, st, n_vocab, last_n, rep, freq, pres, history):
    rep, freq, pres = f32(rep), f32(freq), f32(pres)
    win = st.setdefault("window", [])
    for t in history:
        if 0 <= t < n_vocab:
            win.append(t)
            del win[:-last_n]
    counts = {}
    for t in win:
        counts[t] = counts.get(t, 0) + 1
    for i in range(len(r.ids)):
        c = counts.get(int(r.ids[i]))
        if c is None:
            continue
        l = r.l[i]
        l = f32(l * rep) if l <= 0 else f32(l / rep)
        r.l[i] = f32(l - f32(f32(f32(c) * freq) + f32(f32(1) * pres)))
    r.sorted = False


def logit_bias(r, st, n_vocab, entries):
    entries = [(t, f32(b)) for t, b in entries if 0 <= t < n_vocab]
    search = []
    for t, b in entries:
        if 0 <= t < len(r.ids) and r.ids[t] == t:
            r.l[t] = f32(r.l[t] + b)
        else:
            search.append((t, b))
    first = {}
    for t, b in search:
        first.setdefault(t, b)
    for i in range(len(r.ids)):
        b = first.get(int(r.ids[i]))
        if b is not None:
            r.l[i] = f32(r.l[i] + b)


# ---------------------------------------------------------------------------
# DRY by brute force
# ---------------------------------------------------------------------------

def dry_brute(history, mult, base, allowed, last_n, breakers, n_vocab):
    """The logit change of each token 0..n_vocab-1 and whether the sorted
    flag is cleared: for every earlier end position, the length of the
    stretch ending there that equals the stretch ending at the newest
    token, capped at the distance to the nearest restart sequence."""
    mult, base = f32(mult), f32(base)
    h = list(history[-last_n:]) if last_n > 0 else []
    N = len(h)
    delta = np.zeros(n_vocab, dtype=np.float64)
    if N <= allowed:
        return delta, False
    newest = lambda i: h[N - 1 - i]
    limit = N
    for i in range(N):
        best = -1
        for seq in breakers:
            if seq[0] != newest(i):
                continue
            tail = seq[1:]
            if len(tail) <= i and all(tail[o] == newest(i - o - 1) for o in range(len(tail))):
                best = max(best, len(tail))
        if best >= 0:
            limit = i - best
            break
    if limit < allowed:
        return delta, False
    longest = {}
    for k in range(1, N):
        n = 0
        while n + k < N and newest(n) == newest(n + k):
            n += 1
        n = min(n, limit)
        if n >= allowed:
            t = newest(k - 1)
            longest[t] = max(longest.get(t, 0), n)
    single = {seq[0] for seq in breakers if len(seq) == 1}
    cap = int(f32(88.72284) / f32(np.log(base))) if base > f32(1.000001) else 0
    for t, n in longest.items():
        if t in single:
            continue
        e = n - allowed
        if cap > 0 and e > cap:
            e = cap
        delta[t] = -float(f32(float(base) ** e * float(mult)))
    return delta, True


# ---------------------------------------------------------------------------
# Running the C++ side
# ---------------------------------------------------------------------------

def pack(key, spec, history, ids, logits, sorted_):
    out = bytearray()
    for s in (key, spec):
        b = s.encode()
        out += struct.pack("<I", len(b)) + b
    out += struct.pack("<I", len(history)) + np.asarray(history, dtype="<i4").tobytes()
    out += struct.pack("<I", len(ids)) + np.asarray(ids, dtype="<i4").tobytes()
    out += np.asarray(logits, dtype="<f4").tobytes()
    out += struct.pack("<B", 1 if sorted_ else 0)
    return bytes(out)


def run_tool(tool, cases):
    with tempfile.TemporaryDirectory() as d:
        inp, outp = os.path.join(d, "in"), os.path.join(d, "out")
        with open(inp, "wb") as f:
            for c in cases:
                f.write(pack(*c))
        subprocess.run([tool, inp, outp], check=True)
        data = open(outp, "rb").read()
    rows, off = [], 0
    while off < len(data):
        size, sel, so = struct.unpack_from("<QqB", data, off)
        off += 17
        rec = np.frombuffer(data, dtype=np.dtype([("id", "<i4"), ("l", "<f4"), ("p", "<f4")]), count=size, offset=off)
        off += 12 * size
        rows.append((rec["id"].copy(), rec["l"].copy(), rec["p"].copy(), sel, bool(so)))
    return rows


def close(a, b, rtol=2e-5, atol=2e-6):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    same = (a == b) | (np.isnan(a) & np.isnan(b))
    with np.errstate(invalid="ignore"):
        near = np.abs(a - b) <= atol + rtol * np.abs(b)
    return bool(np.all(same | near))


def differs(got, want, by_id=False):
    """by_id: the order among candidates is free (typical's scores tie in
    single precision for different probabilities, and equal scores come
    out in no set order)."""
    ids, l, p, sel, so = got
    if by_id and getattr(want, "slack", False) and abs(len(ids) - len(want.ids)) == 1:
        return None
    if by_id and len(ids) == len(want.ids):
        o = np.argsort(ids, kind="stable")
        ids, l, p = ids[o], l[o], p[o]
        w = np.argsort(want.ids, kind="stable")
        ordered = Row(want.ids[w], want.l[w], want.sorted)
        ordered.p, ordered.selected = want.p[w], want.selected
        want = ordered
    if len(ids) != len(want.ids):
        return f"size {len(ids)}, want {len(want.ids)}"
    if sel != want.selected:
        return f"selected {sel}, want {want.selected}"
    if so != want.sorted:
        return f"sorted {so}, want {want.sorted}"
    if not np.array_equal(np.sort(ids), np.sort(want.ids)):
        return "different candidates"
    if not close(l, want.l):
        return "logits differ"
    if not close(p, want.p):
        return "probabilities differ"
    return None


def random_rows(g, count):
    """Rows of sizes 1, 2, 5,000 and 32,000 with removed candidates (-inf)
    and now and then a +inf."""
    rows = []
    for k in range(count):
        n = [1, 2, 5000, 32000][k % 4]
        l = (g.standard_normal(n) * g.uniform(0.5, 4.0)).astype(np.float32)
        if n > 2 and g.random() < 0.5:
            l[g.random(n) < 0.05] = -np.inf
        if n > 1 and g.random() < 0.1:
            l[g.integers(0, n)] = -np.inf
        if g.random() < 0.04:
            l[g.integers(0, n)] = np.inf
        ids = np.arange(n, dtype=np.int32)
        sorted_ = False
        if g.random() < 0.2:  # a row an earlier sampler sorted
            o = np.argsort(-l.astype(np.float64), kind="stable")
            l, ids, sorted_ = l[o], ids[o], True
        rows.append((ids, l, sorted_))
    return rows


SAMPLERS = [
    # (spec, reference, arguments)
    ("top-k 40", top_k, (40,)),
    ("top-k 1", top_k, (1,)),
    ("top-k 128", top_k, (128,)),
    ("top-p 0.9 1", top_p, (0.9, 1)),
    ("top-p 0.5 3", top_p, (0.5, 3)),
    ("top-p 0.99 1", top_p, (0.99, 1)),
    ("min-p 0.05 1", min_p, (0.05, 1)),
    ("min-p 0.3 40", min_p, (0.3, 40)),
    ("typical 0.9 1", typical, (0.9, 1)),
    ("typical 0.2 0", typical, (0.2, 0)),
    ("temp 0.7", temp, (0.7,)),
    ("temp 0", temp, (0.0,)),
    ("temp-ext 0.8 0.5 1.3", temp_ext, (0.8, 0.5, 1.3)),
    ("temp-ext -0.5 1 1", temp_ext, (-0.5, 1.0, 1.0)),
    ("xtc 0.6 0.05 2 11", xtc, (0.6, 0.05, 2, 11)),
    ("top-n-sigma 1.5", top_n_sigma, (1.5,)),
    ("mirostat 32000 5 3 0.1 100", mirostat, (32000, 5, 3.0, 0.1, 100)),
    ("mirostat-v2 7 4 0.2", mirostat_v2, (7, 4.0, 0.2)),
    ("adaptive-p 0.4 0.9 13", adaptive_p, (0.4, 0.9, 13)),
    ("adaptive-p -1 0.5 3", adaptive_p, (-1.0, 0.5, 3)),
]


def check_samplers(tool):
    failures = 0
    g = np.random.default_rng(2024)
    rows = random_rows(g, 200)
    cases, wants = [], []
    for spec, ref, args in SAMPLERS:
        st = {}
        for ids, l, so in rows:
            cases.append((spec, spec, [], ids, l, so))
            r = Row(ids, l, so)
            ref(r, st, *args)
            wants.append((spec, r))
    # penalties: a history (with ids outside the vocabulary) before each row
    for spec, args in (("penalties 32000 64 1.3 0.2 0.5", (32000, 64, 1.3, 0.2, 0.5)),
                       ("penalties 32000 8 0.8 0 0", (32000, 8, 0.8, 0.0, 0.0))):
        st = {}
        for ids, l, so in rows:
            n = len(ids)
            hist = [int(v) for v in g.integers(0, max(n, 1), size=int(g.integers(0, 20)))]
            hist += [-1, 32000 + 5] if g.random() < 0.3 else []
            cases.append((spec, spec, hist, ids, l, so))
            r = Row(ids, l, so)
            penalties(r, st, *args, hist)
            wants.append((spec, r))
    # logit bias: rows in token order and reordered ones
    for k, (ids, l, so) in enumerate(rows):
        n = len(ids)
        entries = [(int(t), float(b)) for t, b in zip(g.integers(-3, n + 3, size=6), g.normal(0, 2, size=6))]
        entries.append(entries[0])  # one token twice
        spec = "logit-bias 32000 " + " ".join(f"{t} {b!r}" for t, b in entries)
        cases.append((f"lb{k}", spec, [], ids, l, so))
        r = Row(ids, l, so)
        logit_bias(r, {}, 32000, entries)
        wants.append(("logit-bias", r))
    got = run_tool(tool, cases)
    bad = {}
    for (name, want), row in zip(wants, got):
        why = differs(row, want, by_id=name.startswith("typical"))
        if why:
            bad.setdefault(name, []).append(why)
    for name in dict.fromkeys(n for n, _ in wants):
        if name in bad:
            print(f"{name}: {len(bad[name])} rows differ, first: {bad[name][0]}")
            failures += 1
        else:
            print(f"{name}: rows agree")
    return failures


def check_dry(tool):
    g = np.random.default_rng(99)
    cases, wants = [], []
    V = 16
    for case in range(500):
        length = int(g.integers(1, 201))
        # histories made of repeated chunks, so that long repeats occur
        alphabet = g.choice(V, size=int(g.integers(2, V + 1)), replace=False)
        h = []
        while len(h) < length:
            if h and g.random() < 0.5:
                start = int(g.integers(0, len(h)))
                h += h[start:start + int(g.integers(1, 12))]
            else:
                h += [int(v) for v in g.choice(alphabet, size=int(g.integers(1, 5)))]
        h = h[:length]
        allowed = int(g.integers(1, 5))
        last_n = int(g.integers(1, 260))
        mult = float(f32(g.uniform(0.1, 2.0)))
        base = float(f32(g.choice([1.0, 1.75, g.uniform(1.0, 3.0)])))
        breakers = [[int(v) for v in g.choice(alphabet, size=int(g.integers(1, 4)))]
                    for _ in range(int(g.integers(0, 4)))]
        spec = f"dry {mult!r} {base!r} {allowed} {last_n}"
        if breakers:
            spec += " | " + "; ".join(" ".join(str(t) for t in b) for b in breakers)
        cases.append((f"dry{case}", spec, h, np.arange(V), np.zeros(V, dtype=np.float32), True))
        wants.append(dry_brute(h, mult, base, allowed, last_n, breakers, V))
    got = run_tool(tool, cases)
    bad = 0
    for k, ((ids, l, p, sel, so), (delta, cleared)) in enumerate(zip(got, wants)):
        change = np.zeros(V)
        change[ids] = l
        ok = len(ids) == V and so == (not cleared) and np.all(np.abs(change - delta) <= 1e-6 * np.maximum(1.0, np.abs(delta)))
        if not ok:
            if bad == 0:
                print(f"dry case {k}: {cases[k][1]} history {cases[k][2]}\n  got {change}\n  want {delta}")
            bad += 1
    print(f"dry: {500 - bad} of 500 histories agree with the brute force")
    return 1 if bad else 0


def main():
    tool = sys.argv[1]
    failures = check_samplers(tool) + check_dry(tool)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
