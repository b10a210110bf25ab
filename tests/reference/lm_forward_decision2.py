#!/usr/bin/env python3
"""The vllm-decision2 model in numpy: the qwen3 layers of lm_forward.py
over one sequence from an empty cache, then the decision head, written
here from its description.

    lm_forward_decision2.py SPEC OUT

SPEC is a JSON object:
    "model":   path of the GGUF file (F32 weights)
    "tokens":  the token ids of one sequence
    "orders":  their decision orders, or null for none
    "outputs": optional output flags, one per token (default: all)
OUT receives one float32 per output row: the option scores in option
order, then zeros; every value NaN for a malformed layout.

The rows: output rows are numbered in token order; over runs of equal
order, a question run (order 1-3) sets the question row to its last
token's number and an option run (order 4) appends its last token's; a
run whose last token is no output, an order outside 0-4, more than one
question run or no option make the layout malformed (option [0], question
0); without orders it is option [0] and question 0, validly. Each score is
k . q / sqrt(H) + scorer_out gelu_erf(option_mlp O + b + query_mlp Q), with
O and Q the layer-normed rows of the options and the question, k = key O
and q = query Q.
"""
import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lm_forward as lf  # noqa: E402


def decision_rows(orders, outputs):
    """(options, question, valid, has_orders)."""
    if orders is None:
        return [0], 0, True, False
    num, n = [], 0
    for o in outputs:
        num.append(n if o else -1)
        n += 1 if o else 0
    bad = ([0], 0, False, True)
    opts, question, runs, i = [], 0, 0, 0
    while i < len(orders):
        j = i + 1
        while j < len(orders) and orders[j] == orders[i]:
            j += 1
        e, last = orders[i], num[j - 1]
        if e in (1, 2, 3, 4):
            if last < 0:
                return bad
            if e == 4:
                opts.append(last)
            else:
                question, runs = last, runs + 1
        elif e != 0:
            return bad
        i = j
    if runs != 1 or not opts:
        return bad
    return opts, question, True, True


def gelu_erf(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        spec = json.load(f)
    m = lf.Model({"model": spec["model"]})
    kv = m.kv
    m.tr = lf.Traits("qwen3", {k.replace("vllm-decision2.", "qwen3.", 1): v for k, v in kv.items()})
    t = m.t
    toks = spec["tokens"]
    outputs = spec.get("outputs") or [1] * len(toks)
    rows = []
    for pos, tok in enumerate(toks):
        x = m.step(m.input(tok, None), pos)
        if outputs[pos]:
            rows.append(m.norm(x))
    opts, qi, valid, _ = decision_rows(spec.get("orders"), outputs)
    eps = kv["vllm-decision2.attention.layer_norm_epsilon"]
    ln = lambda x, n: lf.layer_norm(x, t[n + ".weight"], t[n + ".bias"], eps)  # noqa: E731
    Q = ln(rows[qi], "decision.query_norm")
    H = t["decision.key.weight"].shape[0]
    q = t["decision.query.weight"] @ Q
    out = np.zeros(len(rows))
    for i, r in enumerate(opts):
        O = ln(rows[r], "decision.option_norm")
        a = (t["decision.key.weight"] @ O) @ q / math.sqrt(H)
        h = t["decision.option_mlp.weight"] @ O + t["decision.option_mlp.bias"] + t["decision.query_mlp.weight"] @ Q
        out[i] = a + (t["decision.scorer_out.weight"] @ gelu_erf(h)).reshape(-1)[0]
    if not valid:
        out[:] = np.nan
    with open(argv[2], "wb") as f:
        f.write(struct.pack("<%df" % len(out), *out.astype(np.float32)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
