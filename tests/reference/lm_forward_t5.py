#!/usr/bin/env python3
"""T5 and T5-encoder in numpy, written from their description: the encoder
over one prompt, then decoder steps over their own cache and the encoder's
normed rows, in float64 (the GELU through the runtime's f16 table, as
lm_forward.py rounds it).

    lm_forward_t5.py SPEC OUT

SPEC is a JSON object:
    "model":   path of the GGUF file (F32 weights)
    "encode":  the prompt's token ids (one sequence, positions from 0)
    "decode":  optional list of calls of decoder token ids, positions from
               0 on, one after the other
OUT receives float32 rows: the encoder's normed rows when "decode" is
absent, else one row of logits per decoder token.

Buckets of a relative position r = key - query over n buckets: both ways
e = |r|, m = n / 2; causal e = max(-r, 0), m = n; below exact = m / 2 the
bucket is e, else min(m - 1, floor(exact + ln(e / exact) / ln(128 / exact)
(m - exact))); both ways add n / 2 for r > 0. A causal key in the future is
masked. Scores are q k + the layer's bias of the bucket for the head (layer
0's table when the layer has none), not scaled by the head size; cross
attention has no bias. The feed-forward block is down(gelu(gate x) up x)
with "ffn_gate", down(relu(up x)) without.
"""
import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lm_forward as lf  # noqa: E402


def bucket(r, n, bidirectional):
    if bidirectional:
        e, m = abs(r), n // 2
    else:
        e, m = max(-r, 0), n
    exact = m // 2
    if e < exact:
        b = e
    else:
        b = min(m - 1, int(math.floor(exact + math.log(e / exact) / math.log(128.0 / exact) * (m - exact))))
    if bidirectional and r > 0:
        b += n // 2
    return b


class T5:
    def __init__(self, path):
        self.kv, self.t, _ = lf.load(path)
        a = self.arch = self.kv["general.architecture"]
        g = lambda k, d=None: self.kv.get(a + "." + k, d)  # noqa: E731
        self.n_enc = g("block_count")
        self.n_dec = g("decoder_block_count", self.n_enc)
        self.n_embd = g("embedding_length")
        self.n_head = g("attention.head_count")
        self.n_head_kv = g("attention.head_count_kv", self.n_head)
        self.hd = g("attention.key_length", self.n_embd // self.n_head)
        self.eps = g("attention.layer_norm_rms_epsilon")
        self.n_bkt = g("attention.relative_buckets_count")

    def rms(self, name, x):
        return lf.rms_norm(x, self.eps) * self.t[name]

    def ffn(self, p, x):
        up = self.t[p + "ffn_up.weight"] @ x
        gate = self.t.get(p + "ffn_gate.weight")
        h = lf.gelu(gate @ x) * up if gate is not None else np.maximum(up, 0.0)
        return self.t[p + "ffn_down.weight"] @ h

    def rel_b(self, pre, il):
        b = self.t.get("%s%d.attn_rel_b.weight" % (pre, il))
        return b if b is not None else self.t["%s0.attn_rel_b.weight" % pre]  # [buckets, heads]

    def heads(self, x, n):
        return x.reshape(n, self.hd)

    def attend(self, q, K, V, bias):
        # q [heads, hd], K and V [n_kv, heads_kv, hd], bias [heads, n_kv] or None (-inf: masked)
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        for h in range(self.n_head):
            s = K[:, h // group, :] @ q[h]
            if bias is not None:
                s = s + bias[h]
            e = np.exp(s - s.max())
            out[h] = (e / e.sum()) @ V[:, h // group, :]
        return out.reshape(-1)

    def encode(self, toks):
        xs = [self.t["token_embd.weight"][t] for t in toks]
        T = len(xs)
        for il in range(self.n_enc):
            p = "enc.blk.%d." % il
            hs = [self.rms(p + "attn_norm.weight", x) for x in xs]
            K = np.stack([self.heads(self.t[p + "attn_k.weight"] @ h, self.n_head_kv) for h in hs])
            V = np.stack([self.heads(self.t[p + "attn_v.weight"] @ h, self.n_head_kv) for h in hs])
            rb = self.rel_b("enc.blk.", il)
            out = []
            for i, (x, h) in enumerate(zip(xs, hs)):
                q = self.heads(self.t[p + "attn_q.weight"] @ h, self.n_head)
                bias = np.stack([rb[bucket(j - i, self.n_bkt, True)] for j in range(T)], axis=1)
                a = self.t[p + "attn_o.weight"] @ self.attend(q, K, V, bias)
                f_in = a + x
                out.append(self.ffn(p, self.rms(p + "ffn_norm.weight", f_in)) + f_in)
            xs = out
        return [self.rms("enc.output_norm.weight", x) for x in xs]

    def decode(self, calls, enc):
        cache = [([], []) for _ in range(self.n_dec)]
        rows, pos = [], 0
        for call in calls:
            for tok in call:
                x = self.t["token_embd.weight"][tok]
                for il in range(self.n_dec):
                    p = "dec.blk.%d." % il
                    h = self.rms(p + "attn_norm.weight", x)
                    q = self.heads(self.t[p + "attn_q.weight"] @ h, self.n_head)
                    ks, vs = cache[il]
                    ks.append(self.heads(self.t[p + "attn_k.weight"] @ h, self.n_head_kv))
                    vs.append(self.heads(self.t[p + "attn_v.weight"] @ h, self.n_head_kv))
                    rb = self.rel_b("dec.blk.", il)
                    bias = np.stack([rb[bucket(j - pos, self.n_bkt, False)] for j in range(len(ks))], axis=1)
                    a = self.t[p + "attn_o.weight"] @ self.attend(q, np.stack(ks), np.stack(vs), bias)
                    c_in = a + x
                    c = self.rms(p + "cross_attn_norm.weight", c_in)
                    qc = self.heads(self.t[p + "cross_attn_q.weight"] @ c, self.n_head)
                    Kc = np.stack([self.heads(self.t[p + "cross_attn_k.weight"] @ e, self.n_head_kv) for e in enc])
                    Vc = np.stack([self.heads(self.t[p + "cross_attn_v.weight"] @ e, self.n_head_kv) for e in enc])
                    f_in = self.t[p + "cross_attn_o.weight"] @ self.attend(qc, Kc, Vc, None) + c_in
                    x = self.ffn(p, self.rms(p + "ffn_norm.weight", f_in)) + f_in
                head = self.t.get("output.weight", self.t["token_embd.weight"])
                rows.append(head @ self.rms("dec.output_norm.weight", x))
                pos += 1
        return rows


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        spec = json.load(f)
    m = T5(spec["model"])
    enc = m.encode(spec["encode"])
    rows = enc if spec.get("decode") is None else m.decode(spec["decode"], enc)
    with open(argv[2], "wb") as f:
        for r in rows:
            f.write(struct.pack("<%df" % len(r), *np.asarray(r, dtype=np.float32)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
