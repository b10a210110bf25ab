#!/usr/bin/env python3
"""Independent references of the song family's text tokenizer and token
sampler (standard library and numpy).

    doz2_reference.py encode VOCAB LINES
        VOCAB: a tiktoken file (base64 token bytes and rank per line).
        LINES: one JSON string per line. Prints "ids N N ..." per line.
    doz2_reference.py sample CASES
        CASES: blocks of a "case full|semantic SEED T P K PENALTY WINDOW
        MIN BEGIN END STOP" line, a "logits X X ..." line (hexadecimal
        floats) and a "history N N ..." line. Prints, per case, "token T
        next R" or "error MESSAGE next R", R being the generator's next
        output after the step.
    doz2_reference.py mt
        The 10,000th output of the generator seeded with 5489.
    doz2_reference.py song REQUEST
        The song language model in numpy (tests/reference/qwen_decoder_ref.py
        over the model GGUF, read with gguf_reader.py). REQUEST is a JSON
        file: "gguf", "cfg" (the decoder's dict), "out" (a file of float32
        values written) and "mode":
          greedy: "prefix", "begin", "end", "stop", "min", "max"; argmax
            decoding over the window (the stop token once "min" tokens
            exist, ties to the lower id); prints "tokens N N ...", writes
            every step's logits.
          guided: "positive", "negative", "tokens", "scale"; writes the
            guided logits (positive - negative) x scale + negative in
            float32 before each of the tokens.
          kv: "prefix"; writes each layer's keys then values rounded to
            bfloat16.
          walk: "kind" (full or semantic), "seed", the sampler settings
            ("t", "p", "k", "penalty", "window", "min", "begin", "end",
            "stop"), "logits" (a float32 file of "steps" vectors); samples
            each step with one generator, the tokens so far as history, and
            prints "tokens N N ...".
        Every mode but walk takes an optional "lora": a list of {"name" (a
        base weight's stored name), "a", "b" (float32 files of [rank, in]
        and [out, rank]), "rank", "scale"}; each weight becomes
        W + scale B A (float64) before the run.
    doz2_reference.py merge REQUEST
        One LoRA merge in float32 as the overlay defines it: "w", "a", "b"
        (float32 files), "out", "rows", "cols", "rank", "scale", "mode"
        (f32: for each row and rank index k, w = scale B[o][k] in float32,
        skipped when zero, then W[o] += A[k] w; bf16: t = sum over k of
        A[k] B[o][k] in float32 from zero, then W[o] = bf16(bf16(scale t)
        + W[o]), bf16 rounding to nearest, ties to even).
    doz2_reference.py fixture TOOL MERGES
        Runs the song fixture writer into a fresh directory and checks what
        it wrote: three JSON documents and a vocabulary of 151,643 lines,
        the 256 single bytes first, then each merge rule's join, ranks 0 to
        151,642 in order.

The splitter's letter, digit and white-space classes come from the image
worker's bpe_tokenizer_ref.py (unicodedata and the White_Space list); its
pattern is the same expression but for the contractions, which are matched
here as written ('[sS], not case-insensitively). The merge is the rank
merge: while two adjacent pieces join into a vocabulary token, the pair
whose token has the lowest rank merges, the leftmost among equals.
"""

import base64
import heapq
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("AUDIO_BPE_REFERENCE_DIR",
                                  os.path.join(HERE, "..", "..", "..", "..", "durora-vodizodaz.ara", "tests",
                                               "reference")))
import bpe_tokenizer_ref as bpe_ref  # noqa: E402

F32 = np.float32
# A score that overflows to infinity is one of the refusals under test.
np.seterr(over="ignore")

# ------------------------------------------------------------------ tokenizer

NAMED_SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<R>", "<S>", "<X>", "<mask>", "<sep>"]


def special_ids():
    """The special texts matched in input, with their ids. "<abc>" and
    "</abc>" are not among them: their ids keep "<extra_196>" and
    "<extra_197>"."""
    ids = {t: 151643 + i for i, t in enumerate(NAMED_SPECIALS)}
    for n in range(200):
        ids["<extra_%d>" % n] = 151651 + n
    ids["<music>"] = 151851
    ids["</music>"] = 151852
    return ids


def type25_pattern():
    caseless = "(?i:'s|'t|'re|'ve|'m|'ll|'d)"
    text = bpe_ref.qwen2_pattern().pattern
    assert text.startswith(caseless)
    return bpe_ref.re.compile("(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])" + text[len(caseless):])


