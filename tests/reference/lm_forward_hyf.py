"""Hunyuan V4 flash for lm_forward.py: Hunyuan V4's hyper-connection streams
over a hybrid stack of window and full latent-attention layers, with a
key-pool indexer, Engram rows and latent experts.

Everything is evaluated token by token in float64 like the other rows; the
streams, their pre- and post-mixes and the head are lm_forward_hy's.

Attention: latent attention with the query's unrotated part absorbed through
attn_k_b and the latent average leaving through attn_v_b, a sink logit per
head, a sigmoid output gate, then the output projection and an RMS norm.
Window layers see the last n_swa positions (their own rotation base); full
layers see every earlier position, unless they select.

Key pool: every indexer layer (the full layers that own one, and the NextN
layer) keeps per token the compressor value and gate of its RMS-normed index
key. When a token completes a group of P consecutive positions (aligned to
the layer's first position), the group's pooled key is the per-feature
soft-max over the P members of gate + ape, weighting the members' values,
RMS-normed times the compressor norm and rotated (the last n_rot values of
the head) at the group's first position. A token scores the pooled keys it
may see as sum_h w_h max(0, q_h . k) and keeps the top_k / P best groups
(one less with the tail option). With the tail option it sees the groups
that end before it and always keeps its own group's cells up to itself;
without it, it sees the groups that end at or before it and nothing else.
The attention then sees exactly the kept cells.

Engram: on an Engram layer each token's n-gram ids (the token and the n - 1
before it, -1 where the sequence has none) hash to one table row per head
(engram_ref's hash); the rows come from the file's table
"per_layer_token_embd" or from part files ("engram_parts", decoded from
f8_e4m3 by engram_ref) and are mixed into the streams.

Latent experts: the router reads the normed input, the routed experts work
on its projection by ffn_routed_down and their sum returns through
ffn_routed_up; the shared expert reads the normed input itself.

Spec keys of this row, beside lm_forward.py's:
    "engram":        false to skip the Engram blocks (a whole model fed
                     embedding rows has no token ids to hash)
    "engram_parts":  part files holding the table (a model without it)
    "ngram":         per token its n n-gram ids, in place of the ids the
                     calls' tokens give (what a stage's host sends)
    "top_k":         the indexer's top_k in place of the file's
    "sparse":        false to attend densely on every layer
    "mtp_offset":    the NextN block of the draft steps (default 0)
"""

import math

import numpy as np

import engram_ref
import gguf_reader
import lm_forward as lf
import lm_forward_hy as hy
import lm_forward_moe as lm

ARCHS = ("hy_v4_flash",)

# the Engram block's own normalisation epsilon: float32's machine epsilon
ENGRAM_EPS = 1.1920929e-7


def arr(v):
    # an array pair is read as (element type, values)
    return list(v[1]) if isinstance(v, tuple) else v


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def rms(x, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)


