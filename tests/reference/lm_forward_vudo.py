#!/usr/bin/env python3
"""The clef decision model (vudo) in numpy: the Qwen3.5 layers of
lm_forward.py run over each sequence from a zero state and an empty cache,
then the decision head, written here from its description.

    lm_forward_vudo.py SPEC OUT

SPEC is a JSON object:
    "model":      path of the GGUF file (F32 weights)
    "tokens":     the token ids of one sequence
    "orders":     their decision orders, or null for none
    "attn_scale": optional score scale of the attention layers (default
                  1/sqrt(head size))
OUT receives one float32 per token: the option scores in span order, then
zeros, all plus NaN when the annotation is malformed.
"""
import json
import math
import sys

import numpy as np

import lm_forward


def spans(orders):
    """(questions [(kind, begin, end)], options [(question, begin, end)],
    valid); an absent or malformed annotation gives one empty question and
    option."""
    bad = ([(0, 0, 0)], [(0, 0, 0)], False)
    if orders is None:
        return bad
    qs, os_, has = [], [], []
    i, n = 0, len(orders)
    while i < n:
        e, j = orders[i], i + 1
        while j < n and orders[j] == e:
            j += 1
        if e in (1, 2, 3):
            qs.append((e - 1, i, j))
            has.append(False)
        elif e == 4:
            if not qs:
                return bad
            os_.append((len(qs) - 1, i, j))
            has[-1] = True
        elif e != 0:
            return bad
        i = j
    if not qs or not all(has):
        return bad
    return qs, os_, True


def gelu_erf(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def l2(x):
    return x / np.maximum(np.sqrt((x * x).sum(axis=-1, keepdims=True)), 1e-12)


class Vudo:
    def __init__(self, spec):
        self.m = lm_forward.Model({"model": spec["model"], "attn_scale": spec.get("attn_scale")})
        kv = self.m.kv
        # the qwen35 traits of the stack, read from the file's own keys
        q = {k.replace("vudo.", "qwen35.", 1): v for k, v in kv.items()}
        self.m.tr = lm_forward.Traits("qwen35", q)
        self.t = self.m.t
        self.eps = kv["vudo.attention.layer_norm_epsilon"]
        self.heads = kv["vudo.decision.head_count"]
        self.R = kv["vudo.decision.routing_block_count"]
        self.B = kv["vudo.decision.block_count"]

    def backbone(self, tokens):
        m = self.m
        m.cache = [([], []) for _ in range(m.n_layer)]
        m.rec = [None] * m.n_layer
        rows = []
        for pos, tok in enumerate(tokens):
            x = m.hybrid_step(m.t["token_embd.weight"][tok], pos)
            rows.append(lm_forward.rms_norm(x, m.eps) * m.t["output_norm.weight"])
        return np.stack(rows)

    def ln(self, x, name):
        w, b = self.t[name + ".weight"], self.t[name + ".bias"]
        return np.stack([lm_forward.layer_norm(r, w, b, self.eps) for r in x])

    def lin(self, name, x):
        # (a one-row matrix may come back from the reader as a vector)
        w = self.t[name + ".weight"]
        return x @ w.reshape(-1, x.shape[1]).T + self.t[name + ".bias"]

    def attn(self, x, kv, p):
        W = x.shape[1]
        H, D = self.heads, W // self.heads
        q = self.lin(p + "_q", x).reshape(len(x), H, D)
        k = self.lin(p + "_k", kv).reshape(len(kv), H, D)
        v = self.lin(p + "_v", kv).reshape(len(kv), H, D)
        o = np.empty((len(x), H, D))
        for h in range(H):
            s = q[:, h] @ k[:, h].T / math.sqrt(D)
            s = np.exp(s - s.max(axis=1, keepdims=True))
            s /= s.sum(axis=1, keepdims=True)
            o[:, h] = s @ v[:, h]
        return self.lin(p + "_o", o.reshape(len(x), W))

    def ffn(self, x, blk):
        h = gelu_erf(self.lin(blk + "ffn_up", self.ln(x, blk + "ffn_norm")))
        return x + self.lin(blk + "ffn_down", h)

    def scores(self, tokens, orders):
        t = self.t
        N = len(tokens)
        qs, os_, valid = spans(orders)
        X = self.ln(self.backbone(tokens), "decision.hidden_norm")
        mem = X @ t["decision.proj_memory.weight"].T
        last = X[-1]

        def pool(spans_):
            P = np.zeros((len(spans_), N))
            for r, (_, b, e) in enumerate(spans_):
                if b < e:
                    P[r, b:e] = 1.0 / (e - b)
            return P

        QP, OP = pool(qs), pool(os_)
        oq = [o[0] for o in os_]
        qh, oh = QP @ X, OP @ X
        head = t["output.weight"] if "output.weight" in t else t["token_embd.weight"]
        lo = OP @ head[tokens]
        proj = lambda n, x: x @ t["decision." + n + ".weight"].T  # noqa: E731
        v = proj("proj_option_context", oh) + proj("proj_option_lexical", lo) + proj("proj_option_question", qh)[oq]
        for i in range(self.R):
            blk = "dec.blk.%d." % i
            v = v + self.attn(self.ln(v, blk + "cross_attn_norm"), self.ln(mem, blk + "cross_attn_norm_kv"),
                              blk + "cross_attn")
            v = self.ffn(v, blk)
        a = proj("proj_question", qh)
        s = a @ v.T / math.sqrt(v.shape[1])
        mask = np.full(s.shape, -np.inf)
        for o, qi in enumerate(oq):
            mask[qi, o] = 0.0
        s = s + mask
        p = np.exp(s - s.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        g = a + self.ln(p @ v, "decision.option_summary_norm") + t["decision.proj_global.weight"] @ last
        g = g + t["token_types.weight"][[q[0] for q in qs]]
        for i in range(self.R, self.R + self.B):
            blk = "dec.blk.%d." % i
            n = self.ln(g, blk + "attn_norm")
            g = g + self.attn(n, n, blk + "attn")
            g = g + self.attn(self.ln(g, blk + "cross_attn_norm"), mem, blk + "cross_attn")
            g = self.ffn(g, blk)
        f = self.ln(g, "decision.field_norm")
        u = l2(qh + last)
        lexsim = (l2(lo) * u[oq]).sum(axis=1)
        on = self.ln(v, "decision.option_norm")
        fo = f[oq]
        fieldsim = (l2(fo) * l2(on)).sum(axis=1)
        feat = np.concatenate([fo, on, fo * on, np.abs(fo - on)], axis=1)
        mlp = self.lin("decision.scorer_out", gelu_erf(self.lin("decision.scorer", feat)))[:, 0]
        sc = t["decision.scales"]
        out = np.zeros(N)
        out[: len(oq)] = sc[0] * lexsim + sc[2] * (sc[1] * fieldsim + mlp)
        if not valid and orders is not None:
            out = out + np.nan
        return out


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        spec = json.load(f)
    out = Vudo(spec).scores(spec["tokens"], spec.get("orders"))
    out.astype("<f4").tofile(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
