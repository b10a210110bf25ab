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

jina-bert-v2 and jina-bert-v3: the token row (plus row 0 of "token_types"
when the file has it), layer-normed with "token_embd_norm". Per layer:
Q, K and V with their biases; when the layer has "attn_q_norm" the whole
query row (every head at once) is layer-normed with it, and the keys with
"attn_k_norm" alike; v3 turns each head as NEOX halves at the token's
position, v2 has no positions and instead adds -slope_h |i - j| to head h's
score of rows i and j, the slopes those of an ALiBi maximum of 8 whatever
the file holds (the MPT reference's slope rule). The output projection with
its bias is added back and layer-normed with "attn_output_norm"; when the
layer has "attn_norm_2" that row plus the layer's input again is
layer-normed with it. The feed-forward block: with "ffn_gate",
gelu(gate h) * (up h + b); with an up projection twice the down
projection's input width, u = up h + b gives gelu(u[:n]) * u[n:]; else
gelu(up h + b); then down with its bias, added back and layer-normed with
"layer_output_norm". The last layer's rows are the result.

With "kv_f16" the keys (after their rotation) and values are rounded to
f16, as an attention over f16 rows reads them.
"""

import numpy as np

import lm_forward as lf
import lm_forward_mpt

ARCHS = ("neo-bert", "nomic-bert", "nomic-bert-moe", "jina-bert-v2", "jina-bert-v3")

# jina-bert-v2's ALiBi maximum, fixed by the architecture
JINA_V2_MAX_BIAS = 8.0


class Encoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, self.kv["general.architecture"]
        self.arch = a
        self.tr.encoder = True
        self.tr.bert = False
        self.tr.rope_neox = a != "neo-bert"
        self.slopes = lm_forward_mpt.alibi_slopes(self.n_head, JINA_V2_MAX_BIAS) if a == "jina-bert-v2" else None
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
            xs = [x + lf.outer_extents(t["token_types.weight"], 2)[0] for x in xs]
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

    def alibi_attend(self, q, q_pos, K, V, k_pos):
        # every row of the call, each head's scores less its slope times the distance
        group = self.n_head // self.n_head_kv
        dist = np.abs(q_pos - np.asarray(k_pos, dtype=np.float64))
        out = np.empty((self.n_head, self.hd))
        for h in range(self.n_head):
            s = K[:, h // group, :] @ q[h] / np.sqrt(self.hd) - self.slopes[h] * dist
            e = np.exp(s - s.max())
            out[h] = (e / e.sum()) @ V[:, h // group, :]
        return out.reshape(-1)

    def jina(self, xs, positions):
        t, eps = self.t, self.ln_eps
        v2 = self.arch == "jina-bert-v2"
        if "token_types.weight" in t:
            xs = [x + lf.outer_extents(t["token_types.weight"], 2)[0] for x in xs]
        xs = [lf.layer_norm(x, t["token_embd_norm.weight"], t["token_embd_norm.bias"], eps) for x in xs]

        def ln(name, v):
            return lf.layer_norm(v, t[name + ".weight"], t[name + ".bias"], eps)

        for il in range(self.n_layer):
            p = "blk.%d." % il

            def heads(w, x, pos, n):
                r = self.lin(p + w, x)
                if p + w + "_norm.weight" in t:
                    r = ln(p + w + "_norm", r)
                r = r.reshape(n, self.hd)
                return r if v2 else self.rope(r, pos, il)

            qs = [heads("attn_q", x, pos, self.n_head) for x, pos in zip(xs, positions)]
            K = np.stack([heads("attn_k", x, pos, self.n_head_kv) for x, pos in zip(xs, positions)])
            V = np.stack([self.lin(p + "attn_v", x).reshape(self.n_head_kv, self.hd) for x in xs])
            K, V = self.cache_rows(K, V)
            out = []
            for x, q, pos in zip(xs, qs, positions):
                o = self.alibi_attend(q, pos, K, V, positions) if v2 else self.attend(il, q, pos, K, V, positions)
                h = ln(p + "attn_output_norm", self.lin(p + "attn_output", o) + x)
                if p + "attn_norm_2.weight" in t:
                    h = ln(p + "attn_norm_2", h + x)
                u = self.lin(p + "ffn_up", h)
                n = t[p + "ffn_down.weight"].shape[1]
                if p + "ffn_gate.weight" in t:
                    a = lf.gelu(self.mm(p + "ffn_gate.weight", h)) * u
                elif len(u) == 2 * n:
                    a = lf.gelu(u[:n]) * u[n:]
                else:
                    a = lf.gelu(u)
                out.append(ln(p + "layer_output_norm", self.lin(p + "ffn_down", a) + h))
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
        if self.arch.startswith("jina-bert"):
            return self.jina(xs, positions)
        return self.neo(xs, positions) if self.arch == "neo-bert" else self.nomic(xs, positions)

    def norm(self, x):
        if self.arch == "neo-bert":
            return lf.rms_norm(x, self.eps) * self.t["enc.output_norm.weight"]
        return x


def make(spec):
    return Encoder(spec)