class HyFlash(hy.HyV4):
    def __init__(self, spec):
        super().__init__(spec)
        a, kv = self.arch, self.kv

        def g(k, d=None):
            return kv.get(a + "." + k, d)

        n_all = self.n_layer + self.n_nextn
        pat = arr(g("attention.sliding_window_pattern"))
        self.swa = [il < self.n_layer and bool(pat[il]) for il in range(n_all)]
        self.base_swa = g("rope.freq_base_swa")
        self.kvl = g("attention.kv_lora_rank")
        self.hk = g("attention.key_length_mla")
        # the indexer: off when no main layer owns one
        types = arr(g("attention.indexer.types", [])) or []
        self.owner = [il < len(types) and bool(types[il]) for il in range(self.n_layer)]
        self.idx_top_k = spec.get("top_k", g("attention.indexer.top_k", 0)) if any(self.owner) else 0
        self.P = g("attention.indexer.kpool", 0)
        self.tail = bool(g("attention.indexer.kpool_select_tail", False))
        self.sparse = spec.get("sparse", True)
        # per indexer layer: (pos, value, gate) of every token, the pooled
        # groups (first, last, key) and the cells the last token kept
        self.irows = [[] for _ in range(n_all)]
        self.pools = [[] for _ in range(n_all)]
        self.kept = [None] * n_all
        self.lat = g("expert_latent_length", 0)
        self.mtp_offset = spec.get("mtp_offset", 0)
        # Engram
        self.ple = arr(g("ple.layers", [])) or []
        self.use_engram = spec.get("engram", True) and bool(self.ple)
        self.ngram_given = spec.get("ngram")
        self.history = []  # the sequence's token ids by position
        if self.ple:
            self.n_gram, self.per_gram = g("ple.ngram_size"), g("ple.heads_per_ngram")
            self.e_heads = (self.n_gram - 1) * self.per_gram
            self.e_width = g("embedding_length_per_layer_input")
            self.e_mult = arr(g("ple.layer_multipliers"))
            self.e_off, self.e_size = arr(g("ple.head_offsets")), arr(g("ple.head_vocab_sizes"))
            self.e_pad, self.e_map = g("engram.pad_token_id"), arr(g("engram.token_map"))
            self.table = self.t.get("per_layer_token_embd.weight")
            if spec.get("engram_parts"):
                self.table = self.parts_table(spec["engram_parts"])

    # -- state --

    def save_state(self):
        return (super().save_state(), lf.copy_state((self.irows, self.pools, self.kept, self.history)))

    def load_state(self, state):
        base, mine = state
        super().load_state(base)
        self.irows, self.pools, self.kept, self.history = lf.copy_state(mine)

    # -- pieces --

    def rope_base(self, il):
        return self.base_swa if self.swa[il] else self.base

    # -- key pool and selection --

    def pool_group(self, il, members):
        # the pooled key of one complete group: per feature a soft-max over
        # the members of gate + ape weighting their values, normed, rotated
        # at the group's first position
        p = "blk.%d." % il
        t = self.t
        vals = np.stack([v for _, v, _ in members])
        gates = np.stack([gt for _, _, gt in members]) + t[p + "indexer_compressor_ape.weight"]
        e = np.exp(gates - gates.max(axis=0))
        w = e / e.sum(axis=0)
        k = lf.rms_norm((w * vals).sum(axis=0), self.eps) * t[p + "indexer_compressor_norm.weight"]
        k = self.rope_tail(k, members[0][0])
        return lf.f16(k) if self.kv_f16 else k

    def select(self, il, cur, qr, pos):
        """The positions token pos attends on indexer layer il."""
        p = "blk.%d." % il
        t = self.t
        nh, d, P = self.idx_heads, self.idx_size, self.P
        q = self.rope_tail(self.mm(p + "indexer.attn_q_b.weight", qr).reshape(nh, d), pos)
        k = lf.rms_norm(self.mm(p + "indexer.attn_k.weight", cur), self.eps) * t[p + "indexer.k_norm.weight"]
        value = self.mm(p + "indexer_compressor_value.weight", k)
        gate = self.mm(p + "indexer_compressor_gate.weight", k)
        if self.kv_f16:
            value, gate = lf.f16(value), lf.f16(gate)
        rows = self.irows[il]
        rows.append((pos, value, gate))
        base = rows[0][0]
        if (pos - base) % P == P - 1:
            group = rows[-P:]
            if len(group) != P or [r[0] for r in group] != list(range(pos - P + 1, pos + 1)):
                raise ValueError("layer %d: the group ending at %d has a gap" % (il, pos))
            self.pools[il].append((pos - P + 1, pos, self.pool_group(il, group)))
        w = self.mm(p + "indexer.proj.weight", cur) / math.sqrt(d * nh)
        seen = [(f, last, pk) for f, last, pk in self.pools[il] if (last < pos if self.tail else last <= pos)]
        scores = np.array([float(np.sum(w * np.maximum(0.0, q @ pk))) for _, _, pk in seen])
        # the pooled-key count the graph scores: the sequence's groups padded
        # to the next multiple of 64 above
        n_kpool = (len(self.pools[il]) & ~63) + 64
        n_top = min(self.idx_top_k // P - (1 if self.tail else 0), n_kpool)
        order = np.argsort(-scores, kind="stable")
        if len(order) > n_top > 0:
            hi, lo = scores[order[n_top - 1]], scores[order[n_top]]
            if abs(hi - lo) <= 1e-6 * max(1.0, abs(hi)):
                raise ValueError("layer %d, position %d: tied pool scores at the top-%d boundary" % (il, pos, n_top))
        kept = set()
        for i in order[:n_top]:
            f, last, _ = seen[i]
            kept.update(range(f, last + 1))
        if self.tail:
            kept.update(range(pos - (pos - base) % P, pos + 1))
        self.kept[il] = kept
        return kept

    # -- attention --

    def attn_flash(self, il, cur, pos):
        p = "blk.%d." % il
        t = self.t
        H, kvl, rot, hk = self.n_head, self.kvl, self.n_rot, self.hk
        nope = hk - rot
        base = self.rope_base(il)
        qr = lf.rms_norm(self.mm(p + "attn_q_a.weight", cur), self.eps) * t[p + "attn_q_a_norm.weight"]
        q = self.mm(p + "attn_q_b.weight", qr).reshape(H, hk)
        q_pe = lm.rope_pairs(q[:, nope:], pos, rot, base, False)
        kvp = self.mm(p + "attn_kv_a_mqa.weight", cur)
        c = lf.rms_norm(kvp[:kvl], self.eps) * t[p + "attn_kv_a_norm.weight"]
        k_pe = lm.rope_pairs(kvp[kvl:], pos, rot, base, False)
        if self.kv_f16:
            c, k_pe = lf.f16(c), lf.f16(k_pe)
        self.cache[il].append((pos, c, k_pe))
        allowed = None
        indexer_layer = il >= self.n_layer or self.owner[il]
        if self.idx_top_k and self.sparse and indexer_layer and not self.swa[il]:
            allowed = self.select(il, cur, qr, pos)
        entries = self.cache[il]
        C = np.stack([e[1] for e in entries])
        K = np.stack([e[2] for e in entries])
        seen = np.array([cp <= pos and (not self.swa[il] or pos - cp < self.n_swa) and
                         (allowed is None or cp in allowed) for cp, _, _ in entries])
        sinks = t[p + "attn_sinks.weight"]
        heads = []
        for h in range(H):
            q_abs = self.wx(p + "attn_k_b.weight", q[h, :nope], h)
            s = np.where(seen, (C @ q_abs + K @ q_pe[h]) / math.sqrt(hk), -np.inf)
            top = max(s.max(), sinks[h])
            e = np.exp(s - top)
            heads.append(self.wx(p + "attn_v_b.weight", e @ C / (e.sum() + math.exp(sinks[h] - top)), h))
        o = np.concatenate(heads) * sigmoid(self.mm(p + "attn_gate.weight", cur))
        return lf.rms_norm(self.mm(p + "attn_output.weight", o), self.eps) * t[p + "post_attention_norm.weight"]

    # -- Engram --

    def parts_table(self, paths):
        # the table rows the part files hold, decoded from f8_e4m3
        decode = engram_ref.e4m3_table()
        rows = max(o + s for o, s in zip(self.e_off, self.e_size))
        table = np.full((rows, self.e_width), np.nan)
        for path in paths:
            pairs, tensors, data_offset, _ = gguf_reader.read_file(path)
            kv = {k: v for k, _, v in pairs}
            start = kv["hy_v4_flash.engram.part.row_start"]
            count = kv["hy_v4_flash.engram.part.row_count"]
            (_, _, shape, off), = [x for x in tensors if x[0] == "per_layer_token_embd.weight"]
            with open(path, "rb") as f:
                raw = f.read()
            b = np.frombuffer(raw, dtype=np.uint8, count=shape[0] * count, offset=data_offset + off)
            table[start:start + count] = decode[b].reshape(count, shape[0])
        return table

    def ngram_window(self, pos):
        # the token at pos, then the tokens 1 .. n - 1 positions back (-1
        # where the sequence has none)
        if self.ngram_given is not None:
            return list(self.ngram_given[pos])
        return [self.history[pos - k] if 0 <= pos - k < len(self.history) else -1 for k in range(self.n_gram)]

    def engram_rows(self, module, pos):
        rows, weights = engram_ref.hash_window(self.n_gram, self.per_gram, self.e_pad, self.e_mult, self.e_off,
                                               self.e_size, self.e_map, module, self.ngram_window(pos))
        return self.table[rows], np.array(weights)

    def engram(self, il, S, pos):
        p = "blk.%d." % il
        t = self.t
        E, hc = self.n_embd, self.hc
        R, wts = self.engram_rows(self.ple.index(il), pos)
        r = rms(R, ENGRAM_EPS) * t[p + "engram_lookup_norm.weight"] * wts[:, None]
        kvs = self.mm(p + "engram_kv.weight", r.reshape(-1)).reshape(hc + 1, E) + t[p + "engram_kv_b.weight"]
        keys, value = kvs[:hc], kvs[hc]
        dot = np.sum(rms(S, ENGRAM_EPS) * rms(keys, ENGRAM_EPS) * t[p + "engram_gate.weight"], axis=1) / math.sqrt(E)
        gate = sigmoid(np.where(dot < 0, -1.0, 1.0) * np.sqrt(np.maximum(np.abs(dot), 1e-6)))
        v = rms(value, ENGRAM_EPS) * t[p + "engram_pre_gamma.weight"]
        scale = gate[:, None] + t[p + "engram_hc_scale.weight"]
        return S + v[None, :] * scale * (1.0 if wts.sum() > 0 else 0.0)

    # -- feed-forward --

    def latent_moe(self, il, x):
        p = "blk.%d." % il
        t = self.t
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        xr = self.mm(p + "ffn_routed_down.weight", x) if p + "ffn_routed_down.weight" in t else x
        if self.gating == 2:
            probs = sigmoid(logits)
        else:
            probs = np.exp(logits - logits.max())
            probs /= probs.sum()
        bias = t.get(p + "exp_probs_b.bias")
        chosen = np.argsort(-(probs + bias if bias is not None else probs), kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        if self.w_norm:
            w = w / max(w.sum(), 6.103515625e-5)
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        moe = 0.0
        for e, we in zip(chosen, w):
            gt = self.wx(p + "ffn_gate_exps.weight", xr, e)
            up = self.wx(p + "ffn_up_exps.weight", xr, e)
            moe = moe + we * self.wx(p + "ffn_down_exps.weight", lf.silu(gt) * up, e)
        if p + "ffn_routed_up.weight" in t:
            moe = self.mm(p + "ffn_routed_up.weight", moe)
        shared = self.mm(p + "ffn_down_shexp.weight",
                         lf.silu(self.mm(p + "ffn_gate_shexp.weight", x)) * self.mm(p + "ffn_up_shexp.weight", x))
        return moe + shared

    # -- layers and the stage --

    def layer_flash(self, il, S, pos):
        p = "blk.%d." % il
        t = self.t
        if self.use_engram and il in self.ple:
            S = self.engram(il, S, pos)
        a, gates = self.pre(S, p + "hc_attn")
        att = self.attn_flash(il, lf.rms_norm(a, self.eps) * t[p + "attn_norm.weight"], pos)
        h = self.post(S, att, gates)
        f, gates = self.pre(h, p + "hc_ffn")
        fn = lf.rms_norm(f, self.eps) * t[p + "ffn_norm.weight"]
        y = self.dense(il, fn) if il < self.lead else self.latent_moe(il, fn)
        return self.post(h, lf.rms_norm(y, self.eps) * t[p + "post_ffw_norm.weight"], gates)

    def input(self, tok, row):
        self.history.append(tok)
        return super().input(tok, row)

    def step(self, x, pos, deep=None):
        # a row of n_embd values is an embedding, repeated into every
        # stream; a wider one is a hop row: the streams, one after another
        E, hc = self.n_embd, self.hc
        S = np.tile(x, (hc, 1)) if x.shape[0] == E else x[: hc * E].reshape(hc, E)
        for il in range(self.start, self.end):
            S = self.layer_flash(il, S, pos)
        return S.reshape(-1)

    # -- the NextN block --

    def mtp(self, tok, h, pos):
        # one draft step: the drafted token's embedding joined with the main
        # model's normed row, one attention layer and a latent expert block
        # without streams; the logits and the block's normed row
        if not 0 <= self.mtp_offset < self.n_nextn:
            raise ValueError("nextn_layer_offset out of range [0, n_layer_nextn)")
        il = self.n_layer + self.mtp_offset
        p = "blk.%d." % il
        t = self.t
        eps = self.eps
        e = t["token_embd.weight"][tok]
        hh = np.asarray(h, dtype=np.float64)
        x = self.mm(p + "nextn.eh_proj.weight", np.concatenate([lf.rms_norm(e, eps) * t[p + "nextn.enorm.weight"],
                                                                lf.rms_norm(hh, eps) * t[p + "nextn.hnorm.weight"]]))
        r = self.attn_flash(il, lf.rms_norm(x, eps) * t[p + "attn_norm.weight"], pos) + x
        f = self.latent_moe(il, lf.rms_norm(r, eps) * t[p + "ffn_norm.weight"])
        y = r + lf.rms_norm(f, eps) * t[p + "post_ffw_norm.weight"]
        y = lf.rms_norm(y, eps) * t[p + "nextn.shared_head_norm.weight"]
        return self.mm("output.weight", y), y

    def nextn_block(self, tok, h, pos):
        return self.mtp(tok, h, pos)[0]

    def mtp_step(self, tok, pos, h):
        return self.mtp(tok, h, pos)


def make(spec):
    return HyFlash(spec)
