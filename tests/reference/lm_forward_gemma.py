"""The Gemma 3n and Gemma 4 family of lm_forward.py, token by token in float64 like the
other rows.

Gemma 3n carries the hidden state as A AltUp streams (A = the extra
projections in "altup_proj" plus one). Each layer predicts every stream
from all of them through coefficients routed from stream 0, runs the
Gemma 3 layer on the predicted stream 0 (Q and K normed per head with their
weights, V per head without one, scale 1) with the laurel branch
laurel_r(laurel_l(x)) beside its attention, corrects every stream by the
difference the layer made, and adds the token's per-layer row, gated by
stream 0, to the streams past the first. The per-layer row of layer il is
the token's slice of "per_layer_token_embd" (token 0's for given rows)
times sqrt(P) joined with a normed projection of the input. Layers from 20
on store no keys or values: they attend over the cache of layer 18 (window
layers) or 19 (full layers). The first ten layers cut their gate below its
row's mean plus 1.6448533 sample standard deviations. The streams are
merged at stream 0's magnitude before the final norm; the logits are always
softcapped at 30.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("gemma3n", "gemma4", "gemma-embedding2")

SPARSE_SIGMA = 1.6448533


def magnitude(x):
    return math.sqrt(float(x @ x))


def gaussian_topk(x):
    cut = x.mean() + SPARSE_SIGMA * x.std(ddof=1)
    return np.maximum(x - cut, 0.0)


class Gemma3n(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = kv["general.architecture"]
        g = kv.get
        tr = self.tr
        tr.rope_neox, tr.act, tr.post_norms = True, "gelu", True
        tr.scale_token_rows = math.sqrt(self.n_embd)
        tr.swa_kind, tr.n_swa = "standard", kv[a + ".attention.sliding_window"]
        tr.swa = lf.Traits.pattern(kv, a, self.n_layer, 5)
        tr.base_swa = g(a + ".rope.freq_base_swa", 10000.0)
        tr.final_softcap = 30.0
        self.kv_from = 20
        # a stack of one matrix reads back as the matrix
        for name in ("altup_proj.weight", "altup_unembd_proj.weight"):
            w = self.t[name]
            self.t[name] = w.reshape((-1,) + w.shape[-2:])
        self.n_altup = self.t["altup_proj.weight"].shape[0] + 1
        self.n_pl = self.t["per_layer_token_embd.weight"].shape[1] // self.n_layer
        self.tok = None

    def src(self, il):
        # the layer whose cache layer il reads
        if il < self.kv_from:
            return il
        return self.kv_from - 1 - (1 if self.tr.swa[il] else 0)

    def scale(self):
        return 1.0

    def input(self, tok, row):
        self.tok = None if row is not None else tok
        return super().input(tok, row)

    def per_layer_rows(self, x):
        P, L = self.n_pl, self.n_layer
        table = self.t["per_layer_token_embd.weight"]
        rows = table[self.tok if self.tok is not None else 0].reshape(L, P) * math.sqrt(P)
        proj = (self.wx("per_layer_model_proj.weight", x) / math.sqrt(self.n_embd)).reshape(L, P)
        proj = lf.rms_norm_rows(proj, self.eps) * self.t["per_layer_proj_norm.weight"]
        return (proj + rows) / math.sqrt(2.0)

    def modalities(self, il, x):
        p = "blk.%d." % il
        h = lf.rms_norm(x, self.eps) * self.t[p + "altup_router_norm.weight"] / self.n_embd
        return np.tanh(self.wx(p + "altup_router.weight", h))

    def heads_norm(self, rows, w):
        out = lf.rms_norm_rows(rows, self.eps)
        return out * w if w is not None else out

    def attention(self, il, x, pos):
        p = "blk.%d." % il
        hd = self.hd
        q = self.heads_norm(self.mm(p + "attn_q.weight", x).reshape(self.n_head, hd), self.t[p + "attn_q_norm.weight"])
        q = self.rope(q, pos, il)
        src = self.src(il)
        if src == il:
            k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, hd)
            v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, hd)
            k = self.rope(self.heads_norm(k, self.t[p + "attn_k_norm.weight"]), pos, il)
            v = self.heads_norm(v, None)
            if self.kv_f16:
                k, v = lf.f16_kv(k), lf.f16_kv(v)
            ks, vs = self.cache[il]
            ks.append((pos, k))
            vs.append(v)
        ks, vs = self.cache[src]
        K = np.stack([kk for _, kk in ks])
        V = np.stack(vs)
        return self.attn_out(il, self.attend(il, q, pos, K, V, [pp for pp, _ in ks]))

    def step(self, x, pos, deep=None):
        A, t = self.n_altup, self.t
        pl = self.per_layer_rows(x)
        target = magnitude(x)
        streams = [x]
        for i in range(1, A):
            y = self.wx("altup_proj.weight", x, i - 1)
            streams.append(y * target / magnitude(y))
        def layer(il, streams):
            p = "blk.%d." % il
            # predict: stream j plus coefficient (k, j) times stream k
            c = t[p + "altup_predict_coef.weight"] @ self.modalities(il, streams[0])
            pred = [streams[j] + sum(c[k + A * j] * streams[k] for k in range(A)) for j in range(A)]
            active = pred[0]
            cur = lf.rms_norm(active, self.eps) * t[p + "attn_norm.weight"]
            lr = self.wx(p + "laurel_r.weight", self.wx(p + "laurel_l.weight", cur))
            laurel = lf.rms_norm(lr, self.eps) * t[p + "laurel_post_norm.weight"] + cur
            a = lf.rms_norm(self.attention(il, cur, pos), self.eps) * t[p + "post_attention_norm.weight"] + active
            a = (a + laurel) / math.sqrt(2.0)
            h = lf.rms_norm(a, self.eps) * t[p + "ffn_norm.weight"]
            gate = self.mm(p + "ffn_gate.weight", h)
            if il < 10:
                gate = gaussian_topk(gate)
            f = self.mm(p + "ffn_down.weight", self.mm(p + "ffn_up.weight", h) * lf.gelu(gate))
            act = lf.rms_norm(f, self.eps) * t[p + "post_ffw_norm.weight"] + a
            # correct every stream by the innovation
            cc = t[p + "altup_correct_coef.weight"] @ self.modalities(il, act) + 1.0
            innovation = act - pred[0]
            corr = [pred[j] + cc[j] * innovation for j in range(A)]
            first = corr[0] * t[p + "altup_correct_scale.weight"]
            gated = lf.gelu(self.wx(p + "inp_gate.weight", first)) * pl[il]
            out = lf.rms_norm(self.wx(p + "proj.weight", gated), self.eps) * t[p + "post_norm.weight"]
            return [self.add_cvec(il, corr[0])] + [self.add_cvec(il, s + out) for s in corr[1:]]
        streams = lf.layers(self, range(self.start, self.end), streams, layer)
        target = magnitude(streams[0])
        merged = streams[0].copy()
        for i in range(1, A):
            y = self.wx("altup_unembd_proj.weight", streams[i], i - 1)
            merged = merged + y * target / magnitude(y)
        return merged / A




def rope_neox(x, pos, base, factors=None):
    # pairs (i, i + d/2) of each head turned by pos x base^(-2i/d) / factor_i
    d = x.shape[-1]
    theta = pos * lf.rope_freqs(base, d)
    if factors is not None:
        theta = theta / factors
    c, s = np.cos(theta), np.sin(theta)
    x0, x1 = x[:, : d // 2], x[:, d // 2:]
    return np.concatenate([x0 * c - x1 * s, x0 * s + x1 * c], axis=1)


class Gemma4(lf.Model):
    """Gemma 4: window layers with heads of "key_length_swa" values turned
    at the window base, full layers with heads of "key_length" turned at the
    file's base over the shared "rope_freqs"; Q and K normed per head with
    their weights and V without one (V is K's projection where a layer has
    no attn_v); layers past n_layer - "shared_kv_layers" attend over the
    cache of the last window layer or the last full layer before them. The
    per-layer row of layer il is the token's slice of the table (token 0's
    for given rows) times sqrt(P) / sqrt(2) plus the projection of the
    input, normed with an epsilon of eps x n_embd and weighted by the norm's
    weights / sqrt(2); it gates each layer's output. Expert layers add the
    soft-max routed experts (normalised weights, routed from the unweighted
    norm of the row / sqrt(n_embd) times the router's scale) to the dense
    block, each normed after; "layer_output_scale" scales a layer's output;
    logits are softcapped at the file's cap, 30 without one."""

    def __init__(self, spec):
        super().__init__(spec)
        kv, a, g = self.kv, self.kv["general.architecture"], self.kv.get
        tr = self.tr
        tr.rope_neox, tr.act, tr.post_norms = True, "gelu", True
        tr.scale_token_rows = math.sqrt(self.n_embd)
        tr.swa_kind, tr.n_swa = "standard", kv[a + ".attention.sliding_window"]
        pat = kv[a + ".attention.sliding_window_pattern"]
        tr.swa = [bool(v) for v in (pat[1] if isinstance(pat, tuple) else pat)]
        tr.base_swa = g(a + ".rope.freq_base_swa", 10000.0)
        tr.final_softcap = g(a + ".final_logit_softcapping", 30.0)
        self.hd_swa = kv[a + ".attention.key_length_swa"]
        self.kv_from = self.n_layer - g(a + ".attention.shared_kv_layers", 0)
        self.n_pl = kv[a + ".embedding_length_per_layer_input"]
        self.tok = None

    def src(self, il):
        if il < self.kv_from:
            return il
        return self.kv_from - 1 - (1 if self.tr.swa[il] else 0)

    def input(self, tok, row):
        self.tok = None if row is not None else tok
        return super().input(tok, row)

    def per_layer_rows(self, x):
        P, L, t = self.n_pl, self.n_layer, self.t
        rows = t["per_layer_token_embd.weight"][self.tok if self.tok is not None else 0].reshape(L, P)
        rows = rows * math.sqrt(P) / 1.4142135
        proj = self.wx("per_layer_model_proj.weight", x).reshape(L, P)
        w = t["per_layer_proj_norm.weight"] / math.sqrt(2.0)
        return lf.rms_norm_rows(proj, self.eps * self.n_embd) * w + rows

    def heads_norm(self, rows, w):
        out = lf.rms_norm_rows(rows, self.eps)
        return out * w if w is not None else out

    def turn(self, x, pos, il):
        if self.tr.swa[il]:
            return rope_neox(x, pos, self.tr.base_swa)
        return rope_neox(x, pos, self.base, self.opt("rope_freqs.weight"))

    def attention(self, il, x, pos):
        p = "blk.%d." % il
        H = self.hd_swa if self.tr.swa[il] else self.hd
        q = self.heads_norm(self.mm(p + "attn_q.weight", x).reshape(self.n_head, H), self.t[p + "attn_q_norm.weight"])
        q = self.turn(q, pos, il)
        src = self.src(il)
        if src == il:
            kr = self.mm(p + "attn_k.weight", x)
            vr = self.mm(p + "attn_v.weight", x) if p + "attn_v.weight" in self.t else kr
            k = self.turn(self.heads_norm(kr.reshape(self.n_head_kv, H), self.t[p + "attn_k_norm.weight"]), pos, il)
            v = self.heads_norm(vr.reshape(self.n_head_kv, H), None)
            if self.kv_f16:
                k, v = lf.f16_kv(k), lf.f16_kv(v)
            ks, vs = self.cache[il]
            ks.append((pos, k))
            vs.append(v)
        ks, vs = self.cache[src]
        K = np.stack([kk for _, kk in ks])
        V = np.stack(vs)
        vis = np.array([self.tr.visible(il, pos, kp) for kp, _ in ks])
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, H))
        for h in range(self.n_head):
            s = K[:, h // group, :] @ q[h]
            s = np.where(vis, s, -np.inf)
            s = np.exp(s - s.max())
            out[h] = (s / s.sum()) @ V[:, h // group, :]
        return self.attn_out(il, out.reshape(-1))

    def dense(self, il, h):
        p = "blk.%d." % il
        return self.mm(p + "ffn_down.weight", lf.gelu(self.mm(p + "ffn_gate.weight", h)) * self.mm(p + "ffn_up.weight", h))

    def experts(self, il, x):
        p, t, eps = "blk.%d." % il, self.t, self.eps
        mlp = lf.rms_norm(self.dense(il, lf.rms_norm(x, eps) * t[p + "ffn_norm.weight"]), eps)
        mlp = mlp * t[p + "post_ffw_norm_1.weight"]
        h2 = lf.rms_norm(x, eps) * t[p + "pre_ffw_norm_2.weight"]
        r = lf.rms_norm(x, eps) / math.sqrt(self.n_embd) * t[p + "ffn_gate_inp.scale"]
        logits = self.wx(p + "ffn_gate_inp.weight", r)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        chosen = np.argsort(-probs, kind="stable")[: self.n_expert_used]
        w = probs[chosen] / probs[chosen].sum()
        moe = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            gt = self.wx(p + "ffn_gate_exps.weight", h2, e)
            up = self.wx(p + "ffn_up_exps.weight", h2, e)
            moe += we * self.wx(p + "ffn_down_exps.weight", lf.gelu(gt) * up, e)
        return mlp + lf.rms_norm(moe, eps) * t[p + "post_ffw_norm_2.weight"]

    def step(self, x, pos, deep=None):
        t, eps = self.t, self.eps
        pl = self.per_layer_rows(x) if "per_layer_token_embd.weight" in t else None
        def layer(il, x):
            p = "blk.%d." % il
            h = lf.rms_norm(x, eps) * t[p + "attn_norm.weight"]
            a = lf.rms_norm(self.attention(il, h, pos), eps) * t[p + "post_attention_norm.weight"] + x
            if p + "ffn_gate_inp.weight" in t:
                f = self.experts(il, a)
            else:
                f = self.dense(il, lf.rms_norm(a, eps) * t[p + "ffn_norm.weight"])
            cur = lf.rms_norm(f, eps) * t[p + "post_ffw_norm.weight"] + a
            if pl is not None:
                gt = lf.gelu(self.mm(p + "inp_gate.weight", cur)) * pl[il]
                cur = cur + lf.rms_norm(self.mm(p + "proj.weight", gt), eps) * t[p + "post_norm.weight"]
            if p + "layer_output_scale.weight" in t:
                cur = cur * t[p + "layer_output_scale.weight"][0]
            return self.add_cvec(il, cur)
        return lf.layers(self, range(self.start, self.end), x, layer)


class Embedding2(Gemma4):
    """EmbeddingGemma 2: the Gemma 4 layer as a bidirectional encoder (a
    symmetric window on layers il mod 6 < 5), no shared caches, each
    layer's per-layer row the projection of the input row / sqrt(n_embd)
    normed with the norm's weights alone; a layer's output is (its output
    plus the gated per-layer part) times "layer_output_scale"; the rows
    after the final norm are projected by "output" to n_embd_out values."""

    def __init__(self, spec):
        lf.Model.__init__(self, spec)
        kv, a, g = self.kv, self.kv["general.architecture"], self.kv.get
        tr = self.tr
        tr.encoder, tr.rope_neox, tr.act, tr.post_norms = True, True, "gelu", True
        tr.scale_token_rows = math.sqrt(self.n_embd)
        tr.swa_kind, tr.n_swa = "symmetric", kv[a + ".attention.sliding_window"]
        tr.swa = lf.Traits.pattern(kv, a, self.n_layer, 6)
        tr.base_swa = g(a + ".rope.freq_base_swa", 10000.0)
        self.hd_swa = g(a + ".attention.key_length_swa", self.hd)
        self.n_pl = kv[a + ".embedding_length_per_layer_input"]

    def per_layer_rows(self, x):
        P, L = self.n_pl, self.n_layer
        proj = (self.wx("per_layer_model_proj.weight", x) / math.sqrt(self.n_embd)).reshape(L, P)
        return lf.rms_norm_rows(proj, self.eps) * self.t["per_layer_proj_norm.weight"]

    def encode(self, xs, positions):
        t, eps = self.t, self.eps
        pls = [self.per_layer_rows(x) for x in xs]

        def layer(il, xs):
            p = "blk.%d." % il
            H = self.hd_swa if self.tr.swa[il] else self.hd
            hs = [lf.rms_norm(x, eps) * t[p + "attn_norm.weight"] for x in xs]
            qs = [self.turn(self.heads_norm(self.mm(p + "attn_q.weight", h).reshape(self.n_head, H),
                                            t[p + "attn_q_norm.weight"]), pos, il) for h, pos in zip(hs, positions)]
            K = np.stack([self.turn(self.heads_norm(self.mm(p + "attn_k.weight", h).reshape(self.n_head_kv, H),
                                                    t[p + "attn_k_norm.weight"]), pos, il)
                          for h, pos in zip(hs, positions)])
            V = np.stack([self.heads_norm(self.mm(p + "attn_v.weight", h).reshape(self.n_head_kv, H), None) for h in hs])
            if self.kv_f16:
                K, V = lf.f16_kv(K), lf.f16_kv(V)
            out = []
            for x, q, pos, pl in zip(xs, qs, positions, pls):
                vis = np.array([self.tr.visible(il, pos, kp) for kp in positions])
                group = self.n_head // self.n_head_kv
                o = np.empty((self.n_head, H))
                for h in range(self.n_head):
                    s = np.where(vis, K[:, h // group, :] @ q[h], -np.inf)
                    s = np.exp(s - s.max())
                    o[h] = (s / s.sum()) @ V[:, h // group, :]
                a = lf.rms_norm(self.attn_out(il, o.reshape(-1)), eps) * t[p + "post_attention_norm.weight"] + x
                f = self.dense(il, lf.rms_norm(a, eps) * t[p + "ffn_norm.weight"])
                pe = lf.rms_norm(f, eps) * t[p + "post_ffw_norm.weight"] + a
                gt = lf.gelu(self.mm(p + "inp_gate.weight", pe)) * pl[il]
                gt = lf.rms_norm(self.mm(p + "proj.weight", gt), eps) * t[p + "post_norm.weight"]
                out.append(self.add_cvec(il, (pe + gt) * t[p + "layer_output_scale.weight"][0]))
            return out
        return lf.layers(self, range(self.start, self.end), xs, layer)

    def norm(self, x):
        return self.mm("output.weight", lf.rms_norm(x, self.eps) * self.t["output_norm.weight"])


def make(spec):
    a = lf.architecture(spec["model"])
    return {"gemma3n": Gemma3n, "gemma4": Gemma4, "gemma-embedding2": Embedding2}[a](spec)


class Assistant:
    """The Gemma 4 assistant over a Gemma 4 target that has run the calls:
    each step's row is the target's token row times sqrt(T) joined with the
    state row (the target's normed last row first, then the step before's
    "h_nextn"), projected to the assistant's width; its layers (the file's
    NextN layers) attend with Q alone over the cache that the target's
    layer n - 2 (window layers) or n - 1 (full layers) reads; the logits
    come through the tied head without a cap, "h_nextn" through
    "nextn.post_projection"."""

    def __init__(self, path, target):
        self.kv, self.t, self.q8 = lf.load(path)
        kv, a = self.kv, self.kv["general.architecture"]
        self.target = target
        self.n_layer = kv[a + ".block_count"]
        self.n_embd = kv[a + ".embedding_length"]
        self.T = kv[a + ".embedding_length_out"]
        self.n_head = kv[a + ".attention.head_count"]
        self.hd = kv.get(a + ".attention.key_length", self.n_embd // self.n_head)
        self.hd_swa = kv[a + ".attention.key_length_swa"]
        self.eps = kv[a + ".attention.layer_norm_rms_epsilon"]
        self.base = kv.get(a + ".rope.freq_base", 10000.0)
        self.base_swa = kv.get(a + ".rope.freq_base_swa", 10000.0)
        self.n_swa = kv[a + ".attention.sliding_window"]
        pat = kv[a + ".attention.sliding_window_pattern"]
        self.swa = [bool(v) for v in (pat[1] if isinstance(pat, tuple) else pat)]

    def mm(self, name, x):
        return self.t[name] @ (lf.quantize_q8_0(x) if name in self.q8 else x)

    def step(self, tok, pos, h):
        t, eps, tg = self.t, self.eps, self.target
        e = tg.t["token_embd.weight"][tok] * math.sqrt(self.T)
        cur = self.mm("nextn.pre_projection.weight", np.concatenate([e, h]))
        n_t = tg.n_layer
        for il in range(self.n_layer):
            p = "blk.%d." % il
            swa = self.swa[il]
            H = self.hd_swa if swa else self.hd
            a = lf.rms_norm(cur, eps) * t[p + "attn_norm.weight"]
            q = self.mm(p + "attn_q.weight", a).reshape(self.n_head, H)
            q = lf.rms_norm_rows(q, eps) * t[p + "attn_q_norm.weight"]
            q = rope_neox(q, pos, self.base_swa) if swa else rope_neox(q, pos, self.base, t.get("rope_freqs.weight"))
            ks, vs = tg.cache[tg.src(n_t - 2 if swa else n_t - 1)]
            K = np.stack([kk for _, kk in ks])
            V = np.stack(vs)
            vis = np.array([kp <= pos and (not swa or pos - kp < self.n_swa) for kp, _ in ks])
            group = self.n_head // K.shape[1]
            o = np.empty((self.n_head, H))
            for hh in range(self.n_head):
                s = np.where(vis, K[:, hh // group, :] @ q[hh], -np.inf)
                s = np.exp(s - s.max())
                o[hh] = (s / s.sum()) @ V[:, hh // group, :]
            a = lf.rms_norm(self.mm(p + "attn_output.weight", o.reshape(-1)), eps) * t[p + "post_attention_norm.weight"]
            a = a + cur
            f = lf.rms_norm(a, eps) * t[p + "ffn_norm.weight"]
            f = self.mm(p + "ffn_down.weight", lf.gelu(self.mm(p + "ffn_gate.weight", f)) * self.mm(p + "ffn_up.weight", f))
            cur = (lf.rms_norm(f, eps) * t[p + "post_ffw_norm.weight"] + a) * t[p + "layer_output_scale.weight"][0]
        n = lf.rms_norm(cur, eps) * t["output_norm.weight"]
        return self.mm("token_embd.weight", n), self.mm("nextn.post_projection.weight", n)


def assistant_steps(target, spec):
    # the steps' logits, or with "h" their "h_nextn" rows
    draft = Assistant(spec["model"], target)
    h = target.norm(target.last)
    out = []
    for tok, pos in spec["steps"]:
        logits, h = draft.step(tok, pos, h)
        out.append(h if spec.get("h") else logits)
    return out
