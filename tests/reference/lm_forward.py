#!/usr/bin/env python3
"""An independent forward pass of a language-model file in numpy.

It reads the file with gguf_reader.py (nothing of the C++ reader or graph)
and evaluates tokens one at a time with a key/value cache of its own, in
float64 except where the runtime rounds through a narrower type (f16 keys
and values, the f16 table of its GELU). The file's architecture chooses the
traits of the pass (Traits below): norms, the RoPE kind, the input scale,
sliding windows, softcaps, the feed-forward activation and the head.
Encoders (gemma-embedding) evaluate each call as one bidirectional batch.

    lm_forward.py SPEC OUT      (rodiv_forward.py is the same command)

SPEC is a JSON object:
    "model":      path of the GGUF file (F32, F16 or Q8_0 weights; a row
                  entering a product with a Q8_0 weight is quantised to
                  Q8_0 first, as the runtime's CPU product does)
    "q8_ties":    optional path of the runtime's rows (float32, as OUT):
                  values that sit within "q8_tie_margin" (default 1e-4) of a
                  rounding tie of that quantisation, or within
                  F16_TIE_MARGIN of one of an f16 rounding (f16 keys and
                  values, the GELU table), round the way that brings the
                  step nearest those rows (Q8Ties below)
    "calls":      list of token-id lists, evaluated in order on one sequence
    "kv_f16":     round every stored key and value to f16 (default false)
    "lora":       optional [path, user scale] of a LoRA adapter
    "cvec":       optional {"data": [floats], "start": il, "end": il}: one
                  vector of n_embd values per layer from layer 1 on, added to
                  the output of layers start..end (inclusive, layer 0 never)
    "layers":     optional [start, end): the layers to run (default all)
    "embd":       optional list of input rows (n_embd floats each) used in
                  place of the token lookup, one per token of every call
    "embd_ids":   true when those rows come with the calls' token ids: the
                  ids then choose the input rows, the rows only mark the
                  entries (DeepSeek-V4.1: its n-grams read the ids, its
                  router takes the rows' bias)
    "head":       false to write the hidden rows after the last layer
                  instead of logits (default true); "norm" writes them after
                  the output norm
    "attn_scale": the attention scale (default 1/sqrt(head size))
    "n_ctx":      the context's length per sequence, for the tables chosen
                  by it (Phi-3's rotation factors; default 0)
    "mtp":        optional list of [token, position]: after the calls, draft
                  steps of the file's NextN block from the last token's
                  normed row (its nextn_row where the model has one: the
                  whole stream state of DeepSeek-V4); OUT then holds the
                  steps' logits alone
    "assistant":  {"model": path, "steps": [[token, position]], "h": bool}:
                  after the calls, the Gemma 4 assistant's draft steps over
                  the file's caches; OUT then holds the steps' logits, or
                  with "h" their "h_nextn" rows (lm_forward_gemma.py)
    "pool":       with "head": false, "mean" writes one row per call (a
                  decoder's call continuing its sequence): the
                  mean of the call's normed rows, through the file's
                  dense_2 (and its bias) and dense_3 projections when it
                  has them
    "positions":  optional list of [t, h, w, e] per token for the
                  multi-section rotations (default [p, p, p, 0] for the
                  token's place p in the sequence)
    "states":     optional path: after the calls, the final recurrent
                  states as float32 in the memory's order (the recurrent
                  decoders whose pass keeps them: rwkv6, rwkv6qwen2, rwkv7, arwkv7)
    "mtp_given":  {"tokens": [ids], "h": [rows], "pos": p0}: in place of the
                  calls, the logits of the file's NextN block for each
                  drafted token following the hidden row given with it, at
                  positions p0, p0 + 1, ... of one sequence ("mtp_offset"
                  picks the block; lm_forward_moe.py)
    "draft":      {"token": t, "n": k, "from": b}: after the calls, the
                  NextN block follows the calls' tokens from position b
                  (default 0) as a drafter does, the token at position p
                  with the normed row of p - 1 (zeros at b), then drafts k
                  greedy steps from the sampled token t at the next
                  position, each step's token the best of the step before
                  (the lowest id among equal logits); OUT then holds the
                  steps' logits alone

Input rows wider than n_embd carry "deepstack" slices: slice il + 1 joins
the hidden state after layer il, for the architectures that have them.

OUT receives, as little-endian float32, one row per evaluated token in
order: the logits (n_vocab values) or, without the head, the hidden state.
"""

import contextlib
import copy
import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gguf_reader  # noqa: E402


# Q8_0: blocks of 32 values along a row, each an f16 scale d then 32
# signed bytes q; the value is d x q.
Q8_0_BLOCK = np.dtype([("d", "<f2"), ("q", "i1", (32,))])


