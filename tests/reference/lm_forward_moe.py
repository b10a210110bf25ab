"""The latent-attention, expert and parallel-block decoders of lm_forward.py.

DeepSeek-V2 and its OCR form, GLM-4 and GLM-4-MoE, Command-R, Cohere 2 and
Cohere 2 MoE, Hunyuan V3, evaluated token by token in float64 like the other rows.
DeepSeek-V3.2 and GLM-DSA add the lightning indexer: each query token scores
every visible cached position as sum_h w_h max(0, q_h . k), keeps the top_k
best (all of them when fewer are visible) and attends only those; GLM-DSA's
layers of indexer type 0 keep the selection of the full layer before them.
Dots 3 note selects the same way on its full layers, attends densely within
the window on its window layers (whose latent widths are their own) and
gates each head's output by a sigmoid of the layer input; Dots 1 is a plain
decoder with per-head Q and K norms.
DeepSeek-V2's latent attention is computed the naive expanded way: every
head's keys and values are expanded from the stored latent row (rounded to
f16 first when the cache is), whatever form the file takes. The NextN block
of the MTP graphs runs through "mtp_given" (see lm_forward.py).
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("deepseek2", "deepseek2-ocr", "glm4", "glm4moe", "command-r", "cohere2", "cohere2moe", "deepseek32", "glm-dsa",
         "dots3note", "dots1",
         "hy_v3", "mistral4")
# mistral4 is DeepSeek-V2's decoder under its own name
LATENT = ("deepseek2", "mistral4", "deepseek32", "glm-dsa", "xing4_0")


def rope_pairs(x, pos, n_rot, base, neox, factors=None):
    # the first n_rot values of each row turn: pairs (2i, 2i + 1), or
    # (i, i + n_rot/2) for the NEOX kind, by pos x base^(-2i/n_rot) (divided
    # by factors[i] when given)
    out = np.array(x, dtype=np.float64)
    theta = pos * lf.rope_freqs(base, n_rot)
    if factors is not None:
        theta = theta / factors
    c, s = np.cos(theta), np.sin(theta)
    r = out[..., :n_rot]
    if neox:
        x0, x1 = r[..., : n_rot // 2].copy(), r[..., n_rot // 2:].copy()
        r[..., : n_rot // 2] = x0 * c - x1 * s
        r[..., n_rot // 2:] = x0 * s + x1 * c
    else:
        x0, x1 = r[..., 0::2].copy(), r[..., 1::2].copy()
        r[..., 0::2] = x0 * c - x1 * s
        r[..., 1::2] = x0 * s + x1 * c
    return out


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = self.arch = kv["general.architecture"]

        def g(k, d=None):
            return kv.get(a + "." + k, d)

        self.n_nextn = g("nextn_predict_layers", 0)
        self.n_layer = g("block_count") - self.n_nextn
        self.start, self.end = spec.get("layers", [0, self.n_layer])
        self.cache = [[] for _ in range(self.n_layer + self.n_nextn)]
        self.n_rot = g("rope.dimension_count", self.hd)
        self.lead = g("leading_dense_block_count", 0)
        self.w_norm = g("expert_weights_norm", False)
        self.w_scale = g("expert_weights_scale", 0.0)
        self.logit_scale = g("logit_scale", 0.0)
        self.shexp_half = a == "cohere2moe"
        n_vocab = g("vocab_size", len(kv.get("tokenizer.dade.tokens", [])))
        gate = g("expert_gating_func", 0)
        if gate == 0:
            if a in ("deepseek2", "mistral4"):
                gate = 2 if self.n_layer in (47, 48) and n_vocab == 154880 else 1
            elif a == "deepseek2-ocr":
                gate = 1
            else:
                gate = 2
        self.gating = gate
        # norms: RMS, or layer norms (Cohere; Cohere 2 MoE by its key)
        self.layer_norms = a in ("command-r", "cohere2") or (a == "cohere2moe" and not g("attention.layer_norm_rms_epsilon", 0.0))
        # per-layer window and rotation flags
        n_all = self.n_layer + self.n_nextn
        self.swa = [False] * n_all
        self.rot = [True] * n_all
        self.n_swa = g("attention.sliding_window", 0)
        if a == "cohere2":
            self.swa = [il % 4 < 3 for il in range(n_all)]
            self.rot = list(self.swa)
        elif a == "cohere2moe":
            self.swa = [il < self.n_layer and il % 4 != 0 for il in range(n_all)]
            self.rot = [self.swa[il] or il < self.lead or il >= self.n_layer for il in range(n_all)]
        elif a == "dots3note":
            pat = g("attention.sliding_window_pattern")
            pat = list(pat[1]) if isinstance(pat, tuple) else pat
            self.swa = [il < self.n_layer and bool(pat[il]) for il in range(n_all)]
        self.neox = a in ("deepseek2-ocr", "glm4moe", "dots1", "hy_v3")
        self.base_swa = g("rope.freq_base_swa", 10000.0)
        # the lightning indexer: its heads, their width, the cells kept, the
        # full layers and the index keys cached per layer
        self.idx_heads = g("attention.indexer.head_count", 0)
        self.idx_size = g("attention.indexer.key_length", 0)
        self.idx_top_k = g("attention.indexer.top_k", 0)
        types = g("attention.indexer.types", None)
        if types is None:
            long_ctx = g("context_length", 0) > 1048575
            types = [1 if (il < 3 or (6 <= il <= 74 and (il - 6) % 4 == 0)) else 0 for il in range(512)] if long_ctx and a == "glm-dsa" else [1] * 512
        elif isinstance(types, tuple):
            types = list(types[1])  # an array: (element type, values)
        elif not isinstance(types, list):
            types = [types] * 512
        self.idx_full = list(types)
        self.idx_eps = 1e-6 if a in ("deepseek32", "dots3note") else 0.0
        self.idx_neox = a in ("deepseek32", "dots3note")
        self.icache = [[] for _ in range(n_all)]
        self.sel = None
        self.temp_scale = g("attention.temperature_scale", 0.0)
        self.temp_len = g("attention.temperature_length", 0)

    # -- pieces --

    def nrm(self, x, w):
        if self.layer_norms:
            c = x - np.mean(x)
            return c / np.sqrt(np.mean(c * c) + self.ln_eps) * w
        return lf.rms_norm(x, self.eps) * w

    def lin(self, name, x):
        y = self.mm(name + ".weight", x)
        b = self.opt(name + ".bias")
        return y + b if b is not None else y

    def rope(self, x, pos, il, n_rot=None):
        if not self.rot[il]:
            return x
        return rope_pairs(x, pos, n_rot or self.n_rot, self.base, self.neox)

    def indexer(self, il, x, qa, pos):
        # the positions token pos attends in layer il: the top_k visible
        # cached positions by the indexer's score (the key stored first)
        p = "blk.%d." % il
        t = self.t
        n_ih, ihs = self.idx_heads, self.idx_size
        iq = self.mm(p + "indexer.attn_q_b.weight", qa).reshape(n_ih, ihs)
        iq = rope_pairs(iq, pos, self.n_rot, self.base, self.idx_neox)
        k = self.mm(p + "indexer.attn_k.weight", x)
        c = k - np.mean(k)
        k = c / np.sqrt(np.mean(c * c) + self.idx_eps) * t[p + "indexer.k_norm.weight"] + t[p + "indexer.k_norm.bias"]
        k = rope_pairs(k, pos, self.n_rot, self.base, self.idx_neox)
        return self.pick(il, iq, k, self.mm(p + "indexer.proj.weight", x), pos)

    def pick(self, il, iq, k, w, pos):
        # the index key stored, then the top_k visible positions by
        # sum_h w_h max(0, q_h . k), w scaled by 1/sqrt(heads x width)
        n_ih, ihs = self.idx_heads, self.idx_size
        self.icache[il].append((pos, lf.f16(k) if self.kv_f16 else k))
        w = w / math.sqrt(n_ih * ihs)
        vis = [(cp, ck) for cp, ck in self.icache[il] if cp <= pos]
        scores = [float(np.sum(w * np.maximum(0.0, iq @ ck))) for _, ck in vis]
        order = np.argsort(-np.array(scores), kind="stable")
        k = self.idx_top_k
        if len(order) > k:
            # a tie across the boundary leaves the set to the kernel: the
            # fixture must avoid it
            a, b = scores[order[k - 1]], scores[order[k]]
            if abs(a - b) <= 1e-6 * max(1.0, abs(a)):
                raise ValueError("layer %d, position %d: tied indexer scores at the top-%d boundary" % (il, pos, k))
        return {vis[i][0] for i in order[:k]}

    def rope_latent(self, x, pos):
        # the rotary part of the latent queries and keys: adjacent pairs
        return rope_pairs(x, pos, self.n_rot, self.base, False)

    def attend_heads(self, il, q, pos, scale, allowed=None):
        # q [H, hk] against the layer's cached (pos, K [Hkv, hk], V [Hkv, hv]);
        # only the positions in allowed when it is given
        entries = self.cache[il]
        K = np.stack([k for _, k, _ in entries])
        V = np.stack([v for _, _, v in entries])
        n_head, n_kv_head = q.shape[0], K.shape[1]
        group = n_head // n_kv_head
        out = []
        for h in range(n_head):
            s = K[:, h // group, :] @ q[h] * scale
            vis = np.array([pos - p >= 0 and (not self.swa[il] or pos - p < self.n_swa) and
                            (allowed is None or p in allowed) for p, _, _ in entries])
            s = np.where(vis, s, -np.inf)
            s = np.exp(s - s.max())
            s /= s.sum()
            out.append(s @ V[:, h // group, :])
        return np.concatenate(out)

    def save_state(self):
        # beside the base's rows: the indexer's keys and the selection a
        # shared indexer layer reuses
        return (lf.Model.save_state(self), lf.copy_state((self.icache, getattr(self, "sel", None))))

    def load_state(self, state):
        base, (self.icache, self.sel) = state
        lf.Model.load_state(self, base)
        self.icache = lf.copy_state(self.icache)

    def attend_latent(self, il, q, c, k_pe, pos, nope, hk, allowed=None):
        # The cache holds the latent row and its rotated key part; each
        # head's unrotated query meets it through attn_k_b and its latent
        # average leaves through attn_v_b (a q8_0 weight meets its input rows
        # quantised alike). Window layers see n_swa positions; only the
        # positions in allowed when it is given. Returns [H, hv].
        p = "blk.%d." % il
        self.cache[il].append((pos, c, k_pe))
        C = np.stack([e[1] for e in self.cache[il]])
        P = np.stack([e[2] for e in self.cache[il]])
        seen = np.array([(allowed is None or cp in allowed) and (not self.swa[il] or pos - cp < self.n_swa)
                         for cp, _, _ in self.cache[il]])
        out = []
        for h in range(q.shape[0]):
            q_abs = self.wx(p + "attn_k_b.weight", q[h, :nope], h)
            sc = (C @ q_abs + P @ q[h, nope:]) / math.sqrt(hk)
            sc = np.where(seen, sc, -np.inf)
            sc = np.exp(sc - sc.max())
            sc /= sc.sum()
            out.append(self.wx(p + "attn_v_b.weight", sc @ C, h))
        return np.stack(out)

    def store(self, il, pos, k, v):
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        self.cache[il].append((pos, k, v))

    # -- attention of each kind --

    def attn_latent(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        H = self.n_head
        kvl = self.kv[self.arch + ".attention.kv_lora_rank"]
        rot = self.n_rot
        hk = self.kv.get(self.arch + ".attention.key_length_mla", self.hd)
        nope = hk - rot
        allowed = None
        if p + "attn_q.weight" in t:
            q = self.mm(p + "attn_q.weight", x)
        else:
            qa = lf.rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * t[p + "attn_q_a_norm.weight"]
            q = self.mm(p + "attn_q_b.weight", qa)
            if self.idx_heads and il < self.n_layer:
                if self.idx_full[il]:
                    self.sel = self.indexer(il, x, qa, pos)
                allowed = self.sel
        q = q.reshape(H, hk)
        q = np.concatenate([q[:, :nope], self.rope_latent(q[:, nope:], pos)], axis=1)
        temp = 1.0
        if self.temp_scale:
            temp = 1.0 + self.temp_scale * math.log(math.floor(pos / self.temp_len) + 1.0)
        kvp = self.mm(p + "attn_kv_a_mqa.weight", x)
        c = lf.rms_norm(kvp[:kvl], self.eps) * t[p + "attn_kv_a_norm.weight"]
        k_pe = self.rope_latent(kvp[kvl:], pos)
        if p + "attn_k_b.weight" in t:
            # the cache holds the latent row; each head's query meets it
            # through attn_k_b and its latent average leaves through attn_v_b
            # (a q8_0 weight meets its input rows quantised alike)
            if self.kv_f16:
                c, k_pe = lf.f16(c), lf.f16(k_pe)
            o = self.attend_latent(il, q * temp, c, k_pe, pos, nope, hk, allowed)
            return self.mm(p + "attn_output.weight", o.reshape(-1))
        if self.temp_scale:
            q = q * temp
        kvx = self.mm(p + "attn_kv_b.weight", c).reshape(H, -1)
        k = np.concatenate([kvx[:, :nope], np.tile(k_pe, (H, 1))], axis=1)
        self.store(il, pos, k, kvx[:, nope:])
        return self.mm(p + "attn_output.weight", self.attend_heads(il, q, pos, 1.0 / math.sqrt(hk), allowed))

    def attn_dots(self, il, x, pos):
        # the latent attention of Dots 3 note with the layer's own widths:
        # keys and values expanded per head from the cached latent row
        p = "blk.%d." % il
        t = self.t
        a = self.arch
        H = self.n_head
        rot = self.n_rot
        win = self.swa[il]
        kvl = self.kv[a + (".attention.kv_lora_rank_swa" if win else ".attention.kv_lora_rank")]
        hk = self.kv[a + (".attention.key_length_mla_swa" if win else ".attention.key_length_mla")]
        nope = hk - rot
        base = self.base_swa if win else self.base
        qa = lf.rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * t[p + "attn_q_a_norm.weight"]
        allowed = None if win else self.indexer(il, x, qa, pos)
        q = self.mm(p + "attn_q_b.weight", qa).reshape(H, hk)
        q = np.concatenate([q[:, :nope], rope_pairs(q[:, nope:], pos, rot, base, False)], axis=1)
        kvp = self.mm(p + "attn_kv_a_mqa.weight", x)
        c = lf.rms_norm(kvp[:kvl], self.eps) * t[p + "attn_kv_a_norm.weight"]
        k_pe = lf.rms_norm(kvp[kvl:], self.eps) * t[p + "attn_k_norm.weight"]
        k_pe = rope_pairs(k_pe, pos, rot, base, False)
        if self.kv_f16:
            c, k_pe = lf.f16(c), lf.f16(k_pe)
        o = self.attend_latent(il, q, c, k_pe, pos, nope, hk, allowed)
        gate = 1.0 / (1.0 + np.exp(-self.mm(p + "attn_gate.weight", x)))
        return self.mm(p + "attn_output.weight", (o * gate[:, None]).reshape(-1))

    def attn_plain(self, il, x, pos, qk_norm=False):
        p = "blk.%d." % il
        hd = self.hd
        q = self.lin(p + "attn_q", x).reshape(self.n_head, hd)
        k = self.lin(p + "attn_k", x).reshape(self.n_head_kv, hd)
        v = self.lin(p + "attn_v", x).reshape(self.n_head_kv, hd)
        if qk_norm and p + "attn_q_norm.weight" in self.t:
            q = lf.rms_norm_rows(q, self.eps) * self.t[p + "attn_q_norm.weight"]
            k = lf.rms_norm_rows(k, self.eps) * self.t[p + "attn_k_norm.weight"]
        elif self.layer_norms and p + "attn_q_norm.weight" in self.t:
            # Command-R's largest models: a layer norm per head, one weight row per head
            q = np.stack([self.nrm(r, w) for r, w in zip(q, self.t[p + "attn_q_norm.weight"])])
            k = np.stack([self.nrm(r, w) for r, w in zip(k, self.t[p + "attn_k_norm.weight"])])
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        self.store(il, pos, k, v)
        return self.lin(p + "attn_output", self.attend_heads(il, q, pos, 1.0 / math.sqrt(hd)))

    # -- feed-forward --

    def dense(self, il, h):
        p = "blk.%d." % il
        return self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", h)) * self.mm(p + "ffn_up.weight", h))

    def moe(self, il, h):
        p = "blk.%d." % il
        t = self.t
        logits = self.wx(p + "ffn_gate_inp.weight", h)  # a q8_0 router meets h quantised too
        if self.gating == 2:
            probs = 1.0 / (1.0 + np.exp(-logits))
        else:
            probs = np.exp(logits - logits.max())
            probs /= probs.sum()
        # the selection bias, with a suffix or (Hunyuan V3) without
        bias = t.get(p + "exp_probs_b.bias", t.get(p + "exp_probs_b"))
        sel = probs + bias if bias is not None else probs
        chosen = np.argsort(-sel, kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        if self.w_norm:
            w = w / max(w.sum(), 6.103515625e-5)
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        def sc(name, e):
            # an expert's scale companion, where the decoder applies them
            s = t.get(p + name + ".scale") if getattr(self, "expert_scales", False) else None
            return s[e] if s is not None else 1.0

        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            if p + "ffn_gate_up_exps.weight" in t:
                # merged experts: each expert's gate rows, then its up rows
                gu = self.wx(p + "ffn_gate_up_exps.weight", h, e)
                gt, up = gu[: gu.shape[0] // 2], gu[gu.shape[0] // 2:]
            else:
                gt = self.wx(p + "ffn_gate_exps.weight", h, e) * sc("ffn_gate_exps", e)
                up = self.wx(p + "ffn_up_exps.weight", h, e) * sc("ffn_up_exps", e)
            out += we * self.wx(p + "ffn_down_exps.weight", lf.silu(gt) * up, e) * sc("ffn_down_exps", e)
        if p + "ffn_up_shexp.weight" in t:
            sh = self.mm(p + "ffn_down_shexp.weight",
                         lf.silu(self.mm(p + "ffn_gate_shexp.weight", h)) * self.mm(p + "ffn_up_shexp.weight", h))
            out = (out + sh) * 0.5 if self.shexp_half else out + sh
        return out

    def ffn_block(self, il, h):
        p = "blk.%d." % il
        return self.moe(il, h) if p + "ffn_gate_inp.weight" in self.t else self.dense(il, h)

    # -- layers --

    def layer(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        a = self.arch
        if a in ("command-r", "cohere2", "cohere2moe"):
            # one norm feeds the attention and the feed-forward block
            h = self.nrm(x, t[p + "attn_norm.weight"])
            return x + self.attn_plain(il, h, pos) + self.ffn_block(il, h)
        h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
        if a in LATENT:
            x = x + self.attn_latent(il, h, pos)
            return x + self.ffn_block(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"])
        if a == "dots3note":
            x = x + self.attn_dots(il, h, pos)
            return x + self.ffn_block(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"])
        if a == "dots1":
            x = x + self.attn_plain(il, h, pos, qk_norm=True)
            return x + self.ffn_block(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"])
        if a == "deepseek2-ocr":
            x = x + self.attn_plain(il, h, pos)
            return x + self.ffn_block(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"])
        if a == "glm4":
            att = lf.rms_norm(self.attn_plain(il, h, pos), self.eps) * t[p + "post_attention_norm.weight"]
            x = x + att
            hf = lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"]
            up = self.mm(p + "ffn_up.weight", hf)
            n = up.shape[0] // 2
            f = self.mm(p + "ffn_down.weight", lf.silu(up[:n]) * up[n:])
            return x + lf.rms_norm(f, self.eps) * t[p + "post_ffw_norm.weight"]
        if a == "hy_v3":
            x = x + self.attn_plain(il, h, pos, qk_norm=True)
            return x + self.ffn_block(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"])
        # glm4moe
        x = x + self.attn_plain(il, h, pos, qk_norm=True)
        return x + self.ffn_block(il, lf.rms_norm(x, self.eps) * t[p + "post_attention_norm.weight"])

    def step(self, x, pos, deep=None):
        # these decoders take no deepstack slices
        for il in range(self.start, self.end):
            x = self.layer(il, x, pos)
            x = self.add_cvec(il, x)
        return x

    def norm(self, x):
        return self.nrm(x, self.t["output_norm.weight"])

    def head(self, x):
        h = self.norm(x)
        # Command-R and Cohere 2 read the token table as their head whatever the file holds
        tied = self.arch in ("command-r", "cohere2")
        w = "output.weight" if "output.weight" in self.t and not tied else "token_embd.weight"
        y = self.mm(w, h)
        return y * self.logit_scale if self.logit_scale else y

    # -- the NextN block --

    def mtp_step(self, tok, pos, h):
        # the block's logits for a drafted token that follows hidden row h,
        # and its normed row
        il = self.n_layer + self.mtp_offset
        p = "blk.%d." % il
        t = self.t
        table = t.get(p + "nextn.embed_tokens.weight", t["token_embd.weight"])
        e = self.nrm(table[tok], t[p + "nextn.enorm.weight"])
        hn = self.nrm(np.asarray(h, dtype=np.float64), t[p + "nextn.hnorm.weight"])
        x = self.mm(p + "nextn.eh_proj.weight", np.concatenate([e, hn]))
        a = self.arch
        if a == "cohere2moe":
            xn = self.nrm(x, t[p + "attn_norm.weight"])
            o = self.attn_plain(il, xn, pos) + self.ffn_block(il, xn) + x
        else:
            xn = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
            att = self.attn_latent(il, xn, pos) if a in LATENT else self.attn_plain(il, xn, pos, qk_norm=True)
            f_inp = att + x
            fn = "ffn_norm" if a in LATENT or a == "hy_v3" else "post_attention_norm"
            o = self.ffn_block(il, lf.rms_norm(f_inp, self.eps) * t[p + fn + ".weight"]) + f_inp
        hw = t.get(p + "nextn.shared_head_norm.weight", t["output_norm.weight"])
        hh = p + "nextn.shared_head_head.weight"
        on = self.nrm(o, hw)
        y = self.mm(hh if hh in t else ("output.weight" if "output.weight" in t else "token_embd.weight"), on)
        return (y * self.logit_scale if self.logit_scale else y), on


def make(spec):
    m = Decoder(spec)
    m.mtp_offset = spec.get("mtp_offset", 0)
    return m