def load_tiktoken(path):
    ranks = {}
    for raw in open(path, "rb").read().split(b"\n"):
        line = raw[:-1] if raw.endswith(b"\r") else raw
        if not line:
            continue
        fields = line.split()
        ranks.setdefault(base64.b64decode(fields[0]), int(fields[1]))
    return ranks


def rank_merge(word, ranks):
    symbols = [word[i:i + 1] for i in range(len(word))]
    while len(symbols) > 1:
        best = None
        for i in range(len(symbols) - 1):
            r = ranks.get(symbols[i] + symbols[i + 1])
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        symbols[i:i + 2] = [symbols[i] + symbols[i + 1]]
    return symbols


def run_encode(vocab_path, lines_path):
    ranks = load_tiktoken(vocab_path)
    specials = special_ids()
    pattern = type25_pattern()
    for line in open(lines_path, encoding="utf-8"):
        if not line.strip():
            continue
        ids = []
        for seg, special in bpe_ref.split_specials(json.loads(line), list(specials)):
            if special:
                ids.append(specials[seg])
                continue
            for m in pattern.finditer(seg):
                if m.group(0):
                    ids += [ranks[s] for s in rank_merge(m.group(0).encode("utf-8"), ranks)]
        print("ids " + " ".join(str(i) for i in ids))


# ------------------------------------------------------------------ sampler

class MT19937:
    def __init__(self, seed):
        self.mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            prev = self.mt[-1]
            self.mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self.index = 624

    def __call__(self):
        if self.index >= 624:
            for i in range(624):
                y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
                self.mt[i] = self.mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & 0xFFFFFFFF


class Refused(Exception):
    pass


def finite(x):
    return math.isfinite(float(x))


def penalise(logits, history, penalty, window, index_of):
    if penalty == F32(1.0):
        return
    n = len(history)
    first = 0 if window >= n else (n if window < 1 else n - window)
    for t in history[first:]:
        i = index_of(t)
        if i < 0:
            continue
        v = logits[i]
        logits[i] = v * penalty if v < 0 else v / penalty


def draw(weights, rng):
    a, b = rng(), rng()
    n = len(weights)
    if n == 1:
        return 0
    total = 0.0
    for w in weights:
        total += w
    u = (float(b) * 4294967296.0 + float(a)) * 2.0 ** -64
    c = 0.0
    for j in range(n - 1):
        c += weights[j] / total
        if c > u:
            return j
    return n - 1


def from_ranges(logits, ranges, t, p, k, rng, label):
    if not (t > 0) or not finite(t):
        raise Refused(label + " temperature must be finite and positive")
    if not finite(p) or p < 0 or p > 1:
        raise Refused(label + " top_p must be finite and in [0, 1]")
    # the finite logits of the ranges in order; with k >= 1, only those
    # not below the k-th largest enter the heap: a smaller one is never in
    # it at the end, and while in it, it is the root and any larger value
    # takes its place, so it decides nothing about the others
    idx = np.concatenate([np.arange(max(0, begin), min(len(logits), end), dtype=np.int64) for begin, end in ranges])
    vals = np.asarray(logits)[idx].astype(np.float64)
    finite_at = np.isfinite(vals)
    idx, vals = idx[finite_at], vals[finite_at]
    if k >= 1 and len(vals) > k:
        kth = np.partition(vals, len(vals) - k)[len(vals) - k]
        idx, vals = idx[vals >= kth], vals[vals >= kth]
    cands, heap = [], []
    for i, v in zip(idx.tolist(), vals.tolist()):
        if k < 1:
            cands.append(i)
        elif len(heap) < k:
            heapq.heappush(heap, (v, i))
        elif v > heap[0][0] or (v == heap[0][0] and i < heap[0][1]):
            heapq.heapreplace(heap, (v, i))
    if k >= 1:
        cands = [i for _, i in heap]
    if not cands:
        raise Refused(label + " sampler has no finite logits")
    score = {i: logits[i] / t for i in cands}  # float32 division
    if p < 1:
        cands.sort(key=lambda i: (float(score[i]), i))
    elif k >= 1:
        cands.sort()
    m = F32(-np.inf)
    for i in cands:
        m = max(m, score[i])
    if not finite(m):
        raise Refused(label + " sampler max score is invalid")
    weights = [math.exp(float(score[i] - m)) for i in cands]
    z = 0.0
    for w in weights:
        z += w
    if not (z > 0) or not math.isfinite(z):
        raise Refused(label + " probability mass is invalid")
    if p < 1:
        threshold = 1.0 - float(p)
        c, kept = 0.0, []
        for j, (i, w) in enumerate(zip(cands, weights)):
            c += w / z
            if j + 1 < len(cands) and c <= threshold:
                continue
            kept.append((i, w))
        cands, weights = [i for i, _ in kept], [w for _, w in kept]
    return cands[draw(weights, rng)]