def dequantize_q8_0(raw, offset, n):
    if n % 32:
        raise SystemExit("lm_forward: a q8_0 tensor of %d values is not whole blocks of 32" % n)
    blocks = np.frombuffer(raw, dtype=Q8_0_BLOCK, count=n // 32, offset=offset)
    return (blocks["d"].astype(np.float64)[:, None] * blocks["q"].astype(np.float64)).reshape(-1)


class Q8Ties:
    """Rounding ties of the rows quantised to q8_0. A value x / d within
    `margin` of a half step rounds one way in the runtime's f32 and maybe the
    other in this pass's f64, and one step of one value moves a row by 1e-3
    or more. With the runtime's rows at hand (spec "q8_ties"), each token's
    step (an encoder's whole call) is run again with every choice of its
    first four ties rounded the other way (16 runs at most), and the choice
    nearest the runtime's rows is kept: it settles only which side of a tie
    a value fell on, and every other difference still counts. A block's
    scale d within a hair of a midpoint of two f16 values is a tie too
    (stored as the other one it moves every value of the block by an f16
    step). The ties of the f16 roundings (f16()) join the same list."""

    def __init__(self):
        self.margin = 0.0        # 0: ties are not looked for
        self.flips = frozenset() # (rounding of the step, value) rounded the other way
        self.found = []
        self.call = 0
        self.rows = {}

    def begin(self, flips=frozenset()):
        self.flips, self.found, self.call = flips, [], 0
        self.rows = {}  # a quantised row's input -> the call that first quantised it


Q8 = Q8Ties()


# A pass quantises the same row again and again (the attention's three
# products, the gate and the up product, every step run again in a tie
# search): the quantised row of each distinct input is kept, read-only,
# with its rounding ties; a call still counts and a flip still applies.
# The kept rows are bounded by their bytes, not their count, so that a wide
# model's rows cannot grow the reference past a few hundred megabytes.
QUANTISED = {}
QUANTISED_BYTES = [0]
QUANTISED_MAX_BYTES = 256 << 20

F16_INF, F16_MINUS_INF = np.float16(np.inf), np.float16(-np.inf)
# (numpy scalars: an operation of a short row with a Python float converts
# the float first, a third of the operation's time)
F127, HALF, TWO = np.float64(127.0), np.float64(0.5), np.float64(2.0)


def quantize_q8_0(x):
    # the row entering a product with a q8_0 weight, as the runtime's CPU
    # product takes it: per block of 32, d = max |x| / 127 and q = x / d
    # rounded half away from zero, then d stored as f16
    x = np.asarray(x, dtype=np.float64)
    key = (x.shape, Q8.margin, x.tobytes())
    kept = QUANTISED.get(key)
    if kept is None:
        # (the ufuncs called as such: a pass quantises a hundred thousand
        # distinct rows, and max()'s and where='s dispatch cost more than
        # a short row's arithmetic)
        b = x.reshape(-1, 32)
        ab = np.abs(b)
        d = np.divide(np.maximum.reduce(ab, 1), F127)
        if d.all():
            inv = np.reciprocal(d)
        else:
            inv = np.zeros(d.shape)  # (every step of a call counts: a row passes here per product)
            np.divide(1.0, d, out=inv, where=d != 0)
        inv = inv[:, None]
        v = b * inv
        av = ab * inv  # (|b x s| is |b| x s exactly for s >= 0)
        q = np.sign(v) * np.floor(np.add(av, HALF))
        dh = d.astype(np.float16)
        d16c = dh.astype(np.float64)
        d16 = d16c[:, None]
        ties, members, d_other = (), {}, None
        if Q8.margin:
            # Values of one magnitude in one block meet the same scale and
            # round alike (the runtime's code of x / d depends on |x| and the
            # block's scale alone): they are one tie, named by the first.
            a = av.reshape(-1)
            ties = []
            for i in np.nonzero(np.abs(np.subtract(a - np.floor(a), HALF)) < np.float64(Q8.margin))[0]:
                i = int(i)
                same = [t for t in ties if t // 32 == i // 32 and abs(x.reshape(-1)[t]) == abs(x.reshape(-1)[i])]
                if same:
                    members[same[0]].append(i)
                else:
                    ties.append(i)
                    members[i] = [i]
            # the scale's f16 neighbour on the other side of d: a d within a
            # hair of their midpoint (the runtime's f32 row a few ulps from
            # this pass's) may round to it, which moves every value of the
            # block by an f16 step; such a block is a tie of index (values)
            # + block (found, and turned, only where ties are looked for)
            d_other = np.nextafter(dh, np.where(d >= d16c, F16_INF, F16_MINUS_INF)).astype(np.float64)
            mid = np.divide(d16c + d_other, TWO)
            near = np.abs(d - mid) < np.multiply(np.float64(F16_TIE_MARGIN), np.abs(d_other - d16c))
            ties = ties + [int(v.size + b) for b in np.nonzero(near)[0] if d[b] != 0]
        row = (d16 * q).reshape(x.shape)
        row.flags.writeable = False
        size = len(key[2]) + row.nbytes + v.nbytes + q.nbytes + d16.nbytes
        if QUANTISED_BYTES[0] + size > QUANTISED_MAX_BYTES:
            QUANTISED.clear()
            QUANTISED_BYTES[0] = 0
        QUANTISED_BYTES[0] += size
        kept = QUANTISED[key] = (row, ties, v, q, d16, d_other, members)
    row, ties, v, q, d16, d_other, members = kept
    if Q8.margin:
        # The runtime quantises a row the same way wherever it enters a
        # product (one normed row feeding three projections, the PLE rows
        # feeding the key and the value): its ties are one tie, named by
        # the call that first met the row, turned together in every use.
        n = Q8.rows.setdefault(key, Q8.call)
        first = n == Q8.call
        Q8.call += 1
        for i in ties if first else ():
            Q8.found.append((n, i))
        flips = [i for c, i in Q8.flips if c == n]
        if flips:
            vf, qf = v.reshape(-1), q.copy().reshape(-1)
            df = d16.copy()
            for i in flips:
                if i >= vf.size:
                    df[i - vf.size, 0] = d_other[i - vf.size]
                else:
                    for j in members.get(i, (i,)):
                        qf[j] += 1.0 if vf[j] > qf[j] else -1.0
            row = (df * qf.reshape(q.shape)).reshape(x.shape)
    return row


def copy_state(obj):
    """copy.deepcopy of a pass's state (lists, tuples, sets and dicts of
    arrays and plain values), without deepcopy's bookkeeping: a tie search
    saves and restores the state of every layer for each choice it tries.
    An array is copied as deepcopy copies it (its own layout); objects that
    several places share are copied once per place, which only matters for
    an array changed in place where another place holds it, and none is."""
    t = type(obj)
    if t is list:
        return [copy_state(e) for e in obj]
    if t is tuple:
        return tuple(copy_state(e) for e in obj)
    if t is np.ndarray and obj.dtype != object:
        # (a read-only array of its own values cannot change: copies may
        # share it)
        return obj if frozen(obj) else obj.copy(order="K")
    if t in (int, float, bool, str, type(None), frozenset) or isinstance(obj, np.generic):
        return obj
    if t is set and all(type(e) in (int, float, str) for e in obj):
        return set(obj)
    if t is dict:
        return {k: copy_state(v) for k, v in obj.items()}
    return copy.deepcopy(obj)


class Resume:
    """Where a tie search can take a step up again. Two runs of a step whose
    flips differ first at call c compute the same up to call c, so a run
    need not compute again the layers before c's layer: each run keeps, at
    each start of a layer of the step's first layer loop (layers()), the
    rounding calls made so far and the loop's carried values, and a later
    run starts at the last such start before c of the earlier run that
    agrees with it longest, from the state as it was there (that run's
    state for the layers it had run, the step's starting state for the
    rest)."""

    def __init__(self):
        self.recording = False
        self.points = []   # (calls made, layer, carried values) at each layer start
        self.at = None     # where this run resumes: an earlier run's points, the index, the rows met before it
        self.loops = 0     # layer loops entered in this run

    def begin(self, recording=False, at=None):
        self.recording, self.at, self.loops, self.points = recording, at, 0, []


RESUME = Resume()


def layers(model, ils, carry, layer):
    """carry = layer(il, carry) for each il of ils, in order: a step's
    layers, resumable at a layer's start by a tie search when they are the
    step's first layer loop (Resume). A layer changes the state of its own
    slot (model.layer_slot) and no other; whatever the loop carries from
    layer to layer is carry."""
    R = RESUME
    first = R.loops == 0
    R.loops += 1
    ils = list(ils)
    k0 = 0
    if first and R.at is not None:
        points, k0, rows = R.at
        R.at = None
        call, _, kept = points[k0]
        R.points = points[:k0]
        Q8.call, Q8.rows = call, rows
        carry = copy_state(kept)
    record = first and R.recording
    for k in range(k0, len(ils)):
        if record:
            R.points.append((Q8.call, ils[k], copy_state(carry)))
        carry = layer(ils[k], carry)
    return carry


def whole_step():
    """The step being run changed the state of layers before its layer
    loop (a key shift moving every layer's keys): a layer's start then no
    longer holds the state the layers before it left, so a tie search runs
    this step's choices whole (no run records a layer start)."""
    RESUME.recording = False


def resumable(model):
    """Whether a tie search may resume a step of this model at a layer: its
    state must be parts kept whole or by layer (layer_state, declared by
    the class that defines its save_state)."""
    for c in type(model).__mro__:
        if "save_state" in vars(c):
            return "layer_state" in vars(c)
    return False


def state_at(model, saved, final, done):
    """The state at the start of a layer: final's parts by layer for the
    slots in done (the layers run before it), saved's for the rest and for
    the parts kept whole."""
    parts = []
    for by_layer, s, f in zip(model.layer_state, saved, final):
        if not by_layer:
            parts.append(s)
        elif type(s) is dict:
            parts.append({i: f[i] if i in done else v for i, v in s.items()})
        else:
            parts.append([f[i] if i in done else v for i, v in enumerate(s)])
    return tuple(parts)


def freeze(a):
    # a read-only array of a's values that nothing else can change: a
    # itself when it holds its own values, else a copy (a view's base may
    # still change)
    if not a.flags.owndata:
        a = a.copy(order="K")
    a.flags.writeable = False
    return a


def frozen(a):
    return not a.flags.writeable and a.flags.owndata


ROW_PARTS = (int, float, str, type(None))


def freeze_rows(part):
    """Makes the rows of one list of a layer's cache read-only (a row: an
    array, or a tuple of plain values and arrays), from its end back to a
    row already made so (the rows before it were at an earlier copy).
    False when it meets anything else, which copy_state must copy."""
    for i in range(len(part) - 1, -1, -1):
        e = part[i]
        t = type(e)
        if t is np.ndarray:
            if frozen(e):
                return True
            part[i] = freeze(e)
        elif t is tuple:
            if not all(type(v) in ROW_PARTS or type(v) is np.ndarray for v in e):
                return False
            if all(type(v) is not np.ndarray or frozen(v) for v in e):
                return True
            part[i] = tuple(freeze(v) if type(v) is np.ndarray else v for v in e)
        else:
            return False
    return True


def copy_cache(cache):
    """copy_state of the key and value rows of every layer (per layer a
    tuple of lists of rows), the rows themselves shared: a row never changes
    once cached, so the lists are copied and their rows made read-only (an
    attempt to change one would fail, not change a kept state). A layer of
    another form is copied whole."""
    out = []
    for layer in cache:
        if type(layer) is tuple and all(type(part) is list and freeze_rows(part) for part in layer):
            out.append(tuple([list(part) for part in layer]))
        else:
            out.append(copy_state(layer))
    return out


def settle_ties(model, compute, runtime, at):
    """compute() evaluates one step and returns its rows; runtime holds the
    runtime's rows as one flat array, of which this step's begin at `at`.
    Returns the rows of the choice of ties nearest the runtime's."""
    # (without the runtime's rows no choice is tried: nothing to restore)
    saved = model.save_state() if runtime is not None else None
    resume = runtime is not None and resumable(model)
    RESUME.begin(recording=resume)
    Q8.begin()
    rows = compute()
    points = RESUME.points
    RESUME.begin()
    ties = Q8.found[:4]
    extra = Q8.found[4:]
    if runtime is None or not ties:
        return rows
    want, off = [], at
    for r in rows:
        want.append(runtime[off:off + len(r)])
        off += len(r)
    def error(got):
        return max(float(np.max(np.abs(g - w))) if len(w) == len(g) else math.inf for g, w in zip(got, want))

    # What the best run left: the state it changed and the attributes it
    # set (the last row a step keeps, ...), taken when a run becomes the
    # best; a run is a function of the state it starts from and its flips,
    # so restoring these is running the best choice again, without its cost
    # (nine tenths of the steps with ties end on another choice than the
    # best).
    def left(state):
        return state, dict(vars(model))

    # no tie turned is the run above; the last run leaves its state
    best = (error(rows), frozenset())
    last = best[1]
    kept = left(model.save_state())
    # every run so far: its flips, its layer starts, the rows it met, the
    # state it left
    runs = [(frozenset(), points, Q8.rows, kept[0])]

    def run(flips):
        # from the latest layer start that an earlier run shares (before
        # the first call where their flips differ), else the whole step
        k, base = 0, None
        for r in runs if resume else ():
            first = min((c for c, _ in flips ^ r[0]), default=math.inf)
            n = max((n for n, p in enumerate(r[1]) if p[0] <= first), default=0)
            if n > k:
                k, base = n, r
        Q8.begin(flips)
        if k:
            _, pts, met, final = base
            call = pts[k][0]
            done = {model.layer_slot(il) for _, il, _ in pts[:k]}
            model.load_state(state_at(model, saved, final, done))
            RESUME.begin(recording=True, at=(pts, k, {r: c for r, c in met.items() if c < call}))
        else:
            model.load_state(saved)
            RESUME.begin(recording=resume)
        got = compute()
        state = model.save_state() if resume else None
        runs.append((flips, RESUME.points, Q8.rows, state))
        RESUME.begin()
        return got, state

    for mask in range(1, 1 << len(ties)):
        flips = frozenset(t for k, t in enumerate(ties) if mask >> k & 1)
        got, state = run(flips)
        last = flips
        err = error(got)
        if err < best[0]:
            best = (err, flips)
            rows = got
            kept = left(state if state is not None else model.save_state())
    # ties past the first four (a deep stack of GELU tables meets several
    # a step): each turned alone over the best choice, kept when nearer
    for t in extra:
        flips = best[1] | {t}
        got, state = run(flips)
        last = flips
        err = error(got)
        if err < best[0]:
            best = (err, flips)
            rows = got
            kept = left(state if state is not None else model.save_state())
    if best[1] != last:
        state, attrs = kept
        vars(model).clear()
        vars(model).update(attrs)
        model.load_state(state)
    Q8.begin()
    return rows


# The header architecture() read last, by the file's path and identity:
# a pass reads the architecture (main(), then a family's make()) before
# its class loads the file, and each read parses every key again (a
# vocabulary's strings). load() takes it, so that what a model makes of the
# parsed values never reaches a later read.
HEADER = [None, None]


def read_header(path, take=False):
    st = os.stat(path)
    key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    got = HEADER[1] if HEADER[0] == key else gguf_reader.read_file(path)
    HEADER[:] = [None, None] if take else [key, got]
    return got


def load(path):
    """The file's pairs and its tensors as float64 arrays (outermost first),
    and the set of the names stored as q8_0."""
    pairs, tensors, data_offset, _ = read_header(path, take=True)
    with open(path, "rb") as f:
        raw = f.read()
    kv = {k: v for k, _, v in pairs}
    out, q8 = {}, set()
    for name, ttype, shape, offset in tensors:
        tname = gguf_reader.TENSOR_TYPES[ttype][0]
        n = 1
        for d in shape:
            n *= d
        start = data_offset + offset
        if tname == "f32":
            a = np.frombuffer(raw, dtype="<f4", count=n, offset=start)
        elif tname == "f16":
            a = np.frombuffer(raw, dtype="<f2", count=n, offset=start)
        elif tname == "q8_0":
            a = dequantize_q8_0(raw, start, n)
            q8.add(name)
        elif tname == "i32":
            # integer tables (DeepSeek-V4's token-to-expert rows) stay integers
            a = np.frombuffer(raw, dtype="<i4", count=n, offset=start)
            out[name] = a.astype(np.int64).reshape(list(reversed(shape)))
            continue
        elif tname == "i64":
            # integer tables (a draft's vocabulary map) stay integers
            out[name] = np.frombuffer(raw, dtype="<i8", count=n, offset=start).reshape(list(reversed(shape)))
            continue
        else:
            raise SystemExit("rodiv_forward: tensor %s has type %s, which this reference does not read" % (name, tname))
        # GGUF shapes are innermost first; numpy wants outermost first
        out[name] = a.astype(np.float64).reshape(list(reversed(shape)))
    return kv, out, q8


def architecture(path):
    """The file's general.architecture, read from its header alone (a
    family's make() chooses its class by it before the class loads the
    tensors once)."""
    return {k: v for k, _, v in read_header(path)[0]}["general.architecture"]


def outer_extents(a, n):
    """a with n axes: the outer axes of extent 1 put back in front. A GGUF
    file stores a tensor's extents only up to its last one above 1 (innermost
    first), as the runtime writes them, so a table of one row or an expert
    axis of one reads back without that axis; the runtime reads the missing
    extents as 1, and so does this."""
    if a.ndim > n:
        raise ValueError("outer_extents: an array of %d axes asked for %d" % (a.ndim, n))
    return a.reshape((1,) * (n - a.ndim) + a.shape)


def mean(a):
    """np.mean(a) over every element of a float array: its own sum and
    division, without its dispatch (a pass takes a hundred thousand)."""
    if not isinstance(a, np.ndarray) or a.dtype.type not in (np.float64, np.float32):
        return np.mean(a)
    s = np.add.reduce(a, None, None, None, False)
    return s.dtype.type(s / np.intp(a.size))


def rms_norm(x, eps):
    if type(x) is np.ndarray and x.dtype.type is np.float64 and x.size and isinstance(eps, (float, np.floating)):
        # a float64 row's mean and root as Python floats, which round as
        # numpy's float64 scalars do, without their dispatch (a pass takes
        # a thousand of these)
        v = float(np.add.reduce(x * x, None, None, None, False)) / x.size + float(eps)
        if v >= 0.0:
            return x / math.sqrt(v)
    return x / np.sqrt(mean(x * x) + eps)


def rms_norm_rows(x, eps):
    """np.stack([rms_norm(r, eps) for r in x]) of a 2-D float64 array in one
    go: each row's sum of squares is numpy's pairwise sum of that row, as
    of the row alone, and the mean, root and division round as they do
    there, so the rows are the same bits; without a call per row (a pass
    norms every head of every layer at every step)."""
    if (type(x) is np.ndarray and x.ndim == 2 and x.dtype.type is np.float64 and x.size
            and isinstance(eps, (float, np.floating))):
        x = np.ascontiguousarray(x)
        v = np.add.reduce(x * x, 1) / x.shape[1] + float(eps)
        if (v >= 0.0).all():
            return x / np.sqrt(v)[:, None]
    return np.stack([rms_norm(r, eps) for r in x])


def layer_norm(x, w, b, eps):
    c = x - mean(x)
    return c / np.sqrt(mean(c * c) + eps) * w + b


def silu(x):
    return x / (1.0 + np.exp(-x))


# How near (in f16 steps) a value must come to the midpoint of two f16
# values to count as a tie: the runtime's f32 sums land a few 1e-4 of a
# step away from this pass's f64 ones (F16_TIE_MARGIN); the keys and values
# an f16 cache stores up to a few 1e-3 (F16_KV_TIE_MARGIN: keys rotated with
# f32 sines and cosines, values through the blocked products).
F16_TIE_MARGIN = 1e-3
F16_KV_TIE_MARGIN = 3e-3


def f16_kv(x):
    """A key or value row as an f16 cache stores it (f16 with their margin)."""
    return f16(x, F16_KV_TIE_MARGIN)


# Below this magnitude a value's f16 rounding and both its f16 neighbours
# are finite (the largest f16 is 65504, its steps there 32), so nothing can
# overflow: the roundings of such rows need no silenced errors, whose
# np.errstate costs more than the rounding of a short row.
F16_FINITE = 65488.0


# f16()'s roundings by input, as QUANTISED keeps the q8_0 rows: a pass
# rounds the same rows again and again (every step run again in a tie
# search, the keys and values of each head), and a short row's dozen numpy
# calls cost more than a look-up; each call still counts, finds its ties
# and applies its flips. Bounded by their bytes.
ROUNDED = {}
ROUNDED_BYTES = [0]


def f16(x, margin=None):
    """x rounded to f16 as the runtime stores it (keys and values of an f16
    cache, the GELU table's input and result). With the runtime's rows at
    hand (Q8Ties), a value within margin (F16_TIE_MARGIN) of a step of a
    midpoint is a tie that may round to the other neighbour."""
    margin = F16_TIE_MARGIN if margin is None else margin
    a = np.asarray(x, dtype=np.float64)
    ties = bool(Q8.margin) and a.size > 0
    key = (a.shape, margin if ties else None, a.tobytes())
    kept = ROUNDED.get(key)
    if kept is None:
        finite = a.size == 0 or float(np.maximum.reduce(np.abs(a), None)) < F16_FINITE  # (false for nan)
        with contextlib.nullcontext() if finite else np.errstate(over="ignore"):
            h = a.astype(np.float16)
        r = h.astype(np.float64)
        near, other = (), None
        if ties:
            fa, fh, fr = a.reshape(-1), h.reshape(-1), r.reshape(-1)
            # the f16 neighbour on the far side of the value from its rounding
            toward = np.where(fa >= fr, F16_INF, F16_MINUS_INF)
            with contextlib.nullcontext() if finite else np.errstate(over="ignore", invalid="ignore"):
                other = np.nextafter(fh, toward).astype(np.float64)
                close = np.abs(fa - np.divide(fr + other, TWO)) < np.multiply(np.float64(margin), np.abs(other - fr))
            if not finite:
                close &= np.isfinite(other) & np.isfinite(fa)
            near = tuple(int(i) for i in np.nonzero(close)[0])
            other.flags.writeable = False
        r.flags.writeable = False
        size = len(key[2]) + 2 * r.nbytes
        if ROUNDED_BYTES[0] + size > QUANTISED_MAX_BYTES:
            ROUNDED.clear()
            ROUNDED_BYTES[0] = 0
        ROUNDED_BYTES[0] += size
        kept = ROUNDED[key] = (r, near, other)
    r, near, other = kept
    if not ties:
        return r.copy()
    n = Q8.call
    Q8.call += 1
    for i in near:
        Q8.found.append((n, i))
    flips = [i for c, i in Q8.flips if c == n]
    if flips:
        fr = r.reshape(-1).copy()
        fr[flips] = other[flips]
        return fr.reshape(a.shape)
    return r.copy()


def gelu(x):
    # the tanh form, read from an f16 table: the input and the result are
    # rounded to f16; beyond +-10 the table is not used
    # (an input within a hair of a rounding tie may round the other way in
    # the runtime's f32 sums: the test inputs stay clear of such ties)
    t = f16(x)
    y = f16(0.5 * t * (1.0 + np.tanh(0.7978846 * t * (1.0 + 0.044715 * t * t))))
    return np.where(x <= -10.0, 0.0, np.where(x >= 10.0, x, y))


# base^(-2i/d) for i < d/2 by (base, d): the same for every rotation of a
# pass, which turns each head of each layer at each step
ROPE_FREQS = {}


def rope_freqs(base, d):
    key = (type(base), base, d)
    f = ROPE_FREQS.get(key)
    if f is None:
        f = ROPE_FREQS[key] = base ** (-2.0 * np.arange(d // 2) / d)
        f.flags.writeable = False
    return f


class Traits:
    """What an architecture changes in the pass (defaults: ROdIV)."""

    def __init__(self, arch, kv):
        g = kv.get
        a = arch
        n_layer = kv[a + ".block_count"]
        self.encoder = False          # one bidirectional batch per call
        self.rope_neox = False        # pairs (i, i + d/2) instead of (2i, 2i + 1)
        self.scale_all_rows = 0.0     # input scale of every row (0: none)
        self.scale_token_rows = 0.0   # input scale of token rows only
        self.qk_norm = False
        self.post_norms = False
        self.act = "silu"
        self.attn_softcap = 0.0
        self.final_softcap = 0.0
        self.tied = False             # the head is token_embd whatever the file has
        self.swa = [False] * n_layer  # per layer
        self.swa_kind = None          # "standard" or "symmetric"
        self.n_swa = 0
        self.base_swa = None
        self.q_scale = None
        self.bert = a == "bert"       # post-norm encoder of layer norms
        self.sections = None          # multi-section rotation: the 4 sections
        self.interleaved = False      # ... with sections assigned round-robin
        self.head_bias = False        # "output.bias" added to the logits
        self.norm_expert_weights = True
        self.expert_scales = False    # the experts' "scale" tensors applied
        self.deepstack = 0            # slices of the input rows added after layers
        self.recurrent = None         # per layer: a gated delta-net layer (hybrid decoders)
        self.grouped = False          # ... projections per key-head group, value head j on key head j div o
        self.gate_sigmoid = a == "qwen4exp"  # ... their output gate a sigmoid instead of silu
        if a in ("qwen", "qwen2", "qwen2vl", "qwen3", "qwen2moe", "qwen3moe", "qwen3vl", "qwen3vlmoe", "qwen3tts"):
            self.rope_neox = True
            self.qk_norm = a in ("qwen3", "qwen3moe", "qwen3vl", "qwen3vlmoe", "qwen3tts")
            self.head_bias = a == "qwen2"
            self.norm_expert_weights = a != "qwen2moe"
            self.expert_scales = a == "qwen3moe"
            if a in ("qwen2vl", "qwen3vl", "qwen3vlmoe", "qwen3tts"):
                sec = kv[a + ".rope.dimension_sections"]
                # an array is read as (element type, values)
                self.sections = list(sec[1]) if isinstance(sec, tuple) else [sec] * 4
                self.interleaved = a != "qwen2vl"
            if a in ("qwen3vl", "qwen3vlmoe", "qwen3tts"):
                self.deepstack = g(a + ".n_deepstack_layers", 0)
        elif a in ("qwen35", "qwen35moe", "qwen3next", "clover_moe", "qwen4exp"):
            # gated delta-net layers and gated attention layers; qwen3next
            # lays its delta-net projections out per key-head group
            self.rope_neox, self.qk_norm = True, True
            self.grouped = a == "qwen3next"
            # Clover-MoE turns its heads in plain halves, without sections
            if not self.grouped and a != "clover_moe":
                self.interleaved = True
                sec = kv[a + ".rope.dimension_sections"]
                self.sections = list(sec[1]) if isinstance(sec, tuple) else [sec] * 4
            n_main = n_layer - g(a + ".nextn_predict_layers", 0)
            rl = g(a + ".attention.recurrent_layers")
            if rl is not None:
                vals = list(rl[1]) if isinstance(rl, tuple) else [rl] * n_layer
                self.recurrent = [bool(v) for v in vals]
            else:
                every = g(a + ".full_attention_interval", 4)
                self.recurrent = [il < n_main and (il + 1) % every != 0 for il in range(n_layer)]
        elif a == "bert":
            self.encoder, self.act = True, "gelu"
        elif a == "gemma":
            self.rope_neox, self.act, self.tied = True, "gelu", True
            self.scale_all_rows = math.sqrt(kv[a + ".embedding_length"])
        elif a == "gemma2":
            self.rope_neox, self.act, self.tied, self.post_norms = True, "gelu", True, True
            self.scale_all_rows = math.sqrt(kv[a + ".embedding_length"])
            self.attn_softcap = g(a + ".attn_logit_softcapping", 50.0)
            self.final_softcap = g(a + ".final_logit_softcapping", 30.0)
            self.swa_kind, self.n_swa = "standard", g(a + ".attention.sliding_window", 4096)
            self.swa = self.pattern(kv, a, n_layer, 2)
            self.base_swa = g(a + ".rope.freq_base_swa", g(a + ".rope.freq_base", 10000.0))
        elif a in ("gemma3", "gemma-embedding"):
            self.rope_neox, self.act, self.post_norms, self.qk_norm = True, "gelu", True, True
            self.scale_token_rows = math.sqrt(kv[a + ".embedding_length"])
            if a == "gemma3":
                self.final_softcap = g(a + ".final_logit_softcapping", 0.0)
                if g(a + ".attention.sliding_window", 0):
                    self.swa_kind, self.n_swa = "standard", kv[a + ".attention.sliding_window"]
                    self.swa = self.pattern(kv, a, n_layer, 6)
            else:
                self.encoder = True
                self.swa_kind, self.n_swa = "symmetric", kv[a + ".attention.sliding_window"]
                self.swa = self.pattern(kv, a, n_layer, 6)
            self.base_swa = g(a + ".rope.freq_base_swa", 10000.0)

    def plane(self, pair):
        # which of the 4 position components turns this pair
        s0, s1, s2, s3 = self.sections
        sector = pair % (s0 + s1 + s2 + s3)
        if self.interleaved:
            if sector % 3 == 1 and sector < 3 * s1:
                return 1
            if sector % 3 == 2 and sector < 3 * s2:
                return 2
            if sector % 3 == 0 and sector < 3 * s0:
                return 0
            return 3
        if s0 <= sector < s0 + s1:
            return 1
        if s0 + s1 <= sector < s0 + s1 + s2:
            return 2
        if sector < s0 + s1 + s2:
            return 0
        return 3

    @staticmethod
    def pattern(kv, a, n_layer, period):
        p = kv.get(a + ".attention.sliding_window_pattern", period)
        if isinstance(p, list):
            return [bool(v) for v in p]
        return [True if p == 0 else (il % p) < p - 1 for il in range(n_layer)]

    def visible(self, il, q_pos, k_pos):
        d = q_pos - k_pos
        if not self.encoder and d < 0:
            return False
        if not self.swa[il]:
            return True
        if self.swa_kind == "standard":
            return d < self.n_swa
        h = self.n_swa // 2
        return -h <= d <= h


class Model:
    # the delta-net layers' q/k epsilon (None: the RMS epsilon)
    gdn_eps = None

    def __init__(self, spec):
        self.kv, self.t, self.q8 = load(spec["model"])
        kv = self.kv
        a = kv["general.architecture"]
        self.n_layer = kv[a + ".block_count"]
        self.n_embd = kv[a + ".embedding_length"]
        # (a count per layer: the first layer's; lm_forward_oai.py reads the rest)
        first = lambda v: v[1][0] if isinstance(v, tuple) else v  # noqa: E731
        self.n_head = first(kv[a + ".attention.head_count"])
        self.n_head_kv = first(kv.get(a + ".attention.head_count_kv", self.n_head))
        self.eps = kv.get(a + ".attention.layer_norm_rms_epsilon", 0.0)
        self.ln_eps = kv.get(a + ".attention.layer_norm_epsilon", 0.0)
        self.base = kv.get(a + ".rope.freq_base", 10000.0)
        self.n_expert = kv.get(a + ".expert_count", 0)
        self.n_expert_used = kv.get(a + ".expert_used_count", 0)
        self.hd = kv.get(a + ".attention.key_length", self.n_embd // self.n_head)
        self.n_rot = kv.get(a + ".rope.dimension_count", self.hd)  # leading dimensions of a head turned
        # the gated delta-net layers: key heads of ssm.state_size values,
        # value heads of inner_size / time_step_rank
        self.ssm_k_head = kv.get(a + ".ssm.state_size", 0)
        self.ssm_k_heads = kv.get(a + ".ssm.group_count", 0)
        self.ssm_v_heads = kv.get(a + ".ssm.time_step_rank", 0)
        self.ssm_inner = kv.get(a + ".ssm.inner_size", 0)
        self.ssm_kernel = kv.get(a + ".ssm.conv_kernel", 0)
        self.tr = Traits(a, kv)
        self.kv_f16 = spec.get("kv_f16", False)
        self.lora = {}
        self.lora_scale = 0.0
        if spec.get("lora"):
            path, user = spec["lora"]
            lkv, lt, _ = load(path)
            alpha = lkv.get("adapter.lora.alpha", 0.0)
            for name, w in lt.items():
                if name.endswith(".lora_a"):
                    base = name[: -len(".lora_a")]
                    b = lt[base + ".lora_b"]
                    rank = w.shape[0]
                    s = user * alpha / rank if alpha != 0.0 else user
                    self.lora[base] = (w, b, s)
        self.cvec = spec.get("cvec")
        self.attn_scale = spec.get("attn_scale")
        if isinstance(self.attn_scale, list):
            self.attn_scale = self.attn_scale[0]
        self.n_nextn = kv.get(a + ".nextn_predict_layers", 0)  # NextN blocks after the decoder layers
        self.start, self.end = spec.get("layers", [0, self.n_layer - self.n_nextn])
        self.cache = [([], []) for _ in range(self.n_layer)]
        # per delta-net layer: the last kernel - 1 convolution input columns
        # and the state matrices, one per value head
        self.rec = [None] * self.n_layer

    def save_state(self):
        # what a step changes: the key and value rows of every layer and the
        # delta-net layers' columns and states
        return copy_cache(self.cache), copy_state(self.rec)

    def load_state(self, state):
        self.cache, self.rec = copy_cache(state[0]), copy_state(state[1])

    # save_state's parts, each kept by layer (True) or whole (layers())
    layer_state = (True, True)

    def layer_slot(self, il):
        # the slot of the state the layers() loop's layer il changes
        return il

    def wx(self, name, x, e=None):
        # weight times row; a q8_0 weight meets the row quantised alike
        w = self.t[name] if e is None else self.t[name][e]
        return w @ (quantize_q8_0(x) if name in self.q8 else x)

    def mm(self, name, x):
        y = self.wx(name, x)
        if name in self.lora:
            a, b, s = self.lora[name]
            y = y + s * (b @ (a @ x))
        return y

    def opt(self, name):
        return self.t.get(name)

    def rope(self, x, pos, il):
        # pairs (2i, 2i + 1), or (i, i + d/2) for the NEOX kind, turn by
        # pos x base^(-2i/d) / factor_i; window layers may have their own base
        d = self.n_rot
        base = self.tr.base_swa if self.tr.swa[il] and self.tr.base_swa is not None else self.base
        if self.tr.sections:
            planes = pos if isinstance(pos, (list, tuple)) else [pos, pos, pos, 0]
            p = np.array([planes[self.tr.plane(j)] for j in range(d // 2)], dtype=np.float64)
            theta = p * rope_freqs(base, d)
        else:
            theta = pos * rope_freqs(base, d)
        ff = self.opt("rope_freqs.weight")
        if ff is not None:
            theta = theta / ff
        c, s = np.cos(theta), np.sin(theta)
        # dimensions past n_rot are not turned
        out = np.array(x, dtype=np.float64, copy=True)
        if self.tr.rope_neox:
            x0, x1 = x[:, : d // 2], x[:, d // 2:d]
            out[:, : d // 2] = x0 * c - x1 * s
            out[:, d // 2:d] = x0 * s + x1 * c
        else:
            x0, x1 = x[:, 0:d:2], x[:, 1:d:2]
            out[:, 0:d:2] = x0 * c - x1 * s
            out[:, 1:d:2] = x0 * s + x1 * c
        return out

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        q_w = self.n_head * self.hd
        k_w = self.n_head_kv * self.hd
        if p + "attn_qkv.weight" in self.t:
            qkv = self.mm(p + "attn_qkv.weight", x)
            bias = self.opt(p + "attn_qkv.bias")
            if bias is None and p + "attn_q.bias" in self.t:
                bias = np.concatenate([self.t[p + "attn_q.bias"], self.t[p + "attn_k.bias"], self.t[p + "attn_v.bias"]])
            if bias is not None:
                qkv = qkv + bias
            q, k, v = qkv[:q_w], qkv[q_w:q_w + k_w], qkv[q_w + k_w:]
        else:
            q = self.mm(p + "attn_q.weight", x)
            k = self.mm(p + "attn_k.weight", x)
            v = self.mm(p + "attn_v.weight", x)
            if p + "attn_q.bias" in self.t:
                q = q + self.t[p + "attn_q.bias"]
            if p + "attn_k.bias" in self.t:
                k = k + self.t[p + "attn_k.bias"]
            if p + "attn_v.bias" in self.t:
                v = v + self.t[p + "attn_v.bias"]
        q = q.reshape(self.n_head, self.hd)
        k = k.reshape(self.n_head_kv, self.hd)
        v = v.reshape(self.n_head_kv, self.hd)
        if self.tr.qk_norm:
            q = rms_norm_rows(q, self.eps) * self.t[p + "attn_q_norm.weight"]
            k = rms_norm_rows(k, self.eps) * self.t[p + "attn_k_norm.weight"]
        q = self.rope(q, pos, il)
        k = self.rope(k, pos, il)
        if self.kv_f16:
            k, v = f16_kv(k), f16_kv(v)
        return q, k, v

    def scale(self):
        if self.attn_scale is not None:
            return self.attn_scale
        a = self.kv["general.architecture"]
        if a in ("gemma2", "gemma3") and self.n_layer == {"gemma2": 46, "gemma3": 62}[a]:
            return 1.0 / math.sqrt(self.n_embd // self.n_head)
        return 1.0 / math.sqrt(self.hd)

    def attend(self, il, q, q_pos, K, V, k_pos):
        # q [heads, hd] of one token against keys K, V [n_kv, heads_kv, hd]
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        vis = np.array([self.tr.visible(il, q_pos, kp) for kp in k_pos])
        scale = self.scale()
        c = self.tr.attn_softcap
        for h in range(self.n_head):
            kh = K[:, h // group, :]
            s = kh @ q[h] * scale
            if c:
                s = c * np.tanh(s / c)
            s = np.where(vis, s, -np.inf)
            s = np.exp(s - s.max())
            s /= s.sum()
            out[h] = s @ V[:, h // group, :]
        return out.reshape(-1)

    def attn_out(self, il, o):
        p = "blk.%d." % il
        y = self.mm(p + "attn_output.weight", o)
        b = self.opt(p + "attn_output.bias")
        return y + b if b is not None else y

    def attention(self, il, x, pos):
        q, k, v = self.qkv(il, x, pos)
        ks, vs = self.cache[il]
        if isinstance(pos, (list, tuple)):
            pos = pos[0]  # the mask reads the time component
        ks.append((pos, k))
        vs.append(v)
        K = np.stack([kk for _, kk in ks])  # [n_kv, heads_kv, hd]
        V = np.stack(vs)
        return self.attn_out(il, self.attend(il, q, pos, K, V, [pp for pp, _ in ks]))

    def ffn(self, il, x):
        p = "blk.%d." % il

        def lin(name, v):
            y = self.mm(p + name + ".weight", v)
            b = self.opt(p + name + ".bias")
            return y + b if b is not None else y

        if p + "ffn_gate_inp.weight" not in self.t:
            act = gelu if self.tr.act == "gelu" else silu
            return lin("ffn_down", act(lin("ffn_gate", x)) * lin("ffn_up", x))
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        chosen = np.argsort(-probs, kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        if self.tr.norm_expert_weights:
            w = w / w.sum()

        def scale(name, e):
            sc = self.opt(p + name + ".scale")
            return sc[e] if sc is not None and self.tr.expert_scales else 1.0

        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            g = self.wx(p + "ffn_gate_exps.weight", x, e) * scale("ffn_gate_exps", e)
            u = self.wx(p + "ffn_up_exps.weight", x, e) * scale("ffn_up_exps", e)
            d = self.wx(p + "ffn_down_exps.weight", silu(g) * u, e) * scale("ffn_down_exps", e)
            out += we * d
        if p + "ffn_gate_inp_shexp.weight" in self.t:
            # the shared expert, gated per token by the sigmoid of its logit
            gl = self.wx(p + "ffn_gate_inp_shexp.weight", x)
            sh = lin("ffn_down_shexp", silu(lin("ffn_gate_shexp", x)) * lin("ffn_up_shexp", x))
            out += sh / (1.0 + np.exp(-gl))
        return out

    def post(self, name, y):
        return rms_norm(y, self.eps) * self.t[name] if self.tr.post_norms else y

    def layer_tail(self, il, x):
        # the feed-forward half of a layer and the control vector
        p = "blk.%d." % il
        h = rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"]
        x = x + self.post(p + "post_ffw_norm.weight", self.ffn(il, h))
        return self.add_cvec(il, x)

    def gated_attention(self, il, x, pos):
        # each head's query row is followed by its output gate; the gate's
        # sigmoid scales the head's attention output
        p = "blk.%d." % il
        qg = self.mm(p + "attn_q.weight", x).reshape(self.n_head, 2 * self.hd)
        q, gate = qg[:, : self.hd], qg[:, self.hd:]
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        q = rms_norm_rows(q, self.eps) * self.t[p + "attn_q_norm.weight"]
        k = rms_norm_rows(k, self.eps) * self.t[p + "attn_k_norm.weight"]
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        if self.kv_f16:
            k, v = f16_kv(k), f16_kv(v)
        ks, vs = self.cache[il]
        t_pos = pos[0] if isinstance(pos, (list, tuple)) else pos
        ks.append((t_pos, k))
        vs.append(v)
        K, V = np.stack([kk for _, kk in ks]), np.stack(vs)
        o = self.attend(il, q, t_pos, K, V, [pp for pp, _ in ks])
        return self.attn_out(il, o / (1.0 + np.exp(-gate.reshape(-1))))

    def delta_net(self, il, x):
        # the short causal convolution over q | k | v with its carried
        # columns, L2-normed q and k, the gated delta rule per value head
        # (value head j reads key head j mod key heads), then the gated norm
        p = "blk.%d." % il
        hk, nk, nv = self.ssm_k_head, self.ssm_k_heads, self.ssm_v_heads
        hv = self.ssm_inner // nv
        key_dim, value_dim = hk * nk, self.ssm_inner
        o = nv // nk
        if self.tr.grouped and p + "attn_qkv.weight" not in self.t:
            g4 = self.mm(p + "ssm_in.weight", x).reshape(nk, 2 * hk + 2 * o * hv)
            qkv = np.concatenate([g4[:, :hk].reshape(-1), g4[:, hk:2 * hk].reshape(-1),
                                  g4[:, 2 * hk:2 * hk + o * hv].reshape(-1)])
            z = g4[:, 2 * hk + o * hv:].reshape(-1)
        elif p + "attn_qkv_gate.weight" in self.t:
            m = self.mm(p + "attn_qkv_gate.weight", x)
            qkv, z = m[: len(m) - value_dim], m[len(m) - value_dim:]
        else:
            qkv, z = self.mm(p + "attn_qkv.weight", x), self.mm(p + "attn_gate.weight", x)
        if self.tr.grouped:
            ba = self.mm(p + "ssm_ba.weight", x).reshape(nk, 2 * o)
            beta, alpha = ba[:, :o].reshape(-1), ba[:, o:].reshape(-1)
        elif p + "ssm_beta_alpha.weight" in self.t:
            ba = self.mm(p + "ssm_beta_alpha.weight", x)
            beta, alpha = ba[:nv], ba[nv:2 * nv]
        else:
            beta, alpha = self.mm(p + "ssm_beta.weight", x), self.mm(p + "ssm_alpha.weight", x)
        beta = 1.0 / (1.0 + np.exp(-beta))
        a = alpha + self.t[p + "ssm_dt.bias"]
        g = np.log1p(np.exp(-np.abs(a))) + np.maximum(a, 0.0)  # softplus
        g = g * self.t[p + "ssm_a"]
        w = self.t[p + "ssm_conv1d.weight"]  # [channels, kernel]
        kernel = w.shape[1]
        if self.rec[il] is None:
            self.rec[il] = ([np.zeros(len(qkv)) for _ in range(kernel - 1)], np.zeros((nv, hv, hv)))
        cols, S = self.rec[il]
        window = cols + [qkv]
        conv = silu(sum(w[:, i] * window[i] for i in range(kernel)))
        self.rec[il] = (window[1:], S)
        q = conv[:key_dim].reshape(nk, hk)
        k = conv[key_dim:2 * key_dim].reshape(nk, hk)
        v = conv[2 * key_dim:].reshape(nv, hv)
        eps = self.eps if self.gdn_eps is None else self.gdn_eps
        q = q / np.sqrt((q * q).sum(axis=1, keepdims=True) + eps)
        k = k / np.sqrt((k * k).sum(axis=1, keepdims=True) + eps)
        out = np.empty((nv, hv))
        for j in range(nv):
            kh = j // o if self.tr.grouped else j % nk
            kj, qj = k[kh], q[kh]
            S[j] *= math.exp(g[j])
            d = beta[j] * (v[j] - S[j] @ kj)
            S[j] += np.outer(d, kj)
            out[j] = (S[j] @ qj) / math.sqrt(hv)
        zn = z.reshape(nv, hv)
        act = (lambda v: 1.0 / (1.0 + np.exp(-v))) if self.tr.gate_sigmoid else silu
        o = np.stack([rms_norm(out[j], self.eps) * self.t[p + "ssm_norm.weight"] * act(zn[j]) for j in range(nv)])
        return self.mm(p + "ssm_out.weight", o.reshape(-1))

    def mtp_step(self, tok, pos, h):
        # One draft step of the NextN block (every architecture's block is
        # this method; draft_steps drives it for "mtp" and "mtp_given"). For
        # Qwen3.5: the token's embedding (its own table or the model's)
        # joined with the hidden row h, one gated attention layer over its
        # own cache, the feed-forward block, then its own head norm and head
        # or the model's. Returns the logits and the block's normed row, the
        # next step's h.
        il = self.n_layer - self.n_nextn
        p = "blk.%d." % il
        t = self.t
        x = t.get(p + "nextn.embed_tokens.weight", t["token_embd.weight"])[tok]
        c = np.concatenate([rms_norm(x, self.eps) * t[p + "nextn.enorm.weight"],
                            rms_norm(h, self.eps) * t[p + "nextn.hnorm.weight"]])
        pr = self.mm(p + "nextn.eh_proj.weight", c)
        r = pr + self.gated_attention(il, rms_norm(pr, self.eps) * t[p + "attn_norm.weight"], pos)
        o = r + self.ffn(il, rms_norm(r, self.eps) * t[p + "post_attention_norm.weight"])
        hh = rms_norm(o, self.eps) * t.get(p + "nextn.shared_head_norm.weight", t["output_norm.weight"])
        for head in (p + "nextn.shared_head_head.weight", "output.weight", "token_embd.weight"):
            if head in t:
                return self.mm(head, hh), hh

    def hybrid_step(self, x, pos):
        def layer(il, x):
            p = "blk.%d." % il
            h = rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"]
            x = x + (self.delta_net(il, h) if self.tr.recurrent[il] else self.gated_attention(il, h, pos))
            f = rms_norm(x, self.eps) * self.t[p + "post_attention_norm.weight"]
            return self.add_cvec(il, x + self.ffn(il, f))
        return layers(self, range(self.start, self.end), x, layer)

    def step(self, x, pos, deep=None):
        if self.tr.recurrent is not None:
            return self.hybrid_step(x, pos)
        def layer(il, x):
            p = "blk.%d." % il
            h = rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"]
            x = x + self.post(p + "post_attention_norm.weight", self.attention(il, h, pos))
            x = self.layer_tail(il, x)
            if il < self.tr.deepstack and deep is not None and len(deep) >= (il + 2) * self.n_embd:
                x = x + deep[(il + 1) * self.n_embd:(il + 2) * self.n_embd]
            return x
        return layers(self, range(self.start, self.end), x, layer)

    def bert_encode(self, xs, positions):
        t, eps = self.t, self.ln_eps
        if "token_types.weight" in t:
            xs = [x + t["token_types.weight"][0] for x in xs]
        xs = [layer_norm(x + t["position_embd.weight"][p], t["token_embd_norm.weight"], t["token_embd_norm.bias"], eps)
              for x, p in zip(xs, positions)]

        def lin(name, v):
            y = self.mm(name + ".weight", v)
            return y + t[name + ".bias"] if name + ".bias" in t else y

        for il in range(self.start, self.end):
            p = "blk.%d." % il
            qs = [lin(p + "attn_q", x).reshape(self.n_head, self.hd) for x in xs]
            K = np.stack([lin(p + "attn_k", x).reshape(self.n_head_kv, self.hd) for x in xs])
            V = np.stack([lin(p + "attn_v", x).reshape(self.n_head_kv, self.hd) for x in xs])
            out = []
            for x, q, pos in zip(xs, qs, positions):
                a = lin(p + "attn_output", self.attend(il, q, pos, K, V, positions))
                c = layer_norm(a + x, t[p + "attn_output_norm.weight"], t[p + "attn_output_norm.bias"], eps)
                f = lin(p + "ffn_down", gelu(lin(p + "ffn_up", c)))
                out.append(layer_norm(f + c, t[p + "layer_output_norm.weight"], t[p + "layer_output_norm.bias"], eps))
            xs = out
        return xs

    def encode(self, xs, positions):
        if self.tr.bert:
            return self.bert_encode(xs, positions)
        # every row of the batch attends to every row its window shows
        def layer(il, xs):
            p = "blk.%d." % il
            qkv = [self.qkv(il, rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"], pos)
                   for x, pos in zip(xs, positions)]
            K = np.stack([k for _, k, _ in qkv])
            V = np.stack([v for _, _, v in qkv])
            xs = [x + self.post(p + "post_attention_norm.weight",
                                self.attn_out(il, self.attend(il, q, pos, K, V, positions)))
                  for x, (q, _, _), pos in zip(xs, qkv, positions)]
            return [self.layer_tail(il, x) for x in xs]
        return layers(self, range(self.start, self.end), xs, layer)

    def add_cvec(self, il, x):
        c = self.cvec
        if c and il >= 1 and c["start"] <= il <= c["end"]:
            off = self.n_embd * (il - 1)
            if off + self.n_embd <= len(c["data"]):
                x = x + np.asarray(c["data"][off:off + self.n_embd], dtype=np.float64)
        return x

    def input(self, tok, row):
        if row is not None:
            x = np.asarray(row, dtype=np.float64)[: self.n_embd]
            return x * self.tr.scale_all_rows if self.tr.scale_all_rows else x
        x = self.t["token_embd.weight"][tok]
        s = self.tr.scale_all_rows or self.tr.scale_token_rows
        return x * s if s else x

    def pool(self, rows):
        # mean of the normed rows, then the dense projections of the file
        y = np.mean(np.stack(rows), axis=0)
        for name in ("dense_2.weight", "dense_3.weight"):
            if name in self.t:
                y = self.wx(name, y)
            if name == "dense_2.weight" and "dense_2.bias" in self.t:
                y = y + self.t["dense_2.bias"]
        return y

    def norm(self, x):
        if self.tr.bert:
            return x  # the last layer's rows are the result
        return rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        h = self.norm(x)
        w = "output.weight" if "output.weight" in self.t and not self.tr.tied else "token_embd.weight"
        y = self.mm(w, h)
        if self.tr.head_bias and w == "output.weight" and "output.bias" in self.t:
            y = y + self.t["output.bias"]
        n_vocab = self.t["token_embd.weight"].shape[0]
        if len(y) < n_vocab:
            # a narrower head gives the last entries; the first never win
            y = np.concatenate([np.full(n_vocab - len(y), -np.inf), y])
        c = self.tr.final_softcap
        return c * np.tanh(y / c) if c else y


def draft_steps(m, steps, given, h=None):
    # The logits of the NextN block's draft steps, each a (token, position):
    # step i reads the hidden row given[i] when rows are given, else the row
    # the step before returned (the first step h).
    out = []
    for i, (tok, pos) in enumerate(steps):
        logits, h = m.mtp_step(tok, pos, given[i] if given is not None else h)
        out.append(logits)
    return out


def drafter_steps(m, toks, normed, d):
    # The NextN block follows the tokens from d["from"], each with the
    # trunk's normed row of the position before (zeros at the first), then
    # drafts d["n"] greedy steps from d["token"].
    first = d.get("from", 0)
    h = np.zeros_like(normed[0])
    for pos in range(first, len(toks)):
        m.mtp_step(toks[pos], pos, h)
        h = normed[pos]
    out, tok = [], d["token"]
    for i in range(d["n"]):
        logits, h = m.mtp_step(tok, len(toks) + i, h)
        out.append(logits)
        tok = int(np.argmax(logits))
    return out


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        spec = json.load(f)
    import lm_forward_bailing
    import lm_forward_dsv4  # DeepSeek-V4, on Hunyuan V4's streams
    import lm_forward_gemma  # Gemma 3n and Gemma 4
    import lm_forward_glm5  # GLM-5-next, on DeepSeek-V4's streams
    import lm_forward_granite  # Granite-hybrid, on the state-space decoders
    import lm_forward_lfm  # the LFM decoders and Jamba, on the state-space decoders
    import lm_forward_hy  # Hunyuan V4's streams, on the latent decoders
    import lm_forward_hyf  # Hunyuan V4 flash, on Hunyuan V4's streams
    import lm_forward_kimi  # Kimi K3, K3.1 and Kimi Linear, on the latent decoders
    import lm_forward_q4x  # Qwen4exp, on the hybrid decoders' blocks
    import lm_forward_llada
    import lm_forward_core  # the switch-built decoders
    import lm_forward_loop  # stored layers run more than once
    import lm_forward_mimo2
    import lm_forward_minicpm  # MiniCPM3, on the latent decoders
    import lm_forward_minimax
    import lm_forward_modern_bert
    import lm_forward_bert
    import lm_forward_mpt
    import lm_forward_muse
    import lm_forward_moe  # its decoders build on Model
    import lm_forward_ml4  # Mistral Large 4, on the latent decoders
    import lm_forward_nanbeige
    import lm_forward_oai
    import lm_forward_olmo
    import lm_forward_phi
    import lm_forward_rodiv4
    import lm_forward_starcoder
    import lm_forward_gpt2  # GPT-2 and GPT-NeoX, on StarCoder's pass
    import lm_forward_smollm3  # SmolLM3, Seed-OSS and PocketTTS, on the switch-built decoder
    import lm_forward_plamo3
    import lm_forward_plm
    import lm_forward_sensenova
    import lm_forward_dream  # Dream (on the LLaDA pass) and EuroBERT
    import lm_forward_step35
    import lm_forward_window
    import lm_forward_xing  # xing4_0, on the latent decoders and DeepSeek-V4's streams
    import lm_forward_zaved
    import lm_forward_zudezo
    import lm_forward_ssm  # the state-space decoders
    import lm_forward_rwkv  # the RWKV decoders
    import lm_forward_zaya1
    import lm_forward_zonos3
    import lm_forward_xverse  # XVERSE, Refact and RND1
    import lm_forward_ricursive
    import lm_forward_talkie  # Talkie and tiny-voca
    import lm_forward_wavtok  # the WavTokenizer decoder
    import lm_forward_bloom  # BLOOM, ChatGLM, BitNet and Chameleon
    import lm_forward_apertus  # Apertus, Arcee and Baichuan
    import lm_forward_arctic
    import lm_forward_deci
    import lm_forward_cogvlm  # CogVLM and CodeShell

    arch = architecture(spec["model"])
    if arch in lm_forward_moe.ARCHS:
        m = lm_forward_moe.make(spec)
    elif arch in lm_forward_ml4.ARCHS:
        m = lm_forward_ml4.make(spec)
    elif arch in lm_forward_hy.ARCHS:
        m = lm_forward_hy.make(spec)
    elif arch in lm_forward_hyf.ARCHS:
        m = lm_forward_hyf.make(spec)
    elif arch in lm_forward_q4x.ARCHS:
        m = lm_forward_q4x.make(spec)
    elif arch in lm_forward_dsv4.ARCHS:
        m = lm_forward_dsv4.make(spec, arch)
    elif arch in lm_forward_glm5.ARCHS:
        m = lm_forward_glm5.make(spec)
    elif arch in lm_forward_kimi.ARCHS:
        m = lm_forward_kimi.make(spec)
    elif arch in lm_forward_granite.ARCHS:
        m = lm_forward_granite.make(spec)
    elif arch in lm_forward_lfm.ARCHS:
        m = lm_forward_lfm.make(spec)
    elif arch in lm_forward_bailing.ARCHS:
        m = lm_forward_bailing.make(spec)
    elif arch in lm_forward_olmo.ARCHS:
        m = lm_forward_olmo.make(spec)
    elif arch in lm_forward_oai.ARCHS:
        m = lm_forward_oai.make(spec)
    elif arch in lm_forward_rodiv4.ARCHS:
        m = lm_forward_rodiv4.make(spec)
    elif arch in lm_forward_llada.ARCHS:
        m = lm_forward_llada.make(spec)
    elif arch in lm_forward_zudezo.ARCHS:
        m = lm_forward_zudezo.make(spec)
    elif arch in lm_forward_ssm.ARCHS:
        m = lm_forward_ssm.make(spec)
    elif arch in lm_forward_rwkv.ARCHS:
        m = lm_forward_rwkv.make(spec)
    elif arch in lm_forward_zaya1.ARCHS:
        m = lm_forward_zaya1.make(spec)
    elif arch in lm_forward_zonos3.ARCHS:
        m = lm_forward_zonos3.make(spec)
    elif arch in lm_forward_phi.ARCHS:
        m = lm_forward_phi.make(spec)
    elif arch in lm_forward_mimo2.ARCHS:
        m = lm_forward_mimo2.make(spec)
    elif arch in lm_forward_core.ARCHS:
        m = lm_forward_core.make(spec)
    elif arch in lm_forward_loop.ARCHS:
        m = lm_forward_loop.make(spec)
    elif arch in lm_forward_nanbeige.ARCHS:
        m = lm_forward_nanbeige.make(spec)
    elif arch in lm_forward_zaved.ARCHS:
        m = lm_forward_zaved.make(spec)
    elif arch in lm_forward_minimax.ARCHS:
        m = lm_forward_minimax.make(spec)
    elif arch in lm_forward_mpt.ARCHS:
        m = lm_forward_mpt.make(spec)
    elif arch in lm_forward_modern_bert.ARCHS:
        m = lm_forward_modern_bert.make(spec)
    elif arch in lm_forward_bert.ARCHS:
        m = lm_forward_bert.make(spec)
    elif arch in lm_forward_muse.ARCHS:
        m = lm_forward_muse.make(spec)
    elif arch in lm_forward_gemma.ARCHS:
        m = lm_forward_gemma.make(spec)
    elif arch in lm_forward_step35.ARCHS:
        m = lm_forward_step35.make(spec)
    elif arch in lm_forward_starcoder.ARCHS:
        m = lm_forward_starcoder.make(spec)
    elif arch in lm_forward_gpt2.ARCHS:
        m = lm_forward_gpt2.make(spec)
    elif arch in lm_forward_smollm3.ARCHS:
        m = lm_forward_smollm3.make(spec)
    elif arch in lm_forward_plamo3.ARCHS:
        m = lm_forward_plamo3.make(spec)
    elif arch in lm_forward_plm.ARCHS:
        m = lm_forward_plm.make(spec)
    elif arch in lm_forward_sensenova.ARCHS:
        m = lm_forward_sensenova.make(spec)
    elif arch in lm_forward_dream.ARCHS:
        m = lm_forward_dream.make(spec)
    elif arch in lm_forward_window.ARCHS:
        m = lm_forward_window.make(spec)
    elif arch in lm_forward_xing.ARCHS:
        m = lm_forward_xing.make(spec)
    elif arch in lm_forward_minicpm.ARCHS:
        m = lm_forward_minicpm.make(spec)
    elif arch in lm_forward_xverse.ARCHS:
        m = lm_forward_xverse.make(spec)
    elif arch in lm_forward_ricursive.ARCHS:
        m = lm_forward_ricursive.make(spec)
    elif arch in lm_forward_talkie.ARCHS:
        m = lm_forward_talkie.make(spec)
    elif arch in lm_forward_wavtok.ARCHS:
        m = lm_forward_wavtok.make(spec)
    elif arch in lm_forward_bloom.ARCHS:
        m = lm_forward_bloom.make(spec)
    elif arch in lm_forward_apertus.ARCHS:
        m = lm_forward_apertus.make(spec)
    elif arch in lm_forward_arctic.ARCHS:
        m = lm_forward_arctic.make(spec)
    elif arch in lm_forward_deci.ARCHS:
        m = lm_forward_deci.make(spec)
    elif arch in lm_forward_cogvlm.ARCHS:
        m = lm_forward_cogvlm.make(spec)
    else:
        m = Model(spec)
    rows = []
    given = spec.get("mtp_given")
    if given:
        p0 = given.get("pos", 0)
        rows = draft_steps(m, [(tok, p0 + i) for i, tok in enumerate(given["tokens"])], given["h"])
        spec["calls"] = []
    embd = spec.get("embd")
    normed = []  # the trunk's normed rows, for "draft"
    pos = 0
    head = spec.get("head", True)
    runtime = None
    if spec.get("q8_ties"):
        runtime = np.fromfile(spec["q8_ties"], dtype="<f4").astype(np.float64)
        Q8.margin = spec.get("q8_tie_margin", 1e-4)

    def at():
        return sum(len(r) for r in rows)

    for call in spec["calls"]:
        if m.tr.encoder:
            # each call is one batch of its own, positions from 0
            def encode_call(call=call, first=pos):
                xs = [m.input(tok, embd[first + i] if embd else None) for i, tok in enumerate(call)]
                xs = m.encode(xs, list(range(len(call))))
                normed = [m.norm(x) for x in xs]
                if spec.get("pool") == "mean":
                    return [m.pool(normed)]
                if head is True and getattr(m, "encoder_logits", False):
                    return [m.head(x) for x in xs]  # a bidirectional decoder (LLaDA)
                return normed if head in (True, "norm") else xs

            rows.extend(settle_ties(m, encode_call, runtime, at()))
            pos += len(call)
            continue
        first_row = len(rows)
        for tok in call:
            def step(tok=tok, pos=pos):
                row = embd[pos] if embd else None
                x = m.input(tok, row)
                where = spec["positions"][pos] if spec.get("positions") else pos
                x = m.step(x, where, np.asarray(row, dtype=np.float64) if row is not None else None)
                m.last = x
                if spec.get("draft"):
                    normed.append(m.norm(x))
                return [m.head(x) if head is True else m.norm(x) if head == "norm" else x]

            rows.extend(settle_ties(m, step, runtime, at()))
            pos += 1
        if spec.get("pool") == "mean" and head == "norm":
            # a decoder's pooled row: the mean of this call's normed rows
            rows[first_row:] = [m.pool(rows[first_row:])]
    if spec.get("mtp"):
        # chained from the last evaluated token's normed row; OUT holds the
        # steps' logits
        rows = draft_steps(m, spec["mtp"], None, getattr(m, "nextn_row", m.norm)(m.last))
    if spec.get("assistant"):
        rows = lm_forward_gemma.assistant_steps(m, spec["assistant"])
    if spec.get("draft"):
        rows = drafter_steps(m, [tok for call in spec["calls"] for tok in call], normed, spec["draft"])
    if spec.get("states"):
        # the final recurrent states, in the memory's order (lm_forward_rwkv.py)
        np.concatenate(m.states()).astype("<f4").tofile(spec["states"])
    with open(argv[2], "wb") as f:
        for r in rows:
            f.write(struct.pack("<%df" % len(r), *r.astype(np.float32)))
    return 0


if __name__ == "__main__":
    # The pass runs in the imported module, the one every family module
    # imports as lf: run from this script's own copy, the tie settling
    # would set the margin and read the ties of a Q8 the family models
    # (classes of the imported copy) never quantise through.
    import lm_forward

    sys.exit(lm_forward.main(sys.argv))
