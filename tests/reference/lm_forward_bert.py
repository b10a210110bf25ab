"""The BERT kin for lm_forward.py: each call one bidirectional batch in
float64, like the other encoders.

nomic-bert and nomic-bert-moe: the token row (plus row 0 of "token_types"
when the file has it), layer-normed with "token_embd_norm" (weight and
bias; every layer norm here has "attention.layer_norm_epsilon"). Per layer:
Q, K and V with their biases, each head turned as NEOX halves, attention
over every row of the call, the output projection with its bias, added
back and layer-normed with "attn_output_norm"; then the feed-forward block,
added back and layer-normed with "layer_output_norm". nomic-bert's block is
down(silu(gate x) * up x) without biases (the file's are not applied);
nomic-bert-moe's is, on layers il with il mod "moe_every_n_layers" == 1,
the n_expert_used best experts by soft-max score, down(gelu(up x)) each,
weighed by their plain scores, and elsewhere down(gelu(up x + b) ) + b. The
last layer's rows are the result.

neo-bert: per layer an RMS norm with "attn_norm", the fused Q/K/V, heads
turned in adjacent pairs, attention over the call's rows, the output
projection added back; an RMS norm with "ffn_norm", the up projection of
2 n_ff values whose halves g, u give silu(g) * u, the down projection,
added back. The rows after "enc.output_norm" (RMS) are the result.

With "kv_f16" the keys (after their rotation) and values are rounded to
f16, as an attention over f16 rows reads them.
"""

import numpy as np

import lm_forward as lf

ARCHS = ("neo-bert", "nomic-bert", "nomic-bert-moe")


class Encoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, self.kv["general.architecture"]
        self.arch = a
        self.tr.encoder = True
        self.tr.bert = False
        self.tr.rope_neox = a != "neo-bert"
        self.moe_every = kv.get(a + ".moe_every_n_layers", 0) if a == "nomic-bert-moe" else 0
        self.start, self.end = 0, self.n_layer

    def cache_rows(self, K, V):
        # keys and values as an f16 attention stores them, when asked
        return (lf.f16_kv(K), lf.f16_kv(V)) if self.kv_f16 else (K, V)

    def lin(self, name, v, bias=True):
        y = self.mm(name + ".weight", v)
        return y + self.t[name + ".bias"] if bias and name + ".bias" in self.t else y

    def experts(self, p, x):
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        chosen = np.argsort(-probs, kind="stable")[: self.n_expert_used]
        out = np.zeros(self.n_embd)
        for e in chosen:
            h = lf.gelu(self.wx(p + "ffn_up_exps.weight", x, e))
            out += probs[e] * self.wx(p + "ffn_down_exps.weight", h, e)
        return out

    def nomic(self, xs, positions):
        t, eps = self.t, self.ln_eps
        if "token_types.weight" in t:
            xs = [x + t["token_types.weight"][0] for x in xs]
        xs = [lf.layer_norm(x, t["token_embd_norm.weight"], t["token_embd_norm.bias"], eps) for x in xs]
        for il in range(self.n_layer):
            p = "blk.%d." % il
            qs = [self.rope(self.lin(p + "attn_q", x).reshape(self.n_head, self.hd), pos, il)
                  for x, pos in zip(xs, positions)]
            K = np.stack([self.rope(self.lin(p + "attn_k", x).reshape(self.n_head_kv, self.hd), pos, il)
                          for x, pos in zip(xs, positions)])
            V = np.stack([self.lin(p + "attn_v", x).reshape(self.n_head_kv, self.hd) for x in xs])
            K, V = self.cache_rows(K, V)
            out = []
            for x, q, pos in zip(xs, qs, positions):
                a = self.lin(p + "attn_output", self.attend(il, q, pos, K, V, positions))
                c = lf.layer_norm(a + x, t[p + "attn_output_norm.weight"], t[p + "attn_output_norm.bias"], eps)
                if self.moe_every and il % self.moe_every == 1:
                    f = self.experts(p, c)
                elif self.arch == "nomic-bert-moe":
                    f = self.lin(p + "ffn_down", lf.gelu(self.lin(p + "ffn_up", c)))
                else:
                    g = lf.silu(self.mm(p + "ffn_gate.weight", c))
                    f = self.mm(p + "ffn_down.weight", g * self.mm(p + "ffn_up.weight", c))
                out.append(lf.layer_norm(f + c, t[p + "layer_output_norm.weight"], t[p + "layer_output_norm.bias"],
                                         eps))
            xs = out
        return xs

    def neo(self, xs, positions):
        t, eps, E = self.t, self.eps, self.n_embd
        for il in range(self.n_layer):
            p = "blk.%d." % il
            qkv = [self.mm(p + "attn_qkv.weight", lf.rms_norm(x, eps) * t[p + "attn_norm.weight"]) for x in xs]
            qs = [self.rope(r[:E].reshape(self.n_head, self.hd), pos, il) for r, pos in zip(qkv, positions)]
            kw = self.n_head_kv * self.hd
            K = np.stack([self.rope(r[E:E + kw].reshape(self.n_head_kv, self.hd), pos, il)
                          for r, pos in zip(qkv, positions)])
            V = np.stack([r[E + kw:].reshape(self.n_head_kv, self.hd) for r in qkv])
            K, V = self.cache_rows(K, V)
            out = []
            for x, q, pos in zip(xs, qs, positions):
                h = x + self.mm(p + "attn_output.weight", self.attend(il, q, pos, K, V, positions))
                u = self.mm(p + "ffn_up.weight", lf.rms_norm(h, eps) * t[p + "ffn_norm.weight"])
                n = u.shape[0] // 2
                out.append(h + self.mm(p + "ffn_down.weight", lf.silu(u[:n]) * u[n:]))
            xs = out
        return xs

    def encode(self, xs, positions):
        return self.neo(xs, positions) if self.arch == "neo-bert" else self.nomic(xs, positions)

    def norm(self, x):
        if self.arch == "neo-bert":
            return lf.rms_norm(x, self.eps) * self.t["enc.output_norm.weight"]
        return x


def make(spec):
    return Encoder(spec)