def sample(kind, logits, history, s, rng):
    n = len(history)
    if kind == "full":
        if s["begin"] < 0 or s["end"] <= s["begin"] or s["stop"] < 0 or s["stop"] >= len(logits) \
                or len(logits) < s["end"]:
            raise Refused("Doz2 AR sampling window is invalid")
        penalise(logits, history, s["penalty"], s["window"], lambda t: t if 0 <= t < len(logits) else -1)
        second = (s["stop"], s["stop"] + 1) if n >= s["min"] else (0, 0)
        return from_ranges(logits, [(s["begin"], s["end"]), second], s["t"], s["p"], s["k"], rng, "Doz2 AR")
    if len(logits) != 32769 or (s["begin"], s["end"], s["stop"]) != (151853, 184621, 151852):
        raise Refused("Doz2 compact semantic logits shape mismatch")
    penalise(logits, history, s["penalty"], s["window"], lambda t: t - 151852 if 151852 <= t <= 184620 else -1)
    second = (0, 1) if n >= s["min"] else (0, 0)
    return from_ranges(logits, [(1, 32769), second], s["t"], s["p"], s["k"], rng, "Doz2 semantic AR") + 151852


def run_sample(path):
    lines = [l.split() for l in open(path, encoding="utf-8") if l.strip()]
    for head, logits_line, history_line in zip(lines[0::3], lines[1::3], lines[2::3]):
        assert head[0] == "case" and logits_line[0] == "logits" and history_line[0] == "history"
        kind, seed = head[1], int(head[2])
        s = {"t": F32(float.fromhex(head[3])), "p": F32(float.fromhex(head[4])), "k": int(head[5]),
             "penalty": F32(float.fromhex(head[6])), "window": int(head[7]), "min": int(head[8]),
             "begin": int(head[9]), "end": int(head[10]), "stop": int(head[11])}
        logits = np.array([float.fromhex(x) for x in logits_line[1:]], dtype=F32)
        history = [int(x) for x in history_line[1:]]
        rng = MT19937(seed)
        try:
            out = "token %d" % sample(kind, logits, history, s, rng)
        except Refused as e:
            out = "error " + str(e)
        print("%s next %d" % (out, rng()))


def run_mt():
    rng = MT19937(5489)
    for _ in range(9999):
        rng()
    print(rng())


def run_song(path):
    req = json.load(open(path))
    if req["mode"] == "walk":
        steps = np.fromfile(req["logits"], dtype=F32).reshape(req["steps"], -1)
        s = {k: req[k] for k in ("k", "window", "min", "begin", "end", "stop")}
        for k in ("t", "p", "penalty"):
            s[k] = F32(req[k])
        rng = MT19937(req["seed"] & 0xFFFFFFFF)
        out = []
        for logits in steps:
            out.append(sample(req["kind"], logits.copy(), out, s, rng))
        print("tokens " + " ".join(str(t) for t in out))
        return
    sys.path.insert(0, os.environ.get("QWEN_REFERENCE_DIR",
                                      os.path.join(HERE, "..", "..", "..", "..", "tests", "reference")))
    import qwen_decoder_ref as q
    w = q.load_gguf(req["gguf"], "model_weights")
    for d in req.get("lora", []):
        a = np.fromfile(d["a"], dtype=F32).astype(np.float64).reshape(d["rank"], -1)
        b = np.fromfile(d["b"], dtype=F32).astype(np.float64).reshape(-1, d["rank"])
        key = q.song_name(d["name"])
        w[key] = w[key] + d["scale"] * (b @ a)
    cfg = req["cfg"]
    written = []
    if req["mode"] == "greedy":
        prefix, out = list(req["prefix"]), []
        while len(out) < req["max"]:
            logits = q.song_steps(w, cfg, prefix, out)[-1]
            written.append(logits)
            allowed = np.full(len(logits), False)
            allowed[req["begin"]:req["end"]] = True
            if len(out) >= req["min"]:
                allowed[req["stop"]] = True
            t = int(np.argmax(np.where(allowed, logits, -np.inf)))
            if t == req["stop"]:
                break
            out.append(t)
        print("tokens " + " ".join(str(t) for t in out))
    elif req["mode"] == "guided":
        toks = list(req["tokens"])
        pos = q.song_steps(w, cfg, req["positive"], toks[:-1])
        neg = q.song_steps(w, cfg, req["negative"], toks[:-1])
        scale = F32(req["scale"])
        for p, n in zip(pos, neg):
            p, n = p.astype(F32), n.astype(F32)
            written.append((p - n) * scale + n)
    elif req["mode"] == "kv":
        prefix = list(req["prefix"])
        _, keys, values = q.stack(w["embed"][prefix][None], np.arange(len(prefix)), w, cfg)
        for k, v in zip(keys, values):
            written += [q.round_bf16(k).ravel(), q.round_bf16(v).ravel()]
    np.concatenate([np.asarray(x, dtype=F32).ravel() for x in written]).tofile(req["out"])


def bf16(x):
    bits = np.asarray(x, dtype=F32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(F32)


def run_merge(path):
    req = json.load(open(path))
    rows, cols, rank = req["rows"], req["cols"], req["rank"]
    w = np.fromfile(req["w"], dtype=F32).reshape(rows, cols).copy()
    a = np.fromfile(req["a"], dtype=F32).reshape(rank, cols)
    b = np.fromfile(req["b"], dtype=F32).reshape(rows, rank)
    scale = F32(req["scale"])
    for o in range(rows):
        if req["mode"] == "f32":
            for k in range(rank):
                f = F32(scale * b[o, k])
                if f == 0:
                    continue
                w[o] = w[o] + a[k] * f
        else:
            t = np.zeros(cols, dtype=F32)
            for k in range(rank):
                t = t + a[k] * b[o, k]
            w[o] = bf16(bf16(scale * t) + w[o])
    w.tofile(req["out"])


def run_fixture(tool, merges):
    import subprocess
    import tempfile
    byte_of = {c: b for b, c in bpe_ref.bytes_to_unicode().items()}
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([tool, "doz2", d, merges], check=True)
        side = os.path.join(d, "sidecars")
        for name in ("doz2-model-config.json", "doz2-vae-config.json", "doz2-generation-config.json"):
            assert isinstance(json.load(open(os.path.join(side, name))), dict), name
        lines = open(os.path.join(side, "doz2-qwen.tiktoken"), "rb").read().split(b"\n")
        assert lines[-1] == b"", "the last line ends with a line feed"
        lines = lines[:-1]
        assert len(lines) == 151643, len(lines)
        tokens = []
        for rank, line in enumerate(lines):
            field, number = line.split(b" ")
            assert int(number) == rank, line
            tokens.append(base64.b64decode(field, validate=True))
        assert sorted(tokens[:256]) == [bytes([b]) for b in range(256)]
        rules = open(merges, encoding="utf-8").read().split("\n")[:-1]
        for rank, rule in enumerate(rules, start=256):
            assert tokens[rank] == bytes(byte_of[c] for c in rule.replace(" ", "")), rule
        assert len(set(tokens)) == len(tokens)
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([tool, "doz2-model", d, merges], check=True)
        model = json.load(open(os.path.join(d, "sidecars", "doz2-model-config.json")))
        sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "reference"))
        import qwen_decoder_ref as q
        w = q.load_gguf(os.path.join(d, "model.gguf"), "model_weights")
        H, V, I = model["hidden_size"], model["vocab_size"], model["intermediate_size"]
        A, K, D = model["num_attention_heads"], model["num_key_value_heads"], model["head_dim"]
        want = {"embed": (V, H), "norm": (H,), "lm_head": (V, H)}
        for i in range(model["num_hidden_layers"]):
            p = "layers.%d." % i
            want.update({p + "input_layernorm": (H,), p + "post_attention_layernorm": (H,), p + "q_proj": (A * D, H),
                         p + "k_proj": (K * D, H), p + "v_proj": (K * D, H), p + "o_proj": (H, A * D),
                         p + "q_norm": (D,), p + "k_norm": (D,), p + "gate_proj": (I, H), p + "up_proj": (I, H),
                         p + "down_proj": (H, I)})
        assert {k: v.shape for k, v in w.items()} == want, sorted(w)
        # the norms lie around 1, the matrices within their fan-in scale
        assert all(abs(w[k] - 1).max() <= 0.2 + 1e-6 for k in want if k.endswith("norm"))
        assert abs(w["layers.0.q_proj"]).max() <= (3.0 / H) ** 0.5 + 1e-6
    print("ok")


if __name__ == "__main__":
    if sys.argv[1] == "encode":
        run_encode(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "sample":
        run_sample(sys.argv[2])
    elif sys.argv[1] == "song":
        run_song(sys.argv[2])
    elif sys.argv[1] == "merge":
        run_merge(sys.argv[2])
    elif sys.argv[1] == "fixture":
        run_fixture(sys.argv[2], sys.argv[3])
    else:
        run_mt()
